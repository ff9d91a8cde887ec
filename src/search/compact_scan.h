// The scan kernels over a copy's compact vectors: the query's integer form, the intervals from the
// coarse halves and from the whole codes, the exact distances from the floats, and how the codes
// are packed for them.
//
// What must stay true: lower ≤ the distance the vector extension computes ≤ upper for every
// vector (the integer dot products are exact; the rounding of the extension's 32-bit sum and the
// codes' remainders widen the interval), and exact_distances gives that distance bit for bit (the
// squares summed in component order in 32-bit floats, then a 32-bit square root), on processors
// with and without AVX2 alike. A scan split over threads gives what one thread gives.
#pragma once

#include <cstdint>

#include "search/vector_index.h"

namespace kestrova::search::vector_index {

// Packs kDimensions half-bytes (each below 16) into kPackedBytes as the kernels read them.
void pack_halves(const std::uint8_t* halves, std::uint8_t* packed);

}  // namespace kestrova::search::vector_index
