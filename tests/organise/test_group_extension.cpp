// Group extension's matching rule, case by case, and the fast matcher pinned against the plain
// rule on a few thousand images with ties, exact 0.25 boundaries and irregular vectors.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include <zelm-analysis/src/lib.h>

#include "organise/group_extension.h"

namespace kestrova::organise {
namespace {

constexpr std::size_t kDim = 8;

std::vector<float> vec(std::initializer_list<float> head) {
  std::vector<float> v(kDim, 0.0f);
  std::size_t i = 0;
  for (float x : head) v[i++] = x;
  return v;
}

// The smallest float dot product whose keyword probability is 0.25 exactly (or at least 0.25).
float keyword_dot_at_quarter() {
  float d = 0.1366f;
  for (;;) {
    const std::span<const float> one[] = {std::span<const float>(&d, 1)};
    const float q = 1.0f;
    if (zelm_analysis::max_keyword_probability(std::span<const float>(&q, 1), one) >= 0.25f) return d;
    d = std::nextafter(d, 1.0f);
  }
}

void add_image(ExtensionInput& in, std::int64_t id, std::vector<float> v, std::int64_t modified = 1000) {
  in.images.push_back({std::move(v), id});
  in.modified_at[id] = modified;
}

void both_agree(const ExtensionInput& in, bool non_repeating, const ExtensionResult& expected) {
  EXPECT_EQ(match_groups_plain(in, non_repeating), expected) << "plain, non_repeating=" << non_repeating;
  EXPECT_EQ(match_groups(in, non_repeating), expected) << "fast, non_repeating=" << non_repeating;
}

TEST(GroupExtensionRule, DistanceAndProbabilityCutsInBothModes) {
  // Member e0; image (3,2,1,1,1) has cosine 3/4 exactly, so its distance is 0.25 exactly.
  const float quarter_dot = keyword_dot_at_quarter();
  const float below_dot = std::nextafter(quarter_dot, 0.0f);
  struct Case {
    const char* name;
    std::vector<float> image;
    bool member_group;  // group 1 has the member, group 2 the keyword
    bool joins;
  } cases[] = {
      {"distance exactly 0.25 does not match", vec({3, 2, 1, 1, 1}), true, false},
      {"distance just below 0.25 matches", vec({3.01f, 2, 1, 1, 1}), true, true},
      {"probability exactly 0.25 matches", vec({quarter_dot}), false, true},
      {"probability just below 0.25 does not", vec({below_dot}), false, false},
      {"all-zero image matches nothing by similarity", vec({}), true, false},
  };
  ASSERT_EQ(zelm_analysis::cosine_distance(vec({1}), vec({3, 2, 1, 1, 1})), 0.25f);
  for (const auto& c : cases) {
    for (bool non_repeating : {false, true}) {
      ExtensionInput in;
      const std::int64_t group = c.member_group ? 1 : 2;
      if (c.member_group)
        in.manual[1] = {{vec({1}), 100}};
      else
        in.keywords[2] = {vec({1})};
      add_image(in, 7, c.image);
      ExtensionResult expected{{group, {}}};
      if (c.joins) expected[group] = {7};
      SCOPED_TRACE(c.name);
      both_agree(in, non_repeating, expected);
    }
  }
}

TEST(GroupExtensionRule, NonRepeatingScoresPickOneGroup) {
  // Group 1: member at distance 0.1 (score 0.9). Group 2: time-only (0.5). Group 3: keyword with
  // p ≈ 0.6. Group 4: keyword with p ≈ 0.3.
  const auto keyword_for = [](float p) {
    const float logit = std::log(p / (1 - p));
    return vec({(logit + 15.9375f) / 108.58139f});
  };
  const std::vector<float> image = vec({1});
  struct Case {
    const char* name;
    std::vector<std::int64_t> groups;
    std::int64_t winner;
  } cases[] = {
      {"member 0.9 beats time-only and keyword 0.6", {1, 2, 3}, 1},
      {"keyword 0.6 beats time-only", {2, 3}, 3},
      {"keyword 0.3 loses to time-only", {2, 4}, 2},
      {"equal scores: exactly one group, the first visited", {3, 5}, 3},
  };
  for (const auto& c : cases) {
    ExtensionInput in;
    for (auto g : c.groups) {
      if (g == 1) in.manual[1] = {{vec({0.9f, std::sqrt(1 - 0.81f)}), 100}};
      if (g == 2) in.bounds[2] = {0, std::nullopt};
      if (g == 3 || g == 5) in.keywords[g] = {keyword_for(0.6f)};
      if (g == 4) in.keywords[4] = {keyword_for(0.3f)};
    }
    add_image(in, 7, image);
    ExtensionResult expected;
    for (auto g : c.groups) expected[g];
    expected[c.winner] = {7};
    SCOPED_TRACE(c.name);
    both_agree(in, true, expected);
  }
}

TEST(GroupExtensionRule, ManualMembersRemovalMarksAndTimeOnlyGroups) {
  ExtensionInput in;
  in.manual[1] = {{vec({1}), 10}};
  in.bounds[2] = {500, 2000};
  in.removed[2] = {{vec({0, 1}), 12}};
  add_image(in, 10, vec({1}));          // manual member of 1
  add_image(in, 11, vec({1, 0.01f}));   // near 1
  add_image(in, 12, vec({0, 1}));       // marked in 2
  add_image(in, 13, vec({0, 0, 1}), 100);  // before the range
  // Overlapping: the manual member of 1 may still join 2; the mark keeps 12 out of 2.
  both_agree(in, false, {{1, {11}}, {2, {10, 11}}});
  // Non-repeating: 10 is placed by hand; 11 prefers 1 (score ≈ 1) over the time-only 0.5.
  both_agree(in, true, {{1, {11}}, {2, {}}});
}

TEST(GroupExtensionRule, TimeBoundsAreInclusiveExactSeconds) {
  // Exact seconds as the MCP group tool and remote commands give them, and a whole day as the
  // front end sends it (midnight to 23:59:59).
  const std::int64_t day = 86400 * 100, day_end = day + 86399;
  struct Case {
    std::optional<std::int64_t> start, end;
    std::int64_t t;
    bool inside;
  } cases[] = {
      {1000, 2000, 1000, true},           {1000, 2000, 999, false},          {1000, 2000, 2000, true},
      {1000, 2000, 2001, false},          {1000, 2000, 88399, false},        {day, day_end, day_end, true},
      {day, day_end, day_end + 1, false}, {day, day, day, true},             {day, std::nullopt, 1LL << 40, true},
      {std::nullopt, day, -5, true},      {std::nullopt, day, day + 1, false}, {std::nullopt, std::nullopt, 0, true},
      {day, INT64_MAX, INT64_MAX, true},  {INT64_MIN, INT64_MIN, INT64_MIN, true},
  };
  for (const auto& c : cases) {
    std::map<std::int64_t, TimeBounds> bounds{{1, {c.start, c.end}}};
    std::unordered_map<std::int64_t, std::int64_t> modified{{7, c.t}};
    EXPECT_EQ(within_group_time_range(bounds, modified, 7, 1), c.inside) << c.t;
  }
  // A group without an entry accepts every image; an image without a time counts as 0.
  EXPECT_TRUE(within_group_time_range({}, {}, 7, 1));
  EXPECT_FALSE(within_group_time_range({{1, {5, std::nullopt}}}, {}, 7, 1));
}

// Clustered vectors like real embeddings, plus the cases that break careless shortcuts.
TEST(GroupExtensionFast, IdenticalToThePlainRule) {
  constexpr std::size_t dim = 1152;
  std::mt19937 rng(42);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  auto unit = [](std::vector<float> v) {
    zelm_analysis::l2_normalize(v);
    return v;
  };
  std::vector<std::vector<float>> topics;
  for (int t = 0; t < 12; ++t) {
    std::vector<float> v(dim);
    for (auto& x : v) x = noise(rng);
    topics.push_back(unit(v));
  }
  auto near = [&](int topic, float spread) {
    std::vector<float> v(dim);
    for (std::size_t i = 0; i < dim; ++i) v[i] = topics[topic][i] + spread * noise(rng) / std::sqrt(float(dim));
    return unit(v);
  };
  ExtensionInput in;
  std::int64_t next = 1;
  std::vector<std::vector<float>> pool;
  for (int n = 0; n < 3000; ++n) {
    auto v = near(n % 12, 0.4f + 0.6f * float(n % 5));
    pool.push_back(v);
    add_image(in, next++, v, 1000 + n);
  }
  // Ties: copies of images, and images equal to members.
  for (int n = 0; n < 40; ++n) add_image(in, next++, pool[n * 7], 1000);
  // Exact 0.25 distance to member e0 and exact keyword probability 0.25 in the high dimensions.
  std::vector<float> e0(dim, 0.0f), boundary(dim, 0.0f), quarter(dim, 0.0f);
  e0[0] = 1;
  boundary[0] = 3, boundary[1] = 2, boundary[2] = 1, boundary[3] = 1, boundary[4] = 1;
  quarter[0] = keyword_dot_at_quarter();
  add_image(in, next++, boundary);
  add_image(in, next++, quarter);
  add_image(in, next++, std::vector<float>(dim, 0.0f));  // zero vector
  std::vector<float> nan_vector(dim, 0.01f);
  nan_vector[3] = std::nanf("");
  add_image(in, next++, nan_vector);
  std::vector<float> tiny(dim, 1e-30f);
  add_image(in, next++, tiny);

  for (std::int64_t g = 1; g <= 12; ++g) {
    for (int m = 0; m < int(g % 4) * 6; ++m) in.manual[g].push_back({pool[(g - 1) + 12 * m], (g - 1) + 12 * m + 1});
    if (g % 3 == 0) in.keywords[g].push_back(unit(near(int(g - 1), 3.0f)));
    if (g % 5 == 0) in.bounds[g] = {1500, 2500};
    if (g % 4 == 1) in.removed[g].push_back({pool[g + 24], g + 25});
  }
  in.manual[13] = {{e0, 1}};
  in.keywords[14] = {e0};
  in.bounds[15] = {1200, std::nullopt};  // time-only, ties at 0.5 with nothing
  in.manual[16] = {{std::vector<float>(dim, 0.0f), 2}};  // zero member: only NaN distances
  for (bool non_repeating : {false, true}) {
    const auto plain = match_groups_plain(in, non_repeating);
    const auto fast = match_groups(in, non_repeating);
    EXPECT_EQ(fast, plain) << "non_repeating=" << non_repeating;
    std::size_t total = 0;
    for (const auto& [g, ids] : plain) total += ids.size();
    EXPECT_GT(total, 500u) << "the fixture should exercise real matches";
  }
}

}  // namespace
}  // namespace kestrova::organise
