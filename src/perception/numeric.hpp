#pragma once
// Float-to-integer conversions that saturate instead of overflowing: NaN becomes 0, values beyond the range
// become its nearest end, the rest are truncated toward zero.

#include <cmath>
#include <cstdint>
#include <limits>

namespace velkor::perception {

inline std::uint32_t saturate_u32(float v) {
  if (!(v > 0.0F)) return 0;  // also NaN
  if (v >= 4294967296.0F) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

inline std::int32_t saturate_i32(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483648.0F) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0F) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

}  // namespace velkor::perception
