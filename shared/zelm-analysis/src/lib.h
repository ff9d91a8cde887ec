// Vector functions over embedding vectors (contiguous 32-bit floats). Pure, allocation-free and
// re-entrant, except search_policy_threshold, which parses its constant document once.
//
// Every sum runs in index order in the stated width, so results are identical bit for bit on
// every build: this is why the loops are not reassociated into SIMD lanes.
#pragma once

#include <cstddef>
#include <span>

namespace zelm_analysis {

inline constexpr float kKeywordLogitScale = 108.58139f;
inline constexpr float kKeywordLogitBias = -15.9375f;

// 1 − cosine similarity in 32-bit arithmetic. Equal, non-zero lengths are a precondition (all
// stored vectors have 1152 components); a violation aborts. A zero vector gives NaN.
float cosine_distance(std::span<const float> a, std::span<const float> b);

// clamp(1 − ½·max pairwise squared Euclidean distance, 0, 1), distances in 64-bit arithmetic;
// NaN distances never raise the maximum. Fewer than two vectors give 1.0.
double cohesion_score(std::span<const std::span<const float>> vectors);

// Smallest cosine_distance(member, query), NaN distances skipped; FLT_MAX when none remains.
float min_cosine_distance(std::span<const float> query, std::span<const std::span<const float>> members);

// Largest sigmoid(dot·scale + bias) over the keywords, NaN skipped; −FLT_MAX when none remains.
// A keyword of another length than the query aborts with "Vectors must have the same length".
float max_keyword_probability(std::span<const float> query, std::span<const std::span<const float>> keywords);

// Scales v to unit length by true division; a zero or NaN squared norm leaves v untouched.
void l2_normalize(std::span<float> v);

// The relevance cutoff of the keyword search policy (−6.0), parsed once per process.
double search_policy_threshold();

}  // namespace zelm_analysis
