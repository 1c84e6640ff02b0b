// Conversion of the numeric tokens of an OBJ file: a 32-bit float for vertex
// coordinates and an unsigned 32-bit integer for face corners. Each reads the
// longest prefix of its text that fits its syntax and leaves the rest unread.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace obj2qvr {

// 10^0 to 10^8, for combining runs of up to eight digits.
inline constexpr std::uint64_t kSmallPowersOfTen[9] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000,
                                                       100000000};
// 10^0 to 10^-7 as the doubles nearest to them (a table at namespace scope, so
// that no function copies it onto its stack).
inline constexpr double kSmallInversePowersOfTen[8] = {1, 1e-1, 1e-2, 1e-3, 1e-4, 1e-5, 1e-6, 1e-7};

// The value of the first `count` bytes of `chunk` (1 to 8 of them, the first in
// the lowest bits, as loaded on a little-endian host), each a decimal digit.
inline std::uint64_t leadingDigitsValue(std::uint64_t chunk, unsigned count) {
  std::uint64_t digits = chunk ^ 0x3030303030303030ull;
  // Move the digits to the top, so the bytes below read as leading zeros, then
  // combine neighbours into pairs (each pair in the low byte of a 16-bit lane),
  // and the four pairs with their weights 10^6, 10^4, 10^2 and 1 in two
  // products whose sum lands in the upper half.
  digits <<= 8 * (8 - count);
  digits = digits * 10 + (digits >> 8);
  constexpr std::uint64_t kPairs = 0x000000FF000000FFull;
  constexpr std::uint64_t kHighWeights = 100 + (std::uint64_t{1000000} << 32);
  constexpr std::uint64_t kLowWeights = 1 + (std::uint64_t{10000} << 32);
  return (((digits & kPairs) * kHighWeights) + (((digits >> 16) & kPairs) * kLowWeights)) >> 32;
}

// The number of leading decimal digits among the eight bytes of `chunk` (the
// first byte in the lowest bits), 8 when all are digits. A byte that is not a
// digit gets its high bit set in the test below; a carry out of such a byte can
// only mark the bytes after it, never before.
inline unsigned leadingDigitCount(std::uint64_t chunk) {
  std::uint64_t digits = chunk ^ 0x3030303030303030ull;
  std::uint64_t not_digit = ((digits + 0x7676767676767676ull) | digits) & 0x8080808080808080ull;
  return not_digit == 0 ? 8 : static_cast<unsigned>(std::countr_zero(not_digit)) / 8;
}

// Counts the leading decimal digits of `chunk` and stores their value.
inline unsigned countLeadingDigits(std::uint64_t chunk, std::uint64_t& value) {
  unsigned count = leadingDigitCount(chunk);
  if (count == 0) {
    return 0;
  }
  value = leadingDigitsValue(chunk, count);
  return count;
}

// Why a conversion failed. `None` is success.
enum class ConversionError : std::uint8_t {
  None,
  FloatEmpty,              // "Floating point conversion error"
  FloatBadLetters,         // "error converting input to floating point"
  FloatNoDigits,           // "no digits seen"
  FloatExponentRequired,   // "Floating point parsing: exponent is required"
  FloatEndAfterExponent,   // "Unexpected end of input"
  FloatNoExponentDigits,   // "No digits seen."
  FloatRange,              // "Range error"
  UintEmpty,               // "Unexpected end of input when converting from type string to type uint"
  UintUnexpected,          // "Unexpected 'C' when converting from type string to type uint"
  UintOverflow,            // "Overflow in integral conversion"
};

// Reads a float from [*cursor, end). On success stores the value, moves *cursor
// past the number and returns None; on failure returns the reason and leaves
// both untouched. Never reads outside the range, never throws or allocates.
// Tries the straight path for plain decimals first (inline, so that the
// reader's loop pays no call for them), then the whole algorithm.
inline ConversionError scanFloat(const char** cursor, const char* end, float* value) noexcept;

// The whole algorithm of scanFloat, without the straight path.
ConversionError scanFloatInFull(const char** cursor, const char* end, float* value) noexcept;

// scanFloat for the shape that fills mesh files: an optional sign, up to seven
// digits, and optionally a point and up to seven more digits, followed by
// something that cannot continue the number. Gives exactly what scanFloat
// gives; answers false, touching nothing, for anything else (and when fewer
// than 24 bytes are left before `end`), so that the caller falls back to
// scanFloat. Inline, so that the reader's loop does not pay a call per number.
inline bool scanPlainDecimal(const char** cursor, const char* end, float* value) noexcept;

// The float that scanFloat gives for a plain decimal whose digits, the point
// left out, read `mantissa` (below 10^14), with `fraction_digits` (0 to 7) of
// them after the point, and a minus sign when `negative`. For readers that have
// already taken such a number apart.
inline float plainDecimalValue(std::uint64_t mantissa, unsigned fraction_digits, bool negative) noexcept;

// The same for an unsigned 32-bit integer (decimal digits, no sign).
ConversionError scanUnsigned(const char** cursor, const char* end, std::uint32_t* value) noexcept;

// The failure message for `error`, given the whole text handed to the conversion.
std::string describeConversionError(ConversionError error, std::string_view text);

// Converts the beginning of `text` and shortens `text` to what follows the
// number. On failure raises a Failure with the exact message and leaves `text`
// unchanged.
float convertFloat(std::string_view& text);
std::uint32_t convertUnsigned(std::string_view& text);

}  // namespace obj2qvr

namespace obj2qvr {

// The powers of ten that scale a decimal mantissa, each the exact power rounded
// to the nearest 80-bit extended value: 10^4096, 10^2048, ..., 10^1 and
// 10^-4096, 10^-2048, ..., 10^-1. Exposed for the tests.
extern const std::array<long double, 13> kPositivePowersOfTen;
extern const std::array<long double, 13> kNegativePowersOfTen;

}  // namespace obj2qvr

namespace obj2qvr {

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
  std::uint64_t chunk;
  std::memcpy(&chunk, p, sizeof chunk);
  std::uint64_t whole = 0;
  unsigned whole_digits = countLeadingDigits(chunk, whole);
  if (whole_digits == 8) {
    return false;
  }
  p += whole_digits;
  std::uint64_t mantissa = whole;
  unsigned fraction_digits = 0;
  if (*p == '.') {
    std::memcpy(&chunk, p + 1, sizeof chunk);
    std::uint64_t fraction = 0;
    fraction_digits = countLeadingDigits(chunk, fraction);
    if (fraction_digits == 8 || whole_digits + fraction_digits == 0) {
      return false;
    }
    mantissa = whole * kSmallPowersOfTen[fraction_digits] + fraction;
    p += 1 + fraction_digits;
  } else if (whole_digits == 0) {
    return false;
  }
  if (*p == '_' || (*p | 0x20) == 'e') {
    return false;  // an underscore or an exponent: the general path reads those
  }
  *value = plainDecimalValue(mantissa, fraction_digits, negative);
  *cursor = p;
  return true;
}

inline float plainDecimalValue(std::uint64_t mantissa, unsigned fraction_digits, bool negative) noexcept {
  // Fast path in double precision. The value X = mantissa × 10^-digits is zero
  // (which both paths give exactly) or lies between 10^-7 and 10^14, far from
  // the edges of the float range. The product
  // below is within 2 units in the last place (of a double) of X; the general
  // path's 80-bit products and its rounding to double land within 0.6 units of
  // X. Both therefore round to the same float unless they straddle a midpoint
  // between two floats, which cannot happen when the product is more than 8
  // units away from one: a float keeps 24 of the double's 53 bits, so the
  // midpoints are where the 29 dropped bits read 2^28. Only those rare numbers,
  // exact ties included, take the 80-bit path.
  double approximate =
      static_cast<double>(static_cast<std::int64_t>(mantissa)) * kSmallInversePowersOfTen[fraction_digits];
  std::uint64_t dropped = std::bit_cast<std::uint64_t>(approximate) & ((std::uint64_t{1} << 29) - 1);
  if (dropped - ((std::uint64_t{1} << 28) - 8) > 16) [[likely]] {
    // The sign goes on as a bit: mesh files mix signs at random, and a branch
    // on each one would be mispredicted half the time.
    std::uint32_t sign = static_cast<std::uint32_t>(negative) << 31;
    return std::bit_cast<float>(std::bit_cast<std::uint32_t>(static_cast<float>(approximate)) ^ sign);
  }
  // The value is below 10^14, so it is exact in the 80-bit format, and dividing
  // by at most 10^7 through the table (one product per set bit of the number of
  // fraction digits, largest power first, each rounded once) never reaches zero.
  long double scaled = static_cast<long double>(mantissa);
  if (fraction_digits & 4) scaled *= kNegativePowersOfTen[10];  // 10^-4
  if (fraction_digits & 2) scaled *= kNegativePowersOfTen[11];  // 10^-2
  if (fraction_digits & 1) scaled *= kNegativePowersOfTen[12];  // 10^-1
  if (negative) {
    scaled = -scaled;
  }
  // Two roundings, first to double, then to float.
  return static_cast<float>(static_cast<double>(scaled));
}

inline ConversionError scanFloat(const char** cursor, const char* end, float* value) noexcept {
  return scanPlainDecimal(cursor, end, value) ? ConversionError::None : scanFloatInFull(cursor, end, value);
}

}  // namespace obj2qvr
