/*
 * Assigns a folder's images to its groups by comparing embedding vectors and modification times,
 * and stores the outcome as automatic rows in group_images. extend_groups reads manual members,
 * removal marks, keyword vectors, time bounds and image vectors into an ExtensionInput, has
 * match_groups decide, then writes just the differences from the stored rows in one transaction.
 * match_groups_plain states the rule directly, while match_groups uses approximate dot products
 * and angular balls to rule out or settle clear cases and recomputes the close ones exactly.
 * extend_groups_operation wraps a run in opening and closing the library, and GroupExtension
 * offers it through OrganizationServices while handing face work to the service it wraps.
 */
#include "organise/group_extension.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <optional>
#include <span>
#include <unordered_map>

#include <fmt/format.h>
#include <sqlite3.h>
#include <zelm-analysis/src/lib.h>

#include "base/logging.h"
#include "organise/edit_routes.h"
#include "organise/group_queries.h"
#include "search/vector_index.h"

namespace kestrova::organise {
namespace {

// A distance must be strictly below this cut to match, so a cosine of exactly 0.75 does not.
constexpr float kDistanceCut = 0.25f;
// A probability matches at or above this cut, unlike the distance, which must stay below its own.
constexpr float kProbabilityCut = 0.25f;
// In a non-repeating run a distance match scores above 0.75 and so beats a time-only group, but a
// keyword-only match of 0.4 loses to it.
constexpr float kTimeOnlyScore = 0.5f;
// Starting value for a running maximum, so that the first finite score replaces it. It is lowest()
// because min() is the smallest positive float.
constexpr float kLowest = std::numeric_limits<float>::lowest();

// A present but empty vector list counts the same as no list. The callers ask this about
// candidates, so a group that passes has at least one time bound.
bool is_time_only(const ExtensionInput& in, std::int64_t group) {
  auto m = in.manual.find(group);
  auto k = in.keywords.find(group);
  return (m == in.manual.end() || m->second.empty()) && (k == in.keywords.end() || k->second.empty());
}

// A marked image is kept out of this one group and may still join others.
bool has_mark(const ExtensionInput& in, std::int64_t group, std::int64_t image) {
  auto it = in.removed.find(group);
  if (it == in.removed.end()) return false;
  for (const auto& r : it->second)
    if (r.image_id == image) return true;
  return false;
}

// Score of a group that is not time-only, or nullopt when it does not match (non-repeating).
std::optional<float> combine(float av, float e) {
  // Close to a manual member: the keyword value can raise the score but not lower it. With av 0.2,
  // an e of 0.1 gives 0.8 and an e of 0.9 gives 0.9.
  if (av < kDistanceCut) {
    if (e < kProbabilityCut || std::isnan(e)) return 1.0f - av;
    return std::max(1.0f - av, e);
  }
  // Too far from the members, so the keyword must carry the match: av 0.6 with e 0.3 scores 0.3. A
  // NaN e fails this comparison and ends as no match.
  if (e >= kProbabilityCut) return e;
  return std::nullopt;
}

// ---- the plain rule ------------------------------------------------------------------------------

std::vector<std::span<const float>> spans_of(const std::vector<VectorOf>& list) {
  // The spans borrow the vectors' storage, so the list must outlive them and stay unmodified.
  std::vector<std::span<const float>> out;
  for (const auto& v : list) out.emplace_back(v.vector);
  return out;
}

}  // namespace

// A group takes part if it has a manual vector, a keyword vector or at least one time bound; empty
// lists and bounds with neither end set do not count. The set's ascending order matters, because
// the matchers settle equal scores in favour of the group visited first.
std::set<std::int64_t> candidate_groups(const ExtensionInput& input) {
  std::set<std::int64_t> out;
  for (const auto& [g, list] : input.manual)
    if (!list.empty()) out.insert(g);
  for (const auto& [g, list] : input.keywords)
    if (!list.empty()) out.insert(g);
  for (const auto& [g, b] : input.bounds)
    if (b.start || b.end) out.insert(g);
  return out;
}

// Both ends are inclusive: with bounds 100 to 200, times 100 and 200 pass and 201 fails. A group
// without an entry accepts every time, and a missing end leaves that side open.
bool within_group_time_range(const std::map<std::int64_t, TimeBounds>& bounds,
                             const std::unordered_map<std::int64_t, std::int64_t>& modified_at,
                             std::int64_t image_id, std::int64_t group_id) {
  auto b = bounds.find(group_id);
  if (b == bounds.end()) return true;
  auto m = modified_at.find(image_id);
  // An image without a recorded time is treated as time 0, so it fails a start of 100 but passes a
  // group that has just an end of 200.
  const __int128 t = m == modified_at.end() ? 0 : m->second;
  if (b->second.start && t < *b->second.start) return false;
  if (b->second.end && t > *b->second.end) return false;
  return true;
}

// Direct form of the matching rule, comparing images with the vectors one by one. It expects
// vectors of one common length, as extend_groups supplies them.
ExtensionResult match_groups_plain(const ExtensionInput& in, bool non_repeating) {
  const auto candidates = candidate_groups(in);
  ExtensionResult result;
  // Indexing creates an empty entry, so a candidate that matches nothing still appears in the
  // result and its outdated rows can be cleared.
  for (auto g : candidates) result[g];
  std::map<std::int64_t, std::vector<std::span<const float>>> manual, keywords;
  std::map<std::int64_t, std::set<std::int64_t>> manual_ids;
  // Images that are a manual member of some candidate group. A non-repeating run leaves them where
  // they are and gives them to no other group.
  std::set<std::int64_t> placed;
  for (auto g : candidates) {
    if (auto it = in.manual.find(g); it != in.manual.end()) {
      manual[g] = spans_of(it->second);
      for (const auto& v : it->second) {
        manual_ids[g].insert(v.image_id);
        placed.insert(v.image_id);
      }
    }
    if (auto it = in.keywords.find(g); it != in.keywords.end())
      for (const auto& k : it->second) keywords[g].emplace_back(k);
  }
  // Each image goes to at most one group, the one with the highest score. The comparisons are
  // strict, so on a tie the lower group id keeps the image.
  if (non_repeating) {
    for (const auto& image : in.images) {
      if (placed.count(image.image_id)) continue;
      float best = kLowest;
      std::optional<std::int64_t> chosen;
      for (auto g : candidates) {
        if (has_mark(in, g, image.image_id)) continue;
        if (!within_group_time_range(in.bounds, in.modified_at, image.image_id, g)) continue;
        if (is_time_only(in, g)) {
          if (kTimeOnlyScore > best) {
            best = kTimeOnlyScore;
            chosen = g;
          }
          continue;
        }
        const float av = zelm_analysis::min_cosine_distance(image.vector, manual[g]);
        const float e = zelm_analysis::max_keyword_probability(image.vector, keywords[g]);
        auto score = combine(av, e);
        if (score && *score > best) {
          best = *score;
          chosen = g;
        }
      }
      if (chosen) result[*chosen].push_back(image.image_id);
    }
    return result;
  }
  // Here groups are decided independently and an image may join several. It is skipped just for
  // the groups where it is itself a manual member or is marked, not because another group holds
  // it.
  for (auto g : candidates) {
    const bool time_only = is_time_only(in, g);
    for (const auto& image : in.images) {
      if (manual_ids[g].count(image.image_id)) continue;
      if (has_mark(in, g, image.image_id)) continue;
      if (!within_group_time_range(in.bounds, in.modified_at, image.image_id, g)) continue;
      bool accept = time_only;
      for (const auto& m : manual[g]) {
        if (accept) break;
        accept = zelm_analysis::cosine_distance(m, image.vector) < kDistanceCut;
      }
      for (const auto& k : keywords[g]) {
        if (accept) break;
        // Wrapping one keyword at a time lets the loop stop at the first that reaches the cut,
        // since no best value is needed here.
        const std::span<const float> one[] = {k};
        accept = zelm_analysis::max_keyword_probability(image.vector, one) >= kProbabilityCut;
      }
      if (accept) result[g].push_back(image.image_id);
    }
  }
  return result;
}

// ---- the fast matcher ----------------------------------------------------------------------------
namespace {

// A GCC and Clang vector type of 32 bytes, which is eight floats; its arithmetic works lane by
// lane.
typedef float v8sf __attribute__((vector_size(32)));

// Dot product in eight lanes: fast, and within 1e-5·|a|·|b| of the true value for our lengths.
// Only ever used to bound; decisions near a cut are recomputed exactly.
__attribute__((target_clones("avx2", "default"))) float lane_dot(const float* a, const float* b, std::size_t n) {
  // Four independent chains keep the adder busy instead of waiting on one sum.
  v8sf acc0 = {0, 0, 0, 0, 0, 0, 0, 0};
  v8sf acc1 = acc0, acc2 = acc0, acc3 = acc0;
  std::size_t i = 0;
  // Takes 32 floats a round, eight per chain. A length of 1152 needs 36 rounds and leaves no tail;
  // a length of 40 takes one round and leaves 8 floats to the scalar loop at the end.
  for (; i + 32 <= n; i += 32) {
    v8sf x0, x1, x2, x3, y0, y1, y2, y3;
    // Copied with memcpy because the float pointers need not be aligned to 32 bytes, which a
    // direct vector load through a cast would assume.
    std::memcpy(&x0, a + i, sizeof x0);
    std::memcpy(&x1, a + i + 8, sizeof x1);
    std::memcpy(&x2, a + i + 16, sizeof x2);
    std::memcpy(&x3, a + i + 24, sizeof x3);
    std::memcpy(&y0, b + i, sizeof y0);
    std::memcpy(&y1, b + i + 8, sizeof y1);
    std::memcpy(&y2, b + i + 16, sizeof y2);
    std::memcpy(&y3, b + i + 24, sizeof y3);
    acc0 += x0 * y0;
    acc1 += x1 * y1;
    acc2 += x2 * y2;
    acc3 += x3 * y3;
  }
  acc0 += acc1;
  acc2 += acc3;
  acc0 += acc2;
  float s = 0;
  for (int l = 0; l < 8; ++l) s += acc0[l];
  for (; i < n; ++i) s += a[i] * b[i];
  return s;
}

// The exact sums, in index order, as the plain rule computes them.
float sequential_dot(const float* a, const float* b, std::size_t n) {
  // Float addition rounds differently in another order, so this loop cannot be swapped for
  // lane_dot without moving results that lie close to a cut.
  float s = 0.0f;
  for (std::size_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

// Margins on approximations of unit-scaled quantities: far above the combined rounding of the
// approximation (about 1e-5) and of the exact sequential sums (about 7e-5 for 1152 terms).
constexpr double kMargin = 2e-3;
constexpr double kCosineCut = 0.75;  // distance 0.25
// The dot product at which the keyword probability reaches 0.25 is 0.136661…; a slightly lower
// value keeps the filter on the safe side.
constexpr double kKeywordDotCut = 0.1366;

// One vector made ready for repeated comparison. raw points into the ExtensionInput, which must
// therefore stay alive and unchanged while this is in use. The dot product of two unit copies is
// the cosine of the angle between them.
struct Prepared {
  const float* raw = nullptr;  // the stored vector
  std::vector<float> unit;     // normalised copy (empty when irregular)
  float norm2 = 0;             // sequential sum of squares, as the plain rule computes it
  double norm = 0;
  bool regular = false;
};

Prepared prepare_vector(const std::vector<float>& v) {
  Prepared p;
  p.raw = v.data();
  // A zero vector gives 0 here and an overflowing one gives infinity. Both fail the range test
  // that follows, so the division by the norm runs only with a usable, nonzero value.
  p.norm2 = sequential_dot(v.data(), v.data(), v.size());
  // Tiny, huge or non-finite vectors take the exact path: the bounds above assume neither
  // underflow nor overflow.
  p.regular = std::isfinite(p.norm2) && p.norm2 >= 1e-10f && p.norm2 <= 1e10f;
  if (p.regular) {
    double s = 0;
    for (float x : v) s += static_cast<double>(x) * x;
    p.norm = std::sqrt(s);
    p.unit.resize(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) p.unit[i] = static_cast<float>(v[i] / p.norm);
  }
  return p;
}

// Rounding can push a cosine slightly past 1, for example to 1.0000001, where acos would return
// NaN.
double clamp_acos(double c) { return std::acos(std::clamp(c, -1.0, 1.0)); }

// A cap of directions around a centre. Angles obey the triangle inequality, so an image at angle A
// from the centre is at least A minus radius away from each member, and one comparison can rule
// out the whole ball.
struct Ball {
  std::vector<float> centre;  // unit
  double radius = 0;          // largest angle from the centre to a member, rounded up
  std::vector<std::size_t> members;
};

// The ids index into members and must name regular ones, because irregular vectors have no unit
// copy to read.
Ball make_ball(const std::vector<Prepared>& members, std::vector<std::size_t> ids, std::size_t dim) {
  Ball b;
  std::vector<double> sum(dim, 0.0);
  for (auto i : ids)
    for (std::size_t k = 0; k < dim; ++k) sum[k] += members[i].unit[k];
  double n = 0;
  for (double x : sum) n += x * x;
  n = std::sqrt(n);
  b.centre.resize(dim);
  for (std::size_t k = 0; k < dim; ++k) b.centre[k] = n > 0 ? static_cast<float>(sum[k] / n) : 0.0f;
  // Opposed members can cancel to a sum near zero, and the negated test also catches NaN. An angle
  // is at most pi, so angle minus this radius never exceeds the reach.
  if (!(n > 1e-6)) {
    b.radius = std::numbers::pi;  // no useful centre: never prune
  } else {
    for (auto i : ids)
      b.radius = std::max(b.radius, clamp_acos(lane_dot(b.centre.data(), members[i].unit.data(), dim) - 1e-4));
    // Together with the 1e-4 taken off the cosine above, this rounds the radius up. One that came
    // out too small could drop a ball that holds a matching member.
    b.radius += 1e-4;
  }
  b.members = std::move(ids);
  return b;
}

// Everything match_groups needs to know about one group. The balls and irregular_members store
// positions in members, so members must be complete before build_balls runs and must not be
// reordered afterwards.
struct GroupIndex {
  std::vector<Prepared> members;  // regular and irregular manual vectors
  std::vector<std::size_t> irregular_members;
  Ball all;
  std::vector<Ball> balls;
  std::vector<Prepared> keywords;
  std::set<std::int64_t> manual_ids;
  std::set<std::int64_t> marks;
  bool time_only = false;
};

// Members within reach of the candidate cut, in balls of about eight: a group's members are
// usually alike, so a far image skips the whole group after one comparison.
void build_balls(GroupIndex& g, std::size_t dim) {
  std::vector<std::size_t> regular;
  for (std::size_t i = 0; i < g.members.size(); ++i) {
    if (g.members[i].regular)
      regular.push_back(i);
    else
      g.irregular_members.push_back(i);
  }
  // Without regular members the ball list stays empty, which evaluate checks before it looks at
  // the enclosing ball.
  if (regular.empty()) return;
  g.all = make_ball(g.members, regular, dim);
  constexpr std::size_t kLeaf = 8;
  if (regular.size() <= kLeaf) {
    // The single ball is a copy of the enclosing one, so evaluate skips its second reach test when
    // there is just one.
    g.balls.push_back(g.all);
    return;
  }
  // Farthest-point seeds, then every member joins its most similar seed.
  const std::size_t k = (regular.size() + kLeaf - 1) / kLeaf;
  // The seed count is the member count divided by eight, rounded up: 20 members get 3 seeds. Eight
  // is thus an average, and one ball may hold more.
  std::vector<std::size_t> seeds{regular[0]};
  // Highest cosine of each member to the seeds chosen so far. The start of -2 lies below any real
  // cosine, so the first seed replaces it.
  std::vector<float> closest(regular.size(), -2.0f);
  while (seeds.size() < k) {
    const auto& s = g.members[seeds.back()].unit;
    std::size_t far = 0;
    for (std::size_t j = 0; j < regular.size(); ++j) {
      closest[j] = std::max(closest[j], lane_dot(s.data(), g.members[regular[j]].unit.data(), dim));
      // The member whose best cosine is lowest is the one farthest from all seeds, and it becomes
      // the next seed.
      if (closest[j] < closest[far]) far = j;
    }
    seeds.push_back(regular[far]);
  }
  std::vector<std::vector<std::size_t>> parts(k);
  for (auto i : regular) {
    std::size_t best = 0;
    float best_cos = -2.0f;
    for (std::size_t s = 0; s < k; ++s) {
      const float c = lane_dot(g.members[seeds[s]].unit.data(), g.members[i].unit.data(), dim);
      // Ties stay with the earlier seed. When members are identical a seed can repeat, and the
      // later copy then attracts nobody; that is why empty parts are skipped below.
      if (c > best_cos) {
        best_cos = c;
        best = s;
      }
    }
    parts[best].push_back(i);
  }
  for (auto& p : parts)
    if (!p.empty()) g.balls.push_back(make_ball(g.members, std::move(p), dim));
}

// True when no member of the ball can come within the candidate cut of the image.
bool ball_out_of_reach(const Ball& ball, const float* image_unit, std::size_t dim) {
  // acos(0.747), about 0.727 radians, slightly wider than the true cut. With a radius of 0.3, an
  // image 1.2 from the centre is at least 0.9 away and the ball is skipped; with a radius of 0.5
  // that is 0.7 and the ball is searched.
  static const double reach = std::acos(kCosineCut - kMargin - 1e-3);
  // Raising the cosine makes the angle smaller, so an error in lane_dot leads to a needless search
  // and not to a lost match.
  const double angle = clamp_acos(lane_dot(ball.centre.data(), image_unit, dim) + 1e-4);
  return angle - ball.radius > reach;
}

// The defaults mean no match: av starts far above its cut and e far below. When evaluate is called
// without need_values it may return before filling av and e, so then only the two flags may be
// read.
struct Evaluation {
  float av = std::numeric_limits<float>::max();  // exact where it can matter
  float e = kLowest;
  bool distance_match = false;
  bool keyword_match = false;
};

// Uses the raw vectors and the sequential sums, not the unit copies. If either vector is zero this
// is 0/0, a NaN that take_distance drops.
float exact_distance(const Prepared& member, const Prepared& image, std::size_t dim) {
  const float ab = sequential_dot(member.raw, image.raw, dim);
  const float denominator = std::sqrt(image.norm2) * std::sqrt(member.norm2);
  return 1.0f - ab / denominator;
}

// A logistic curve over the scaled and shifted dot product of the raw, unnormalised vectors. Logit
// 0 gives 0.5, and the 0.25 cut lies at a logit of minus ln 3, about -1.0986.
float exact_probability(const Prepared& keyword, const Prepared& image, std::size_t dim) {
  const float dot = sequential_dot(keyword.raw, image.raw, dim);
  float logit = dot * zelm_analysis::kKeywordLogitScale;
  logit = logit + zelm_analysis::kKeywordLogitBias;
  return 1.0f / (std::exp(-logit) + 1.0f);
}

// With `need_values` the exact smallest distance (when below the cut) and the exact largest
// probability (when at or above it), else only whether each test matches.
Evaluation evaluate(const GroupIndex& g, const Prepared& image, std::size_t dim, bool need_values) {
  Evaluation ev;
  auto take_distance = [&](float d) {
    if (std::isnan(d)) return;
    ev.av = std::min(ev.av, d);
  };
  // The enclosing ball is tried first, so an image far from the whole group costs one comparison.
  // Irregular images have no unit copy and take the other branch.
  if (image.regular && !g.balls.empty() && !ball_out_of_reach(g.all, image.unit.data(), dim)) {
    std::vector<std::pair<double, std::size_t>> near;
    double top = -2.0;
    for (const auto& ball : g.balls) {
      if (g.balls.size() > 1 && ball_out_of_reach(ball, image.unit.data(), dim)) continue;
      for (auto i : ball.members) {
        const double c = lane_dot(g.members[i].unit.data(), image.unit.data(), dim);
        // Below 0.748 even the worst rounding cannot bring the exact distance under the cut, so
        // those members are dropped. The rest are kept together with their approximate cosine.
        if (c >= kCosineCut - kMargin) {
          near.emplace_back(c, i);
          top = std::max(top, c);
        }
      }
    }
    if (!near.empty()) {
      // At an approximate cosine of 0.752 or more the match is certain, and a caller that wants
      // only yes or no needs no exact value.
      if (!need_values && top >= kCosineCut + kMargin) {
        ev.distance_match = true;
      } else {
        // Either approximation may be off by up to the margin, so the truly nearest member lies
        // within two margins of the top. With a top of 0.90, a member at 0.897 is recomputed and
        // one at 0.89 is not.
        for (const auto& [c, i] : near)
          if (c >= top - 2 * kMargin) take_distance(exact_distance(g.members[i], image, dim));
      }
    }
  } else if (!image.regular) {
    // The approximations do not hold for an irregular image, so each regular member is compared
    // exactly; the loop after this branch covers the irregular ones.
    for (std::size_t i = 0; i < g.members.size(); ++i)
      if (g.members[i].regular) take_distance(exact_distance(g.members[i], image, dim));
  }
  // No ball contains these members, so they are compared even when the group's ball was out of
  // reach.
  for (auto i : g.irregular_members) take_distance(exact_distance(g.members[i], image, dim));
  if (ev.av < kDistanceCut) ev.distance_match = true;
  // Either kind of match is enough for a yes or no answer, so the keywords need not be looked at.
  if (ev.distance_match && !need_values) return ev;

  auto take_probability = [&](float p) {
    if (std::isnan(p)) return;
    ev.e = std::max(ev.e, p);
  };
  for (const auto& k : g.keywords) {
    if (!image.regular || !k.regular) {
      take_probability(exact_probability(k, image, dim));
      continue;
    }
    // Keyword matching uses the raw dot product, so the unit result is scaled back by both norms
    // and the margin grows with it. With both norms at 1, a value below 0.1346 is skipped, one of
    // 0.1386 or more matches outright, and those between are computed exactly.
    const double scale = k.norm * image.norm;
    const double d = static_cast<double>(lane_dot(k.unit.data(), image.unit.data(), dim)) * scale;
    if (d < kKeywordDotCut - kMargin * scale) continue;
    if (!need_values && d >= kKeywordDotCut + kMargin * scale) {
      ev.keyword_match = true;
      return ev;
    }
    take_probability(exact_probability(k, image, dim));
  }
  if (ev.e >= kProbabilityCut) ev.keyword_match = true;
  return ev;
}

}  // namespace

// Prepares each vector once, then runs the same two modes as match_groups_plain. All vectors must
// have the length of the first image's: the dot products read that many floats from each without
// checking, and extend_groups filters out other lengths beforehand.
ExtensionResult match_groups(const ExtensionInput& in, bool non_repeating) {
  const auto candidates = candidate_groups(in);
  ExtensionResult result;
  for (auto g : candidates) result[g];
  // Must come before the call to front(), which needs an image. The empty entries already made are
  // the complete answer.
  if (in.images.empty()) return result;
  const std::size_t dim = in.images.front().vector.size();

  // An ordered map, so groups are visited by ascending id and ties fall to the lower one.
  std::map<std::int64_t, GroupIndex> groups;
  std::set<std::int64_t> placed;
  for (auto id : candidates) {
    GroupIndex& g = groups[id];
    if (auto it = in.manual.find(id); it != in.manual.end()) {
      for (const auto& v : it->second) {
        g.members.push_back(prepare_vector(v.vector));
        g.manual_ids.insert(v.image_id);
        placed.insert(v.image_id);
      }
    }
    if (auto it = in.keywords.find(id); it != in.keywords.end())
      for (const auto& k : it->second) g.keywords.push_back(prepare_vector(k));
    if (auto it = in.removed.find(id); it != in.removed.end())
      for (const auto& r : it->second) g.marks.insert(r.image_id);
    g.time_only = g.members.empty() && g.keywords.empty();
    // Comes after all members are added, because the balls refer to them by position.
    build_balls(g, dim);
  }

  // Runs parallel to in.images: position n in both is the same image.
  std::vector<Prepared> images;
  images.reserve(in.images.size());
  for (const auto& image : in.images) images.push_back(prepare_vector(image.vector));

  if (non_repeating) {
    for (std::size_t n = 0; n < in.images.size(); ++n) {
      const auto image_id = in.images[n].image_id;
      if (placed.count(image_id)) continue;
      float best = kLowest;
      std::optional<std::int64_t> chosen;
      for (const auto& [id, g] : groups) {
        if (g.marks.count(image_id)) continue;
        if (!within_group_time_range(in.bounds, in.modified_at, image_id, id)) continue;
        if (g.time_only) {
          if (kTimeOnlyScore > best) {
            best = kTimeOnlyScore;
            chosen = id;
          }
          continue;
        }
        // Scores of different groups are compared, so the exact values are required and the early
        // exits are off.
        const Evaluation ev = evaluate(g, images[n], dim, true);
        auto score = combine(ev.av, ev.e);
        if (score && *score > best) {
          best = *score;
          chosen = id;
        }
      }
      if (chosen) result[*chosen].push_back(image_id);
    }
    return result;
  }
  for (const auto& [id, g] : groups) {
    auto& out = result[id];
    for (std::size_t n = 0; n < in.images.size(); ++n) {
      const auto image_id = in.images[n].image_id;
      if (g.manual_ids.count(image_id) || g.marks.count(image_id)) continue;
      if (!within_group_time_range(in.bounds, in.modified_at, image_id, id)) continue;
      if (g.time_only) {
        out.push_back(image_id);
        continue;
      }
      // Only membership matters here, which lets evaluate stop at the first certain match.
      const Evaluation ev = evaluate(g, images[n], dim, false);
      if (ev.distance_match || ev.keyword_match) out.push_back(image_id);
    }
  }
  return result;
}

// ---- the run on the database -----------------------------------------------------------------------
namespace {

// Texts for one database read. The log text depends on whether preparing, executing or reading
// failed; the user sees display for the first two and read_display for the last.
struct StepTexts {
  const char* prepare_log;
  const char* execute_log;
  const char* read_log;
  const char* display;
  const char* read_display;
};

constexpr StepTexts kMembersStep{"Failed to prepare group images query", "Failed to execute group images query",
                                 "Failed to read group image data", "Unable to retrieve group information",
                                 "Unable to process group information"};
constexpr StepTexts kKeywordsStep{"Failed to prepare group keywords query", "Failed to execute group keywords query",
                                  "Failed to read keyword data", "Unable to retrieve group keywords",
                                  "Unable to process keyword information"};
constexpr StepTexts kBoundsStep{"Failed to prepare group timestamps query",
                                "Failed to execute group timestamps query", "Failed to read group timestamp data",
                                "Unable to retrieve group timestamps", "Unable to process group timestamps"};
// Not a step of its own in the error table: it reads the same rows as the members query.
constexpr StepTexts kStaleStep = kMembersStep;
constexpr StepTexts kImagesStep{"Failed to prepare embeddings query", "Failed to execute embeddings query",
                                "Failed to read embedding data", "Unable to retrieve folder embeddings",
                                "Unable to process image information"};

// Runs one read: each row goes to `row`; a failure is the step's record.
template <typename RowFn>
std::optional<AppError> read_rows(db::Db& db, const char* sql, std::int64_t folder_id, const StepTexts& texts,
                                  const ErrorMetadata& metadata, RowFn row) {
  // Marks how far the read got when an error is thrown: 0 while preparing, 1 through the first
  // step, 2 for later steps and for everything in the row callback. A db::Error thrown by the
  // callback is thus reported as a read failure.
  int stage = 0;
  try {
    auto query = db.prepare(sql);
    stage = 1;
    query.bind(1, folder_id);
    bool more = query.step();
    stage = 2;
    for (; more; more = query.step()) row(query);
  } catch (const db::Error& e) {
    const char* log = stage == 0 ? texts.prepare_log : stage == 1 ? texts.execute_log : texts.read_log;
    return db::to_app_error(e, "extend_groups", metadata, log, stage == 2 ? texts.read_display : texts.display);
  }
  return std::nullopt;
}

// The folder's image vectors in one pass over the vector table's chunks, where a join reads each
// vector on its own (most of a run's reading), ordered by image id whatever the chunks' order.
// False when the chunks cannot be read that way, or a time is not an integer (the row read reports
// that): the caller then reads through the join.
bool read_folder_vectors(db::Db& db, std::int64_t folder_id, ExtensionInput& in) {
  std::unordered_map<std::int64_t, std::optional<std::int64_t>> times;
  try {
    auto query = db.prepare("SELECT id, image_modified_at FROM images WHERE folder_id = ?1");
    query.bind(1, folder_id);
    while (query.step()) {
      std::optional<std::int64_t> time;
      // The type is asked before the value is read, since SQLite may convert a column on reading.
      // An empty optional records a time of another type.
      if (sqlite3_column_type(query.raw(), 1) == SQLITE_INTEGER) time = query.column_int64(1);
      times.emplace(query.column_int64(0), time);
    }
  } catch (const db::Error&) {
    return false;
  }
  bool mistyped = false;
  const bool read = search::vector_index::read_vector_chunks(db, "image_embeddings", [&](std::int64_t id, const float* v) {
    const auto it = times.find(id);
    // The chunks cover the whole vector table, so vectors of images outside this folder are passed
    // over here.
    if (it == times.end()) return;
    if (!it->second) {
      mistyped = true;
      return;
    }
    in.modified_at[id] = *it->second;
    in.images.push_back({std::vector<float>(v, v + search::vector_index::kDimensions), id});
  });
  // A false return can leave images and modified_at partly filled; the caller clears both before
  // it reads again.
  if (!read || mistyped) return false;
  std::sort(in.images.begin(), in.images.end(), [](const VectorOf& a, const VectorOf& b) { return a.image_id < b.image_id; });
  return true;
}

// Prints the time in the largest unit that fits, without trailing zeros: 1,500,000 ns becomes
// 1.5ms. A negative duration counts as zero and gives 0ns.
std::string elapsed_text(std::chrono::nanoseconds elapsed) {
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed.count()));
  struct Unit {
    std::uint64_t size;
    const char* name;
  };
  for (const Unit u : {Unit{1'000'000'000, "s"}, Unit{1'000'000, "ms"}, Unit{1'000, "µs"}, Unit{1, "ns"}}) {
    if (ns < u.size && u.size != 1) continue;
    std::string text = std::to_string(ns / u.size);
    if (u.size > 1 && ns % u.size) {
      // Adding the unit size and cutting off the leading 1 keeps the fraction's leading zeros. For
      // 1,050,000 ns the rest is 50,000, which becomes 1050000, then 050000, and finally 1.05ms.
      std::string frac = std::to_string(ns % u.size + u.size).substr(1);
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      text += "." + frac;
    }
    return text + u.name;
  }
  return "0ns";
}

}  // namespace

// All reading and matching happens before the transaction starts, so it spans just the writes. A
// failure in any step ends the run with an error record that carries the metadata collected so
// far.
Result<void> extend_groups(db::Db& db, std::int64_t folder_id, bool non_repeating) {
  const auto started = std::chrono::steady_clock::now();
  ErrorMetadata metadata{{"folder_id", std::to_string(folder_id)}, {"non_repeating", non_repeating ? "true" : "false"}};
  ExtensionInput in;
  std::optional<std::size_t> dim;
  // The first non-empty vector offered fixes the length for the run, and empty or differing ones
  // are dropped. If the first image has 1152 floats, a keyword of 768 takes no part.
  auto fits = [&](const std::vector<float>& v) {
    if (v.empty()) return false;
    if (!dim) dim = v.size();
    return v.size() == *dim;
  };

  // Members and keywords are held until the images fix the run's length.
  std::vector<std::pair<std::int64_t, VectorOf>> members, marks;
  std::vector<std::pair<std::int64_t, std::vector<float>>> keywords;
  if (auto failed = read_rows(
          db,
          "SELECT group_images.group_id, group_images.image_id, image_embeddings.vector, group_images.is_removed "
          "FROM group_images JOIN groups ON group_images.group_id = groups.id "
          "JOIN image_embeddings ON group_images.image_id = image_embeddings.id "
          "WHERE groups.folder_id = ?1 and (group_images.added_manually = 1 or group_images.is_removed = 1)",
          folder_id, kMembersStep, metadata, [&](const db::Statement& row) {
            // The removal flag decides first: a row that is both manual and removed becomes a
            // mark, not a member.
            VectorOf v{floats_from_blob(row.column_blob(2)), row.column_int64(1)};
            (row.column_int64(3) != 0 ? marks : members).emplace_back(row.column_int64(0), std::move(v));
          }))
    return *failed;
  if (auto failed = read_rows(db,
                              "SELECT gk.group_id, gk.vector FROM group_keywords gk JOIN groups g ON gk.group_id = g.id "
                              "WHERE g.folder_id = ?1",
                              folder_id, kKeywordsStep, metadata, [&](const db::Statement& row) {
                                keywords.emplace_back(row.column_int64(0), floats_from_blob(row.column_blob(1)));
                              }))
    return *failed;
  if (auto failed = read_rows(db, "SELECT id, start_timestamp, end_timestamp FROM groups WHERE folder_id = ?1",
                              folder_id, kBoundsStep, metadata, [&](const db::Statement& row) {
                                // Each group of the folder gets an entry, even with both ends
                                // null, so the bounds have to be tested before a group counts as a
                                // candidate.
                                in.bounds[row.column_int64(0)] = {row.column_optional_int64(1),
                                                                  row.column_optional_int64(2)};
                              }))
    return *failed;
  // The automatic rows as they stand (group -> image -> row ids), so a run writes only what changed.
  std::map<std::int64_t, std::map<std::int64_t, std::vector<std::int64_t>>> automatic;
  // The order by row id makes the first id in each list the lowest, and that is the row kept when
  // an image has several.
  if (auto failed = read_rows(db,
                              "SELECT gi.group_id, gi.image_id, gi.id FROM group_images gi JOIN groups g ON g.id = gi.group_id "
                              "WHERE g.folder_id = ?1 AND gi.added_manually = 0 AND gi.is_removed = 0 ORDER BY gi.id",
                              folder_id, kStaleStep, metadata, [&](const db::Statement& row) {
                                automatic[row.column_int64(0)][row.column_int64(1)].push_back(row.column_int64(2));
                              }))
    return *failed;
  std::set<std::int64_t> with_automatic_rows;
  for (const auto& [g, rows] : automatic) with_automatic_rows.insert(g);

  // Filled before vector lengths are checked, so it can include groups that match_groups later
  // leaves out. Their old rows are still handled, through with_automatic_rows.
  std::set<std::int64_t> groups_with_members, groups_with_keywords, candidates;
  for (const auto& [g, v] : members) candidates.insert(g), groups_with_members.insert(g);
  for (const auto& [g, v] : keywords) candidates.insert(g), groups_with_keywords.insert(g);
  for (const auto& [g, b] : in.bounds)
    if (b.start || b.end) candidates.insert(g);
  std::vector<std::int64_t> stale;
  for (auto g : with_automatic_rows)
    if (!candidates.count(g)) stale.push_back(g);
  // Nothing to match and nothing to clear, so the run ends here without a transaction or a log
  // line.
  if (candidates.empty() && stale.empty()) return {};

  // With only outdated groups left, the costly image read is skipped; match_groups then returns
  // nothing and those groups lose their rows below.
  if (!candidates.empty()) {
    metadata["group_count"] = std::to_string(groups_with_members.size());
    metadata["keyword_group_count"] = std::to_string(groups_with_keywords.size());
    if (read_folder_vectors(db, folder_id, in)) {
      // Images pass through fits before members, marks and keywords, so they are what sets the
      // length when the folder has any vectors.
      std::erase_if(in.images, [&](const VectorOf& v) { return !fits(v.vector); });
    } else {
      in.images.clear();
      in.modified_at.clear();
      if (auto failed = read_rows(
              db,
              "SELECT ie.id, ie.vector, i.image_modified_at FROM image_embeddings ie JOIN images i ON ie.id = i.id "
              "WHERE i.folder_id = ?1",
              folder_id, kImagesStep, metadata, [&](const db::Statement& row) {
                // Throwing db::Error sends this through read_rows, which turns it into the read
                // failure of this step before anything is written.
                if (sqlite3_column_type(row.raw(), 2) != SQLITE_INTEGER)
                  throw db::Error("Invalid column type for image_modified_at");
                const auto id = row.column_int64(0);
                in.modified_at[id] = row.column_int64(2);
                VectorOf v{floats_from_blob(row.column_blob(1)), id};
                if (fits(v.vector)) in.images.push_back(std::move(v));
              }))
        return *failed;
    }
    for (auto& [g, v] : members)
      if (fits(v.vector)) in.manual[g].push_back(std::move(v));
    for (auto& [g, v] : marks)
      if (fits(v.vector)) in.removed[g].push_back(std::move(v));
    for (auto& [g, k] : keywords)
      if (fits(k)) in.keywords[g].push_back(std::move(k));
  }
  ExtensionResult result = match_groups(in, non_repeating);
  // A group that is no longer a candidate (or whose vectors could not be compared) loses its
  // automatic rows.
  for (auto g : with_automatic_rows) result[g];

  metadata["total_embeddings"] = std::to_string(in.images.size());
  // One transaction for every group; each row that stays as it was is left alone (a rewrite of
  // every automatic row fired the sync triggers for all of them on every run).
  std::optional<db::Transaction> tx;
  try {
    // A deferred transaction takes SQLite's write lock at the first write, so a run that changes
    // nothing does not ask for it.
    tx.emplace(db, db::TransactionKind::Deferred);
  } catch (const db::Error& e) {
    return db::to_app_error(e, "extend_groups", metadata, "Failed to start database transaction",
                            "Unable to update group with similar images");
  }
  // Prepared on first use and then shared by all groups. They are declared after the transaction,
  // so an early return destroys them before it.
  std::optional<db::Statement> remove, insert;
  for (const auto& [group, images] : result) {
    // A copy for each group, so that ids and counts of one group do not end up in the errors of
    // the next.
    ErrorMetadata m = metadata;
    m["group_id"] = std::to_string(group);
    m["manual_image_count"] = std::to_string(in.manual.count(group) ? in.manual[group].size() : 0);
    m["keyword_count"] = std::to_string(in.keywords.count(group) ? in.keywords[group].size() : 0);
    m["similar_image_count"] = std::to_string(images.size());
    auto fail = [&](const db::Error& e, const std::string& log, const char* display) {
      return db::to_app_error(e, "extend_groups", m, log, display);
    };
    // Entries are used up as wanted images are found, and what remains is outdated. Suppose image
    // 5 has rows 10 and 14, image 7 has row 11, and images 5 and 9 are wanted: 9 is added, rows 14
    // and 11 are deleted, and row 10 is not touched.
    auto& existing = automatic[group];
    std::vector<std::int64_t> stale_rows, added;
    for (auto image : images) {
      auto it = existing.find(image);
      if (it == existing.end() || it->second.empty()) {
        added.push_back(image);
        continue;
      }
      // Kept once; a repeated row of the same image goes, as a rewrite would have dropped it.
      stale_rows.insert(stale_rows.end(), it->second.begin() + 1, it->second.end());
      // Emptying the list keeps the retained row out of the sweep that follows.
      it->second.clear();
    }
    for (const auto& [image, rows] : existing) stale_rows.insert(stale_rows.end(), rows.begin(), rows.end());
    if (!stale_rows.empty()) {
      try {
        if (!remove) remove.emplace(db.prepare("DELETE FROM group_images WHERE id = ?"));
      } catch (const db::Error& e) {
        return fail(e, "Failed to prepare delete statement", "Unable to update group with similar images");
      }
      try {
        for (auto row : stale_rows) remove->bind(1, row).run();
      } catch (const db::Error& e) {
        return fail(e, "Failed to delete auto-added images", "Unable to update group with similar images");
      }
    }
    if (!added.empty()) {
      try {
        if (!insert) insert.emplace(db.prepare("INSERT INTO group_images (group_id, image_id, added_manually) VALUES (?, ?, 0)"));
      } catch (const db::Error& e) {
        return fail(e, "Failed to prepare insert statement", "Unable to add similar images to group");
      }
      for (auto image : added) {
        try {
          insert->bind(1, group).bind(2, image).run();
        } catch (const db::Error& e) {
          // Has to be set before fail runs, which reads m by reference.
          m["image_id"] = std::to_string(image);
          return fail(e, fmt::format("Failed to add image {} to group", image),
                      "Unable to add some similar images to group");
        }
      }
    }
  }
  // Both statements are released first, so neither is still held when the transaction ends.
  remove.reset();
  insert.reset();
  try {
    tx->commit();
  } catch (const db::Error& e) {
    return db::to_app_error(e, "extend_groups", metadata, "Failed to commit changes to database",
                            "Unable to save group changes");
  }
  logging::module_logger("groups")->info("Groups for folder {} extended in {}", folder_id,
                                         elapsed_text(std::chrono::steady_clock::now() - started));
  return {};
}

// Runs the photo jobs only when the groups were extended. By then the group changes are committed,
// so a failure there is returned as an error but does not undo them.
Result<void> extend_groups_operation(const std::filesystem::path& library_dir, std::int64_t folder_id,
                                     bool non_repeating) {
  auto opened = db::open_library_database(library_dir);
  if (!opened) return opened.error();
  db::Db& db = opened.value();
  auto done = extend_groups(db, folder_id, non_repeating);
  if (done) {
    if (auto photos = organise_services().photos->run_photos_organization_jobs(db); !photos)
      return apple_photos_error(photos.error().full_text());
  }
  // Reached after a failed extension as well, in which case an error from closing is returned in
  // place of the earlier one. The handle is moved away here, so db must not be used afterwards.
  auto closed = db::close_database(std::move(db));
  if (!closed) return closed.error();
  return done;
}

namespace {

// Wraps another service and replaces just the group part; the questions and work about faces go to
// the wrapped one.
class GroupExtension final : public library_services::OrganizationServices {
 public:
  GroupExtension(std::shared_ptr<OrganizationServices> base, std::filesystem::path library_dir)
      : base_(std::move(base)), library_dir_(std::move(library_dir)) {}
  bool can_extend_groups() override { return true; }
  bool can_extend_faces() override { return base_->can_extend_faces(); }
  Result<void> extend_groups_operation(std::int64_t folder_id, bool non_repeating) override {
    // The namespace is needed: the bare name would find this method instead of the free function.
    return organise::extend_groups_operation(library_dir_, folder_id, non_repeating);
  }
  Result<void> extend_faces(std::int64_t folder_id, bool videos) override {
    return base_->extend_faces(folder_id, videos);
  }

 private:
  std::shared_ptr<OrganizationServices> base_;
  std::filesystem::path library_dir_;
};

}  // namespace

// base must not be null, because the face methods call through it without a check. Only the path
// is kept, and each run opens the library anew.
std::shared_ptr<library_services::OrganizationServices> with_group_extension(
    std::shared_ptr<library_services::OrganizationServices> base, std::filesystem::path library_dir) {
  return std::make_shared<GroupExtension>(std::move(base), std::move(library_dir));
}

}  // namespace kestrova::organise
