// Tests of the numeric token conversions: the float conversion that reads vertex
// coordinates and the unsigned conversion that reads face corners.
//
// The float conversion builds its value in extended precision (the x87 80-bit
// format) from at most 38 or 39 significant digits, scales it by rounded powers
// of ten and then rounds twice, to double and then to float. Where these tests
// need an expected result they work it out in exact integer arithmetic from the
// definition (float_reference.hpp), never with the converter's own code nor with
// the host's long double, so the expected results are the same on every target.

#include "numeric_conversion.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "digit_runs.hpp"
#include "exact_binary.hpp"
#include "failure.hpp"
#include "float_reference.hpp"
#include "powers_of_ten.hpp"
#include "short_decimal.hpp"
#include "test_support.hpp"

namespace obj2qvr {
namespace {

constexpr std::uint32_t bitsOf(float value) { return std::bit_cast<std::uint32_t>(value); }

constexpr std::uint32_t kNegativeZero = 0x80000000u;
constexpr std::uint32_t kPositiveInfinity = 0x7F800000u;
constexpr std::uint32_t kNegativeInfinity = 0xFF800000u;
constexpr std::uint32_t kQuietNan = 0x7FC00000u;
constexpr std::uint32_t kLargestFinite = 0x7F7FFFFFu;
constexpr std::uint32_t kSignBit = 0x80000000u;

constexpr std::string_view kConversionError = "Floating point conversion error";
constexpr std::string_view kBadLetters = "error converting input to floating point";
constexpr std::string_view kNoDigits = "no digits seen";
constexpr std::string_view kExponentRequired = "Floating point parsing: exponent is required";
constexpr std::string_view kEndAfterMarker = "Unexpected end of input";
constexpr std::string_view kNoExponentDigits = "No digits seen.";
constexpr std::string_view kRangeError = "Range error";
constexpr std::string_view kUintEmpty =
    "Unexpected end of input when converting from type string to type uint";
constexpr std::string_view kUintOverflow = "Overflow in integral conversion";

std::string uintUnexpected(std::string_view character) {
  return "Unexpected '" + std::string(character) + "' when converting from type string to type uint";
}

// Bytes outside printable ASCII shown as \xNN, so that random texts print readably.
using testing::visible;

// A text held in a heap block of exactly its size, so that AddressSanitizer
// reports any read past its end.
class ExactText {
 public:
  explicit ExactText(std::string_view text) : size_(text.size()), bytes_(new char[text.size()]) {
    std::copy(text.begin(), text.end(), bytes_.get());
  }
  std::string_view view() const { return {bytes_.get(), size_}; }

 private:
  std::size_t size_;
  std::unique_ptr<char[]> bytes_;
};

// What one conversion did, as a value that compares and prints as a whole.
struct Outcome {
  bool converted = false;
  std::uint32_t value = 0;  // the float's bits, or the unsigned value
  std::string rest;         // what was left unread, after a success
  std::string message;      // the failure's message, after a failure
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
  if (!outcome.converted) {
    return out << "fails with \"" << visible(outcome.message) << "\"";
  }
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", outcome.value);
  return out << "reads " << hex << " (" << outcome.value << ") leaving '" << visible(outcome.rest) << "'";
}

std::string describe(const Outcome& outcome) {
  std::ostringstream out;
  out << outcome;
  return out.str();
}

Outcome reads(std::uint32_t value, std::string rest = {}) { return {true, value, std::move(rest), {}}; }
Outcome fails(std::string_view message) { return {false, 0, {}, std::string(message)}; }

// Runs a conversion on `text` and notes how it treated the text: a success must
// leave a tail of it, a failure must be a conversion failure that left it alone.
// Breaches show up inside the message so that they fail the comparison.
template <class Convert>
Outcome outcomeOf(std::string_view text, Convert convert) {
  std::string_view view = text;
  try {
    const std::uint32_t value = convert(view);
    if (view.data() + view.size() != text.data() + text.size() || view.size() > text.size()) {
      return fails("<what is left is not the tail of the text>");
    }
    return reads(value, std::string(view));
  } catch (const Failure& failure) {
    if (failure.kind != FailureKind::Conversion) {
      return fails("<not a conversion failure> " + failure.message);
    }
    if (view.data() != text.data() || view.size() != text.size()) {
      return fails("<text changed> " + failure.message);
    }
    return fails(failure.message);
  }
}

Outcome floatOutcomeAlone(std::string_view text) {
  return outcomeOf(text, [](std::string_view& view) { return bitsOf(convertFloat(view)); });
}

std::string repeated(char c, std::size_t count) { return std::string(count, c); }

// The reader's scanners hand a number over with the rest of its block after
// it, and the fast path for short decimals reads ahead only where there is
// room for it: `text` followed by spaces, which no number takes in, up to
// exactly the bytes that the fast path may read (at least one space), in a heap
// block of that size, so that AddressSanitizer reports a read past them.
std::string withRoom(std::string_view text) {
  const std::size_t room =
      std::max<std::size_t>(1, kShortDecimalReach - std::min<std::size_t>(text.size(), kShortDecimalReach));
  return std::string(text) + repeated(' ', room);
}

// What scanFloat gives for `text` followed by room, told as for the text alone.
Outcome floatOutcomeWithRoom(std::string_view text) {
  const ExactText roomy(withRoom(text));
  const char* const begin = roomy.view().data();
  const char* cursor = begin;
  float value = std::bit_cast<float>(0x12345678u);
  const ConversionError error = scanFloat(&cursor, begin + roomy.view().size(), &value);
  if (error != ConversionError::None) {
    if (cursor != begin || bitsOf(value) != 0x12345678u) {
      return fails("<a failure changed its output>");
    }
    return fails(describeConversionError(error, text));
  }
  const auto length = static_cast<std::size_t>(cursor - begin);
  if (length > text.size()) {
    return fails("<read into the room after the text>");
  }
  return reads(bitsOf(value), std::string(text.substr(length)));
}

std::string referenceMessage(ConversionError error, std::string_view text);

// What the definition gives for `text` followed by room, told likewise.
Outcome referenceOutcomeWithRoom(std::string_view text) {
  const testing::FloatResult result = testing::exactResult(withRoom(text));
  if (result.error != ConversionError::None) {
    return fails(referenceMessage(result.error, text));
  }
  return reads(result.bits, std::string(text.substr(std::min(result.length, text.size()))));
}

// The float conversion of `text` alone (which never takes the fast path for
// short decimals) and with room after it, which must agree. Only a text that
// ends right after a sign or an exponent marker fails differently with room
// after it ("-" and "- ", "1e" and "1e "); there the definition decides.
Outcome floatOutcome(std::string_view text) {
  const Outcome alone = floatOutcomeAlone(text);
  const bool ends_early =
      !alone.converted && (alone.message == kEndAfterMarker || alone.message.starts_with(kConversionError));
  const Outcome with_room = floatOutcomeWithRoom(text);
  const Outcome expected_with_room = ends_early ? referenceOutcomeWithRoom(text) : alone;
  if (with_room != expected_with_room) {
    return fails("<with room after the text: " + describe(with_room) + " instead of " +
                 describe(expected_with_room) + ">");
  }
  return alone;
}

Outcome unsignedOutcome(std::string_view text) {
  return outcomeOf(text, [](std::string_view& view) { return convertUnsigned(view); });
}

struct Case {
  std::string text;
  Outcome expected;
};

// A failure whose message names the whole text handed over.
Case quoting(std::string text, std::string_view reason) {
  std::string message = std::string(reason) + " for input \"" + text + "\".";
  return {std::move(text), fails(message)};
}

void expectCases(const std::vector<Case>& cases, Outcome (*convert)(std::string_view)) {
  for (const Case& c : cases) {
    const ExactText exact(c.text);
    EXPECT_EQ(convert(exact.view()), c.expected) << "for the text '" << visible(c.text) << "'";
  }
}

// ---------------------------------------------------------------------------
// References for the sweeps: the conversion as defined, in exact arithmetic
// (float_reference.hpp), never the converter's own code nor the host's floating
// point beyond double and float.

using testing::BigUnsigned;
using testing::Binary;
using testing::exactScientific;
using testing::FloatResult;
using testing::kExtendedFormat;
using testing::Rounded;

// The message the definition gives for a float failure.
std::string referenceMessage(ConversionError error, std::string_view text) {
  const auto quoted = [text](std::string_view reason) {
    return std::string(reason) + " for input \"" + std::string(text) + "\".";
  };
  switch (error) {
    case ConversionError::FloatEmpty: return quoted(kConversionError);
    case ConversionError::FloatBadLetters: return quoted(kBadLetters);
    case ConversionError::FloatNoDigits: return quoted(kNoDigits);
    case ConversionError::FloatExponentRequired: return quoted(kExponentRequired);
    case ConversionError::FloatEndAfterExponent: return std::string(kEndAfterMarker);
    case ConversionError::FloatNoExponentDigits: return std::string(kNoExponentDigits);
    case ConversionError::FloatRange: return std::string(kRangeError);
    default: return "<not a float failure>";
  }
}

Outcome outcomeFrom(const FloatResult& result, std::string_view text) {
  if (result.error != ConversionError::None) {
    return fails(referenceMessage(result.error, text));
  }
  return reads(result.bits, std::string(text.substr(result.length)));
}

// What the definition gives for a whole text.
Outcome referenceOutcome(std::string_view text) { return outcomeFrom(testing::exactResult(text), text); }

// Collects the texts whose float conversion differs from what was expected and
// keeps a few of them for the report.
struct Mismatches {
  std::uint64_t checked = 0;
  std::uint64_t count = 0;
  std::string examples;

  void check(std::string_view text, const Outcome& expected) {
    ++checked;
    const Outcome actual = floatOutcome(text);
    if (actual == expected) {
      return;
    }
    if (++count <= 12) {
      examples += "\n  '" + visible(text) + "': expected " + describe(expected) + ", got " + describe(actual);
    }
  }

  // Against the definition.
  void check(std::string_view text) { check(text, referenceOutcome(text)); }

  void add(const Mismatches& other) {
    checked += other.checked;
    count += other.count;
    if (examples.size() < 4000) {
      examples += other.examples;
    }
  }

  std::string report() const {
    return std::to_string(count) + " of " + std::to_string(checked) + " texts differ:" + examples;
  }
};

// The float that an exact value converts to when the extended value is that
// value rounded once: to extended, to double, to float.
Outcome finishExactly(const BigUnsigned& significand, std::int64_t exponent, bool negative) {
  const Rounded extended = testing::roundExactly(significand, exponent, kExtendedFormat);
  return outcomeFrom(testing::finishExactly(extended, negative, 0), "");
}

Outcome finishExactly(Binary value, bool negative) {
  return finishExactly(BigUnsigned(value.significand), value.exponent, negative);
}

// The float that a decimal text converts to, worked out from the definition of
// the decimal form: `digits` are all mantissa digits in order with the point
// after the first `integer_digits` of them, `written_exponent` is what follows
// the "e". The first 19 or 20 digits make the high part, up to 19 more the low
// part; later digits only move the exponent when they stand before the point.
Outcome referenceDecimal(bool negative, std::string_view digits, std::size_t integer_digits,
                         std::int64_t written_exponent) {
  testing::FloatReading reading;
  reading.negative = negative;
  reading.exponent = written_exponent;
  for (std::size_t index = 0; index < digits.size(); ++index) {
    const auto digit = static_cast<std::uint64_t>(digits[index] - '0');
    if (reading.high < 1844674407370955160u) {
      reading.high = reading.high * 10 + digit;
    } else if (reading.low_scale < 10000000000000000000u) {
      reading.low = reading.low * 10 + digit;
      reading.low_scale *= 10;
    } else {
      ++reading.exponent;
    }
    if (index >= integer_digits) {
      --reading.exponent;
    }
  }
  return outcomeFrom(testing::exactResult(reading), "");
}

// The same for a text in scientific form: "d.ddd" "e" exponent.
Outcome referenceScientific(bool negative, std::string_view text) {
  const std::size_t marker = text.find('e');
  std::string digits(text.substr(0, marker));
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  const std::int64_t exponent = std::strtoll(std::string(text.substr(marker + 1)).c_str(), nullptr, 10);
  return referenceDecimal(negative, digits, 1, exponent);
}

// A scientific text changed by far less than the value's last double bit: its
// mantissa lengthened by 25 zeros and a one, or its last digit lowered and 25
// nines added.
std::string nudgedUp(const std::string& scientific) {
  const std::size_t marker = scientific.find('e');
  std::string mantissa = scientific.substr(0, marker);
  if (mantissa.find('.') == std::string::npos) {
    mantissa += '.';
  }
  return mantissa + repeated('0', 25) + "1" + scientific.substr(marker);
}

std::string nudgedDown(const std::string& scientific) {
  const std::size_t marker = scientific.find('e');
  std::string mantissa = scientific.substr(0, marker);
  --mantissa.back();  // the last digit is not 0: trailing zeros were dropped
  if (mantissa.find('.') == std::string::npos) {
    mantissa += '.';
  }
  return mantissa + repeated('9', 25) + scientific.substr(marker);
}

// The hexadecimal text of (odd * 2^shift + direction) * 2^(exponent - shift)
// for an odd significand, a direction of +1 or -1 and a shift of at least 4,
// with the point after the first digit; and that value.
struct Nudged {
  std::string text;
  BigUnsigned significand;
  std::int64_t exponent;
};

Nudged nudgedHex(Binary odd, int shift, int direction) {
  using testing::hexDigits;
  const std::uint64_t head = odd.significand << (shift % 4);
  const auto tail_digits = static_cast<std::size_t>(shift / 4);
  const std::string digits = direction > 0 ? hexDigits(head) + repeated('0', tail_digits - 1) + "1"
                                           : hexDigits(head - 1) + repeated('f', tail_digits);
  const std::int64_t exponent = odd.exponent - shift + 4 * static_cast<std::int64_t>(digits.size() - 1);
  BigUnsigned value = BigUnsigned(odd.significand) << static_cast<std::uint64_t>(shift);
  value = direction > 0 ? value + BigUnsigned(1) : value - BigUnsigned(1);
  return {"0x" + digits.substr(0, 1) + "." + digits.substr(1) + "p" + std::to_string(exponent), value,
          odd.exponent - shift};
}

// ---------------------------------------------------------------------------
// Float conversion: tables of texts.

TEST(FloatConversion, AcceptedTexts) {
  expectCases(
      {
          {"0", reads(0)},
          {"-0", reads(kNegativeZero)},
          {"-0.0", reads(kNegativeZero)},
          {"00012", reads(bitsOf(12.0f))},
          {"+7", reads(bitsOf(7.0f))},
          {"-.5", reads(bitsOf(-0.5f))},
          {"1.5abc", reads(bitsOf(1.5f), "abc")},
          {"1.2.3", reads(0x3F99999Au, ".3")},
          {"1_000", reads(bitsOf(1000.0f))},
          {"0_5", reads(0, "_5")},
          {"1e5.5", reads(bitsOf(100000.0f), ".5")},
          {"1.5e-3abc", reads(0x3AC49BA6u, "abc")},
          {"0x1p3", reads(bitsOf(8.0f))},
          {"0X.8P1", reads(bitsOf(1.0f))},
          {"0xAbC_0p-4", reads(bitsOf(2748.0f))},
          {"Infinity", reads(kPositiveInfinity, "inity")},
          {"-INF", reads(kNegativeInfinity)},
          {"+inf", reads(kPositiveInfinity)},
          {"NaN(...)", reads(kQuietNan, "(...)")},
          {"-nan", reads(kQuietNan)},
          {"3.4028235e38", reads(kLargestFinite)},
          {"7.1e-46", reads(0x00000001u)},
          {"7e-46", reads(0)},
          {"-1e-46", reads(kNegativeZero)},
          {"0x1p-200", reads(0)},
          {"0e99999", reads(0)},
          {"1e-4950", reads(0)},
          {"1.00000005960464477539062500001", reads(0x3F800000u)},
          {"1.00000000000000000000000000000000000000000009", reads(0x3F800000u)},
      },
      floatOutcome);
}

TEST(FloatConversion, FailuresLeaveTheTextUnchanged) {
  expectCases(
      {
          quoting("", kConversionError),
          quoting("-", kConversionError),
          quoting("+", kConversionError),
          quoting("abc", kNoDigits),
          quoting(".", kNoDigits),
          quoting("_1", kNoDigits),
          quoting("0x", kNoDigits),
          quoting("+-1", kNoDigits),
          quoting("--1", kNoDigits),
          quoting("- 1", kNoDigits),
          quoting("e5", kNoDigits),
          quoting(".e5", kNoDigits),
          quoting("..5", kNoDigits),
          quoting("-0x", kNoDigits),
          quoting("0x.p0", kNoDigits),
          quoting("0xg", kNoDigits),
          quoting("i", kBadLetters),
          quoting("in", kBadLetters),
          quoting("-i", kBadLetters),
          quoting("if", kBadLetters),
          quoting("iNx", kBadLetters),
          quoting("n", kBadLetters),
          quoting("na", kBadLetters),
          quoting("nax", kBadLetters),
          quoting("ni", kBadLetters),
          quoting("+n", kBadLetters),
          quoting("-NA", kBadLetters),
          quoting("0x1", kExponentRequired),
          quoting("0x1.8", kExponentRequired),
          quoting("0x1e", kExponentRequired),  // "e" is a hexadecimal digit
          quoting("0x1zz", kExponentRequired),
          {"1e", fails(kEndAfterMarker)},
          {"1.E", fails(kEndAfterMarker)},
          {".5e", fails(kEndAfterMarker)},
          {"-1e", fails(kEndAfterMarker)},
          {"0x1p", fails(kEndAfterMarker)},
          {"0x1P", fails(kEndAfterMarker)},
          {"1e+", fails(kNoExponentDigits)},
          {"1ex", fails(kNoExponentDigits)},
          {"1e_5", fails(kNoExponentDigits)},
          {"1e++5", fails(kNoExponentDigits)},
          {"1e-+5", fails(kNoExponentDigits)},
          {"0x1p-", fails(kNoExponentDigits)},
          {"0x1pz", fails(kNoExponentDigits)},
          {"3.4028236e38", fails(kRangeError)},
          {"-3.4028236e38", fails(kRangeError)},
          {"1e39", fails(kRangeError)},
          {"0x1p200", fails(kRangeError)},
          {"0x1p128", fails(kRangeError)},
          {"1e99999999999", fails(kRangeError)},
          {"1e-4951", fails(kRangeError)},
          {"1e-5000", fails(kRangeError)},
          {"1e-8192", fails(kRangeError)},
      },
      floatOutcome);
}

TEST(FloatConversion, FailureMessagesQuoteTheTextByteForByte) {
  expectCases(
      {
          quoting("\"x\"", kNoDigits),
          quoting("\xC3\xA9", kNoDigits),
          quoting("i\xC3\xA9", kBadLetters),
          quoting("0x1 2 3", kExponentRequired),
      },
      floatOutcome);
}

TEST(FloatConversion, InfinityAndNan) {
  expectCases(
      {
          {"iNf", reads(kPositiveInfinity)},
          {"inff", reads(kPositiveInfinity, "f")},
          {"infinity", reads(kPositiveInfinity, "inity")},
          {"-Infinity", reads(kNegativeInfinity, "inity")},
          {"NAN", reads(kQuietNan)},
          {"nAn", reads(kQuietNan)},
          {"+nan", reads(kQuietNan)},
          {"-NaN", reads(kQuietNan)},
          {"nana", reads(kQuietNan, "a")},
          {"nan(5)", reads(kQuietNan, "(5)")},
      },
      floatOutcome);
}

TEST(FloatConversion, UnderscoresAndThePoint) {
  expectCases(
      {
          {"1_", reads(bitsOf(1.0f))},
          {"1__0", reads(bitsOf(1.0f), "_0")},
          {"1_.5", reads(bitsOf(1.5f))},
          {"1._5", reads(bitsOf(1.0f), "_5")},
          {"00_5", reads(bitsOf(5.0f))},
          {"0_x1", reads(0, "_x1")},
          {"1_2_3.4_5", reads(bitsOf(123.45f))},
          {".5_", reads(bitsOf(0.5f))},
          {"1_e2", reads(bitsOf(100.0f))},
          {"1e2_0", reads(bitsOf(100.0f), "_0")},
          {"0.0_0_1e3", reads(bitsOf(1.0f))},
          {".5", reads(bitsOf(0.5f))},
          {"1.", reads(bitsOf(1.0f))},
          {"0.", reads(0)},
          {"00", reads(0)},
          {"1..5", reads(bitsOf(1.0f), ".5")},
          {"1.5.", reads(bitsOf(1.5f), ".")},
          {"1.e5", reads(bitsOf(100000.0f))},
          {".0001e4", reads(bitsOf(1.0f))},
          // The same rules for texts long enough to be read several digits at a time.
          {"1__0 and the rest", reads(bitsOf(1.0f), "_0 and the rest")},
          {"1._5 and the rest", reads(bitsOf(1.0f), "_5 and the rest")},
          {"12345678__9abcdefgh", reads(bitsOf(12345678.0f), "_9abcdefgh")},
          {"1_2_3_4_5_6_7_8_9_0_1_2.5_0_0_0_0_0_0_0_0", reads(bitsOf(123456789012.5f))},
          {"123456789_.5_e1_", reads(bitsOf(1234567895.0f), "_")},
          {"0x1_0p0", reads(bitsOf(16.0f))},
          {"0x1.p0", reads(bitsOf(1.0f))},
          {"0x.1p4", reads(bitsOf(1.0f))},
          {"0x0.0001p16", reads(bitsOf(1.0f))},
          {"0x1.01p8", reads(bitsOf(257.0f))},
          {"0x1e5p0", reads(bitsOf(485.0f))},
          quoting("._5", kNoDigits),
          quoting("-_1", kNoDigits),
          quoting("0x_1p0", kNoDigits),
          quoting("0x1._8p0", kExponentRequired),
      },
      floatOutcome);
}

TEST(FloatConversion, ExponentPart) {
  expectCases(
      {
          {"1e+5", reads(bitsOf(1e5f))},
          {"1E-1", reads(bitsOf(0.1f))},
          {"1e-0", reads(bitsOf(1.0f))},
          {"1e5e5", reads(bitsOf(1e5f), "e5")},
          {"0x1p+1", reads(bitsOf(2.0f))},
          {"0x1P-1", reads(bitsOf(0.5f))},
          {"0x1p1_0", reads(bitsOf(2.0f), "_0")},
          {"-0x0p0", reads(kNegativeZero)},
          {"0x0p99999999999", reads(0)},
          // Leading zeros of the exponent never reach the cap.
          {"1e0000000000000000000038", reads(bitsOf(1e38f))},
          {"1e-000000000000000000045", reads(0x00000001u)},
          // Exponent digits past the cap are read but change nothing.
          {"0e99999999999x", reads(0, "x")},
          {"0e-99999999999", reads(0)},
          {"-0e-99999999999", reads(kNegativeZero)},
          {"0.000e-5000", reads(0)},
          {"0x1p-99999999999", reads(0)},
          {"-0x1p-99999999999", reads(kNegativeZero)},
          {"0x1p-2147483648", reads(0)},
          {"1e2147483647", fails(kRangeError)},
          {"1e-99999999999", fails(kRangeError)},
          // Exponent texts that wrap to 5 in unsigned 32-bit arithmetic.
          {"1e4294967301", fails(kRangeError)},
          {"1e-4294967301", fails(kRangeError)},
          {"0x1p99999999999", fails(kRangeError)},
      },
      floatOutcome);
}

TEST(FloatConversion, LongMantissas) {
  expectCases(
      {
          // Digits before the point beyond the 39 that are held each raise the exponent.
          {"1" + repeated('0', 60) + "e-60", reads(bitsOf(1.0f))},
          {"1" + repeated('0', 100) + "e-100", reads(bitsOf(1.0f))},
          {"123456789012345678901234567890123456789012345e-20",
           reads(bitsOf(1.23456789012345678901234567890123456789012345e24f))},
          {"340282346638528859811704183484516925440", reads(kLargestFinite)},
          {"3402823466385288598117041834845169254400e-1", reads(kLargestFinite)},
          {repeated('9', 38), reads(bitsOf(1e38f))},
          {repeated('9', 39), fails(kRangeError)},
          // Digits after the point beyond them leave the exponent alone.
          {"1.234567890123456789012345678901234567890123456789", reads(bitsOf(1.23456789f))},
          {"12345678901234567890123456789012345678901234567890.12345e-49", reads(bitsOf(1.23456789f))},
          // Leading zeros never fill a part but each one after the point counts.
          {"0." + repeated('0', 100) + "1e101", reads(bitsOf(1.0f))},
          {repeated('0', 80) + "2.5", reads(bitsOf(2.5f))},
          // Hexadecimal: 15 or 16 digits in the high part, 15 in the low part.
          {"0x1" + repeated('0', 33) + "p-132", reads(bitsOf(1.0f))},
          {"0x" + repeated('F', 40) + "p-160", reads(bitsOf(1.0f))},
          {"0x1." + repeated('0', 40) + "1p0", reads(bitsOf(1.0f))},
          {"0x0." + repeated('0', 40) + "1p164", reads(bitsOf(1.0f))},
          {"0x123456789ABCDEF0123456789ABCDEFp-120", reads(bitsOf(0x1.234568p0f))},
      },
      floatOutcome);
}

// Near the largest float, the smallest subnormal and between two floats, the
// rounding to double decides: a value within half a double step of a midpoint
// between floats becomes that midpoint, which then rounds to the even float.
TEST(FloatConversion, DoubleRoundingAtTheLimits) {
  const std::string smallest_midpoint =  // 2^-150, exactly
      "7.00649232162408535461864791644958065640130970938257885878534141944895541342930300743319094"
      "181060791015625e-46";
  expectCases(
      {
          {"340282356779733661637539395458142568448", fails(kRangeError)},
          {"340282356779733661637539395458142568447", fails(kRangeError)},
          {"3.4028235677973365e38", fails(kRangeError)},
          {"3.402823567797336e38", reads(kLargestFinite)},
          {"-3.402823567797336e38", reads(kLargestFinite | kSignBit)},
          {"0x1.fffffep127", reads(kLargestFinite)},
          {"0x1.ffffffp127", fails(kRangeError)},
          {"0x1.fffffefffffffp127", reads(kLargestFinite)},
          {"0x1.fffffeffffffffp127", fails(kRangeError)},
          {"-0x1.ffffff0000001p127", fails(kRangeError)},
          {smallest_midpoint, reads(0)},
          {"-" + smallest_midpoint, reads(kNegativeZero)},
          {"7.006492321624086e-46", reads(0)},
          {"7.00649232162409e-46", reads(0x00000001u)},
          {"1.4e-45", reads(0x00000001u)},
          {"-1.4e-45", reads(0x80000001u)},
          {"1.1754942e-38", reads(0x007FFFFFu)},
          {"1.17549435e-38", reads(0x00800000u)},
          {"0x1p-149", reads(0x00000001u)},
          {"0x1p-150", reads(0)},
          {"-0x1p-150", reads(kNegativeZero)},
          {"0x1.8p-149", reads(0x00000002u)},
          {"0x1.000001p-150", reads(0x00000001u)},
          {"0x1.00000000000001p-150", reads(0)},
          {"0x1.0000000000001p-150", reads(0x00000001u)},
          {"0x1.fffffcp-127", reads(0x007FFFFFu)},
          {"0x1.fffffep-127", reads(0x00800000u)},
          {"0x1.000001000000001p0", reads(0x3F800000u)},
          {"1.0000000596046448", reads(0x3F800000u)},
          {"1.0000000596046449", reads(0x3F800001u)},
          {"1.000000178813934326171875", reads(0x3F800002u)},
          {"1.00000017881393428", reads(0x3F800002u)},
          {"1.0000001788139342", reads(0x3F800001u)},
      },
      floatOutcome);
}

// The conversion sees only the text it is given, not what lies beyond it.
TEST(FloatConversion, StopsAtTheEndOfItsText) {
  const std::string line = "1.5e5 0x1p3 1e5 abc def";
  const std::string_view whole = line;
  EXPECT_EQ(floatOutcome(whole.substr(0, 3)), reads(bitsOf(1.5f)));
  EXPECT_EQ(floatOutcome(whole.substr(6, 3)), quoting("0x1", kExponentRequired).expected);
  EXPECT_EQ(floatOutcome(whole.substr(12, 2)), fails(kEndAfterMarker));
  EXPECT_EQ(floatOutcome(whole.substr(16, 3)), quoting("abc", kNoDigits).expected);
  EXPECT_EQ(floatOutcome(whole.substr(16, 0)), quoting("", kConversionError).expected);
}

// ---------------------------------------------------------------------------
// Float conversion: the power-of-ten tables and the sweeps.

TEST(PowersOfTen, EntriesAreTheCorrectlyRoundedPowers) {
  const testing::ExactPowersOfTen& expected = testing::exactPowersOfTen();
  const auto show = [](std::uint64_t significand, std::int64_t exponent) {
    char text[64];
    std::snprintf(text, sizeof text, "0x%016llX * 2^%lld", static_cast<unsigned long long>(significand),
                  static_cast<long long>(exponent));
    return std::string(text);
  };
  for (std::size_t index = 0; index < 13; ++index) {
    const int power = 4096 >> index;
    for (const bool negative : {false, true}) {
      const ExtendedFloat entry = negative ? kNegativePowersOfTen[index] : kPositivePowersOfTen[index];
      const Rounded exact = negative ? expected.negative[index] : expected.positive[index];
      EXPECT_TRUE(entry.significand == exact.significand && entry.exponent == exact.exponent)
          << "10^" << (negative ? "-" : "") << power << ": " << show(entry.significand, entry.exponent)
          << " instead of " << show(exact.significand, exact.exponent);
    }
  }
}

TEST(ShortDecimalPowers, EntriesAreTheCorrectlyRoundedPowers) {
  for (std::int32_t power = kShortDecimalMinExponent; power <= kShortDecimalMaxExponent; ++power) {
    const BigUnsigned magnitude =
        BigUnsigned::power(10, static_cast<std::uint64_t>(power < 0 ? -power : power));
    const Rounded exact = power >= 0 ? testing::roundExactly(magnitude, 0, kExtendedFormat)
                                     : testing::roundQuotient(BigUnsigned(1), magnitude, kExtendedFormat);
    const DecimalPower entry =
        kShortDecimalPowers[static_cast<std::size_t>(power - kShortDecimalMinExponent)];
    EXPECT_TRUE(entry.significand == exact.significand && entry.exponent == exact.exponent)
        << "10^" << power << ": " << std::hex << entry.significand << " * 2^" << std::dec << entry.exponent
        << " instead of " << std::hex << exact.significand << " * 2^" << std::dec << exact.exponent;
  }
}

// The forms that exporters print take the fast path, digits, point and
// exponent alike, and settle there but for about one number in 2^29: random
// values from 10^-30 to 10^6 as printf writes them. (Above that, nine digits
// often write an exact tie between two floats, such as 4645152.75, which the
// full conversion settles. What the numbers convert to, the sweeps here check.)
TEST(ShortDecimals, PrintedNumbersTakeTheFastPath) {
  std::mt19937_64 random(606);
  std::uint64_t attempted = 0;
  std::uint64_t taken = 0;
  std::uint64_t settled = 0;
  std::string examples;
  for (int count = 0; count < 20000; ++count) {
    const double magnitude = std::pow(10.0, static_cast<double>(random() % 36001) / 1000.0 - 30.0);
    const double value = (random() % 2 == 0 ? 1 : -1) * magnitude;
    for (const char* format : {"%.6e", "%.9g", "%.17g", "%.6f", "%E", "%.15g"}) {
      char text[400];
      std::snprintf(text, sizeof text, format, value);
      ++attempted;
      const std::string roomy = withRoom(text);
      ShortDecimal number{};
      const char* after = shapeShortDecimal(roomy.data(), number);
      if (after != roomy.data() + std::strlen(text)) {
        if (examples.size() < 400) {
          examples += std::string(" '") + text + "'";
        }
        continue;
      }
      ++taken;
      float quick = 0;
      if (shortDecimalValue(number.mantissa, number.exponent, number.negative, quick)) {
        ++settled;
      }
    }
  }
  EXPECT_EQ(taken, attempted) << "not taken:" << examples;
  EXPECT_GE(settled + 2, taken);
}

// Every float printed with nine significant digits and in hexadecimal reads
// back to itself; NaNs read as the one quiet NaN.
void checkRoundTrip(std::uint32_t bits, Mismatches& mismatches) {
  const float value = std::bit_cast<float>(bits);
  const Outcome expected = reads(std::isnan(value) ? kQuietNan : bits);
  char text[64];
  std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
  mismatches.check(text, expected);
  std::snprintf(text, sizeof text, "%a", static_cast<double>(value));
  mismatches.check(text, expected);
}

// Runs the round trip on every `stride`-th bit pattern, spread over all cores.
Mismatches roundTripBitPatterns(std::uint64_t stride) {
  const std::uint64_t count = ((std::uint64_t{1} << 32) + stride - 1) / stride;
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<Mismatches> found(threads);
  std::vector<std::thread> workers;
  for (unsigned worker = 0; worker < threads; ++worker) {
    workers.emplace_back([&found, worker, threads, count, stride] {
      const std::uint64_t first = count * worker / threads;
      const std::uint64_t last = count * (worker + 1) / threads;
      for (std::uint64_t index = first; index < last; ++index) {
        checkRoundTrip(static_cast<std::uint32_t>(index * stride), found[worker]);
      }
    });
  }
  Mismatches all;
  for (unsigned worker = 0; worker < threads; ++worker) {
    workers[worker].join();
    all.add(found[worker]);
  }
  return all;
}

TEST(FloatConversion, StridedFloatsRoundTrip) {
  const Mismatches mismatches = roundTripBitPatterns(997);
  EXPECT_EQ(mismatches.count, 0u) << mismatches.report();
}

TEST(FloatConversionSlow, EveryFloatRoundTrips) {
  const Mismatches mismatches = roundTripBitPatterns(1);
  EXPECT_EQ(mismatches.count, 0u) << mismatches.report();
}

// A float's exact decimal expansion reads as that float. The exact midpoint
// between two floats is a double, so whatever the extended value's last bits,
// anything within half a double step of it rounds to it and then ties to the
// even float: the midpoint, texts a hair above or below it, in decimal or in
// hexadecimal. Hexadecimal texts show where that stops: exactly at half a
// double step the tie goes to the midpoint as well, closer to the next double
// it no longer does.
TEST(FloatConversion, MidpointsBetweenFloatsTieToEven) {
  std::vector<std::uint32_t> patterns = {0x00000000, 0x00000001, 0x00000002, 0x007FFFFF, 0x00800000,
                                         0x00FFFFFF, 0x3F7FFFFF, 0x3F800000, 0x3F800001, 0x4B7FFFFF,
                                         0x4B800000, 0x5EFFFFFF, 0x7F7FFFFE, 0x7F7FFFFF};
  for (std::uint32_t bits = 3; bits < kLargestFinite; bits += 65521) {
    patterns.push_back(bits);
  }
  Mismatches mismatches;
  for (std::size_t index = 0; index < patterns.size(); ++index) {
    const std::uint32_t bits = patterns[index];
    const bool negative = index % 2 == 1;
    const std::string sign = negative ? "-" : "";
    const Binary lower = testing::floatValue(bits);
    // Past the largest float the next step would be 2^128.
    const Binary upper = bits + 1 == kPositiveInfinity ? Binary{1, 128} : testing::floatValue(bits + 1);
    const Binary midpoint = testing::midpointOf(lower, upper);
    const std::uint32_t even = bits % 2 == 0 ? bits : bits + 1;
    const Outcome tie =
        even == kPositiveInfinity ? fails(kRangeError) : reads(even | (negative ? kSignBit : 0));

    mismatches.check(sign + exactScientific(lower), reads(bits | (negative ? kSignBit : 0)));
    const std::string scientific = exactScientific(midpoint);
    mismatches.check(sign + scientific, tie);
    mismatches.check(sign + testing::exactPositional(midpoint), tie);
    mismatches.check(sign + nudgedUp(scientific), tie);
    mismatches.check(sign + nudgedDown(scientific), tie);
    mismatches.check(sign + testing::hexText(midpoint), tie);

    // Hexadecimal texts of up to 31 digits are held whole, so their extended
    // value is the exact one rounded once.
    for (const int shift : {24, 28, 29, 30, 36, 72}) {
      for (const int direction : {1, -1}) {
        const Nudged nudged = nudgedHex(testing::withOddSignificand(midpoint), shift, direction);
        mismatches.check(sign + nudged.text, finishExactly(nudged.significand, nudged.exponent, negative));
      }
    }
  }
  EXPECT_EQ(mismatches.count, 0u) << mismatches.report();
}

// Midpoints between two neighbouring doubles have 54 bits: exact in extended
// precision, so the rounding to double ties to the even double before the
// rounding to float. Beside a midpoint between floats this decides the float.
// Their exact decimal texts are longer than the 39 digits that are held and
// their scaling rounds, so those follow the defined arithmetic step by step.
TEST(FloatConversion, MidpointsBetweenDoubles) {
  std::mt19937_64 random(20240607);
  std::vector<std::uint64_t> doubles;  // bit patterns
  for (std::uint32_t bits = 5; bits < kLargestFinite; bits += 131071) {
    const Binary midpoint = testing::midpointOf(testing::floatValue(bits), testing::floatValue(bits + 1));
    doubles.push_back(testing::ieeeBits(
        testing::roundExactly(BigUnsigned(midpoint.significand), midpoint.exponent, testing::kDoubleFormat),
        testing::kDoubleFormat));
  }
  for (int count = 0; count < 20000; ++count) {
    const std::uint64_t fraction = random() >> 12;
    const auto exponent = static_cast<std::uint64_t>(1023 - 150 + static_cast<int>(random() % 278));
    doubles.push_back((exponent << 52) | fraction);
  }
  for (int count = 0; count < 2000; ++count) {
    const std::uint64_t fraction = random() >> 12;
    const auto exponent = static_cast<std::uint64_t>(1023 + 54 + static_cast<int>(random() % 9));
    doubles.push_back((exponent << 52) | fraction);
  }

  Mismatches mismatches;
  for (std::size_t index = 0; index < doubles.size(); ++index) {
    const std::uint64_t bits = doubles[index];
    const bool negative = index % 3 == 1;
    const std::string sign = negative ? "-" : "";
    for (const std::uint64_t neighbour : {bits + 1, bits - 1}) {
      const Binary midpoint =
          testing::midpointOf(testing::doubleValue(bits), testing::doubleValue(neighbour));
      const Outcome expected = finishExactly(midpoint, negative);
      mismatches.check(sign + testing::hexText(midpoint), expected);
      const Binary odd = testing::withOddSignificand(midpoint);
      const std::int64_t length = static_cast<std::int64_t>(std::bit_width(odd.significand)) + odd.exponent;
      if (odd.exponent >= 0 && length >= 55 && length <= 63) {
        // An integer of at most 19 digits is held exactly and needs no scaling.
        mismatches.check(sign + std::to_string(odd.significand << odd.exponent), expected);
      }
      const std::string scientific = exactScientific(midpoint);
      mismatches.check(sign + scientific, referenceScientific(negative, scientific));
    }
  }
  EXPECT_EQ(mismatches.count, 0u) << mismatches.report();
}

// Short decimal texts (up to 19 digits, which the high part holds whole) a
// few units of a double away from a midpoint between floats: the exact
// expansion of the midpoint cut to n digits, rounded up at the n-th, and one
// unit beside. With exponents up to 22 either way the conversion can take a
// short way through double precision, which must then give what the extended
// way gives.
TEST(FloatConversion, ShortDecimalsBesideMidpointsBetweenFloats) {
  std::mt19937_64 random(1922);
  Mismatches mismatches;
  for (int count = 0; count < 20000; ++count) {
    // Midpoints from about 10^-25 to the largest float.
    const auto bits = static_cast<std::uint32_t>(0x16000000 + random() % (kLargestFinite - 0x16000000));
    const Binary midpoint = testing::midpointOf(testing::floatValue(bits), testing::floatValue(bits + 1));
    const testing::DecimalDigits exact =
        testing::exactDecimalDigits(BigUnsigned(midpoint.significand), midpoint.exponent);
    const std::string sign = count % 2 == 1 ? "-" : "";
    for (const std::size_t length : {9u, 12u, 15u, 16u, 17u, 18u, 19u}) {
      if (exact.digits.size() <= length) {
        continue;
      }
      const std::string cut = exact.digits.substr(0, length);
      const std::int64_t exponent = exact.exponent + static_cast<std::int64_t>(exact.digits.size() - length);
      // The cut digits plus 0, 1 or 2 units in their last place (as an integer: no carry past 19 digits).
      const std::uint64_t base = std::stoull(cut);
      for (const std::uint64_t offset : {0u, 1u, 2u}) {
        const std::string digits = std::to_string(base + offset);
        mismatches.check(sign + digits + "e" + std::to_string(exponent));
        // The same number with the point after the first digit.
        const std::int64_t shifted = exponent + static_cast<std::int64_t>(digits.size()) - 1;
        mismatches.check(sign + digits[0] + "." + digits.substr(1) + "e" + std::to_string(shifted));
      }
    }
  }
  EXPECT_EQ(mismatches.count, 0u) << mismatches.report();
}

// Random decimal texts of up to 60 digits, with the point anywhere and some
// underscores, against the defined arithmetic.
TEST(FloatConversion, RandomDecimalTextsFollowTheDefinedRounding) {
  std::mt19937_64 random(1234567);
  Mismatches mismatches;
  for (int count = 0; count < 100000; ++count) {
    const bool negative = random() % 4 == 0;
    const std::size_t length = 1 + random() % 60;
    std::string digits;
    for (std::size_t index = 0; index < length; ++index) {
      digits += static_cast<char>('0' + random() % 10);
    }
    const std::size_t integer_digits = random() % (length + 1);
    const bool point = integer_digits < length || random() % 2 == 0;
    // Any digit may be followed by one underscore, which changes nothing, except
    // a zero that begins the text: that one is read on its own ('0_5' is 0).
    const auto written = [&random, &digits](std::string_view part) {
      std::string text;
      for (const char digit : part) {
        const bool leading_zero = text.empty() && digit == '0' && part.data() == digits.data();
        text += digit;
        if (!leading_zero && random() % 8 == 0) {
          text += '_';
        }
      }
      return text;
    };
    // Mostly within the float range, sometimes far outside it and the extended range.
    const std::uint64_t range = random() % 10;
    const std::int64_t span = range < 8 ? 88 : range == 8 ? 800 : 10000;
    const std::int64_t magnitude =
        static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(span + 1)) -
        (range < 8 ? 47 : span / 2);
    const std::int64_t exponent = magnitude - static_cast<std::int64_t>(integer_digits);

    std::string text = negative ? "-" : "";
    text += written(std::string_view(digits).substr(0, integer_digits));
    if (point) {
      text += '.';
    }
    text += written(std::string_view(digits).substr(integer_digits));
    if (exponent != 0 || random() % 2 == 0) {
      text += random() % 2 == 0 ? "e" : "E";
      if (exponent >= 0 && random() % 2 == 0) {
        text += '+';
      }
      text += std::to_string(exponent);
    }
    mismatches.check(text, referenceDecimal(negative, digits, integer_digits, exponent));
  }
  EXPECT_EQ(mismatches.count, 0u) << mismatches.report();
}

// The straight path for plain decimals (up to seven digits either side of the
// point, with room to read ahead) must give what the definition gives, and so
// must the paths that the same text followed by "e0" takes: the fast path for
// short decimals with room after it, the full conversion without. Exact
// ties between two floats (N.5 above 2^23, N.25 and N.75 above 2^22) and
// numbers a hair from them are where a shortcut would go wrong.
TEST(FloatConversion, PlainDecimalsFollowTheDefinition) {
  std::mt19937_64 random(24680);
  std::vector<std::string> texts;
  for (int count = 0; count < 200000; ++count) {
    const std::size_t whole = random() % 8;
    const std::size_t fraction = random() % 8;
    if (whole + fraction == 0) {
      continue;
    }
    std::string text = random() % 3 == 0 ? "-" : (random() % 10 == 0 ? "+" : "");
    for (std::size_t i = 0; i < whole; ++i) {
      text += static_cast<char>('0' + random() % 10);
    }
    if (fraction > 0 || random() % 2 == 0) {
      text += '.';
    }
    for (std::size_t i = 0; i < fraction; ++i) {
      text += static_cast<char>('0' + random() % 10);
    }
    texts.push_back(text);
  }
  for (std::uint32_t n = 8388608; n < 10000000; n += 1 + static_cast<std::uint32_t>(random() % 997)) {
    for (const char* tail : {".5", ".4999999", ".5000001", ".0000001", ".9999999"}) {
      texts.push_back(std::to_string(n) + tail);
    }
  }
  for (std::uint32_t n = 4194304; n < 8388608; n += 1 + static_cast<std::uint32_t>(random() % 997)) {
    for (const char* tail : {".25", ".75", ".2500001", ".7499999"}) {
      texts.push_back("-" + std::to_string(n) + tail);
    }
  }
  Mismatches mismatches;
  for (const std::string& text : texts) {
    const Outcome expected = referenceOutcome(text);
    const std::string padded = text + std::string(32, ' ');
    const char* cursor = padded.data();
    float plain = 0;
    ASSERT_TRUE(scanPlainDecimal(&cursor, padded.data() + padded.size(), &plain)) << text;
    EXPECT_EQ(static_cast<std::size_t>(cursor - padded.data()), text.size()) << text;
    ++mismatches.checked;
    if (reads(bitsOf(plain)) != expected && ++mismatches.count <= 10) {
      mismatches.examples += "\n  plain path, '" + text + "': expected " + describe(expected) + ", got " +
                             describe(reads(bitsOf(plain)));
    }
    mismatches.check(text + "e0", expected);
  }
  EXPECT_EQ(mismatches.count, 0u) << mismatches.report();
}

BigUnsigned hexadecimalValue(std::string_view digits) {
  BigUnsigned value;
  for (const char digit : digits) {
    value.multiplySmall(16);
    value = value + BigUnsigned(static_cast<std::uint64_t>(testing::hexDigitValue(digit)));
  }
  return value;
}

// Random hexadecimal texts of up to 30 digits. The two parts hold all of them,
// so the extended value is the exact one rounded once.
TEST(FloatConversion, RandomHexadecimalTextsRoundOnceThenTwice) {
  std::mt19937_64 random(7654321);
  const std::string_view hex = "0123456789abcdefABCDEF";
  Mismatches mismatches;
  for (int count = 0; count < 100000; ++count) {
    const bool negative = random() % 4 == 0;
    const std::size_t length = 1 + random() % 30;
    std::string digits;
    for (std::size_t index = 0; index < length; ++index) {
      digits += hex[random() % hex.size()];
    }
    const std::size_t integer_digits = random() % (length + 1);
    const std::int64_t exponent =
        static_cast<std::int64_t>(random() % 300) - 165 - 4 * static_cast<std::int64_t>(integer_digits);
    const std::string text = (negative ? "-0x" : "0x") + digits.substr(0, integer_digits) + "." +
                             digits.substr(integer_digits) + "p" + std::to_string(exponent);
    const std::int64_t value_exponent = exponent - 4 * static_cast<std::int64_t>(length - integer_digits);
    mismatches.check(text, finishExactly(hexadecimalValue(digits), value_exponent, negative));
  }
  EXPECT_EQ(mismatches.count, 0u) << mismatches.report();
}

// ---------------------------------------------------------------------------
// Unsigned conversion.

TEST(UnsignedConversion, AcceptedTexts) {
  expectCases(
      {
          {"0", reads(0)},
          {"00012", reads(12)},
          {"12abc", reads(12, "abc")},
          {"4294967295", reads(4294967295u)},
          {"0004294967295", reads(4294967295u)},
          {"4294967290", reads(4294967290u)},
          {"429496729", reads(429496729u)},
          {"0000000000000000000000000001", reads(1)},
          {"4294967295\xC3\xA9", reads(4294967295u, "\xC3\xA9")},
          {"1.5", reads(1, ".5")},
          {"1_0", reads(1, "_0")},
          {"7e3", reads(7, "e3")},
          {"0x10", reads(0, "x10")},
          {"99 ", reads(99, " ")},
      },
      unsignedOutcome);
}

TEST(UnsignedConversion, FailuresLeaveTheTextUnchanged) {
  expectCases(
      {
          {"", fails(kUintEmpty)},
          {"4294967296", fails(kUintOverflow)},
          {"4294967299", fails(kUintOverflow)},
          {"4294967300", fails(kUintOverflow)},
          {"42949672950", fails(kUintOverflow)},
          {"5000000000", fails(kUintOverflow)},
          {"9999999999", fails(kUintOverflow)},
          {"18446744073709551617", fails(kUintOverflow)},  // 2^64 + 1
          {"100000000000000000000x", fails(kUintOverflow)},
          {"+7", fails(uintUnexpected("+"))},
          {"-1", fails(uintUnexpected("-"))},
          {"x1", fails(uintUnexpected("x"))},
          {" 1", fails(uintUnexpected(" "))},
          {".5", fails(uintUnexpected("."))},
          // The whole UTF-8 character is named, however many bytes it has.
          {"\xC3\xA9"
           "1",
           fails(uintUnexpected("\xC3\xA9"))},
          {"\xC3\xA9", fails(uintUnexpected("\xC3\xA9"))},
          {"\xC3\xA9\xC3\xA9", fails(uintUnexpected("\xC3\xA9"))},
          {"\xE2\x82\xAC"
           "5",
           fails(uintUnexpected("\xE2\x82\xAC"))},
          {"\xF0\x9F\x98\x80", fails(uintUnexpected("\xF0\x9F\x98\x80"))},
      },
      unsignedOutcome);
}

TEST(UnsignedConversion, StopsAtTheEndOfItsText) {
  const std::string line = "123 4294967295";
  const std::string_view whole = line;
  EXPECT_EQ(unsignedOutcome(whole.substr(0, 2)), reads(12));
  EXPECT_EQ(unsignedOutcome(whole.substr(4, 9)), reads(429496729));
  EXPECT_EQ(unsignedOutcome(whole.substr(3, 0)), fails(kUintEmpty));
}

// ---------------------------------------------------------------------------
// Robustness: on any bytes the non-throwing cores and the wrappers give what
// the definition gives (for floats) or what strtoull reads (for indices).

void expectCoresAgree(std::string_view text) {
  const ExactText exact(text);
  const std::string_view whole = exact.view();
  const char* const begin = whole.data();
  const char* const end = begin + whole.size();
  {
    const char* cursor = begin;
    float value = std::bit_cast<float>(0x12345678u);
    const ConversionError error = scanFloat(&cursor, end, &value);
    const Outcome expected = referenceOutcome(whole);
    if (error == ConversionError::None) {
      EXPECT_EQ(reads(bitsOf(value), std::string(cursor, end)), expected)
          << "float, '" << visible(text) << "'";
    } else {
      EXPECT_TRUE(cursor == begin && bitsOf(value) == 0x12345678u)
          << "float failure changed its output, '" << visible(text) << "'";
      EXPECT_EQ(fails(describeConversionError(error, whole)), expected) << "float, '" << visible(text) << "'";
    }
    EXPECT_EQ(floatOutcome(whole), expected) << "float, '" << visible(text) << "'";
  }
  {
    const char* cursor = begin;
    std::uint32_t value = 0xDEADBEEFu;
    const ConversionError error = scanUnsigned(&cursor, end, &value);
    if (error == ConversionError::None) {
      const std::string digits(begin, cursor);
      EXPECT_TRUE(!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos &&
                  (cursor == end || *cursor < '0' || *cursor > '9'))
          << "unsigned, '" << visible(text) << "'";
      EXPECT_EQ(value, std::strtoull(digits.c_str(), nullptr, 10)) << "unsigned, '" << visible(text) << "'";
      EXPECT_EQ(unsignedOutcome(whole), reads(value, std::string(cursor, end)))
          << "unsigned, '" << visible(text) << "'";
    } else {
      EXPECT_TRUE(cursor == begin && value == 0xDEADBEEFu)
          << "unsigned failure changed its output, '" << visible(text) << "'";
      EXPECT_EQ(unsignedOutcome(whole), fails(describeConversionError(error, whole)))
          << "unsigned, '" << visible(text) << "'";
    }
  }
}

// The eight-byte digit arithmetic that the quick paths share: every count of
// leading digits, whatever the bytes after them.
TEST(DigitRuns, CountAndValueOfTheLeadingDigits) {
  std::mt19937_64 random(7);
  for (unsigned count = 0; count <= 8; ++count) {
    for (int n = 0; n < 20000; ++n) {
      char bytes[8];
      std::uint64_t expected = 0;
      for (unsigned i = 0; i < 8; ++i) {
        // All nines and all zeros first, then random digits; anything but a digit after them.
        unsigned digit = n == 0 ? 9 : n == 1 ? 0 : static_cast<unsigned>(random() % 10);
        bytes[i] = i < count ? static_cast<char>('0' + digit) : static_cast<char>(random() % 256);
        if (i == count && bytes[i] >= '0' && bytes[i] <= '9') {
          bytes[i] = static_cast<char>(bytes[i] + 10);  // no longer a digit
        }
        if (i < count) {
          expected = expected * 10 + digit;
        }
      }
      // The reader's load: bytes[0] is the low byte on every host.
      const std::uint64_t chunk = loadLittleEndian64(bytes);
      std::uint64_t value = ~std::uint64_t{0};
      ASSERT_EQ(countLeadingDigits(chunk, value), count) << std::string(bytes, 8);
      if (count > 0) {
        ASSERT_EQ(value, expected) << std::string(bytes, 8);
        ASSERT_EQ(leadingDigitsValue(chunk, count), expected) << std::string(bytes, 8);
      }
    }
  }
}

TEST(NumericConversion, RandomBytesNeverBreakTheConversions) {
  std::mt19937_64 random(42);
  // Mostly bytes that can make up a number, so that texts get deep into it.
  const std::string_view alphabet = "0123456789000111.._eEpPxX+-aAfFiInN";
  for (int count = 0; count < 200000 && !::testing::Test::HasFailure(); ++count) {
    const std::size_t length = random() % 65;
    std::string text;
    for (std::size_t index = 0; index < length; ++index) {
      const std::uint64_t choice = random();
      text += choice % 4 == 0 ? static_cast<char>(choice >> 8) : alphabet[(choice >> 8) % alphabet.size()];
    }
    expectCoresAgree(text);
  }
}

// Exponent texts near their cap together with mantissa digits that move the
// exponent further: they must neither crash nor overflow, and they convert as
// the definition does with an exponent wider than 32 bits.
TEST(NumericConversion, ExtremeExponentsNeverBreakTheConversions) {
  for (const std::string& text : {
           "1" + repeated('0', 200) + "e2147483539",
           "1" + repeated('0', 200) + "e-2147483539",
           "1" + repeated('0', 300) + "e2147483647",
           "0." + repeated('0', 300) + "1e-2147483539",
           "0." + repeated('0', 300) + "1e2147483539",
           "0x1" + repeated('0', 200) + "p2147483539",
           "0x0." + repeated('0', 200) + "1p-2147483539",
           "9" + repeated('9', 5000) + "e2147483539",
       }) {
    expectCoresAgree(text);
  }
}

// An exponent near its cap balanced by a mantissa of half a billion
// hexadecimal digits after the point, each of which moves the exponent down by
// four: the digits alone take it below -2^31, and the exponent part brings the
// sum back to a power of two well inside the float range. The text converts
// as the number it writes, 16^-(2^29 + 1) × 2^2147483539 = 2^-113, as the
// definition does with an exponent wider than 32 bits.
TEST(NumericConversion, ExponentNearItsCapBalancedByAVeryLongMantissa) {
  if (testing::underEmulation()) {
    GTEST_SKIP() << "half a billion digits take minutes under qemu; the native builds convert them";
  }
  std::string text = "-0x0.";
  text.append(std::size_t{1} << 29, '0');
  text += "1p2147483539";
  const char* cursor = text.data();
  float value = 0;
  EXPECT_EQ(scanFloat(&cursor, text.data() + text.size(), &value), ConversionError::None);
  EXPECT_EQ(bitsOf(value), bitsOf(std::ldexp(-1.0f, -113)));
  EXPECT_EQ(cursor, text.data() + text.size());
}

}  // namespace
}  // namespace obj2qvr
