// The float conversion as defined, for the tests' expected results: a plain
// reading of the text, one character at a time, and its value worked out in
// exact arithmetic, every extended-precision step rounded the way it is defined
// to round. Nothing here uses a floating-point type of the host, so the same
// results come out on every target. On x86 the same steps can also be done on
// the x87 unit (x87Result), which the comparison tests hold the converter to.
//
// Also: exact binary values (an integer times a power of two) and the texts that
// write them exactly, in decimal and in hexadecimal.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "exact_binary.hpp"
#include "numeric_conversion.hpp"

#if defined(__x86_64__) || defined(__i386__)
#if __LDBL_MANT_DIG__ == 64
#define OBJ2QVR_TEST_HAS_X87 1
#endif
#endif

namespace obj2qvr::testing {

// ---------------------------------------------------------------------------
// Reading.

// What the definition reads from the beginning of a text.
struct FloatReading {
  ConversionError error = ConversionError::None;
  std::size_t length = 0;  // bytes read, on success
  bool special = false;    // infinity or NaN, whose bits are `special_bits`
  std::uint32_t special_bits = 0;
  bool negative = false;
  bool hexadecimal = false;
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  std::uint64_t low_scale = 1;
  std::int64_t exponent = 0;
};

inline bool isDecimalDigit(char c) { return c >= '0' && c <= '9'; }

inline int hexDigitValue(char c) {
  if (isDecimalDigit(c)) {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

inline bool isLetter(char c, char lower) { return c == lower || c == lower - 'a' + 'A'; }

inline FloatReading readFloatAsDefined(std::string_view text) {
  FloatReading reading;
  std::size_t at = 0;
  const auto ahead = [&](std::size_t offset) { return at + offset < text.size() ? text[at + offset] : '\0'; };
  const auto fail = [&](ConversionError error) {
    reading.error = error;
    return reading;
  };
  if (text.empty()) {
    return fail(ConversionError::FloatEmpty);
  }
  if (text[0] == '+' || text[0] == '-') {
    reading.negative = text[0] == '-';
    ++at;
    if (at == text.size()) {
      return fail(ConversionError::FloatEmpty);
    }
  }
  if (isLetter(ahead(0), 'i')) {
    if (at + 3 > text.size() || !isLetter(ahead(1), 'n') || !isLetter(ahead(2), 'f')) {
      return fail(ConversionError::FloatBadLetters);
    }
    reading.special = true;
    reading.special_bits = reading.negative ? 0xFF800000u : 0x7F800000u;
    reading.length = at + 3;
    return reading;
  }
  bool digits_seen = false;
  if (ahead(0) == '0') {
    ++at;
    if (at == text.size()) {
      reading.length = at;  // a zero and nothing else
      return reading;
    }
    if (isLetter(ahead(0), 'x')) {
      reading.hexadecimal = true;
      ++at;
    } else {
      digits_seen = true;
    }
  } else if (isLetter(ahead(0), 'n')) {
    if (at + 3 > text.size() || !isLetter(ahead(1), 'a') || !isLetter(ahead(2), 'n')) {
      return fail(ConversionError::FloatBadLetters);
    }
    reading.special = true;
    reading.special_bits = 0x7FC00000u;
    reading.length = at + 3;
    return reading;
  }

  const std::uint64_t base = reading.hexadecimal ? 16 : 10;
  const std::int64_t step = reading.hexadecimal ? 4 : 1;
  const std::uint64_t high_limit = reading.hexadecimal ? 1152921504606846974u : 1844674407370955160u;
  const std::uint64_t low_limit = reading.hexadecimal ? std::uint64_t{1} << 60 : 10000000000000000000u;
  std::int64_t point_step = 0;
  while (at < text.size()) {
    const int digit =
        reading.hexadecimal ? hexDigitValue(text[at]) : (isDecimalDigit(text[at]) ? text[at] - '0' : -1);
    if (digit >= 0) {
      digits_seen = true;
      if (reading.high < high_limit) {
        reading.high = reading.high * base + static_cast<std::uint64_t>(digit);
      } else if (reading.low_scale < low_limit) {
        reading.low = reading.low * base + static_cast<std::uint64_t>(digit);
        reading.low_scale *= base;
      } else {
        reading.exponent += step;
      }
      reading.exponent -= point_step;
      ++at;
      if (ahead(0) == '_') {
        ++at;
      }
    } else if (text[at] == '.' && point_step == 0) {
      point_step = step;
      ++at;
    } else {
      break;
    }
  }
  if (!digits_seen) {
    return fail(ConversionError::FloatNoDigits);
  }
  if (reading.hexadecimal && !isLetter(ahead(0), 'p')) {
    return fail(ConversionError::FloatExponentRequired);
  }
  if (reading.hexadecimal || isLetter(ahead(0), 'e')) {
    ++at;
    if (at == text.size()) {
      return fail(ConversionError::FloatEndAfterExponent);
    }
    bool exponent_negative = false;
    if (text[at] == '+' || text[at] == '-') {
      exponent_negative = text[at] == '-';
      ++at;
    }
    std::int64_t magnitude = 0;
    bool exponent_digits = false;
    for (; at < text.size() && isDecimalDigit(text[at]); ++at) {
      exponent_digits = true;
      if (magnitude < 214748354) {
        magnitude = magnitude * 10 + (text[at] - '0');
      }
    }
    if (!exponent_digits) {
      return fail(ConversionError::FloatNoExponentDigits);
    }
    reading.exponent += exponent_negative ? -magnitude : magnitude;
  }
  reading.length = at;
  return reading;
}

// What a float conversion gives: its error, or the float's bits and the bytes read.
struct FloatResult {
  ConversionError error = ConversionError::None;
  std::uint32_t bits = 0;
  std::size_t length = 0;
  bool operator==(const FloatResult&) const = default;
};

// ---------------------------------------------------------------------------
// The value, exactly.

inline Rounded exactProduct(const Rounded& a, const Rounded& b) {
  if (a.significand == 0 || b.significand == 0) {
    return roundExactly(BigUnsigned(), 0, kExtendedFormat);
  }
  if (a.infinite || b.infinite) {
    return {true, 0, 0};
  }
  return roundExactly(BigUnsigned(a.significand) * BigUnsigned(b.significand), a.exponent + b.exponent,
                      kExtendedFormat);
}

inline Rounded exactSum(const Rounded& a, const Rounded& b) {
  const std::int64_t low = std::min(a.exponent, b.exponent);
  const BigUnsigned sum = (BigUnsigned(a.significand) << static_cast<std::uint64_t>(a.exponent - low)) +
                          (BigUnsigned(b.significand) << static_cast<std::uint64_t>(b.exponent - low));
  return roundExactly(sum, low, kExtendedFormat);
}

inline Rounded exactInteger(std::uint64_t value) {
  return roundExactly(BigUnsigned(value), 0, kExtendedFormat);
}

// 10^4096, 10^2048, ..., 10^1 and their inverses, each rounded to extended.
struct ExactPowersOfTen {
  std::array<Rounded, 13> positive;
  std::array<Rounded, 13> negative;
};

inline const ExactPowersOfTen& exactPowersOfTen() {
  static const ExactPowersOfTen powers = [] {
    ExactPowersOfTen table;
    for (std::size_t index = 0; index < 13; ++index) {
      const BigUnsigned power = BigUnsigned::power(10, std::uint64_t{4096} >> index);
      table.positive[index] = roundExactly(power, 0, kExtendedFormat);
      table.negative[index] = roundQuotient(BigUnsigned(1), power, kExtendedFormat);
    }
    return table;
  }();
  return powers;
}

// The last steps: sign, double, float, and the range check.
inline FloatResult finishExactly(const Rounded& value, bool negative, std::size_t length) {
  const std::uint32_t sign = negative ? 0x80000000u : 0;
  if (value.infinite) {
    return {ConversionError::FloatRange, 0, 0};
  }
  const Rounded as_double = roundExactly(BigUnsigned(value.significand), value.exponent, kDoubleFormat);
  if (as_double.infinite) {
    return {ConversionError::FloatRange, 0, 0};
  }
  const Rounded as_float = roundExactly(BigUnsigned(as_double.significand), as_double.exponent, kFloatFormat);
  if (as_float.infinite) {
    return {ConversionError::FloatRange, 0, 0};
  }
  return {ConversionError::None, static_cast<std::uint32_t>(ieeeBits(as_float, kFloatFormat)) | sign, length};
}

inline FloatResult exactResult(const FloatReading& reading) {
  if (reading.error != ConversionError::None) {
    return {reading.error, 0, 0};
  }
  if (reading.special) {
    return {ConversionError::None, reading.special_bits, reading.length};
  }
  Rounded value = exactInteger(reading.high);
  if (reading.low_scale != 1) {
    value = exactProduct(value, exactInteger(reading.low_scale));
    value = exactSum(value, exactInteger(reading.low));
  }
  std::int64_t exponent = reading.exponent;
  if (reading.hexadecimal) {
    value = value.significand == 0
                ? value
                : roundExactly(BigUnsigned(value.significand), value.exponent + exponent, kExtendedFormat);
  } else if (value.significand != 0) {
    const ExactPowersOfTen& powers = exactPowersOfTen();
    std::int64_t power = 4096;
    for (std::size_t index = 0; exponent > 0 && !value.infinite; ++index, power /= 2) {
      while (exponent >= power && !value.infinite) {  // once infinite, it stays so
        value = exactProduct(value, powers.positive[index]);
        exponent -= power;
      }
    }
    power = 4096;
    for (std::size_t index = 0; exponent < 0; ++index, power /= 2) {
      while (exponent <= -power) {
        value = exactProduct(value, powers.negative[index]);
        if (value.significand == 0) {
          return {ConversionError::FloatRange, 0, 0};
        }
        exponent += power;
      }
    }
  }
  return finishExactly(value, reading.negative, reading.length);
}

inline FloatResult exactResult(std::string_view text) { return exactResult(readFloatAsDefined(text)); }

// ---------------------------------------------------------------------------
// The value on the x87 unit.

#ifdef OBJ2QVR_TEST_HAS_X87
inline FloatResult x87Result(const FloatReading& reading) {
  if (reading.error != ConversionError::None) {
    return {reading.error, 0, 0};
  }
  if (reading.special) {
    return {ConversionError::None, reading.special_bits, reading.length};
  }
  struct Powers {
    long double positive[13];
    long double negative[13];
  };
  static const Powers powers = [] {
    Powers table{};
    for (int index = 0; index < 13; ++index) {
      const std::string exponent = std::to_string(4096 >> index);
      table.positive[index] = std::strtold(("1e" + exponent).c_str(), nullptr);
      table.negative[index] = std::strtold(("1e-" + exponent).c_str(), nullptr);
    }
    return table;
  }();
  // volatile: every step is done at run time, on the x87 unit
  volatile long double value = static_cast<long double>(reading.high);
  if (reading.low_scale != 1) {
    value = value * static_cast<long double>(reading.low_scale);
    value = value + static_cast<long double>(reading.low);
  }
  std::int64_t exponent = reading.exponent;
  if (reading.hexadecimal) {
    value = std::scalbln(value, static_cast<long>(std::clamp<std::int64_t>(exponent, -100000, 100000)));
  } else if (value != 0) {
    std::int64_t power = 4096;
    for (int index = 0; exponent > 0 && !std::isinf(value); ++index, power /= 2) {
      while (exponent >= power && !std::isinf(value)) {
        value = value * powers.positive[index];
        exponent -= power;
      }
    }
    power = 4096;
    for (int index = 0; exponent < 0; ++index, power /= 2) {
      while (exponent <= -power) {
        value = value * powers.negative[index];
        if (value == 0) {
          return {ConversionError::FloatRange, 0, 0};
        }
        exponent += power;
      }
    }
  }
  const long double signed_value = reading.negative ? -value : value;
  const float single = static_cast<float>(static_cast<double>(signed_value));
  if (std::isinf(single)) {
    return {ConversionError::FloatRange, 0, 0};
  }
  std::uint32_t bits;
  std::memcpy(&bits, &single, sizeof bits);
  return {ConversionError::None, bits, reading.length};
}
#endif

// ---------------------------------------------------------------------------
// Exact binary values and their texts.

// significand * 2^exponent.
struct Binary {
  std::uint64_t significand;
  std::int64_t exponent;
};

// The value of a float's bit pattern (sign bit clear).
inline Binary floatValue(std::uint32_t bits) {
  const auto [significand, exponent] = ieeeValue(bits, kFloatFormat);
  return {significand, exponent};
}

inline Binary doubleValue(std::uint64_t bits) {
  const auto [significand, exponent] = ieeeValue(bits, kDoubleFormat);
  return {significand, exponent};
}

// The value halfway between two values whose significands have at most 62 bits
// once brought to the lower of their exponents.
inline Binary midpointOf(Binary a, Binary b) {
  const std::int64_t low = std::min(a.exponent, b.exponent);
  const std::uint64_t sum = (a.significand << (a.exponent - low)) + (b.significand << (b.exponent - low));
  return {sum, low - 1};
}

// The same value with an odd significand (nonzero values only).
inline Binary withOddSignificand(Binary value) {
  while (value.significand % 2 == 0) {
    value.significand /= 2;
    ++value.exponent;
  }
  return value;
}

// The digits of an exact value and where the point goes: the value is the
// integer `digits` times 10^(exponent).
struct DecimalDigits {
  std::string digits;
  std::int64_t exponent;
};

inline DecimalDigits exactDecimalDigits(const BigUnsigned& significand, std::int64_t exponent) {
  if (exponent >= 0) {
    return {(significand << static_cast<std::uint64_t>(exponent)).decimal(), 0};
  }
  // significand / 2^k = significand * 5^k / 10^k
  return {(significand * BigUnsigned::power(5, static_cast<std::uint64_t>(-exponent))).decimal(), exponent};
}

// The exact decimal text of a nonzero value in scientific form, "d.ddde-XX",
// without trailing zeros.
inline std::string exactScientific(const BigUnsigned& significand, std::int64_t exponent) {
  if (significand.isZero()) {
    return "0";
  }
  DecimalDigits decimal = exactDecimalDigits(significand, exponent);
  const std::int64_t scientific_exponent =
      decimal.exponent + static_cast<std::int64_t>(decimal.digits.size()) - 1;
  decimal.digits.erase(decimal.digits.find_last_not_of('0') + 1);
  std::string text = decimal.digits.substr(0, 1);
  if (decimal.digits.size() > 1) {
    text += "." + decimal.digits.substr(1);
  }
  return text + (scientific_exponent < 0 ? "e-" : "e+") + std::to_string(std::abs(scientific_exponent));
}

inline std::string exactScientific(Binary value) {
  return exactScientific(BigUnsigned(value.significand), value.exponent);
}

// The exact decimal text with the point in place and no exponent.
inline std::string exactPositional(Binary value) {
  DecimalDigits decimal = exactDecimalDigits(BigUnsigned(value.significand), value.exponent);
  const auto fraction = static_cast<std::size_t>(-decimal.exponent);
  if (decimal.digits.size() <= fraction) {
    decimal.digits.insert(0, fraction + 1 - decimal.digits.size(), '0');
  }
  std::string text = decimal.digits.substr(0, decimal.digits.size() - fraction);
  std::string tail = decimal.digits.substr(decimal.digits.size() - fraction);
  tail.erase(tail.find_last_not_of('0') + 1);
  return tail.empty() ? text : text + "." + tail;
}

inline std::string hexDigits(std::uint64_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  do {
    text.insert(text.begin(), kDigits[value % 16]);
    value /= 16;
  } while (value != 0);
  return text;
}

// "0x<significand>p<exponent>", the exact hexadecimal text of a value.
inline std::string hexText(Binary value) {
  return "0x" + hexDigits(value.significand) + "p" + std::to_string(value.exponent);
}

}  // namespace obj2qvr::testing
