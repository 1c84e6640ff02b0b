// convertFloat and scanFloat on any text. Checked for every input:
//  - the result is a Failure with one of the float conversion's messages
//    (the text appended where the message takes it) and the view unchanged, or
//    a value with a non-empty prefix consumed and the view moved past it;
//  - scanFloat gives the same answer, value bits and end as the wrapper, and
//    touches nothing when it fails; and so it does with spaces after the text,
//    where its fast paths read ahead (but for a text that ends right after a
//    sign or an exponent marker, where the end of the text decides the reason);
//  - a reading of the number syntax written here (signs, inf and nan, the
//    hexadecimal prefix, digits with one underscore after each, one point, the
//    exponent) decides how much is read or which reason the failure gives;
//    inf is the infinity of its sign and nan the quiet NaN 0x7FC00000;
//  - the consumed prefix converts on its own to the same bits, consuming all;
//  - a leading '-' flips the sign bit (a NaN stays the one quiet NaN) and a
//    leading '+' changes nothing; a failure keeps its reason.
// The value of a number is checked against the C library's correctly rounded
// strtold on the same number without underscores:
//  - where the conversion's arithmetic is exact (a hexadecimal mantissa of at
//    most 15 significant digits; a decimal one below 2^64 times a power of ten
//    that keeps it below 2^64), the result is (float)(double) of the exact
//    value, bit for bit, ties of the double rounding included;
//  - otherwise (up to 255 significant digits; a power of ten within +-255, or a
//    power of two within +-9999) the 80-bit value before the final roundings is
//    off by at most two roundings for the mantissa (high part times scale plus
//    low part; dropped digits weigh less than 2^-120), plus two per decimal
//    table entry used (the entry itself and the product), at most nine
//    entries: about 20 units in the last place in all. Rounding to double and
//    then to float is monotonic, so the result must lie between the results for
//    the exact value moved 64 units down and up; wherever those two agree
//    (nearly always) that is the one right answer.
//    Where the answer hinges on less than that, as when the digits of the low
//    part decide a tie of the double rounding, only the unit tests can tell.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "numeric_conversion.hpp"
#include "short_decimal.hpp"

namespace {

using namespace obj2qvr;
using fuzz::ExactCopy;

struct Reason {
  ConversionError error;
  const char* text;
  bool appends_input;
};

constexpr Reason kReasons[] = {
    {ConversionError::FloatEmpty, "Floating point conversion error", true},
    {ConversionError::FloatBadLetters, "error converting input to floating point", true},
    {ConversionError::FloatNoDigits, "no digits seen", true},
    {ConversionError::FloatExponentRequired, "Floating point parsing: exponent is required", true},
    {ConversionError::FloatEndAfterExponent, "Unexpected end of input", false},
    {ConversionError::FloatNoExponentDigits, "No digits seen.", false},
    {ConversionError::FloatRange, "Range error", false},
};

constexpr std::uint32_t kQuietNaN = 0x7FC00000;
constexpr std::uint32_t kSignBit = 0x80000000;

std::uint32_t bitsOf(float value) { return std::bit_cast<std::uint32_t>(value); }

struct Converted {
  bool ok = false;
  float value = 0;
  std::size_t consumed = 0;
  ConversionError error = ConversionError::None;
};

// Converts `text` (from an exact-size copy) both ways and checks what holds for
// every text.
Converted convert(std::string_view original) {
  ExactCopy copy(original);
  const std::string_view text = copy.view();
  Converted result;

  std::string_view view = text;
  std::optional<std::string> message;
  try {
    result.value = convertFloat(view);
    result.ok = true;
  } catch (const Failure& failure) {
    FUZZ_CHECK(failure.kind == FailureKind::Conversion, "a float failure is not a conversion failure");
    message = failure.message;
  } catch (...) {
    FUZZ_CHECK(false, "convertFloat raised something other than a Failure");
  }

  const char* cursor = text.data();
  float scanned = -1234.5f;
  ConversionError error = scanFloat(&cursor, text.data() + text.size(), &scanned);
  result.error = error;

  // With room after it: the fast paths for plain and short decimals read up to
  // kShortDecimalReach bytes ahead.
  const ExactCopy roomy(std::string(original) + std::string(kShortDecimalReach, ' '));
  const char* roomy_cursor = roomy.view().data();
  float roomy_value = -1234.5f;
  const ConversionError roomy_error =
      scanFloat(&roomy_cursor, roomy.view().data() + roomy.view().size(), &roomy_value);
  if (error != ConversionError::FloatEmpty && error != ConversionError::FloatEndAfterExponent) {
    FUZZ_CHECK(roomy_error == error, "scanFloat answers otherwise with spaces after the text");
    FUZZ_CHECK(bitsOf(roomy_value) == bitsOf(scanned),
               "scanFloat gives other bits with spaces after the text");
    FUZZ_CHECK(roomy_cursor - roomy.view().data() == cursor - text.data(),
               "scanFloat stops elsewhere with spaces after the text");
  }

  if (result.ok) {
    FUZZ_CHECK(view.data() > text.data() && view.data() + view.size() == text.data() + text.size(),
               "a successful conversion did not leave the text after a non-empty prefix");
    result.consumed = static_cast<std::size_t>(view.data() - text.data());
    FUZZ_CHECK(error == ConversionError::None, "scanFloat failed where convertFloat succeeded");
    FUZZ_CHECK(bitsOf(scanned) == bitsOf(result.value), "scanFloat and convertFloat give different bits");
    FUZZ_CHECK(cursor == view.data(), "scanFloat and convertFloat stop at different places");
    return result;
  }

  FUZZ_CHECK(view.data() == text.data() && view.size() == text.size(),
             "a failed conversion changed the text");
  FUZZ_CHECK(error != ConversionError::None, "scanFloat succeeded where convertFloat failed");
  FUZZ_CHECK(cursor == text.data() && bitsOf(scanned) == bitsOf(-1234.5f),
             "a failed scanFloat moved the cursor or stored a value");
  const Reason* reason = nullptr;
  for (const Reason& candidate : kReasons) {
    if (candidate.error == error) {
      reason = &candidate;
    }
  }
  FUZZ_CHECK(reason != nullptr, "scanFloat failed with a reason that is not a float reason");
  std::string expected = reason->text;
  if (reason->appends_input) {
    expected.append(" for input \"").append(text).append("\".");
  }
  FUZZ_CHECK_DETAIL(*message == expected, "wrong failure message",
                    fuzz::escaped(*message) + " | expected " + fuzz::escaped(expected));
  return result;
}

// What the number syntax makes of a text.
struct Reading {
  ConversionError error = ConversionError::None;  // None: a value was read
  std::size_t length = 0;                         // of the text read
  enum class Kind { Number, Infinity, NaN } kind = Kind::Number;
  bool negative = false;
  bool hexadecimal = false;
  std::string reference;  // the number without underscores, for strtold
  // The value can be checked: the number lies within the bounds above.
  bool checkable = false;
  // The conversion's arithmetic is exact for this number.
  bool exact_arithmetic = false;
};

Reading readSyntax(std::string_view text) {
  Reading reading;
  auto fail = [&](ConversionError error) {
    reading.error = error;
    return reading;
  };
  auto lower = [](char c) { return static_cast<char>(c | 0x20); };
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return k < text.size() ? text[k] : '\0'; };
  if (text.empty()) {
    return fail(ConversionError::FloatEmpty);
  }
  std::string& reference = reading.reference;
  if (text[0] == '+' || text[0] == '-') {
    reading.negative = text[0] == '-';
    reference.push_back(text[i++]);
    if (i == text.size()) {
      return fail(ConversionError::FloatEmpty);
    }
  }
  if (lower(text[i]) == 'i') {
    if (i + 3 > text.size() || lower(text[i + 1]) != 'n' || lower(text[i + 2]) != 'f') {
      return fail(ConversionError::FloatBadLetters);
    }
    reading.kind = Reading::Kind::Infinity;
    reading.length = i + 3;
    return reading;
  }

  bool after_digit = false;  // an underscore may come next
  bool digits_seen = false;
  if (text[i] == '0') {
    reference.push_back(text[i++]);
    if (i == text.size()) {
      reading.length = i;
      reading.checkable = reading.exact_arithmetic = true;
      return reading;
    }
    if (lower(text[i]) == 'x') {
      reading.hexadecimal = true;
      reference.push_back(text[i++]);
    } else {
      digits_seen = true;  // read before the digit loop: no underscore after it
    }
  } else if (lower(text[i]) == 'n') {
    if (i + 3 > text.size() || lower(text[i + 1]) != 'a' || lower(text[i + 2]) != 'n') {
      return fail(ConversionError::FloatBadLetters);
    }
    reading.kind = Reading::Kind::NaN;
    reading.length = i + 3;
    return reading;
  }

  const unsigned base = reading.hexadecimal ? 16 : 10;
  auto digitValue = [&](char c) -> unsigned {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (reading.hexadecimal && lower(c) >= 'a' && lower(c) <= 'f') {
      return static_cast<unsigned>(lower(c) - 'a' + 10);
    }
    return 99;
  };
  int significant = 0;
  int after_point = 0;
  bool point = false;
  unsigned __int128 mantissa = 0;  // the significant digits while there are at most 38
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '.' && !point) {
      point = true;
      after_digit = false;
    } else if (c == '_' && after_digit) {
      after_digit = false;
      continue;
    } else if (unsigned d = digitValue(c); d < base) {
      digits_seen = true;
      after_digit = true;
      after_point += point ? 1 : 0;
      if (significant > 0 || d != 0) {
        if (++significant <= 38) {
          mantissa = mantissa * base + d;
        }
      }
    } else {
      break;
    }
    reference.push_back(c);
  }
  if (!digits_seen) {
    return fail(ConversionError::FloatNoDigits);
  }
  if (reading.hexadecimal && lower(at(i)) != 'p') {
    return fail(ConversionError::FloatExponentRequired);
  }
  std::int64_t exponent = 0;
  if (reading.hexadecimal || lower(at(i)) == 'e') {
    reference.push_back(text[i++]);
    if (i == text.size()) {
      return fail(ConversionError::FloatEndAfterExponent);
    }
    bool negative = text[i] == '-';
    if (text[i] == '+' || text[i] == '-') {
      reference.push_back(text[i++]);
    }
    bool exponent_digits = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      exponent_digits = true;
      exponent = std::min<std::int64_t>(exponent * 10 + (text[i] - '0'), 1000000);
      reference.push_back(text[i]);
    }
    if (!exponent_digits) {
      return fail(ConversionError::FloatNoExponentDigits);
    }
    exponent = negative ? -exponent : exponent;
  }
  reading.length = i;

  const unsigned __int128 two_to_64 = static_cast<unsigned __int128>(1) << 64;
  if (significant > 255) {
    return reading;
  }
  if (reading.hexadecimal) {
    // Far from the limits of the 80-bit format, so scaling by the power of two is exact.
    reading.checkable = exponent >= -9999 && exponent <= 9999;
    reading.exact_arithmetic = significant <= 15;
    return reading;
  }
  // The power of ten applied to the integer of all the digits. With at most 255
  // digits this keeps the power that the tables apply below 512 in magnitude: at
  // most nine table entries.
  std::int64_t power = exponent - after_point;
  reading.checkable = power >= -255 && power <= 255;
  if (significant == 0) {
    reading.exact_arithmetic = true;
  } else if (significant <= 38 && mantissa < two_to_64 && power >= 0) {
    for (std::int64_t k = 0; k < power && mantissa < two_to_64; ++k) {
      mantissa *= 5;
    }
    reading.exact_arithmetic = mantissa < two_to_64;
  }
  return reading;
}

float toFloatTwice(long double value) {
  volatile double as_double = static_cast<double>(value);
  return static_cast<float>(as_double);
}

// Checks the value of a number that the syntax reading found within bounds.
void checkValue(std::string_view text, const Reading& reading, const Converted& converted) {
  char* end = nullptr;
  long double exact = std::strtold(reading.reference.c_str(), &end);
  FUZZ_CHECK(end == reading.reference.c_str() + reading.reference.size(),
             "strtold does not read the whole number");

  float low = toFloatTwice(exact);
  float high = low;
  if (!reading.exact_arithmetic) {
    long double below = exact;
    long double above = exact;
    for (int step = 0; step < 64; ++step) {
      below = std::nextafter(below, -std::numeric_limits<long double>::infinity());
      above = std::nextafter(above, std::numeric_limits<long double>::infinity());
    }
    low = toFloatTwice(below);
    high = toFloatTwice(above);
  }
  std::string detail = fuzz::escaped(text) + " gave " +
                       (converted.ok ? std::to_string(bitsOf(converted.value)) : std::string("a failure")) +
                       ", expected between " + std::to_string(bitsOf(low)) + " and " +
                       std::to_string(bitsOf(high));

  if (bitsOf(low) == bitsOf(high)) {
    if (std::isinf(low)) {
      FUZZ_CHECK_DETAIL(!converted.ok && converted.error == ConversionError::FloatRange,
                        "a number too large for a float did not fail with Range error", detail);
    } else {
      FUZZ_CHECK_DETAIL(converted.ok && bitsOf(converted.value) == bitsOf(low),
                        "a number did not convert to the correctly rounded float", detail);
    }
    return;
  }
  if (!converted.ok) {
    FUZZ_CHECK_DETAIL(std::isinf(low) || std::isinf(high),
                      "a number that fits a float failed with Range error", detail);
    return;
  }
  FUZZ_CHECK_DETAIL(low <= converted.value && converted.value <= high,
                    "a number converted outside the range its rounding allows", detail);
}

void checkAgainstSyntax(std::string_view text, const Converted& converted) {
  Reading reading = readSyntax(text);
  if (reading.error != ConversionError::None) {
    FUZZ_CHECK_DETAIL(
        !converted.ok && converted.error == reading.error,
        "the conversion does not fail with the reason the syntax gives",
        "reason " + std::to_string(static_cast<int>(reading.error)) + ", got " +
            (converted.ok ? std::string("a value") : std::to_string(static_cast<int>(converted.error))));
    return;
  }
  if (!converted.ok) {
    // Only the value of a number can fail, and only by being out of range.
    FUZZ_CHECK_DETAIL(reading.kind == Reading::Kind::Number && converted.error == ConversionError::FloatRange,
                      "a text that the syntax reads as a value failed",
                      std::to_string(static_cast<int>(converted.error)));
  } else {
    FUZZ_CHECK_DETAIL(converted.consumed == reading.length, "the conversion read a different amount of text",
                      std::to_string(converted.consumed) + " instead of " + std::to_string(reading.length));
  }
  std::uint32_t sign = reading.negative ? kSignBit : 0;
  switch (reading.kind) {
    case Reading::Kind::Infinity:
      FUZZ_CHECK(bitsOf(converted.value) == (sign | 0x7F800000), "inf did not give the infinity of its sign");
      return;
    case Reading::Kind::NaN:
      FUZZ_CHECK(bitsOf(converted.value) == kQuietNaN, "nan did not give the quiet NaN 0x7FC00000");
      return;
    case Reading::Kind::Number:
      FUZZ_CHECK(!converted.ok || !std::isinf(converted.value), "a number converted to an infinity");
      FUZZ_CHECK(!converted.ok || !std::isnan(converted.value), "a number converted to a NaN");
      FUZZ_CHECK(!converted.ok || (bitsOf(converted.value) & kSignBit) == sign,
                 "a number has the wrong sign");
      if (reading.checkable) {
        checkValue(text.substr(0, reading.length), reading, converted);
      }
      return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Converted converted = convert(text);
  checkAgainstSyntax(text, converted);

  if (converted.ok) {
    std::string_view prefix = text.substr(0, converted.consumed);
    Converted again = convert(prefix);
    FUZZ_CHECK(again.ok && again.consumed == prefix.size() && bitsOf(again.value) == bitsOf(converted.value),
               "the consumed prefix does not convert on its own to the same value");
  }

  if (!text.empty() && text[0] != '+' && text[0] != '-') {
    std::string minus = "-" + std::string(text);
    std::string plus = "+" + std::string(text);
    Converted negated = convert(minus);
    Converted same = convert(plus);
    for (const Converted* signed_result : {&negated, &same}) {
      FUZZ_CHECK(signed_result->ok == converted.ok, "a sign changed whether the text converts");
      if (converted.ok) {
        FUZZ_CHECK(signed_result->consumed == converted.consumed + 1, "a sign changed how much is read");
      } else {
        FUZZ_CHECK(signed_result->error == converted.error, "a sign changed the reason of a failure");
      }
    }
    if (converted.ok) {
      std::uint32_t bits = bitsOf(converted.value);
      std::uint32_t expected_negated = std::isnan(converted.value) ? kQuietNaN : bits ^ kSignBit;
      FUZZ_CHECK(bitsOf(negated.value) == expected_negated, "a leading '-' did not just flip the sign");
      FUZZ_CHECK(bitsOf(same.value) == bits, "a leading '+' changed the value");
    }
  }
  return 0;
}
