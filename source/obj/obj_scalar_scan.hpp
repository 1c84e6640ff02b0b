// The scalar quick scanners of the block reader, for the lines that make up
// nearly all of a mesh file. Two kinds, fastest first:
//
// - the exact-shape scanners take the shapes that mesh writers print: one space
//   between the tokens and the line feed right after the last one; a vertex
//   line holds three numbers of the form -?D.D (one to seven digits on each
//   side of the point), a face line three indices of one to seven digits. The
//   positions of the points, spaces and the feed follow from the digit counts
//   alone, so each number costs two eight-byte loads and their digit
//   arithmetic. They read eight bytes at a time up to kExactShapeReach bytes
//   from the line start, so they only run on lines that start that far before
//   `end`. A vertex line with numbers of other short forms (an exponent part,
//   more digits, a whole number: every form that the vector kernels take)
//   goes to a scanner of its own, out of line, that reads them the same way.
// - the quick scanners take any other `v x y z` and `f a b c` line in plain
//   ASCII blanks, with any number syntax and `/texture/normal` references.
//   They only run on lines that end in a line feed before `end`, so their
//   loops stop at the feed without a bounds check.
//
// They are always inlined into the block reader's loop, which calls them for
// every line: left to itself, the compiler puts some of them out of line,
// depending on what else the build holds.
//
// None of them decides anything: each answers with the line's record and the
// line feed that ends the line, or with nullptr, and a line they do not take
// goes to the next scanner and finally to the per-line rules. They check the
// shape of a line before converting any of its numbers where they can, so
// that a line they turn down has not been converted in vain. The quick
// scanners accept bytes from 0x80 up inside tokens; the caller checks that a
// line is ASCII before it keeps their record, since such bytes may be white
// space or invalid.
#pragma once

#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>

#include "digit_runs.hpp"
#include "mesh.hpp"
#include "numeric_conversion.hpp"
#include "obj_line_rules.hpp"
#include "obj_tokens.hpp"
#include "plain_decimal.hpp"
#include "short_decimal.hpp"

namespace obj2qvr {

// ---------------------------------------------------------------------------
// Exact shapes

inline constexpr std::ptrdiff_t kExactShapeReach = 64;

// leadingDigitCount for the eight bytes at p, which it also hands back.
inline unsigned leadingDigitsAt(const char* p, std::uint64_t& chunk) {
  chunk = loadLittleEndian64(p);
  return leadingDigitCount(chunk);
}

// Byte `index` (0 to 7) of an eight-byte chunk loaded by loadLittleEndian64.
inline char byteOf(std::uint64_t chunk, unsigned index) {
  assert(index < 8);
  return static_cast<char>(chunk >> (8 * index));
}

// One number of an exact-shape vertex line: its digits as an integer, the
// point left out, how many of them follow the point, its exponent part (0
// without one) and its sign.
struct ExactNumber {
  std::uint64_t mantissa;
  unsigned fraction_digits;
  std::int32_t exponent;
  bool negative;
};

// The part that both shapes below begin with, at p: an optional minus, one to
// seven digits, a point and one to seven digits, as eight-byte chunks and
// counts of their leading digits.
struct PointDigits {
  std::uint64_t whole_chunk;
  std::uint64_t fraction_chunk;
  unsigned whole_digits;
  unsigned fraction_digits;
  bool negative;

  // The byte after the fraction's digits.
  char next() const { return byteOf(fraction_chunk, fraction_digits); }
  // The number without an exponent part. Only the digits are combined here:
  // the float itself is made once the whole line has passed.
  void into(ExactNumber& number) const {
    number.mantissa = leadingDigitsValue(whole_chunk, whole_digits) * kSmallPowersOfTen[fraction_digits] +
                      leadingDigitsValue(fraction_chunk, fraction_digits);
    number.fraction_digits = fraction_digits;
    number.exponent = 0;
    number.negative = negative;
  }
};

// Finds the digits of that part at p; answers where they end, or nullptr for
// any other text.
[[gnu::always_inline]] inline const char* shapePointDigits(const char* p, PointDigits& digits) {
  digits.negative = *p == '-';
  p += digits.negative ? 1 : 0;
  digits.whole_digits = leadingDigitsAt(p, digits.whole_chunk);
  if (digits.whole_digits - 1 > 6 || byteOf(digits.whole_chunk, digits.whole_digits) != '.') {
    return nullptr;
  }
  p += digits.whole_digits + 1;
  digits.fraction_digits = leadingDigitsAt(p, digits.fraction_chunk);
  if (digits.fraction_digits - 1 > 6) {
    return nullptr;
  }
  return p + digits.fraction_digits;
}

// Takes apart the number at p, which `after` must follow; answers where that
// byte is, or nullptr.
[[gnu::always_inline]] inline const char* shapeExactNumber(const char* p, char after, ExactNumber& number) {
  PointDigits digits;
  p = shapePointDigits(p, digits);
  if (p == nullptr || digits.next() != after) {
    return nullptr;
  }
  digits.into(number);
  return p;
}

// shapeExactNumber, and numbers of that shape with an exponent part of one to
// three digits after them, whose power of ten the double precision way applies.
[[gnu::always_inline]] inline const char* shapeExactOrExponentNumber(const char* p, char after,
                                                                     ExactNumber& number) {
  PointDigits digits;
  p = shapePointDigits(p, digits);
  if (p == nullptr) {
    return nullptr;
  }
  digits.into(number);
  if (digits.next() == after) {
    return p;
  }
  // An exponent part of one to three digits, with a power of ten that the
  // double precision way applies.
  if ((*p | 0x20) != 'e') {
    return nullptr;
  }
  const bool minus = p[1] == '-';
  p += (p[1] == '-' || p[1] == '+') ? 2 : 1;
  std::uint64_t exponent_chunk;
  const unsigned exponent_digits = leadingDigitsAt(p, exponent_chunk);
  if (exponent_digits - 1 > 2 || byteOf(exponent_chunk, exponent_digits) != after) {
    return nullptr;
  }
  const auto magnitude = static_cast<std::int32_t>(leadingDigitsValue(exponent_chunk, exponent_digits));
  number.exponent = minus ? -magnitude : magnitude;
  const std::int32_t power = number.exponent - static_cast<std::int32_t>(number.fraction_digits);
  if (static_cast<std::uint32_t>(power + kDoublePowerLimit) > 2 * kDoublePowerLimit) {
    return nullptr;
  }
  return p + exponent_digits;
}

// The float of a number that shapeExactNumber has taken apart.
[[gnu::always_inline]] inline float exactNumberValue(const ExactNumber& number) {
  if (number.exponent == 0) {
    return plainDecimalValue(number.mantissa, number.fraction_digits, number.negative);
  }
  const std::int32_t power = number.exponent - static_cast<std::int32_t>(number.fraction_digits);
  float value = 0;
  if (!shortDecimalValueInDouble(number.mantissa, power, number.negative, value)) [[unlikely]] {
    // Within the powers of ten of the double precision way neither a range
    // error nor a zero can come up.
    [[maybe_unused]] const ConversionError error =
        shortDecimalValueInExtended(number.mantissa, power, number.negative, &value);
    assert(error == ConversionError::None);
  }
  return value;
}

// scanExactVertex for a line with a number of another form than
// shapeExactNumber takes: with an exponent part, or any other short decimal
// (shapeShortDecimal), so that every line that the vector kernels take the
// scalar scanners take as well. Out of line, so that the scanner's loop for
// plain numbers stays as small as it is without them.
[[gnu::noinline]] inline const char* scanOtherShortVertex(const char* p, const char* end, Vertices& vertex) {
  p += 2;
  Vertices record;
  for (std::size_t k = 0; k < 3; ++k) {
    const char after = k < 2 ? ' ' : '\n';
    // Longer numbers can take the later ones past kExactShapeReach.
    if (end - p < kShortDecimalReach) {
      return nullptr;
    }
    ExactNumber exact;
    if (const char* next = shapeExactOrExponentNumber(p, after, exact); next != nullptr) {
      record.vertices[k] = exactNumberValue(exact);
      p = next + 1;
      continue;
    }
    ShortDecimal number;
    const char* next = shapeShortDecimal(p, number);
    if (next == nullptr || *next != after) {
      return nullptr;
    }
    float& value = record.vertices[k];
    if (!shortDecimalValue(number.mantissa, number.exponent, number.negative, value) &&
        shortDecimalValueInExtended(number.mantissa, number.exponent, number.negative, &value) !=
            ConversionError::None) {
      return nullptr;  // out of range
    }
    p = next + 1;
  }
  vertex = record;
  return p - 1;
}

// Returns the line feed that ends an exact-shape vertex line starting at p
// ("v ..."), or nullptr.
[[gnu::always_inline]] inline const char* scanExactVertex(const char* p, [[maybe_unused]] const char* end,
                                                          Vertices& vertex) {
  assert(end - p >= kExactShapeReach && *p == 'v');
  if (p[1] != ' ') {
    return nullptr;
  }
  const char* const line = p;
  p += 2;
  ExactNumber numbers[3];
  for (std::size_t k = 0; k < 3; ++k) {
    p = shapeExactNumber(p, k < 2 ? ' ' : '\n', numbers[k]);
    if (p == nullptr) {
      return scanOtherShortVertex(line, end, vertex);
    }
    ++p;
  }
  for (std::size_t k = 0; k < 3; ++k) {
    vertex.vertices[k] = exactNumberValue(numbers[k]);
  }
  return p - 1;
}

// Returns the line feed that ends an exact-shape face line starting at p
// ("f ..."), or nullptr. Seven digits at most per index: none can overflow.
[[gnu::always_inline]] inline const char* scanExactFace(const char* p, [[maybe_unused]] const char* end,
                                                        Face& face) {
  assert(end - p >= kExactShapeReach && *p == 'f');
  if (p[1] != ' ') {
    return nullptr;
  }
  p += 2;
  for (std::size_t k = 0; k < 3; ++k) {
    std::uint64_t chunk;
    unsigned digits = leadingDigitsAt(p, chunk);
    char after = k < 2 ? ' ' : '\n';
    if (digits - 1 > 6 || byteOf(chunk, digits) != after) {
      return nullptr;
    }
    face.indices[k] = zeroBasedIndex(static_cast<std::uint32_t>(leadingDigitsValue(chunk, digits)));
    p += digits + 1;
  }
  face.colour = {0, 0, 0};
  return p - 1;
}

// ---------------------------------------------------------------------------
// Quick path: any plain ASCII vertex or face line

// skipText for the rest of a token such as "/2001/2001": eight bytes at a time
// up to the first byte at or below 0x20, which is where white space can start.
inline const char* skipTextFast(const char* p, const char* end) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  while (end - p >= 8) {
    std::uint64_t chunk = loadLittleEndian64(p);
    // High bit set in the bytes below 0x21 (exact for the first such byte).
    std::uint64_t low = (chunk - kOnes * 0x21) & ~chunk & (kOnes * 0x80);
    if (low != 0) {
      p += std::countr_zero(low) / 8;
      return classOf(*p) == kText ? skipText(p) : p;
    }
    p += 8;
  }
  return skipText(p);
}

// Returns the line feed that ends a vertex line starting at p ("v ..."), or
// nullptr. Each number is converted as it is reached: the shape of a number
// is only known once it is read.
[[gnu::always_inline]] inline const char* scanQuickVertex(const char* p, const char* end, Vertices& vertex) {
  assert(p < end && *p == 'v');
  if (classOf(p[1]) != kBlank) {
    return nullptr;
  }
  p += 2;
  for (std::size_t k = 0; k < 3; ++k) {
    p = skipBlanks(p);
    // The number syntax never includes white space, so reading the number from
    // the rest of the line gives what reading it from the token would.
    if (scanFloat(&p, end, &vertex.vertices[k]) != ConversionError::None) {
      return nullptr;
    }
    p = skipText(p);  // whatever follows the number in the token is ignored
  }
  p = skipBlanks(p);
  return *p == '\n' ? p : nullptr;  // a fourth token takes the rules
}

// Returns the line feed that ends a face line starting at p ("f ..."), or nullptr.
[[gnu::always_inline]] inline const char* scanQuickFace(const char* p, const char* end, Face& face) {
  assert(p < end && *p == 'f');
  if (classOf(p[1]) != kBlank) {
    return nullptr;
  }
  p += 2;
  for (std::size_t k = 0; k < 3; ++k) {
    p = skipBlanks(p);
    std::uint32_t value = 0;
    std::uint64_t chunk_value = 0;
    unsigned count = end - p >= 8 ? countLeadingDigits(loadLittleEndian64(p), chunk_value) : 0;
    if (count > 0 && count < 8) {
      // Seven digits at most: cannot overflow.
      value = static_cast<std::uint32_t>(chunk_value);
      p += count;
    } else {
      auto digit = [](char c) { return static_cast<std::uint32_t>(static_cast<unsigned char>(c)) - '0'; };
      value = digit(*p);
      if (value >= 10) {
        return nullptr;
      }
      for (std::uint32_t d; (d = digit(*++p)) < 10;) {
        if (digitOverflowsUint32(value, d)) {
          return nullptr;
        }
        value = value * 10 + d;
      }
    }
    face.indices[k] = zeroBasedIndex(value);
    if (classOf(*p) == kText) {
      p = skipTextFast(p, end);  // "/texture/normal" references
    }
  }
  face.colour = {0, 0, 0};
  p = skipBlanks(p);
  return *p == '\n' ? p : nullptr;
}

}  // namespace obj2qvr
