// The float conversion's fast path for plain decimals: an optional sign, up to
// seven digits, and optionally a point and up to seven more, the shape that
// fills mesh files. Internal to the number conversion and the OBJ reader's
// scanners, which take such numbers apart themselves and need only their value.
#pragma once

#include <bit>
#include <cassert>
#include <cstdint>

#include "digit_runs.hpp"

namespace obj2qvr {

// 10^0 to 10^-7 as the doubles nearest to them (a table at namespace scope, so
// that no function copies it onto its stack).
inline constexpr double kSmallInversePowersOfTen[8] = {1, 1e-1, 1e-2, 1e-3, 1e-4, 1e-5, 1e-6, 1e-7};

// Whether a normal double `approximate` that lies within 8 units in its last
// place of two values rounds to the same float as both of them: a float keeps
// 24 of the double's 53 bits, so the midpoints between floats are where the 29
// dropped bits read 2^28, and none of them is that near. (Near a power of two
// the units below it are half as large, but the midpoints there are far.)
// The vector kernels make the same test with these constants.
inline constexpr std::uint64_t kDroppedBitsMask = (std::uint64_t{1} << 29) - 1;
inline constexpr std::uint64_t kNearMidpointStart = (std::uint64_t{1} << 28) - 8;
inline constexpr std::uint64_t kNearMidpointWidth = 16;
inline bool roundsToTheSameFloat(double approximate) {
  std::uint64_t dropped = std::bit_cast<std::uint64_t>(approximate) & kDroppedBitsMask;
  return dropped - kNearMidpointStart > kNearMidpointWidth;
}

// `value` as a float with the sign bit set when `negative`. The sign goes on as
// a bit: mesh files mix signs at random, and a branch on each one would be
// mispredicted half the time.
inline float toSignedFloat(double value, bool negative) {
  std::uint32_t sign = static_cast<std::uint32_t>(negative) << 31;
  return std::bit_cast<float>(std::bit_cast<std::uint32_t>(static_cast<float>(value)) ^ sign);
}

// The float that the full conversion gives for a plain decimal whose digits,
// the point left out, read `mantissa` (below 10^14), with `fraction_digits` (0
// to 7) of them after the point, and a minus sign when `negative`, worked out in
// extended precision. Out of line: it is seldom needed, and the reader's loops
// that inline plainDecimalValue stay small.
[[gnu::cold]] float plainDecimalValueInExtended(std::uint64_t mantissa, unsigned fraction_digits,
                                                bool negative) noexcept;

// The same, most often in double precision alone. Always inlined: the reader's
// scanners call it for every coordinate.
[[gnu::always_inline]] inline float plainDecimalValue(std::uint64_t mantissa, unsigned fraction_digits,
                                                      bool negative) noexcept {
  assert(mantissa < 100000000000000ull && fraction_digits <= 7);
  // The value X = mantissa × 10^-digits is zero (which both ways give exactly)
  // or lies between 10^-7 and 10^14, far from the edges of the float range. The
  // product below is within 2 units in the last place (of a double) of X; the
  // full conversion's extended products and its rounding to double land within
  // 0.6 units of X. Both therefore round to the same float unless a midpoint
  // between two floats lies near. Only those rare numbers, exact ties included,
  // take the extended way.
  double approximate =
      static_cast<double>(static_cast<std::int64_t>(mantissa)) * kSmallInversePowersOfTen[fraction_digits];
  if (roundsToTheSameFloat(approximate)) [[likely]] {
    return toSignedFloat(approximate, negative);
  }
  return plainDecimalValueInExtended(mantissa, fraction_digits, negative);
}

// Reads a plain decimal from [*cursor, end): on success stores exactly what the
// full conversion gives, moves *cursor past the number and answers true; for
// anything else (and when fewer than 24 bytes are left before `end`) answers
// false, touching nothing, so that the caller takes the full conversion.
inline bool scanPlainDecimal(const char** cursor, const char* end, float* value) noexcept {
  const char* p = *cursor;
  if (end - p < 24) {
    return false;
  }
  bool negative = *p == '-';
  p += (*p == '-' || *p == '+') ? 1 : 0;
  if (p[0] == '0' && (p[1] | 0x20) == 'x') {
    return false;  // hexadecimal
  }
  std::uint64_t whole = 0;
  unsigned whole_digits = countLeadingDigits(loadLittleEndian64(p), whole);
  if (whole_digits == 8) {
    return false;
  }
  p += whole_digits;
  std::uint64_t mantissa = whole;
  unsigned fraction_digits = 0;
  if (*p == '.') {
    std::uint64_t fraction = 0;
    fraction_digits = countLeadingDigits(loadLittleEndian64(p + 1), fraction);
    if (fraction_digits == 8 || whole_digits + fraction_digits == 0) {
      return false;
    }
    mantissa = whole * kSmallPowersOfTen[fraction_digits] + fraction;
    p += 1 + fraction_digits;
  } else if (whole_digits == 0) {
    return false;
  }
  if (*p == '_' || (*p | 0x20) == 'e') {
    return false;  // an underscore or an exponent: the full conversion reads those
  }
  *value = plainDecimalValue(mantissa, fraction_digits, negative);
  *cursor = p;
  return true;
}

}  // namespace obj2qvr
