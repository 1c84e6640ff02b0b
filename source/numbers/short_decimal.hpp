// The float conversion's fast path for short decimals: an optional sign, up to
// 19 significant digits with the point anywhere among them (or none), and an
// optional exponent part: the forms that printf's %f, %e and %g give, such as
// "-0.123457", "-1.234568e-01", "0.12345678901234566" and "1E+5". Internal to
// the number conversion and the OBJ reader's scanners.
//
// The full conversion holds such a mantissa whole in its high part, so its
// extended value is that integer M scaled by 10^E through its tables. Here M is
// multiplied once by 10^E rounded to 64 bits, which lands close enough to the
// full conversion's extended value to tell, for all but about one number in
// 2^29, which float its two roundings give (the 64-bit product of Eisel and
// Lemire's number parsing, with a single 64-bit power: only a float's 24 bits
// and the double rounding before them have to be settled, not a double's 53).
#pragma once

#include <array>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>

#include "digit_runs.hpp"
#include "plain_decimal.hpp"
#include "wide_multiply.hpp"

namespace obj2qvr {

enum class ConversionError : std::uint8_t;  // numeric_conversion.hpp

// 10^q, rounded to nearest, as significand * 2^exponent with bit 63 of the
// significand set.
struct DecimalPower {
  std::uint64_t significand;
  std::int32_t exponent;
};

// The powers of ten that the fast path applies: below 10^-64 even the largest
// mantissa of 19 digits is below half the smallest subnormal float, above 10^38
// even a mantissa of 1 overflows.
inline constexpr std::int32_t kShortDecimalMinExponent = -64;
inline constexpr std::int32_t kShortDecimalMaxExponent = 38;

// Each the exact power rounded to 64 bits (ties cannot occur), written out so
// that no compiler's or library's decimal parsing is relied on; the tests check
// every entry.
inline constexpr std::array<DecimalPower, kShortDecimalMaxExponent - kShortDecimalMinExponent + 1>
    kShortDecimalPowers = {{
        {0xA87FEA27A539E9A5, -276},  // 10^-64
        {0xD29FE4B18E88640F, -273},  // 10^-63
        {0x83A3EEEEF9153E89, -269},  // 10^-62
        {0xA48CEAAAB75A8E2B, -266},  // 10^-61
        {0xCDB02555653131B6, -263},  // 10^-60
        {0x808E17555F3EBF12, -259},  // 10^-59
        {0xA0B19D2AB70E6ED6, -256},  // 10^-58
        {0xC8DE047564D20A8C, -253},  // 10^-57
        {0xFB158592BE068D2F, -250},  // 10^-56
        {0x9CED737BB6C4183D, -246},  // 10^-55
        {0xC428D05AA4751E4D, -243},  // 10^-54
        {0xF53304714D9265E0, -240},  // 10^-53
        {0x993FE2C6D07B7FAC, -236},  // 10^-52
        {0xBF8FDB78849A5F97, -233},  // 10^-51
        {0xEF73D256A5C0F77D, -230},  // 10^-50
        {0x95A8637627989AAE, -226},  // 10^-49
        {0xBB127C53B17EC159, -223},  // 10^-48
        {0xE9D71B689DDE71B0, -220},  // 10^-47
        {0x9226712162AB070E, -216},  // 10^-46
        {0xB6B00D69BB55C8D1, -213},  // 10^-45
        {0xE45C10C42A2B3B06, -210},  // 10^-44
        {0x8EB98A7A9A5B04E3, -206},  // 10^-43
        {0xB267ED1940F1C61C, -203},  // 10^-42
        {0xDF01E85F912E37A3, -200},  // 10^-41
        {0x8B61313BBABCE2C6, -196},  // 10^-40
        {0xAE397D8AA96C1B78, -193},  // 10^-39
        {0xD9C7DCED53C72256, -190},  // 10^-38
        {0x881CEA14545C7575, -186},  // 10^-37
        {0xAA242499697392D3, -183},  // 10^-36
        {0xD4AD2DBFC3D07788, -180},  // 10^-35
        {0x84EC3C97DA624AB5, -176},  // 10^-34
        {0xA6274BBDD0FADD62, -173},  // 10^-33
        {0xCFB11EAD453994BA, -170},  // 10^-32
        {0x81CEB32C4B43FCF5, -166},  // 10^-31
        {0xA2425FF75E14FC32, -163},  // 10^-30
        {0xCAD2F7F5359A3B3E, -160},  // 10^-29
        {0xFD87B5F28300CA0E, -157},  // 10^-28
        {0x9E74D1B791E07E48, -153},  // 10^-27
        {0xC612062576589DDB, -150},  // 10^-26
        {0xF79687AED3EEC551, -147},  // 10^-25
        {0x9ABE14CD44753B53, -143},  // 10^-24
        {0xC16D9A0095928A27, -140},  // 10^-23
        {0xF1C90080BAF72CB1, -137},  // 10^-22
        {0x971DA05074DA7BEF, -133},  // 10^-21
        {0xBCE5086492111AEB, -130},  // 10^-20
        {0xEC1E4A7DB69561A5, -127},  // 10^-19
        {0x9392EE8E921D5D07, -123},  // 10^-18
        {0xB877AA3236A4B449, -120},  // 10^-17
        {0xE69594BEC44DE15B, -117},  // 10^-16
        {0x901D7CF73AB0ACD9, -113},  // 10^-15
        {0xB424DC35095CD80F, -110},  // 10^-14
        {0xE12E13424BB40E13, -107},  // 10^-13
        {0x8CBCCC096F5088CC, -103},  // 10^-12
        {0xAFEBFF0BCB24AAFF, -100},  // 10^-11
        {0xDBE6FECEBDEDD5BF, -97},   // 10^-10
        {0x89705F4136B4A597, -93},   // 10^-9
        {0xABCC77118461CEFD, -90},   // 10^-8
        {0xD6BF94D5E57A42BC, -87},   // 10^-7
        {0x8637BD05AF6C69B6, -83},   // 10^-6
        {0xA7C5AC471B478423, -80},   // 10^-5
        {0xD1B71758E219652C, -77},   // 10^-4
        {0x83126E978D4FDF3B, -73},   // 10^-3
        {0xA3D70A3D70A3D70A, -70},   // 10^-2
        {0xCCCCCCCCCCCCCCCD, -67},   // 10^-1
        {0x8000000000000000, -63},   // 10^0
        {0xA000000000000000, -60},   // 10^1
        {0xC800000000000000, -57},   // 10^2
        {0xFA00000000000000, -54},   // 10^3
        {0x9C40000000000000, -50},   // 10^4
        {0xC350000000000000, -47},   // 10^5
        {0xF424000000000000, -44},   // 10^6
        {0x9896800000000000, -40},   // 10^7
        {0xBEBC200000000000, -37},   // 10^8
        {0xEE6B280000000000, -34},   // 10^9
        {0x9502F90000000000, -30},   // 10^10
        {0xBA43B74000000000, -27},   // 10^11
        {0xE8D4A51000000000, -24},   // 10^12
        {0x9184E72A00000000, -20},   // 10^13
        {0xB5E620F480000000, -17},   // 10^14
        {0xE35FA931A0000000, -14},   // 10^15
        {0x8E1BC9BF04000000, -10},   // 10^16
        {0xB1A2BC2EC5000000, -7},    // 10^17
        {0xDE0B6B3A76400000, -4},    // 10^18
        {0x8AC7230489E80000, 0},     // 10^19
        {0xAD78EBC5AC620000, 3},     // 10^20
        {0xD8D726B7177A8000, 6},     // 10^21
        {0x878678326EAC9000, 10},    // 10^22
        {0xA968163F0A57B400, 13},    // 10^23
        {0xD3C21BCECCEDA100, 16},    // 10^24
        {0x84595161401484A0, 20},    // 10^25
        {0xA56FA5B99019A5C8, 23},    // 10^26
        {0xCECB8F27F4200F3A, 26},    // 10^27
        {0x813F3978F8940984, 30},    // 10^28
        {0xA18F07D736B90BE5, 33},    // 10^29
        {0xC9F2C9CD04674EDF, 36},    // 10^30
        {0xFC6F7C4045812296, 39},    // 10^31
        {0x9DC5ADA82B70B59E, 43},    // 10^32
        {0xC5371912364CE305, 46},    // 10^33
        {0xF684DF56C3E01BC7, 49},    // 10^34
        {0x9A130B963A6C115C, 53},    // 10^35
        {0xC097CE7BC90715B3, 56},    // 10^36
        {0xF0BDC21ABB48DB20, 59},    // 10^37
        {0x96769950B50D88F4, 63},    // 10^38
    }};

// The float that the full conversion gives for M * 10^E, with M = `mantissa`
// (at most 19 digits) and E = `exponent`, and a minus sign when `negative`,
// stored in `value`; answers false, with `value` meaningless, when it cannot
// tell that float apart from its neighbour (a midpoint lies near), when E is
// outside the table, or when the float would be infinite (a range error) or
// smaller than the smallest subnormal float. Always inlined, and free of
// branches after the range check: the scanners call it for every coordinate,
// and the sign, zero and the sizes of numbers vary at random in mesh files.
//
// Why the answer is right, with u the unit of the last bit of `top` below, that
// is, 2^-63 times its leading bit's value, and X the exact value M * 10^E:
// - The table holds 10^E within a factor 1 +- 2^-64, and `top` is M times that
//   entry with the bits below u cut off, so top lies within X * 2^-64 + 1u of
//   X, less than 2.01u (X is below 2^64 (1 + 2^-62) u).
// - The full conversion converts M exactly and multiplies it by one table entry
//   per set bit of |E|: at most six for |E| <= 64 (63 has six). Each entry is
//   its power rounded to 64 bits and each product is rounded to 64 bits, so its
//   extended value is X times twelve factors of 1 +- 2^-64 at most, within
//   12.01u of X. (All of them are normal extended values: 10^-64 is far from
//   the extended range's ends.)
// So the full conversion's extended value lies within 14.02u of top, inside
// kMargin below. The float that it turns into, rounded to double and then to
// float, changes only near a midpoint m between two floats: values within half
// a double step h of m round to the double m, which ties to the even float, and
// values farther above or below m round to a double on their side of m and then
// to the float on that side. The midpoints within reach of top lie in top's
// binade (a power of two is a float, and the nearest midpoint is 2^38 u away
// from it), where a double keeps 53 of top's 64 bits, so h = 2^10 u. When the
// bits of top below the float's last place (40 for a normal float, more for a
// subnormal one) differ from the midpoint pattern 100...0 by more than h +
// kMargin, every value within kMargin of top rounds to the float that top does:
// top cut to the float's last place, plus one when those bits lie above the
// midpoint. Otherwise the full conversion decides (about one number in 2^29).
[[gnu::always_inline]] inline bool shortDecimalValue(std::uint64_t mantissa, std::int32_t exponent,
                                                     bool negative, float& value) noexcept {
  assert(mantissa < 10000000000000000000ull && exponent > -(1 << 30) && exponent < (1 << 30));
  constexpr std::uint64_t kMargin = 16;
  constexpr std::uint64_t kWindow = (std::uint64_t{1} << 10) + kMargin;
  const auto index = static_cast<std::uint32_t>(exponent - kShortDecimalMinExponent);
  if (index > static_cast<std::uint32_t>(kShortDecimalMaxExponent - kShortDecimalMinExponent)) {
    return false;
  }
  const DecimalPower power = kShortDecimalPowers[index];
  // Zero goes through as a mantissa of 1 and comes out as a zero at the end.
  const int shift = std::countl_zero(mantissa | 1);
  const WideProduct product = multiplyWide(mantissa << shift, power.significand);
  const auto carry = static_cast<std::int32_t>(product.high >> 63);  // 1 when the product reaches bit 127
  const std::uint64_t top = carry != 0 ? product.high : (product.high << 1) | (product.low >> 63);
  // The exponent of top's leading bit, and how far below the smallest normal float's it lies.
  const std::int32_t leading = 126 + carry + power.exponent - shift;
  const std::int32_t below_normal = -126 - leading;
  const std::int32_t dropped = 40 + (below_normal > 0 ? below_normal : 0);
  const auto drop = static_cast<unsigned>(dropped < 63 ? dropped : 63);
  const std::uint64_t half = std::uint64_t{1} << (drop - 1);
  const std::uint64_t rest = top & ((half << 1) - 1);
  const std::uint64_t kept = (top >> drop) + static_cast<std::uint64_t>(rest > half);
  // The leading bit, when there is one, carries into the exponent field, which
  // is therefore one lower; rounding up to the next power of two carries on.
  const auto field = static_cast<std::uint64_t>(leading > -126 ? leading + 126 : 0);
  const std::uint64_t bits = ((field << 23) + kept) & (mantissa == 0 ? 0 : ~std::uint64_t{0});
  value =
      std::bit_cast<float>(static_cast<std::uint32_t>(bits) | (static_cast<std::uint32_t>(negative) << 31));
  return mantissa == 0 || (rest - (half - kWindow) > 2 * kWindow && dropped < 64 && bits < 0x7F800000);
}

// The same worked out in extended precision, as the full conversion does it
// (which it is, once the digits are read), for the numbers that
// shortDecimalValue turns down: the float, or a range error, in which case
// `value` is left alone. Out of line: it is seldom needed.
[[gnu::cold]] ConversionError shortDecimalValueInExtended(std::uint64_t mantissa, std::int32_t exponent,
                                                          bool negative, float* value) noexcept;

// 10^-22 to 10^22 as the doubles nearest to them: from 10^0 up they are exact.
inline constexpr std::int32_t kDoublePowerLimit = 22;
inline constexpr std::array<double, 2 * kDoublePowerLimit + 1> kDoublePowersOfTen = {
    1e-22, 1e-21, 1e-20, 1e-19, 1e-18, 1e-17, 1e-16, 1e-15, 1e-14, 1e-13, 1e-12, 1e-11, 1e-10, 1e-9, 1e-8,
    1e-7,  1e-6,  1e-5,  1e-4,  1e-3,  1e-2,  1e-1,  1e0,   1e1,   1e2,   1e3,   1e4,   1e5,   1e6,  1e7,
    1e8,   1e9,   1e10,  1e11,  1e12,  1e13,  1e14,  1e15,  1e16,  1e17,  1e18,  1e19,  1e20,  1e21, 1e22};

// The same as shortDecimalValue for a mantissa below 2^63, |E| up to 22 and a
// value M * 10^E below 10^37 (as the callers' numbers are: fifteen digits at
// most with any such power, or more with a negative one), in double precision:
// cheaper, where it applies, for the reader's exact-shape scanners and vector
// kernels. (Clinger's fast path, with a test for a nearby midpoint in place of
// the exactness that his needs.) Answers false, with `value` meaningless, when
// a midpoint lies near.
//
// The product below is within three units in its last place of X = M * 10^E:
// M (where it is above 2^53), the power and the product are each rounded once,
// each within a factor 1 +- 2^-53. The full conversion multiplies M by at most
// four table entries for |E| up to 22 (15 has four set bits), each within
// 2^-64 of its power and each product rounded within 2^-64, which puts its
// double within 0.51 units of X. X is zero, which both ways give exactly, or
// lies between 10^-22 and 10^37, inside the normal ranges of double and float:
// roundsToTheSameFloat applies.
[[gnu::always_inline]] inline bool shortDecimalValueInDouble(std::uint64_t mantissa, std::int32_t exponent,
                                                             bool negative, float& value) noexcept {
  assert(mantissa < (std::uint64_t{1} << 63) && exponent >= -kDoublePowerLimit &&
         exponent <= kDoublePowerLimit &&
         static_cast<double>(mantissa) * kDoublePowersOfTen[static_cast<std::size_t>(exponent + 22)] < 1e37);
  const double approximate = static_cast<double>(static_cast<std::int64_t>(mantissa)) *
                             kDoublePowersOfTen[static_cast<std::size_t>(exponent + kDoublePowerLimit)];
  value = toSignedFloat(approximate, negative);
  return roundsToTheSameFloat(approximate);
}

// A short decimal taken apart: M, E and the sign.
struct ShortDecimal {
  std::uint64_t mantissa;
  std::int32_t exponent;
  bool negative;
};

// Bytes that must be readable from the start of a text for shapeShortDecimal:
// it reads at most 45 (a sign, 7 leading zeros, the eight-byte loads of up to 19
// digits, and of the exponent digits after the marker and its sign).
inline constexpr std::ptrdiff_t kShortDecimalReach = 48;

namespace short_decimal_detail {

// Appends the run of digits at p to `mantissa`, eight at a time, and counts
// them in `digits`; stops early once there are more than 19, which the caller
// turns down. Returns the first byte after the digits read.
[[gnu::always_inline]] inline const char* appendDigits(const char* p, std::uint64_t& mantissa,
                                                       unsigned& digits) {
  for (int chunks = 0; chunks < 3; ++chunks) {
    const std::uint64_t chunk = loadLittleEndian64(p);
    const unsigned count = leadingDigitCount(chunk);
    if (count == 0) {
      break;
    }
    mantissa = mantissa * kSmallPowersOfTen[count] + leadingDigitsValue(chunk, count);
    digits += count;
    p += count;
    if (count < 8 || digits > 19) {
      break;
    }
  }
  return p;
}

}  // namespace short_decimal_detail

// Takes apart the short decimal at p, of which kShortDecimalReach bytes must be
// readable: answers the first byte after it, or nullptr for anything else (a
// hexadecimal number, an underscore after a digit, more than 19 significant
// digits, more than seven zeros before them on either side of the point, an
// exponent of eight digits or more, no digits, and the texts that fail), which
// the full conversion then reads.
[[gnu::always_inline]] inline const char* shapeShortDecimal(const char* p, ShortDecimal& number) {
  using short_decimal_detail::appendDigits;
  number.negative = *p == '-';
  p += (*p == '-' || *p == '+') ? 1 : 0;
  if (p[0] == '0' && (p[1] | 0x20) == 'x') {
    return nullptr;  // hexadecimal
  }
  // Leading zeros are no significant digits.
  const unsigned zeros = leadingZeroDigitCount(loadLittleEndian64(p));
  if (zeros == 8) {
    return nullptr;
  }
  p += zeros;
  std::uint64_t mantissa = 0;
  unsigned digits = 0;
  p = appendDigits(p, mantissa, digits);
  const unsigned whole_digits = digits;
  unsigned fraction_zeros = 0;
  if (digits > 19) {
    return nullptr;
  }
  if (*p == '.') {
    ++p;
    // Zeros right after the point lead as well when no digit came before it.
    // Counted without a branch: numbers below 1 and above it come in any order.
    const unsigned after_point = leadingZeroDigitCount(loadLittleEndian64(p));
    fraction_zeros = whole_digits == 0 ? after_point : 0;
    if (fraction_zeros == 8) {
      return nullptr;
    }
    p += fraction_zeros;
    p = appendDigits(p, mantissa, digits);
  }
  if (zeros + digits + fraction_zeros == 0 || digits > 19 || *p == '_') {
    return nullptr;
  }
  std::int32_t exponent = -static_cast<std::int32_t>(fraction_zeros + digits - whole_digits);
  if ((*p | 0x20) == 'e') {
    const char* q = p + 1;
    const bool minus = *q == '-';
    q += (*q == '-' || *q == '+') ? 1 : 0;
    const std::uint64_t chunk = loadLittleEndian64(q);
    const unsigned count = leadingDigitCount(chunk);
    if (count - 1 > 6) {
      return nullptr;  // no digit, which fails, or so many that the full conversion caps them
    }
    const auto magnitude = static_cast<std::int32_t>(leadingDigitsValue(chunk, count));
    exponent += minus ? -magnitude : magnitude;
    p = q + count;
  }
  number = {mantissa, exponent, number.negative};
  return p;
}

}  // namespace obj2qvr
