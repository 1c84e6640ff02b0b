// The powers of ten that scale a decimal mantissa in the float conversion.
// Internal to the number conversion; the tests check every entry.
#pragma once

#include <array>

namespace obj2qvr {

// Each the exact power rounded to the nearest 80-bit extended value:
// 10^4096, 10^2048, ..., 10^1 and 10^-4096, 10^-2048, ..., 10^-1.
extern const std::array<long double, 13> kPositivePowersOfTen;
extern const std::array<long double, 13> kNegativePowersOfTen;

}  // namespace obj2qvr
