// Tests of the software extended precision that the float conversion computes
// in: each operation against exact arithmetic (on every host), and on x86 also
// against the x87 unit, whose results it stands in for.

#include "extended_float.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "exact_binary.hpp"
#include "wide_multiply.hpp"

#if defined(__x86_64__) || defined(__i386__)
#if __LDBL_MANT_DIG__ == 64
// A mantissa of 64 bits tells that long double is the x87 format. x86 targets can also give long
// double 53 or 113 bits, and the byte copies in toX87 and fromX87 would not fit those.
#define OBJ2QVR_TEST_HAS_X87 1
#endif
#endif

namespace obj2qvr {
namespace {

using testing::BigUnsigned;
using testing::kDoubleFormat;
using testing::kExtendedFormat;
using testing::kFloatFormat;
using testing::Rounded;
using testing::roundExactly;

std::string show(ExtendedFloat value) {
  if (isInfinite(value)) {
    return "infinity";
  }
  char text[64];
  // The cast is there because %llX takes unsigned long long, which std::uint64_t need not be. The
  // longest text is 34 characters, so the buffer cannot cut it short.
  std::snprintf(text, sizeof text, "0x%016llX * 2^%d", static_cast<unsigned long long>(value.significand),
                value.exponent);
  return text;
}

// Two extended values are the same when both are zero, both infinite, or have
// the same significand and exponent.
bool same(ExtendedFloat a, ExtendedFloat b) {
  // Zeros must match before exponents are looked at: roundExactly returns zero with the format's
  // min_exponent, and an operation may return it with another.
  if (isZero(a) || isZero(b)) {
    return isZero(a) && isZero(b);
  }
  if (isInfinite(a) || isInfinite(b)) {
    return isInfinite(a) && isInfinite(b);
  }
  return a.significand == b.significand && a.exponent == b.exponent;
}

// The narrowing loses nothing for kExtendedFormat: a finite result of roundExactly has an exponent
// from -16445 to 16320, which is 16384 - 64.
ExtendedFloat fromRounded(const Rounded& rounded) {
  if (rounded.infinite) {
    return kExtendedInfinity;
  }
  return {rounded.significand, static_cast<std::int32_t>(rounded.exponent)};
}

// The exactly rounded results of the operations.
ExtendedFloat exactProduct(ExtendedFloat a, ExtendedFloat b) {
  // The product of the significands, up to 128 bits, is held in full, so roundExactly makes the
  // only rounding. The operands must be finite, since their fields are read as a plain number.
  return fromRounded(roundExactly(BigUnsigned(a.significand) * BigUnsigned(b.significand),
                                  std::int64_t{a.exponent} + b.exponent, kExtendedFormat));
}

ExtendedFloat exactSum(ExtendedFloat a, ExtendedFloat b) {
  // Both significands are brought to the lower exponent, so neither shift count is negative and no
  // bit is lost. With exponents 5 and 3, low is 3, a moves left by 2 and b by 0.
  const std::int32_t low = std::min(a.exponent, b.exponent);
  const BigUnsigned sum = (BigUnsigned(a.significand) << static_cast<std::uint64_t>(a.exponent - low)) +
                          (BigUnsigned(b.significand) << static_cast<std::uint64_t>(b.exponent - low));
  return fromRounded(roundExactly(sum, low, kExtendedFormat));
}

// Only the exponent moves, so a normal value loses bits just when the result falls below the
// normal range.
ExtendedFloat exactScaled(ExtendedFloat value, std::int64_t power) {
  return fromRounded(roundExactly(BigUnsigned(value.significand), value.exponent + power, kExtendedFormat));
}

// Significands of several kinds: random ones, and sparse ones (the leading bit
// and a few others), whose products and sums are often exact or exact ties.
std::uint64_t randomSignificand(std::mt19937_64& random) {
  const std::uint64_t top = std::uint64_t{1} << 63;
  // One draw in six is a power of two, one in six lies within 3 of all ones, where a rounding
  // easily carries into the next power of two, two are sparse and two fully random. Each keeps bit
  // 63 set, which randomNormal and randomSubnormal rely on.
  switch (random() % 6) {
    case 0: return top;
    case 1: return ~std::uint64_t{0} - random() % 4;
    case 2:
    case 3: {
      std::uint64_t significand = top;
      for (std::uint64_t count = random() % 4; count > 0; --count) {
        // The index stops at 62, so the top bit stays as it is. The same index may come up twice,
        // which just leaves fewer bits set.
        significand |= std::uint64_t{1} << (random() % 63);
      }
      return significand;
    }
    default: return top | random();
  }
}

// A normal value with its exponent in [low, high].
ExtendedFloat randomNormal(std::mt19937_64& random, std::int32_t low, std::int32_t high) {
  // Both ends are included, hence the + 1. It needs low <= high, as a negative difference would
  // turn into a huge unsigned span.
  const auto span = static_cast<std::uint64_t>(high - low) + 1;
  return {randomSignificand(random), low + static_cast<std::int32_t>(random() % span)};
}

// A subnormal value (never zero).
ExtendedFloat randomSubnormal(std::mt19937_64& random) {
  // Bit 63 is set before the shift by 1 to 63. At least one place clears it, which makes the value
  // subnormal, and at most 63 places leave 1, so it cannot become zero.
  const std::uint64_t significand = randomSignificand(random) >> (1 + random() % 63);
  return {significand, kExtendedMinExponent};
}

constexpr std::int32_t kMin = kExtendedMinExponent;
constexpr std::int32_t kMax = kExtendedMaxExponent;

// ---------------------------------------------------------------------------
// The 128-bit product.

TEST(WideMultiply, ProductsOfKnownValues) {
  struct Case {
    std::uint64_t a, b, high, low;
  };
  const std::uint64_t ones = ~std::uint64_t{0};
  // The two cases around 2^32 mark where the high word starts: (2^32 - 1)^2 = 2^64 - 2^33 + 1
  // still fits in the low word, while 2^32 * 2^32 = 2^64 gives exactly 1 in the high one.
  for (const Case& c : {
           Case{0, ones, 0, 0},
           Case{1, ones, 0, ones},
           Case{ones, ones, ones - 1, 1},  // (2^64 - 1)^2 = 2^128 - 2^65 + 1
           Case{std::uint64_t{1} << 63, 2, 1, 0},
           Case{0xFFFFFFFF, 0xFFFFFFFF, 0, 0xFFFFFFFE00000001},
           Case{0x100000000, 0x100000000, 1, 0},
           Case{0x123456789ABCDEF0, 0x0FEDCBA987654321, 0x0121FA00AD77D742, 0x2236D88FE5618CF0},
       }) {
    for (const WideProduct product : {multiplyWide(c.a, c.b), multiplyWidePortable(c.a, c.b)}) {
      EXPECT_EQ(product.high, c.high) << std::hex << c.a << " * " << c.b;
      EXPECT_EQ(product.low, c.low) << std::hex << c.a << " * " << c.b;
    }
  }
}

// The helper for compilers without a 128-bit integer, against that integer.
TEST(WideMultiply, PortableProductMatchesTheNativeOne) {
#ifdef __SIZEOF_INT128__
  // The seed is fixed and values are taken with %, not with a standard distribution, whose results
  // differ between libraries. A failing pair therefore comes up again on the next run.
  std::mt19937_64 random(128);
  for (int count = 0; count < 1000000; ++count) {
    // Random halves of all-ones, zeros or random bits, to reach every carry.
    std::uint64_t operands[2];
    for (std::uint64_t& operand : operands) {
      operand = random();
      const std::uint64_t kind = random() % 8;
      if (kind == 0) {
        operand |= 0xFFFFFFFF00000000;
      } else if (kind == 1) {
        operand |= 0xFFFFFFFF;
      } else if (kind == 2) {
        operand = ~std::uint64_t{0} - random() % 3;
      }
    }
    const WideProduct portable = multiplyWidePortable(operands[0], operands[1]);
    const WideProduct native = multiplyWideNative(operands[0], operands[1]);
    // An assertion that ends the test at the first mismatch, so that one broken carry does not
    // print thousands of failures.
    ASSERT_TRUE(portable.high == native.high && portable.low == native.low)
        << std::hex << operands[0] << " * " << operands[1];
  }
#else
  GTEST_SKIP() << "this compiler has no 128-bit integer to compare with";
#endif
}

// ---------------------------------------------------------------------------
// Each operation against exact arithmetic.

TEST(ExtendedFloat, IntegersConvertExactly) {
  std::mt19937_64 random(64);
  for (int count = 0; count < 100000; ++count) {
    // The first 64 rounds take each power of two from 1 to 2^63. After that the random shift
    // spreads the values over all bit lengths, and can also give 0.
    const std::uint64_t value = count < 64 ? std::uint64_t{1} << count : random() >> (random() % 64);
    const ExtendedFloat converted = extendedFromInteger(value);
    ASSERT_TRUE(same(converted, fromRounded(roundExactly(BigUnsigned(value), 0, kExtendedFormat))))
        << value << ": " << show(converted);
    // The comparison above expects a full 64-bit significand too: 1 has to come out as 2^63 *
    // 2^-63. Zero has no such form and is exempt.
    ASSERT_TRUE(value == 0 || isNormal(converted)) << value;
  }
}

// Products in the normal range, past it, and far into and below the subnormal
// range, of normal and subnormal values.
TEST(ExtendedFloat, ProductsRoundOnce) {
  std::mt19937_64 random(1);
  for (int count = 0; count < 300000; ++count) {
    ExtendedFloat a{};
    ExtendedFloat b{};
    const std::uint64_t kind = random() % 5;
    if (kind == 0) {  // well inside the range
      a = randomNormal(random, -8000, 8000);
      b = randomNormal(random, -8000, 8000);
    } else if (kind == 1) {  // products near and past the largest value
      a = randomNormal(random, kMax - 100, kMax);
      b = randomNormal(random, -70, 100);
    } else if (kind == 2) {  // products near and below the smallest normal value
      a = randomNormal(random, kMin, kMin + 100);
      b = randomNormal(random, -170, -40);
    } else if (kind == 3) {  // a subnormal operand
      a = randomSubnormal(random);
      b = randomNormal(random, -100, kMax);
    } else {  // products far below the smallest subnormal value
      // Counted in units of 2^kMin, these products run from 2^-74 to just under 2^38, so they
      // either vanish or land among the small subnormal values.
      a = randomNormal(random, kMin, kMin + 10);
      b = randomNormal(random, -200, -100);
    }
    // The kinds above put the special operand in a, so the swap makes it appear on either side.
    if (random() % 2 == 0) {
      std::swap(a, b);
    }
    const ExtendedFloat expected = exactProduct(a, b);
    const ExtendedFloat product = multiplyExtended(a, b);
    ASSERT_TRUE(same(product, expected))
        << show(a) << " * " << show(b) << " = " << show(product) << ", expected " << show(expected);
    // This is the one kind whose result is sure to be normal: the exponents add up to between
    // -16000 and 16000, and the significands contribute a factor from 2^126 to below 2^128.
    if (kind == 0) {
      ASSERT_TRUE(same(multiplyNormalExtended(a, b), expected)) << show(a) << " * " << show(b);
    }
  }
  EXPECT_TRUE(isZero(multiplyExtended(kExtendedZero, {1, kMin})));
  EXPECT_TRUE(isInfinite(multiplyExtended(kExtendedInfinity, {1, kMin})));
  EXPECT_TRUE(isZero(multiplyExtended({1, kMin}, {std::uint64_t{1} << 63, -64})));  // a tie, to even
  // The second factor is 0.75, so the exact product is three quarters of the smallest unit and
  // rounds up to it, where the half in the line before goes to zero.
  EXPECT_TRUE(same(multiplyExtended({1, kMin}, {0xC000000000000000, -64}), {1, kMin}));
}

TEST(ExtendedFloat, SumsRoundOnceWithTheStickyBit) {
  std::mt19937_64 random(2);
  for (int count = 0; count < 300000; ++count) {
    // Exponents this small keep overflow and underflow out of the loop, so it tests alignment and
    // rounding alone.
    ExtendedFloat a = randomNormal(random, -200, 200);
    // Exponents apart by 0 to 140: the sum holds all bits, loses some, or all of b.
    const auto apart = static_cast<std::int32_t>(random() % 141);
    // At 64 apart, b is worth half to one unit of a's last bit. If b's significand is 2^63 that is
    // an exact tie, decided by a's last bit; a single lower bit of b turns it into a round up.
    ExtendedFloat b{randomSignificand(random), a.exponent - apart};
    if (random() % 2 == 0) {
      std::swap(a, b);
    }
    const ExtendedFloat sum = addExtended(a, b);
    ASSERT_TRUE(same(sum, exactSum(a, b))) << show(a) << " + " << show(b) << " = " << show(sum);
  }
  const ExtendedFloat one = extendedFromInteger(1);
  EXPECT_TRUE(same(addExtended(one, kExtendedZero), one));
  EXPECT_TRUE(same(addExtended(kExtendedZero, one), one));
  // The second operand is half a unit of the largest finite value's last bit. The tie goes to the
  // even neighbour, 2^64 * 2^kMax, which is past the range.
  EXPECT_TRUE(isInfinite(addExtended({~std::uint64_t{0}, kMax}, {std::uint64_t{1} << 63, kMax - 64})));
}

TEST(ExtendedFloat, ScalingByPowersOfTwo) {
  std::mt19937_64 random(3);
  for (int count = 0; count < 300000; ++count) {
    const ExtendedFloat value = random() % 8 == 0 ? randomSubnormal(random) : randomNormal(random, -100, 100);
    std::int64_t power = 0;
    switch (random() % 4) {
      case 0: power = static_cast<std::int64_t>(random() % 32000) - 16000; break;
      // The resulting exponent lies from kMax - 3 to kMax + 3; a normal value overflows from kMax
      // + 1 on.
      case 1: power = kMax - value.exponent - 3 + static_cast<std::int64_t>(random() % 7); break;
      // The resulting exponent lies from kMin - 70 to kMin + 9. A normal value 64 below kMin is
      // still half a unit or more and may round up to one unit; at 65 below it is under half and
      // becomes zero.
      case 2: power = kMin - value.exponent - 70 + static_cast<std::int64_t>(random() % 80); break;
      default: power = static_cast<std::int64_t>(random() >> (random() % 64)) * (random() % 2 == 0 ? 1 : -1);
    }
    const ExtendedFloat scaled = scaleExtendedByPowerOfTwo(value, power);
    ASSERT_TRUE(same(scaled, exactScaled(value, power)))
        << show(value) << " * 2^" << power << " = " << show(scaled);
  }
  EXPECT_TRUE(isInfinite(scaleExtendedByPowerOfTwo(kExtendedInfinity, -100000)));
  EXPECT_TRUE(isZero(scaleExtendedByPowerOfTwo(kExtendedZero, 100000)));
}

// Values across the whole range of double and beyond it, rounded to double and
// then to float, each against the exact rounding of the one before.
TEST(ExtendedFloat, RoundingToDoubleAndThenToFloat) {
  std::mt19937_64 random(4);
  for (int count = 0; count < 300000; ++count) {
    ExtendedFloat value{};
    switch (random() % 5) {
      case 0: value = randomNormal(random, -1200, 1100); break;
      case 1: value = randomNormal(random, -1074 - 70, -1022 - 60); break;
      // A normal significand adds 63 to the exponent, so exponents 958 to 962 stand for values
      // from 2^1021 to below 2^1026, on both sides of double's limit at 2^1024.
      case 2: value = randomNormal(random, 1024 - 66, 1024 - 62); break;
      case 3: value = randomNormal(random, -149 - 70, 128 - 60); break;
      default: value = random() % 2 == 0 ? randomSubnormal(random) : randomNormal(random, kMax - 5, kMax);
    }
    const Rounded as_double = roundExactly(BigUnsigned(value.significand), value.exponent, kDoubleFormat);
    const std::uint64_t double_bits = testing::ieeeBits(as_double, kDoubleFormat);
    ASSERT_EQ(roundExtendedToDouble(value), double_bits) << show(value);

    // The bits of float infinity, kept when the double is already infinite, because ieeeValue
    // takes finite patterns only.
    std::uint64_t float_bits = 0x7F800000;
    if (!as_double.infinite) {
      // The float is expected from the rounded double, not from the extended value, and the two
      // can differ. 1 + 2^-24 + 2^-60 becomes 1 + 2^-24 as a double, a tie that goes to 1 as a
      // float; rounding directly would give 1 + 2^-23.
      const auto [significand, exponent] = testing::ieeeValue(double_bits, kDoubleFormat);
      float_bits =
          testing::ieeeBits(roundExactly(BigUnsigned(significand), exponent, kFloatFormat), kFloatFormat);
    }
    const bool negative = random() % 2 == 0;
    const std::uint32_t expected = static_cast<std::uint32_t>(float_bits) | (negative ? 0x80000000u : 0);
    // Bits are compared because == on floats would accept 0 for -0.
    ASSERT_EQ(std::bit_cast<std::uint32_t>(roundExtendedToFloat(value, negative)), expected) << show(value);
  }
  EXPECT_EQ(roundExtendedToDouble(kExtendedZero), 0u);
  EXPECT_EQ(roundExtendedToDouble(kExtendedInfinity), 0x7FF0000000000000u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(roundExtendedToFloat(kExtendedZero, true)), 0x80000000u);
}

// ---------------------------------------------------------------------------
// Against the x87 unit, where there is one.

#ifdef OBJ2QVR_TEST_HAS_X87
long double toX87(ExtendedFloat value) {
  // Zero and subnormal values keep this biased exponent of 0; their significand is stored
  // unchanged.
  std::uint16_t biased = 0;
  if (isInfinite(value)) {
    biased = 0x7FFF;
    value.significand = std::uint64_t{1} << 63;
  } else if (isNormal(value)) {
    biased = static_cast<std::uint16_t>(value.exponent - kMin + 1);
  }
  // The format fills 10 bytes: the significand with its explicit top bit, then the sign and
  // exponent. The rest of a long double is padding, zeroed here.
  unsigned char bytes[sizeof(long double)] = {};
  std::memcpy(bytes, &value.significand, 8);
  std::memcpy(bytes + 8, &biased, 2);
  long double result;
  std::memcpy(&result, bytes, sizeof result);
  return result;
}

// The inverse of toX87, for nonnegative values only, since the sign bit is read as part of biased.
ExtendedFloat fromX87(long double value) {
  unsigned char bytes[sizeof(long double)];
  std::memcpy(bytes, &value, sizeof value);
  std::uint64_t significand;
  std::uint16_t biased;
  std::memcpy(&significand, bytes, 8);
  std::memcpy(&biased, bytes + 8, 2);
  if (biased == 0x7FFF) {
    return kExtendedInfinity;
  }
  // Biased exponents 0 and 1 both map to kMin, because subnormal values have the same unit as the
  // smallest normal ones.
  return {significand, biased == 0 ? kMin : biased + kMin - 1};
}
#endif

TEST(ExtendedFloatOnX87, EveryOperationGivesTheBitsOfTheHardware) {
#ifdef OBJ2QVR_TEST_HAS_X87
  std::mt19937_64 random(87);
  for (int count = 0; count < 1000000; ++count) {
    const std::uint64_t integer = random() >> (random() % 64);
    ASSERT_TRUE(same(extendedFromInteger(integer), fromX87(static_cast<long double>(integer)))) << integer;

    ExtendedFloat a = random() % 8 == 0 ? randomSubnormal(random) : randomNormal(random, kMin, kMax);
    // Exponents that put the product anywhere from far below the range to past it.
    const std::int32_t target = kMin - 100 + static_cast<std::int32_t>(random() % (kMax - kMin + 200));
    // The product of two normal significands has 127 or 128 bits, so cutting it to 64 raises the
    // exponent by 63 or 64; subtracting 63 here puts the result near target. The clamp keeps b
    // itself a valid normal value.
    const std::int32_t b_exponent = std::clamp(target - a.exponent - 63, kMin, kMax);
    const ExtendedFloat b{randomSignificand(random), b_exponent};
    volatile long double x87_a = toX87(a);  // volatile: computed at run time, on the x87 unit
    volatile long double x87_b = toX87(b);
    ASSERT_TRUE(same(multiplyExtended(a, b), fromX87(x87_a * x87_b))) << show(a) << " * " << show(b);

    const ExtendedFloat c = randomNormal(random, -200, 200);
    const ExtendedFloat d{randomSignificand(random), c.exponent - static_cast<std::int32_t>(random() % 141)};
    volatile long double x87_c = toX87(c);
    volatile long double x87_d = toX87(d);
    ASSERT_TRUE(same(addExtended(c, d), fromX87(x87_c + x87_d))) << show(c) << " + " << show(d);

    // The range is wide enough to send c, whose exponent is within 200 of zero, both past the
    // largest value and down to zero.
    const long power = static_cast<long>(random() % 66000) - 33000;
    ASSERT_TRUE(same(scaleExtendedByPowerOfTwo(c, power), fromX87(std::scalbln(x87_c, power))))
        << show(c) << " * 2^" << power;

    const ExtendedFloat e = random() % 2 == 0 ? randomNormal(random, -1200, 1100) : a;
    volatile long double x87_e = toX87(e);
    // Going through a double makes the hardware round twice on the way to float, as
    // roundExtendedToFloat is expected to.
    const double as_double = static_cast<double>(x87_e);
    ASSERT_EQ(roundExtendedToDouble(e), std::bit_cast<std::uint64_t>(as_double)) << show(e);
    ASSERT_EQ(std::bit_cast<std::uint32_t>(roundExtendedToFloat(e, false)),
              std::bit_cast<std::uint32_t>(static_cast<float>(as_double)))
        << show(e);
  }
#else
  GTEST_SKIP() << "this target has no x87 unit to compare with";
#endif
}

}  // namespace
}  // namespace obj2qvr
