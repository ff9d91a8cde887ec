/*
 * Pins down the numeric behaviour of the vector functions with small tables, and compares cosine
 * distance bit for bit with a plain sequential calculation. The test data is owned by vectors, and
 * a helper turns nested vectors into the spans that the set-based functions take. NaN, zero and
 * empty inputs get their own expectations because the functions treat them differently. The last
 * tests cover a threshold read from several threads and the aborts on bad lengths.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include <zelm-analysis/src/lib.h>

namespace zelm_analysis {
namespace {

using Vec = std::vector<float>;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Returns views that borrow the floats in `vs`, so the callers keep their vectors in named
// variables that outlive the result.
std::vector<std::span<const float>> spans(const std::vector<Vec>& vs) {
  return {vs.begin(), vs.end()};
}

// The reference: the same arithmetic written out with volatile temporaries, so no compiler
// setting can fuse or reorder it.
float reference_cosine(const Vec& a, const Vec& b) {
  volatile float aa = 0, ab = 0, bb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Storing the product first rounds it to float before the addition rounds again; a fused
    // multiply-add would round once and could end in different bits.
    volatile float x = a[i] * a[i];
    aa = aa + x;
    volatile float y = a[i] * b[i];
    ab = ab + y;
    volatile float z = b[i] * b[i];
    bb = bb + z;
  }
  volatile float nb = std::sqrt(static_cast<float>(bb));
  volatile float na = std::sqrt(static_cast<float>(aa));
  volatile float den = nb * na;
  volatile float q = ab / den;
  return 1.0f - q;
}

TEST(VectorFunctionsTest, CosineDistanceTable) {
  const float s = 1.0f / std::sqrt(2.0f);
  struct Case {
    Vec a, b;
    float expected;
    bool nan;
  };
  const Case cases[] = {
      {{1, 0}, {1, 0}, 0.0f, false},   {{1, 0}, {-1, 0}, 2.0f, false}, {{1, 0}, {0, 1}, 1.0f, false},
      {{s, s}, {s, s}, 0.0f, false},   {{0, 0}, {1, 0}, 0, true},      {{1, 0}, {0, 0}, 0, true},
      {{kNaN, 1}, {1, 0}, 0, true},
  };
  for (const Case& c : cases) {
    const float d = cosine_distance(c.a, c.b);
    // NaN compares unequal to everything, so it needs its own check, and `expected` is ignored in
    // those rows.
    if (c.nan) {
      EXPECT_TRUE(std::isnan(d));
    } else {
      EXPECT_NEAR(d, c.expected, 1e-6f);
    }
  }
}

TEST(VectorFunctionsTest, CosineDistanceIsBitExactWithTheSequentialSums) {
  // Embedding-sized vectors with awkward magnitudes, where any reassociation shows in the bits.
  Vec a(1152), b(1152);
  std::uint32_t state = 12345;
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    // The signed reading of the state divided by 2^31 lies in [-1, 1]; the factor then stretches
    // it by 1 to 6001, for example 3001 when `state % 7` is 3.
    return static_cast<float>(static_cast<int32_t>(state)) / 2147483648.0f * (1.0f + (state % 7) * 1e3f);
  };
  for (int round = 0; round < 20; ++round) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      a[i] = next();
      b[i] = next();
    }
    // Comparing the bit patterns leaves no tolerance: one differing last bit fails.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(cosine_distance(a, b)),
              std::bit_cast<std::uint32_t>(reference_cosine(a, b)));
  }
}

TEST(VectorFunctionsTest, CohesionScoreTable) {
  struct Case {
    std::vector<Vec> vectors;
    double expected;
  };
  const Case cases[] = {
      {{}, 1.0},
      {{{1, 0}}, 1.0},
      {{{0, 0}, {0, 0}}, 1.0},
      {{{1, 0}, {1, 0}}, 1.0},
      {{{1, 0}, {0, 1}}, 0.0},
      {{{1, 0}, {-1, 0}}, 0.0},  // 1 − 0.5·4 clamps to 0
      {{{1, 0}, {0.6f, 0.8f}, {0.8f, 0.6f}}, 1.0 - 0.5 * (0.4 * 0.4 + 0.8 * 0.8)},  // farthest pair decides
      {{{kNaN, 0}, {1, 0}}, 1.0},  // a NaN distance never raises the maximum
      {{{}, {}}, 1.0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(cohesion_score(spans(c.vectors)), c.expected, 1e-7);
  }
}

TEST(VectorFunctionsTest, MinCosineDistanceSkipsNaNAndStartsAtFloatMax) {
  const Vec q = {1, 0};
  EXPECT_EQ(min_cosine_distance(q, {}), std::numeric_limits<float>::max());
  const std::vector<Vec> all_nan = {{0, 0}, {kNaN, 1}};
  EXPECT_EQ(min_cosine_distance(q, spans(all_nan)), std::numeric_limits<float>::max());
  // Members at distance 0.3 and 0.1 (cos 0.7 and 0.9), either order.
  const float c7 = 0.7f, c9 = 0.9f;
  const std::vector<Vec> forward = {{c7, std::sqrt(1 - c7 * c7)}, {c9, std::sqrt(1 - c9 * c9)}};
  const std::vector<Vec> backward = {forward[1], forward[0]};
  EXPECT_NEAR(min_cosine_distance(q, spans(forward)), 0.1f, 1e-6f);
  EXPECT_EQ(min_cosine_distance(q, spans(forward)), min_cosine_distance(q, spans(backward)));
}

TEST(VectorFunctionsTest, MaxKeywordProbabilityTable) {
  const Vec q = {1, 0};
  EXPECT_EQ(max_keyword_probability(q, {}), std::numeric_limits<float>::lowest());
  struct Case {
    Vec keyword;
    float expected;
    float tolerance;
  };
  const Case cases[] = {
      {{0, 1}, 1.198e-7f, 0.001e-7f},  // dot 0: 1 / (e^15.9375 + 1)
      {{0.2f, 0}, 0.99692f, 1e-5f},    // logit ≈ 5.7788
      {{1, 0}, 1.0f, 0.0f},
  };
  for (const Case& c : cases) {
    const std::vector<Vec> keywords = {c.keyword};
    EXPECT_NEAR(max_keyword_probability(q, spans(keywords)), c.expected, c.tolerance);
  }
  const std::vector<Vec> several = {{0, 1}, {0.2f, 0}, {kNaN, 0}};
  EXPECT_NEAR(max_keyword_probability(q, spans(several)), 0.99692f, 1e-5f);
  // This is one keyword with no components, not an empty list, which would return `lowest()` as
  // above.
  const std::vector<Vec> empty_keywords = {{}};
  const Vec empty_query;
  // Empty vectors have logit −15.9375.
  EXPECT_NEAR(max_keyword_probability(empty_query, spans(empty_keywords)), 1.198e-7f, 0.001e-7f);
}

TEST(VectorFunctionsTest, L2NormalizeTable) {
  Vec v = {3, 4};
  l2_normalize(v);
  EXPECT_EQ(v, (Vec{3.0f / 5.0f, 4.0f / 5.0f}));
  Vec zero = {0, 0};
  l2_normalize(zero);
  EXPECT_EQ(zero, (Vec{0, 0}));
  // The second element must stay 2: dividing by a NaN norm would turn it into NaN as well.
  Vec with_nan = {kNaN, 2};
  l2_normalize(with_nan);
  EXPECT_TRUE(std::isnan(with_nan[0]));
  EXPECT_EQ(with_nan[1], 2.0f);
  Vec empty;
  l2_normalize(empty);
  EXPECT_TRUE(empty.empty());
}

TEST(VectorFunctionsTest, SearchPolicyThresholdFromAnyThread) {
  std::vector<std::thread> readers;
  // Sized before the threads start, so each one writes only its own element and no lock is needed;
  // the joins come before the reads.
  std::vector<double> seen(8);
  for (int i = 0; i < 8; ++i) readers.emplace_back([&, i] { seen[i] = search_policy_threshold(); });
  for (auto& t : readers) t.join();
  for (double d : seen) EXPECT_EQ(d, -6.0);
  EXPECT_EQ(search_policy_threshold(), -6.0);
}

TEST(VectorFunctionsDeathTest, LengthMismatchesAbort) {
  const Vec a = {1, 0}, b = {1, 0, 0};
  EXPECT_DEATH(cosine_distance(a, b), "left: 2");
  // Equal lengths are not enough here: two empty vectors abort too, whereas
  // `max_keyword_probability` accepts them.
  EXPECT_DEATH(cosine_distance(Vec{}, Vec{}), "non-empty");
  const std::vector<Vec> keywords = {b};
  EXPECT_DEATH(max_keyword_probability(a, spans(keywords)), "Vectors must have the same length");
}

}  // namespace
}  // namespace zelm_analysis
