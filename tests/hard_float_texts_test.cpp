// The float conversion on texts chosen to be hard. The conversion is defined in
// the x87 80-bit format; the converter works it out in integer arithmetic (and
// takes a short way through double precision where that gives the same float).
// On every target it must give what exact arithmetic gives for the defined
// steps, and on x86 what the x87 unit gives for them (float_reference.hpp): the
// same float, or the same failure, after the same bytes.
//
// The hard texts: exact ties and texts a hair beside them (midpoints between
// floats, midpoints between doubles beside those, midpoints between extended
// values), in decimal and in hexadecimal; short decimals that the short ways
// take, and numbers as printf writes them ("%.6e", "%.9g", "%.17g"); long digit
// strings; subnormal and overflowing results in every format;
// exponents near the limits; and bytes that only look like numbers.

#include "numeric_conversion.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "exact_binary.hpp"
#include "float_reference.hpp"
#include "short_decimal.hpp"
#include "test_support.hpp"

namespace obj2qvr {
namespace {

using testing::BigUnsigned;
using testing::Binary;
using testing::FloatResult;

std::string repeated(char c, std::size_t count) { return std::string(count, c); }

using testing::visible;

std::string describe(const FloatResult& result) {
  char text[96];
  if (result.error != ConversionError::None) {
    std::snprintf(text, sizeof text, "error %d", static_cast<int>(result.error));
  } else {
    std::snprintf(text, sizeof text, "0x%08X after %zu bytes", result.bits, result.length);
  }
  return text;
}

// A decimal digit string plus `offset` (0 to 9), as a string of digits.
std::string plus(std::string digits, unsigned offset) {
  for (std::size_t index = digits.size(); offset != 0; offset /= 10) {
    if (index == 0) {
      digits.insert(digits.begin(), '0');
      ++index;
    }
    --index;
    const unsigned sum = static_cast<unsigned>(digits[index] - '0') + offset;
    digits[index] = static_cast<char>('0' + sum % 10);
    offset = sum / 10;
  }
  return digits;
}

class HardTexts {
 public:
  explicit HardTexts(std::uint64_t seed) : random_(seed) {}

  std::string next() {
    const std::uint64_t family = random_() % 100;
    std::string text = family < 14   ? randomDecimal()
                       : family < 26 ? shortDecimal()
                       : family < 38 ? printed()
                       : family < 53 ? besideFloatMidpoint()
                       : family < 62 ? besideDoubleMidpoint()
                       : family < 71 ? besideExtendedMidpoint()
                       : family < 82 ? randomHexadecimal()
                       : family < 87 ? longDigits()
                       : family < 95 ? nearTheLimits()
                                     : lookalike();
    return text;
  }

 private:
  std::uint64_t below(std::uint64_t bound) { return random_() % bound; }
  std::int64_t between(std::int64_t low, std::int64_t high) {
    return low + static_cast<std::int64_t>(below(static_cast<std::uint64_t>(high - low) + 1));
  }
  std::string sign() { return below(3) == 0 ? "-" : below(10) == 0 ? "+" : ""; }
  std::string digits(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
      text += static_cast<char>('0' + below(10));
    }
    return text;
  }
  // Digits with the point put in somewhere (or left out) and an exponent.
  std::string decimalText(const std::string& mantissa, std::int64_t exponent) {
    std::string text = sign();
    const std::size_t point = below(mantissa.size() + 2);
    if (point > mantissa.size()) {
      text += mantissa;
    } else {
      text += mantissa.substr(0, point) + "." + mantissa.substr(point);
      exponent += static_cast<std::int64_t>(point);
      exponent -= static_cast<std::int64_t>(mantissa.size());
    }
    if (exponent != 0 || below(2) == 0) {
      text += (below(2) == 0 ? "e" : "E") + std::to_string(exponent);
    }
    return text;
  }

  std::string randomDecimal() {
    const std::size_t length = 1 + below(below(8) == 0 ? 200 : 45);
    const std::uint64_t range = below(10);
    const std::int64_t exponent = range < 7   ? between(-70, 45)
                                  : range < 9 ? between(-400, 400)
                                              : between(-5200, 5200);
    std::string text = decimalText(digits(length), exponent - static_cast<std::int64_t>(length));
    if (below(6) == 0) {  // underscores after some digits
      for (std::size_t at = 1; at < text.size(); ++at) {
        if (testing::isDecimalDigit(text[at - 1]) && below(4) == 0) {
          text.insert(at++, 1, '_');
        }
      }
    }
    return text;
  }

  // Up to 19 digits and exponents up to about 22 either way: the short way.
  std::string shortDecimal() {
    const std::size_t length = 1 + below(19);
    std::string mantissa = digits(length);
    if (below(4) == 0) {
      mantissa[0] = '0';  // a leading zero
    }
    return decimalText(mantissa, between(-30, 30) - static_cast<std::int64_t>(length) / 2);
  }

  // Numbers as printf writes them in mesh files ("%.6e", "%.9g", "%.17g" and
  // the like): of random floats, of doubles next to midpoints between floats,
  // and of random doubles in and beyond the range of float.
  std::string printed() {
    static constexpr const char* kFormats[] = {"%.6e",  "%.9g",  "%.17g", "%.6f", "%.8e",
                                               "%.16e", "%.12g", "%.7g",  "%E",   "%.18e"};
    double value = 0;
    switch (below(3)) {
      case 0: value = static_cast<double>(std::bit_cast<float>(randomFloatBits())); break;
      case 1: {
        const std::uint32_t bits = randomFloatBits();
        const Binary upper = bits == 0x7F7FFFFF ? Binary{1, 128} : testing::floatValue(bits + 1);
        const Binary midpoint = testing::midpointOf(testing::floatValue(bits), upper);
        const std::uint64_t as_double =
            testing::ieeeBits(testing::roundExactly(BigUnsigned(midpoint.significand), midpoint.exponent,
                                                    testing::kDoubleFormat),
                              testing::kDoubleFormat);
        value = std::bit_cast<double>(as_double + static_cast<std::uint64_t>(between(-2000, 2000)));
        break;
      }
      default: {
        const auto exponent = static_cast<std::uint64_t>(between(1023 - 160, 1023 + 130));
        value = std::bit_cast<double>((exponent << 52) | (random_() >> 12));
        break;
      }
    }
    char text[64];
    std::snprintf(text, sizeof text, kFormats[below(std::size(kFormats))], value);
    return sign() + text;
  }

  // Texts of `value` (a midpoint) and beside it.
  std::string besideMidpoint(Binary value, bool hexadecimal_allowed) {
    const std::string s = sign();
    switch (below(hexadecimal_allowed ? 7 : 5)) {
      case 0: return s + testing::exactScientific(value);
      case 1: {
        const std::string scientific = testing::exactScientific(value);
        const std::size_t marker = scientific.find('e');
        std::string mantissa = scientific.substr(0, marker);
        if (mantissa.find('.') == std::string::npos) {
          mantissa += '.';
        }
        if (below(2) == 0) {
          return s + mantissa + repeated('0', below(30)) + "1" + scientific.substr(marker);
        }
        if (mantissa.back() != '.') {
          --mantissa.back();  // the last digit of an exact expansion is not 0
        }
        return s + mantissa + repeated('9', below(30)) + scientific.substr(marker);
      }
      case 2:
      case 3: {  // cut to 9 to 21 digits, plus 0 to 2 units in the last
        const testing::DecimalDigits exact =
            testing::exactDecimalDigits(BigUnsigned(value.significand), value.exponent);
        const std::size_t length = std::min<std::size_t>(exact.digits.size(), 9 + below(13));
        const std::string cut = plus(exact.digits.substr(0, length), static_cast<unsigned>(below(3)));
        const std::int64_t exponent =
            exact.exponent + static_cast<std::int64_t>(exact.digits.size() - length);
        if (below(2) == 0) {  // with the point after the first digit, as "%e" writes it
          return s + cut.substr(0, 1) + "." + cut.substr(1) + "e" +
                 std::to_string(exponent + static_cast<std::int64_t>(cut.size()) - 1);
        }
        return s + cut + "e" + std::to_string(exponent);
      }
      case 4: {
        if (value.exponent < -400) {
          return s + testing::exactScientific(value);
        }
        return s + testing::exactPositional(value);
      }
      case 5: return s + testing::hexText(value);
      default: {  // hexadecimal, a unit of the last of 5 to 61 more bits above or below
        const Binary odd = testing::withOddSignificand(value);
        const std::size_t tail = 1 + below(15);  // hexadecimal digits added
        const std::string digits = below(2) == 0
                                       ? testing::hexDigits(odd.significand) + repeated('0', tail - 1) + "1"
                                       : testing::hexDigits(odd.significand - 1) + repeated('f', tail);
        return s + "0x" + digits + "p" + std::to_string(odd.exponent - 4 * static_cast<std::int64_t>(tail));
      }
    }
  }

  std::uint32_t randomFloatBits() {
    const std::uint64_t kind = below(10);
    if (kind < 2) {
      return static_cast<std::uint32_t>(below(0x00800000));  // subnormal
    }
    if (kind < 3) {
      return static_cast<std::uint32_t>(0x7F7FFFFF - below(0x00800000));  // near the largest
    }
    return static_cast<std::uint32_t>(below(0x7F7FFFFF));
  }

  std::string besideFloatMidpoint() {
    const std::uint32_t bits = randomFloatBits();
    const Binary upper = bits == 0x7F7FFFFF ? Binary{1, 128} : testing::floatValue(bits + 1);
    const Binary midpoint = testing::midpointOf(testing::floatValue(bits), upper);
    return besideMidpoint(below(8) == 0 ? testing::floatValue(bits + 1) : midpoint, true);
  }

  // A double a few steps from a midpoint between floats, and the midpoint
  // between it and its neighbour.
  std::string besideDoubleMidpoint() {
    const std::uint32_t bits = randomFloatBits();
    const Binary upper = bits == 0x7F7FFFFF ? Binary{1, 128} : testing::floatValue(bits + 1);
    const Binary midpoint = testing::midpointOf(testing::floatValue(bits), upper);
    const std::uint64_t as_double = testing::ieeeBits(
        testing::roundExactly(BigUnsigned(midpoint.significand), midpoint.exponent, testing::kDoubleFormat),
        testing::kDoubleFormat);
    const std::uint64_t near = as_double + static_cast<std::uint64_t>(between(-3, 3));
    const Binary between_doubles =
        testing::midpointOf(testing::doubleValue(near), testing::doubleValue(near + 1));
    return besideMidpoint(between_doubles, true);
  }

  // The midpoint between two neighbouring extended values (65 bits), or a hair
  // beside it, in hexadecimal; in decimal where its expansion is short.
  std::string besideExtendedMidpoint() {
    const std::uint64_t significand = random_() | (std::uint64_t{1} << 63);
    const std::uint64_t kind = below(6);
    // Anywhere in the range, near the smallest normal value, or in the range of float.
    const std::int64_t exponent = kind == 0  ? between(-16445 - 70, -16382 - 60)
                                  : kind < 3 ? between(-160, 60)
                                             : between(-16400, 16320);
    BigUnsigned value = (BigUnsigned(significand) << 1) + BigUnsigned(1);  // odd, 65 bits
    std::int64_t value_exponent = exponent - 1;
    const std::uint64_t nudge = below(3);
    if (nudge != 0) {
      const auto shift = 1 + below(40);
      value = value << shift;
      value = nudge == 1 ? value + BigUnsigned(1) : value - BigUnsigned(1);
      value_exponent -= static_cast<std::int64_t>(shift);
    }
    if (kind != 0 && kind < 3 && below(2) == 0) {  // a few hundred digits at most
      return sign() + testing::exactScientific(value, value_exponent);
    }
    std::string hex;
    for (BigUnsigned rest = value; !rest.isZero();) {
      hex.insert(hex.begin(), "0123456789abcdef"[rest.divideSmall(16)]);
    }
    return sign() + "0x" + hex + "p" + std::to_string(value_exponent);
  }

  std::string randomHexadecimal() {
    static constexpr std::string_view kHex = "0123456789abcdefABCDEF";
    const std::size_t length = 1 + below(40);
    std::string mantissa;
    for (std::size_t i = 0; i < length; ++i) {
      mantissa += kHex[below(kHex.size())];
      if (below(10) == 0) {
        mantissa += '_';
      }
    }
    if (mantissa.back() == '_') {
      mantissa.pop_back();
    }
    const std::size_t point = below(mantissa.size() + 1);
    if (point > 0 && mantissa[point - 1] != '_') {
      mantissa.insert(point, 1, '.');
    }
    const std::uint64_t range = below(8);
    const std::int64_t exponent = range == 0   ? between(-16600, -16300)
                                  : range == 1 ? between(16250, 16450)
                                  : range == 2 ? between(-1200, -1000)
                                  : range == 3 ? between(-300, -100)
                                  : range == 4 ? between(-5000000000, 5000000000)
                                               : between(-200, 140);
    return sign() + (below(2) == 0 ? "0x" : "0X") + mantissa + (below(2) == 0 ? "p" : "P") +
           std::to_string(exponent);
  }

  std::string longDigits() {
    std::string mantissa = digits(40 + below(760));
    if (below(3) == 0) {
      mantissa = repeated('0', below(400)) + mantissa;
    }
    return decimalText(mantissa, between(-900, 100));
  }

  // Around the underflow to zero of the decimal scaling, the smallest and
  // largest extended values, and the subnormal and largest floats.
  std::string nearTheLimits() {
    static constexpr std::int64_t kLimits[] = {-4951, -4950, -4940, -4932, 4932, 4933,
                                               -46,   -45,   -39,   -38,   38,   39};
    const std::int64_t limit = kLimits[below(std::size(kLimits))];
    const std::size_t length = 1 + below(25);
    return decimalText(digits(length), limit - static_cast<std::int64_t>(length) + between(-2, 2));
  }

  std::string lookalike() {
    static constexpr std::string_view kAlphabet = "0123456789000111.._eEpPxX+-aAfFiInN";
    std::string text;
    for (std::size_t length = below(30); length > 0; --length) {
      text += kAlphabet[below(kAlphabet.size())];
    }
    return text;
  }

  std::mt19937_64 random_;
};

struct Comparison {
  std::uint64_t checked = 0;
  std::uint64_t differ = 0;
  std::string examples;
  // What the texts came to, to show that the hard cases are there.
  std::uint64_t subnormal = 0;
  std::uint64_t range_errors = 0;
  std::uint64_t other_failures = 0;
  std::uint64_t short_shapes = 0;  // decimal, up to 19 digits, within the fast path's powers of ten

  void add(const Comparison& other) {
    checked += other.checked;
    differ += other.differ;
    if (examples.size() < 4000) {
      examples += other.examples;
    }
    subnormal += other.subnormal;
    range_errors += other.range_errors;
    other_failures += other.other_failures;
    short_shapes += other.short_shapes;
  }
};

using Reference = FloatResult (*)(const testing::FloatReading&);

// Converts `count` hard texts, spread over all cores, with the converter and
// with `reference`. Every other text is followed by spaces, so that the
// converter's read-ahead paths for texts inside a longer line get their turn.
Comparison compare(std::uint64_t count, std::uint64_t seed, Reference reference) {
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<Comparison> parts(threads);
  std::vector<std::thread> workers;
  for (unsigned worker = 0; worker < threads; ++worker) {
    workers.emplace_back([&parts, worker, threads, count, seed, reference] {
      HardTexts texts(seed * 1000 + worker);
      Comparison& part = parts[worker];
      const std::uint64_t share = count / threads + (worker < count % threads ? 1 : 0);
      for (std::uint64_t index = 0; index < share; ++index) {
        std::string text = texts.next();
        if (index % 2 == 1) {
          text += repeated(' ', 64);
        }
        const testing::FloatReading reading = testing::readFloatAsDefined(text);
        const FloatResult expected = reference(reading);
        const char* cursor = text.data();
        float value = 0;
        FloatResult actual;
        actual.error = scanFloat(&cursor, text.data() + text.size(), &value);
        if (actual.error == ConversionError::None) {
          actual.bits = std::bit_cast<std::uint32_t>(value);
          actual.length = static_cast<std::size_t>(cursor - text.data());
        }
        ++part.checked;
        if (expected.error == ConversionError::FloatRange) {
          ++part.range_errors;
        } else if (expected.error != ConversionError::None) {
          ++part.other_failures;
        } else if ((expected.bits & 0x7F800000) == 0 && (expected.bits & 0x007FFFFF) != 0) {
          ++part.subnormal;
        }
        if (reading.error == ConversionError::None && !reading.special && !reading.hexadecimal &&
            reading.low_scale == 1 && reading.high < 10000000000000000000u &&
            reading.exponent >= kShortDecimalMinExponent && reading.exponent <= kShortDecimalMaxExponent) {
          ++part.short_shapes;
        }
        if (actual != expected && ++part.differ <= 10) {
          part.examples += "\n  '" + visible(text) + "': expected " + describe(expected) + ", converter " +
                           describe(actual);
        }
      }
    });
  }
  Comparison all;
  for (unsigned worker = 0; worker < threads; ++worker) {
    workers[worker].join();
    all.add(parts[worker]);
  }
  return all;
}

void expectNoDifference(std::uint64_t count, std::uint64_t seed, Reference reference, const char* against) {
  const Comparison comparison = compare(count, seed, reference);
  const auto shown = [](std::uint64_t value) { return static_cast<unsigned long long>(value); };
  std::printf(
      "checked %llu texts against %s, %llu differ; %llu subnormal floats, %llu range errors, "
      "%llu other failures, %llu short decimals\n",
      shown(comparison.checked), against, shown(comparison.differ), shown(comparison.subnormal),
      shown(comparison.range_errors), shown(comparison.other_failures), shown(comparison.short_shapes));
  EXPECT_EQ(comparison.checked, count);
  // Each kind of hard case makes up a fair share of the texts.
  for (const std::uint64_t share :
       {comparison.subnormal, comparison.range_errors, comparison.other_failures, comparison.short_shapes}) {
    EXPECT_GT(share, count / 100);
  }
  EXPECT_EQ(comparison.differ, 0u) << comparison.differ << " of " << comparison.checked
                                   << " texts differ:" << comparison.examples;
}

FloatResult exactReference(const testing::FloatReading& reading) { return testing::exactResult(reading); }

// On every target: against exact arithmetic (slower, so fewer texts).
TEST(HardFloatTexts, ConvertAsExactArithmeticGives) {
  expectNoDifference(1000000, 1, exactReference, "exact arithmetic");
}

#ifdef OBJ2QVR_TEST_HAS_X87
FloatResult x87Reference(const testing::FloatReading& reading) { return testing::x87Result(reading); }
#endif

TEST(HardFloatTexts, ConvertAsOnTheX87Unit) {
#ifdef OBJ2QVR_TEST_HAS_X87
  expectNoDifference(1000000, 2, x87Reference, "the x87 unit");
#else
  GTEST_SKIP() << "this target has no x87 unit to compare with";
#endif
}

TEST(HardFloatTextsSlow, BillionConvertAsOnTheX87Unit) {
#ifdef OBJ2QVR_TEST_HAS_X87
  expectNoDifference(1000000000, 3, x87Reference, "the x87 unit");
#else
  GTEST_SKIP() << "this target has no x87 unit to compare with";
#endif
}

}  // namespace
}  // namespace obj2qvr
