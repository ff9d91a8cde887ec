/*
 * Compares embedding vectors by cosine distance, group cohesion and keyword probability, scales
 * them to unit length, and supplies a cutoff parsed from a small JSON text held in the code. The
 * distance and probability searches work in float and reduce many vectors to one best value,
 * passing over NaN results. Broken preconditions, such as unequal lengths, print a message to
 * stderr and abort the process instead of returning an error.
 */
#include "lib.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zelm_analysis {
namespace {

[[noreturn]] void fail(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

void require_same_length(std::size_t left, std::size_t right) {
  if (left != right) {
    std::fprintf(stderr, "assertion `left == right` failed\n  left: %zu\n right: %zu\n", left, right);
    std::abort();
  }
}

// The document is kept byte for byte as shipped: three lines, CRLF line ends.
constexpr std::string_view kSearchPolicy = "{\r\n  \"keyword_logit_threshold\": -6.0\r\n}\r\n";

}  // namespace

// One pass gathers both squared lengths and the dot product. For (3,4) and (4,3) they are 25, 25
// and 24, giving 1 - 24/25 = 0.04. An all-zero vector divides 0 by 0 and returns NaN, which
// min_cosine_distance skips.
float cosine_distance(std::span<const float> a, std::span<const float> b) {
  require_same_length(a.size(), b.size());
  if (a.empty()) fail("cosine_distance needs non-empty vectors");
  float aa = 0.0f;
  float ab = 0.0f;
  float bb = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) {
    aa += a[i] * a[i];
    ab += a[i] * b[i];
    bb += b[i] * b[i];
  }
  // Taking the roots before multiplying keeps the product in range where aa * bb could overflow a
  // float.
  const float denominator = std::sqrt(bb) * std::sqrt(aa);
  return 1.0f - ab / denominator;
}

// Scores a group by its farthest pair, using squared Euclidean distance. For unit vectors the
// score is that pair's cosine, clamped to 0..1: (1,0) and (0,1) are 2 apart and score 0. With
// fewer than two vectors no pair exists and the score is 1.
double cohesion_score(std::span<const std::span<const float>> vectors) {
  double widest = 0.0;
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    for (std::size_t j = i + 1; j < vectors.size(); ++j) {
      require_same_length(vectors[i].size(), vectors[j].size());
      double distance = 0.0;
      for (std::size_t k = 0; k < vectors[i].size(); ++k) {
        const double d = static_cast<double>(vectors[i][k]) - static_cast<double>(vectors[j][k]);
        distance += d * d;
      }
      if (distance > widest) widest = distance;  // false for NaN, which leaves the maximum alone
    }
  }
  const double score = 1.0 - 0.5 * widest;
  if (score < 0.0) return 0.0;
  if (score > 1.0) return 1.0;
  return score;
}

// Returns the largest float when there are no members or every distance is NaN, so callers must
// expect that value.
float min_cosine_distance(std::span<const float> query, std::span<const std::span<const float>> members) {
  float best = std::numeric_limits<float>::max();
  for (const auto& member : members) {
    const float d = cosine_distance(member, query);
    if (std::isnan(d)) continue;
    best = std::min(best, d);
  }
  return best;
}

// With no usable keyword the result is the lowest float, a negative number outside the probability
// range.
float max_keyword_probability(std::span<const float> query, std::span<const std::span<const float>> keywords) {
  float best = std::numeric_limits<float>::lowest();
  for (const auto& keyword : keywords) {
    if (keyword.size() != query.size()) fail("Vectors must have the same length");
    float dot = 0.0f;
    for (std::size_t i = 0; i < query.size(); ++i) dot += keyword[i] * query[i];
    // Separate statements keep the multiply and the add as two roundings (no fused multiply-add;
    // the build also uses -ffp-contract=off).
    float logit = dot * kKeywordLogitScale;
    logit = logit + kKeywordLogitBias;
    // The logistic function: a logit of 0 gives 0.5. For a very negative logit exp overflows to
    // infinity and the result is 0, not NaN.
    const float p = 1.0f / (std::exp(-logit) + 1.0f);
    if (std::isnan(p)) continue;
    best = std::max(best, p);
  }
  return best;
}

void l2_normalize(std::span<float> v) {
  float sum = 0.0f;
  for (float x : v) sum += x * x;
  // Written as a negation so that a NaN sum returns here too, leaving the vector unchanged just
  // like an all-zero one.
  if (!(sum > 0.0f)) return;
  const float norm = std::sqrt(sum);
  for (float& x : v) x = x / norm;
}

double search_policy_threshold() {
  static double threshold = 0.0;
  static std::once_flag once;
  // The text is parsed on the first call only; concurrent first callers wait until threshold is
  // set.
  std::call_once(once, [] {
    nlohmann::json document = nlohmann::json::parse(kSearchPolicy, nullptr, false);
    if (document.is_discarded()) fail("The shared search policy must be valid JSON");
    const auto member = document.find("keyword_logit_threshold");
    if (member == document.end() || !member->is_number()) fail("The shared relevance cutoff must be numeric");
    threshold = member->get<double>();
  });
  return threshold;
}

}  // namespace zelm_analysis
