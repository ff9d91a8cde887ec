// Counters summed from stored values: a corrupt or hostile row must clamp, not overflow.
#pragma once

#include <cstdint>
#include <limits>

namespace kestrova {

inline std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

}  // namespace kestrova
