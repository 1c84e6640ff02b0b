// Runs of decimal digits, eight bytes at a time: how many digits lead a chunk
// and what they are worth. Internal to the number conversion and the OBJ
// reader's scanners; nothing here checks bounds, the callers load the chunks.
#pragma once

#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>

namespace obj2qvr {

// The eight bytes at p as a number whose lowest byte is p[0], on every host:
// every digit trick below counts bytes from the low end.
inline std::uint64_t loadLittleEndian64(const char* p) {
  std::uint64_t chunk;
  std::memcpy(&chunk, p, sizeof chunk);
  if constexpr (std::endian::native == std::endian::big) {
    chunk = __builtin_bswap64(chunk);
  }
  return chunk;
}

// 10^0 to 10^8, for joining runs of up to eight digits.
inline constexpr std::uint64_t kSmallPowersOfTen[9] = {1,      10,      100,      1000,     10000,
                                                       100000, 1000000, 10000000, 100000000};

// The number of leading decimal digits among the eight bytes of `chunk` (the
// first byte in the lowest bits), 8 when all are digits.
// A per-byte range test done on the whole word (SWAR, as in Hacker's Delight):
// a byte that is not a digit gets its high bit set below, and a carry out of
// such a byte can only mark the bytes after it, never before.
inline unsigned leadingDigitCount(std::uint64_t chunk) {
  std::uint64_t digits = chunk ^ 0x3030303030303030ull;
  std::uint64_t not_digit = ((digits + 0x7676767676767676ull) | digits) & 0x8080808080808080ull;
  return not_digit == 0 ? 8 : static_cast<unsigned>(std::countr_zero(not_digit)) / 8;
}

// The number of leading '0' bytes among the eight bytes of `chunk` (the first
// byte in the lowest bits), 8 when all are.
inline unsigned leadingZeroDigitCount(std::uint64_t chunk) {
  return static_cast<unsigned>(std::countr_zero(chunk ^ 0x3030303030303030ull)) / 8;
}

// The value of the first `count` bytes of `chunk` (1 to 8 of them, the first in
// the lowest bits), each a decimal digit.
// Eight digits in three multiplications (credit: Wojciech Muła's SWAR digit
// parsing, as in fast_float's parse_eight_digits_unrolled): move the digits to
// the top, so the bytes below read as leading zeros, then combine neighbours
// into pairs (each pair in the low byte of a 16-bit lane), and the four pairs
// with their weights 10^6, 10^4, 10^2 and 1 in two products whose sum lands
// in the upper half.
inline std::uint64_t leadingDigitsValue(std::uint64_t chunk, unsigned count) {
  assert(count >= 1 && count <= 8);
  std::uint64_t digits = chunk ^ 0x3030303030303030ull;
  digits <<= 8 * (8 - count);
  digits = digits * 10 + (digits >> 8);
  constexpr std::uint64_t kPairs = 0x000000FF000000FFull;
  constexpr std::uint64_t kHighWeights = 100 + (std::uint64_t{1000000} << 32);
  constexpr std::uint64_t kLowWeights = 1 + (std::uint64_t{10000} << 32);
  return (((digits & kPairs) * kHighWeights) + (((digits >> 16) & kPairs) * kLowWeights)) >> 32;
}

// Counts the leading decimal digits of `chunk` and, when there are any, stores
// their value.
inline unsigned countLeadingDigits(std::uint64_t chunk, std::uint64_t& value) {
  unsigned count = leadingDigitCount(chunk);
  if (count == 0) {
    return 0;
  }
  value = leadingDigitsValue(chunk, count);
  return count;
}

// Whether appending the digit `digit` to `value` would take it past the
// largest unsigned 32-bit value, 4294967295.
constexpr bool digitOverflowsUint32(std::uint32_t value, std::uint32_t digit) {
  return value > 429496729u || (value == 429496729u && digit > 5);
}

}  // namespace obj2qvr
