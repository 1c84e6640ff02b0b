// Extended precision in integer arithmetic: the values of the x87 80-bit format
// (a 64-bit significand with an explicit leading bit, normal values down to
// 2^-16382, subnormal ones down to 2^-16445, overflow at 2^16384) and the few
// operations that the float conversion does in it, each rounded once, to
// nearest with ties to even. Every target gets the same bits from these as an
// x87 unit gives. Internal to the number conversion.
//
// Only magnitudes: the conversion builds a nonnegative value and puts the sign
// on at the end, which rounding to nearest allows, as it is symmetric.
#pragma once

#include <bit>
#include <cassert>
#include <cstdint>
#include <limits>
#include <utility>

#include "wide_multiply.hpp"

namespace obj2qvr {

// The exponent of the lowest significand bit of the smallest normal values,
// which subnormal values share, and that of the largest finite values.
inline constexpr std::int32_t kExtendedMinExponent = -16445;
inline constexpr std::int32_t kExtendedMaxExponent = 16320;

// significand * 2^exponent. A normal value has bit 63 of the significand set. A
// subnormal one has it clear and the exponent kExtendedMinExponent, so that a
// carry into bit 63 makes it the smallest normal value with no other change.
// Zero has a zero significand and any exponent. Infinity is 2^16384, the first
// power of two past the largest finite value.
struct ExtendedFloat {
  std::uint64_t significand;
  std::int32_t exponent;
};

inline constexpr ExtendedFloat kExtendedZero{0, kExtendedMinExponent};
inline constexpr ExtendedFloat kExtendedInfinity{std::uint64_t{1} << 63, kExtendedMaxExponent + 1};

constexpr bool isZero(ExtendedFloat value) { return value.significand == 0; }
constexpr bool isInfinite(ExtendedFloat value) { return value.exponent > kExtendedMaxExponent; }
constexpr bool isNormal(ExtendedFloat value) { return (value.significand >> 63) != 0 && !isInfinite(value); }

namespace extended_detail {

constexpr std::uint64_t kTopBit = std::uint64_t{1} << 63;

// `kept` plus one when the bits dropped below it, `rest` (left-aligned: its top
// bit is worth half a unit of `kept`), call for rounding up: above half a unit,
// or exactly half and `kept` odd. May carry out of 64 bits (to zero).
constexpr std::uint64_t roundedUp(std::uint64_t kept, std::uint64_t rest) {
  return kept + static_cast<std::uint64_t>(rest > kTopBit - (kept & 1));
}

// `value` (plus less than one unit of its last bit when `sticky`) divided by
// 2^drop, rounded to nearest with ties to even.
constexpr std::uint64_t shiftRightRounded(std::uint64_t value, bool sticky, std::int64_t drop) {
  assert(drop >= 1);
  if (drop > 64) {
    return 0;  // below a quarter of a unit
  }
  const std::uint64_t kept = drop == 64 ? 0 : value >> drop;
  const std::uint64_t rest = drop == 64 ? value : value << (64 - drop);
  return roundedUp(kept, rest | static_cast<std::uint64_t>(sticky));
}

// A nonzero finite value with bit 63 of its significand set, its exponent
// lowered below the least one of the format for a subnormal value.
constexpr ExtendedFloat normalized(ExtendedFloat value) {
  const int shift = std::countl_zero(value.significand);
  return {value.significand << shift, value.exponent - shift};
}

// The value significand * 2^exponent, with `rest` the next 64 bits below the
// significand (left-aligned) and bit 63 of the significand set, rounded into
// the format: to 64 bits, or to fewer when it is subnormal; infinity past the
// largest finite value.
constexpr ExtendedFloat roundNormalized(std::uint64_t significand, std::uint64_t rest,
                                        std::int64_t exponent) {
  assert((significand >> 63) != 0);
  if (exponent < kExtendedMinExponent) {
    return {shiftRightRounded(significand, rest != 0, kExtendedMinExponent - exponent), kExtendedMinExponent};
  }
  std::uint64_t rounded = roundedUp(significand, rest);
  if (rounded == 0) {  // all ones rounded up: the next power of two
    rounded = kTopBit;
    ++exponent;
  }
  if (exponent > kExtendedMaxExponent) {
    return kExtendedInfinity;
  }
  return {rounded, static_cast<std::int32_t>(exponent)};
}

// The 128-bit product of two significands with bits 63 set (so that its top bit
// is bit 127 or 126) as the 64 bits from its top bit down and the 64 below them,
// and how many places the top bit stands above bit 126. Chosen without a branch:
// either case comes up about as often as the other.
struct NormalizedProduct {
  std::uint64_t significand;
  std::uint64_t rest;
  std::int32_t carry;
};

constexpr NormalizedProduct normalizedProduct(std::uint64_t a, std::uint64_t b) {
  const WideProduct product = multiplyWide(a, b);
  const auto shift = static_cast<unsigned>(~product.high >> 63);  // 1 when bit 127 is clear
  return {(product.high << shift) | ((product.low >> 63) & shift), product.low << shift,
          static_cast<std::int32_t>(1 - shift)};
}

}  // namespace extended_detail

// A 64-bit integer, exactly.
constexpr ExtendedFloat extendedFromInteger(std::uint64_t value) {
  if (value == 0) {
    return kExtendedZero;
  }
  const int shift = std::countl_zero(value);
  return {value << shift, -shift};
}

// a * b for two normal values whose product is known to be normal and finite
// (the conversion's common case, with no range to check).
constexpr ExtendedFloat multiplyNormalExtended(ExtendedFloat a, ExtendedFloat b) {
  assert(isNormal(a) && isNormal(b));
  const extended_detail::NormalizedProduct product =
      extended_detail::normalizedProduct(a.significand, b.significand);
  std::uint64_t rounded = extended_detail::roundedUp(product.significand, product.rest);
  std::int32_t exponent = a.exponent + b.exponent + 63 + product.carry;
  if (rounded == 0) {
    rounded = extended_detail::kTopBit;
    ++exponent;
  }
  assert(exponent >= kExtendedMinExponent && exponent <= kExtendedMaxExponent);
  return {rounded, exponent};
}

// a * b for any two nonnegative values but zero times infinity: the exact
// product rounded once, becoming subnormal, zero or infinite where it leaves the
// normal range.
constexpr ExtendedFloat multiplyExtended(ExtendedFloat a, ExtendedFloat b) {
  if (isZero(a) || isZero(b)) {
    assert(!isInfinite(a) && !isInfinite(b));
    return kExtendedZero;
  }
  if (isInfinite(a) || isInfinite(b)) {
    return kExtendedInfinity;
  }
  a = extended_detail::normalized(a);
  b = extended_detail::normalized(b);
  const extended_detail::NormalizedProduct product =
      extended_detail::normalizedProduct(a.significand, b.significand);
  return extended_detail::roundNormalized(
      product.significand, product.rest,
      std::int64_t{a.exponent} + std::int64_t{b.exponent} + 63 + product.carry);
}

// a + b for two values that are normal or zero, rounded once: the smaller one
// is aligned to the larger one in 128 bits, and whatever it loses beyond those
// is kept as a sticky bit, which is enough to round right (the guard and sticky
// bits of hardware adders).
constexpr ExtendedFloat addExtended(ExtendedFloat a, ExtendedFloat b) {
  if (isZero(b)) {
    return a;
  }
  if (isZero(a)) {
    return b;
  }
  assert(isNormal(a) && isNormal(b));
  if (a.exponent < b.exponent) {
    std::swap(a, b);
  }
  // a's significand sits one place below the top of (high, low), leaving room
  // for the carry of the sum, and b's a further `shift` places below.
  const auto shift = static_cast<std::uint32_t>(a.exponent - b.exponent) + 1;
  std::uint64_t high = a.significand >> 1;
  std::uint64_t low = a.significand << 63;
  std::uint64_t b_high = 0;
  std::uint64_t b_low = 0;
  bool sticky = false;
  if (shift < 64) {
    b_high = b.significand >> shift;
    b_low = b.significand << (64 - shift);
  } else if (shift == 64) {
    b_low = b.significand;
  } else if (shift < 128) {
    b_low = b.significand >> (shift - 64);
    sticky = (b.significand << (128 - shift)) != 0;
  } else {
    sticky = true;
  }
  low += b_low;
  high += b_high + static_cast<std::uint64_t>(low < b_low);
  const auto normalize = static_cast<unsigned>(~high >> 63);  // 1 when there was no carry
  const std::uint64_t significand = (high << normalize) | ((low >> 63) & normalize);
  const std::uint64_t rest = (low << normalize) | static_cast<std::uint64_t>(sticky);
  return extended_detail::roundNormalized(significand, rest, std::int64_t{a.exponent} + 1 - normalize);
}

// value * 2^power: exact while the result stays in the normal range, else
// infinite, or rounded once to a subnormal value or zero, as the x87 unit (and
// the C library's scalbln on its long double) does.
constexpr ExtendedFloat scaleExtendedByPowerOfTwo(ExtendedFloat value, std::int64_t power) {
  if (isZero(value) || isInfinite(value)) {
    return value;
  }
  // Past these limits every result is infinite or zero anyway.
  constexpr std::int64_t kLimit = 1 << 16;
  power = power < -kLimit ? -kLimit : (power > kLimit ? kLimit : power);
  value = extended_detail::normalized(value);
  return extended_detail::roundNormalized(value.significand, 0, value.exponent + power);
}

// The double nearest to `value` (ties to even) as its bit pattern: subnormal or
// zero below the normal range of double, infinite above it.
constexpr std::uint64_t roundExtendedToDouble(ExtendedFloat value) {
  constexpr std::uint64_t kDoubleInfinity = std::uint64_t{0x7FF} << 52;
  if (isZero(value)) {
    return 0;
  }
  if (isInfinite(value)) {
    return kDoubleInfinity;
  }
  value = extended_detail::normalized(value);
  // The exponent of the value's leading bit, which a normal double keeps with 52 bits below it.
  const std::int64_t leading = std::int64_t{value.exponent} + 63;
  if (leading >= 1024) {
    return kDoubleInfinity;
  }
  if (leading < -1022) {
    // A subnormal double: its last bit is worth 2^-1074. Rounding up to 2^-1022
    // gives the smallest normal double's pattern by itself.
    return extended_detail::shiftRightRounded(value.significand, false, -1074 - std::int64_t{value.exponent});
  }
  // The leading bit is added into the exponent field, which is therefore one
  // lower; a carry out of the rounding moves on into it, up to infinity.
  const std::uint64_t significand =
      extended_detail::roundedUp(value.significand >> 11, value.significand << 53);
  return (static_cast<std::uint64_t>(leading + 1022) << 52) + significand;
}

// The two last roundings of the conversion: to double, then to float, with the
// sign put on in between. The second is left to the hardware: double and float
// are IEEE-754 formats on every target, and this one rounding is the same on
// all of them.
inline float roundExtendedToFloat(ExtendedFloat value, bool negative) {
  static_assert(std::numeric_limits<double>::is_iec559 && std::numeric_limits<float>::is_iec559);
  const std::uint64_t bits = roundExtendedToDouble(value) | (static_cast<std::uint64_t>(negative) << 63);
  return static_cast<float>(std::bit_cast<double>(bits));
}

}  // namespace obj2qvr
