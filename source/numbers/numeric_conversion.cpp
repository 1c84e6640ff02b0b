#include "numeric_conversion.hpp"

#include <array>
#include <bit>
#include <cassert>
#include <cmath>
#include <limits>

#include "digit_runs.hpp"
#include "extended_float.hpp"
#include "failure.hpp"
#include "powers_of_ten.hpp"
#include "short_decimal.hpp"
#include "utf8.hpp"

namespace obj2qvr {

namespace {

constexpr unsigned char lower(char c) { return static_cast<unsigned char>(c | 0x20); }

constexpr unsigned decimalValue(char c) { return static_cast<unsigned>(static_cast<unsigned char>(c)) - '0'; }

// Value of a hexadecimal digit, or 16 and more for anything else.
constexpr unsigned hexValue(char c) {
  unsigned d = decimalValue(c);
  if (d < 10) {
    return d;
  }
  unsigned letter = static_cast<unsigned>(lower(c)) - 'a';
  return letter < 6 ? letter + 10 : 16;
}

// The mantissa: leading digits in `high`, the digits after those in `low`, and
// further digits only counted in the exponent. Everything here fits in 64 bits.
struct Mantissa {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  std::uint64_t low_scale = 1;
  // Power of the base still to apply. Kept in 64 bits: the digits of one text
  // can move it by four per character and the exponent part adds at most about
  // 2^31, so no text that fits in memory can overflow it. Texts whose exponent
  // leaves the 32-bit range simply scale to infinity ("Range error") or to zero.
  std::int64_t exponent = 0;
  bool digits_seen = false;
};

template <unsigned kBase>
const char* scanMantissa(const char* p, const char* end, Mantissa& m) {
  constexpr std::uint64_t kHighLimit = (~std::uint64_t{0} - kBase) / kBase;
  constexpr std::uint64_t kLowLimit = kBase == 10 ? 10000000000000000000ull : (std::uint64_t{1} << 60);
  constexpr int kStep = kBase == 10 ? 1 : 4;
  int point_step = 0;
  while (p != end) {
    if constexpr (kBase == 10) {
      // Up to eight digits at a time while the high part is far below
      // its limit (below 10^10, so eight more digits keep it under 10^18).
      if (end - p >= 8 && m.high < 10000000000ull) {
        std::uint64_t value = 0;
        if (unsigned count = countLeadingDigits(loadLittleEndian64(p), value); count != 0) {
          m.digits_seen = true;
          m.high = m.high * kSmallPowersOfTen[count] + value;
          m.exponent -= static_cast<std::int64_t>(point_step) * count;
          p += count;
          if (p != end && *p == '_') {
            ++p;  // an underscore after the last digit of the run
          }
          continue;
        }
      }
    }
    unsigned d = kBase == 10 ? decimalValue(*p) : hexValue(*p);
    if (d < kBase) {
      m.digits_seen = true;
      if (m.high < kHighLimit) {
        m.high = m.high * kBase + d;
      } else if (m.low_scale < kLowLimit) {
        m.low = m.low * kBase + d;
        m.low_scale *= kBase;
      } else {
        m.exponent += kStep;
      }
      m.exponent -= point_step;
      ++p;
      if (p != end && *p == '_') {
        ++p;  // one underscore may follow each digit
      }
    } else if (*p == '.' && point_step == 0) {
      point_step = kStep;
      ++p;
    } else {
      break;
    }
  }
  return p;
}

constexpr std::int64_t kQuickExponentLimit = kDoublePowerLimit;

// The float for a decimal mantissa `high` (below 2^63, all its digits held)
// times 10^exponent (|exponent| up to 22), worked out in double precision where
// that gives the same float as the extended arithmetic; false where it may not.
// (After Clinger's fast path, with a test for a nearby midpoint in place of
// the exactness that his needs.)
//
// The value X is zero, which both ways give exactly, or lies between 10^-22 and
// 2^63 * 10^22, inside the normal range of double and not below that of float. With u = 2^-53, the double
// product below is within 3u * X of X: three roundings, of `high`, of the scale and of the product, each
// within u of its value. The extended way multiplies by at most five table entries, each within 2^-64 of its
// power, and rounds each product within 2^-64, so it comes within 10 * 2^-64 of X, and its double within
// 1.01u * X. The two doubles are thus at most 4.02u * X apart, which is at most
// 4.02 units in the last place of the product: unless a midpoint between
// floats lies near, both round to the same float (or both past the largest).
bool quickDecimalValue(std::uint64_t high, std::int64_t exponent, bool negative, float& result) {
  assert(high < (std::uint64_t{1} << 63) && exponent >= -kQuickExponentLimit &&
         exponent <= kQuickExponentLimit);
  double approximate = static_cast<double>(static_cast<std::int64_t>(high)) *
                       kDoublePowersOfTen[static_cast<std::size_t>(exponent + kQuickExponentLimit)];
  if (!roundsToTheSameFloat(approximate)) {
    return false;
  }
  result = toSignedFloat(approximate, negative);
  return true;
}

// Multiplies by 10^exponent with the two tables, exactly as many times and in
// the same order as the sum of powers 4096, 2048, ..., 1 that makes up the
// exponent, each product rounded once. Returns false when a product reaches zero.
bool scaleDecimal(ExtendedFloat& value, std::int64_t exponent) {
  if (exponent > -4096 && exponent < 4096) {
    // The common case: each power is used at most once, one per set bit of the
    // exponent, largest first. The value is a whole number of at least 1 here,
    // so no product can come near zero (or infinity) and none needs a check.
    const std::array<ExtendedFloat, 13>& powers = exponent > 0 ? kPositivePowersOfTen : kNegativePowersOfTen;
    for (auto rest = static_cast<std::uint32_t>(exponent > 0 ? exponent : -exponent); rest != 0;) {
      int bit = static_cast<int>(std::bit_width(rest)) - 1;
      value = multiplyNormalExtended(value, powers[static_cast<std::size_t>(12 - bit)]);
      rest &= ~(std::uint32_t{1} << bit);
    }
    return true;
  }
  if (exponent > 0) {
    while (exponent >= 4096) {
      value = multiplyExtended(value, kPositivePowersOfTen[0]);
      exponent -= 4096;
      if (isInfinite(value)) {
        return true;  // stays infinite whatever is left; the result check reports it
      }
    }
    for (std::size_t index = 1; index < 13; ++index) {
      std::int64_t power = std::int64_t{4096} >> index;
      if (exponent >= power) {
        value = multiplyExtended(value, kPositivePowersOfTen[index]);
        exponent -= power;
      }
    }
  } else {
    while (exponent <= -4096) {
      value = multiplyExtended(value, kNegativePowersOfTen[0]);
      if (isZero(value)) {
        return false;
      }
      exponent += 4096;
    }
    for (std::size_t index = 1; index < 13; ++index) {
      std::int64_t power = std::int64_t{4096} >> index;
      if (exponent <= -power) {
        value = multiplyExtended(value, kNegativePowersOfTen[index]);
        if (isZero(value)) {
          return false;
        }
        exponent += power;
      }
    }
  }
  return true;
}

}  // namespace

float plainDecimalValueInExtended(std::uint64_t mantissa, unsigned fraction_digits, bool negative) noexcept {
  assert(mantissa != 0 && mantissa < 100000000000000ull && fraction_digits <= 7);
  // The value is below 10^14, so it is exact in extended precision, and dividing
  // by at most 10^7 through the table (one product per set bit of the number of
  // fraction digits, largest power first, each rounded once) never reaches zero.
  ExtendedFloat scaled = extendedFromInteger(mantissa);
  if (fraction_digits & 4) scaled = multiplyNormalExtended(scaled, kNegativePowersOfTen[10]);  // 10^-4
  if (fraction_digits & 2) scaled = multiplyNormalExtended(scaled, kNegativePowersOfTen[11]);  // 10^-2
  if (fraction_digits & 1) scaled = multiplyNormalExtended(scaled, kNegativePowersOfTen[12]);  // 10^-1
  return roundExtendedToFloat(scaled, negative);
}

ConversionError shortDecimalValueInExtended(std::uint64_t mantissa, std::int32_t exponent, bool negative,
                                            float* value) noexcept {
  ExtendedFloat scaled = extendedFromInteger(mantissa);
  if (!isZero(scaled) && !scaleDecimal(scaled, exponent)) {
    return ConversionError::FloatRange;
  }
  const float as_float = roundExtendedToFloat(scaled, negative);
  if (std::isinf(as_float)) {
    return ConversionError::FloatRange;
  }
  *value = as_float;
  return ConversionError::None;
}

ConversionError scanFloatPastPlain(const char** cursor, const char* end, float* value) noexcept {
  ShortDecimal number;
  const char* after = end - *cursor >= kShortDecimalReach ? shapeShortDecimal(*cursor, number) : nullptr;
  if (after == nullptr) {
    return scanFloatInFull(cursor, end, value);
  }
  float quick = 0;
  ConversionError error = ConversionError::None;
  if (shortDecimalValue(number.mantissa, number.exponent, number.negative, quick)) [[likely]] {
    *value = quick;
  } else {
    error = shortDecimalValueInExtended(number.mantissa, number.exponent, number.negative, value);
  }
  if (error == ConversionError::None) {
    *cursor = after;
  }
  return error;
}

ConversionError scanFloatInFull(const char** cursor, const char* end, float* result) noexcept {
  const char* p = *cursor;
  if (p == end) {
    return ConversionError::FloatEmpty;
  }
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
    if (p == end) {
      return ConversionError::FloatEmpty;
    }
  }

  if (lower(*p) == 'i') {
    // Exactly the three letters of "inf" are read: "infinity" leaves "inity".
    if (end - p < 3 || lower(p[1]) != 'n' || lower(p[2]) != 'f') {
      return ConversionError::FloatBadLetters;
    }
    *result = negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    *cursor = p + 3;
    return ConversionError::None;
  }

  bool hexadecimal = false;
  Mantissa m;
  if (*p == '0') {
    ++p;
    if (p == end) {
      *result = negative ? -0.0f : 0.0f;
      *cursor = p;
      return ConversionError::None;
    }
    if (lower(*p) == 'x') {
      hexadecimal = true;
      ++p;
    } else {
      m.digits_seen = true;  // the zero just read is a digit of the mantissa
    }
  } else if (lower(*p) == 'n') {
    if (end - p < 3 || lower(p[1]) != 'a' || lower(p[2]) != 'n') {
      return ConversionError::FloatBadLetters;
    }
    // The sign of a NaN is dropped: every NaN text gives the same quiet NaN.
    *result = std::bit_cast<float>(std::uint32_t{0x7FC00000});
    *cursor = p + 3;
    return ConversionError::None;
  }

  p = hexadecimal ? scanMantissa<16>(p, end, m) : scanMantissa<10>(p, end, m);
  if (!m.digits_seen) {
    return ConversionError::FloatNoDigits;
  }

  bool has_exponent = hexadecimal || (p != end && lower(*p) == 'e');
  if (hexadecimal && (p == end || lower(*p) != 'p')) {
    return ConversionError::FloatExponentRequired;
  }
  if (has_exponent) {
    ++p;
    if (p == end) {
      return ConversionError::FloatEndAfterExponent;
    }
    bool exponent_negative = false;
    if (*p == '+' || *p == '-') {
      exponent_negative = *p == '-';
      ++p;
    }
    std::int64_t magnitude = 0;
    bool exponent_digits = false;
    for (unsigned d; p != end && (d = decimalValue(*p)) < 10; ++p) {
      exponent_digits = true;
      if (magnitude < 214748354) {  // later digits are read but no longer counted
        magnitude = magnitude * 10 + d;
      }
    }
    if (!exponent_digits) {
      return ConversionError::FloatNoExponentDigits;
    }
    m.exponent += exponent_negative ? -magnitude : magnitude;
  }

  // Mesh files hold mostly numbers of a few digits with small exponents, which
  // seldom need the extended arithmetic.
  if (!hexadecimal && m.low_scale == 1 && m.exponent >= -kQuickExponentLimit &&
      m.exponent <= kQuickExponentLimit && m.high < (std::uint64_t{1} << 63)) {
    float quick = 0;
    if (quickDecimalValue(m.high, m.exponent, negative, quick)) [[likely]] {
      if (std::isinf(quick)) {
        return ConversionError::FloatRange;
      }
      *result = quick;
      *cursor = p;
      return ConversionError::None;
    }
  }

  // Every operation on `value` rounds once in extended precision.
  ExtendedFloat value = extendedFromInteger(m.high);
  if (m.low_scale != 1) {
    value = multiplyNormalExtended(value, extendedFromInteger(m.low_scale));
    value = addExtended(value, extendedFromInteger(m.low));
  }
  if (hexadecimal) {
    value = scaleExtendedByPowerOfTwo(value, m.exponent);
  } else if (!isZero(value) && !scaleDecimal(value, m.exponent)) {
    return ConversionError::FloatRange;
  }

  // Two roundings, first to double, then to float: "0x1.000001000000001p0" must
  // give 1.0, not the float nearest to it.
  float as_float = roundExtendedToFloat(value, negative);
  if (std::isinf(as_float)) {
    return ConversionError::FloatRange;
  }
  *result = as_float;
  *cursor = p;
  return ConversionError::None;
}

ConversionError scanUnsigned(const char** cursor, const char* end, std::uint32_t* result) noexcept {
  const char* p = *cursor;
  if (p == end) {
    return ConversionError::UintEmpty;
  }
  std::uint32_t value = decimalValue(*p);
  if (value >= 10) {
    return ConversionError::UintUnexpected;
  }
  for (++p; p != end; ++p) {
    std::uint32_t d = decimalValue(*p);
    if (d >= 10) {
      break;
    }
    if (digitOverflowsUint32(value, d)) {
      return ConversionError::UintOverflow;
    }
    value = value * 10 + d;
  }
  *result = value;
  *cursor = p;
  return ConversionError::None;
}

namespace {

// Length of the UTF-8 character at the start of `text`: the whole well-formed
// sequence, or a single byte where there is none.
std::size_t leadingCharacterLength(std::string_view text) {
  assert(!text.empty());
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  char32_t code_point = 0;
  std::size_t length = decodeUtf8(bytes, bytes + text.size(), code_point);
  return length == 0 ? 1 : length;
}

std::string withInput(const char* reason, std::string_view text) {
  std::string message(reason);
  message.append(" for input \"").append(text).append("\".");
  return message;
}

}  // namespace

std::string describeConversionError(ConversionError error, std::string_view text) {
  switch (error) {
    case ConversionError::None: return {};
    case ConversionError::FloatEmpty: return withInput("Floating point conversion error", text);
    case ConversionError::FloatBadLetters: return withInput("error converting input to floating point", text);
    case ConversionError::FloatNoDigits: return withInput("no digits seen", text);
    case ConversionError::FloatExponentRequired:
      return withInput("Floating point parsing: exponent is required", text);
    case ConversionError::FloatEndAfterExponent: return "Unexpected end of input";
    case ConversionError::FloatNoExponentDigits: return "No digits seen.";
    case ConversionError::FloatRange: return "Range error";
    case ConversionError::UintEmpty:
      return "Unexpected end of input when converting from type string to type uint";
    case ConversionError::UintUnexpected: {
      std::string message("Unexpected '");
      message.append(text.substr(0, leadingCharacterLength(text)));
      message.append("' when converting from type string to type uint");
      return message;
    }
    case ConversionError::UintOverflow: return "Overflow in integral conversion";
  }
  return {};
}

float convertFloat(std::string_view& text) {
  const char* cursor = text.data();
  float value = 0;
  ConversionError error = scanFloat(&cursor, text.data() + text.size(), &value);
  if (error != ConversionError::None) {
    throw Failure(FailureKind::Conversion, describeConversionError(error, text), traces::kConvertFloat);
  }
  text.remove_prefix(static_cast<std::size_t>(cursor - text.data()));
  return value;
}

std::uint32_t convertUnsigned(std::string_view& text) {
  const char* cursor = text.data();
  std::uint32_t value = 0;
  ConversionError error = scanUnsigned(&cursor, text.data() + text.size(), &value);
  if (error != ConversionError::None) {
    throw Failure(FailureKind::Conversion, describeConversionError(error, text), traces::kConvertUnsigned);
  }
  text.remove_prefix(static_cast<std::size_t>(cursor - text.data()));
  return value;
}

}  // namespace obj2qvr
