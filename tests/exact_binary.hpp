// Exact arithmetic for the tests' expected values: unsigned integers of any
// size, and the rounding of an exact number (an integer times a power of two,
// or a quotient of integers) into a binary floating-point format, to nearest
// with ties to even. Plain and slow on purpose: it shares nothing with the
// converter's own arithmetic and uses no floating-point type of the host.
#pragma once

#include <algorithm>
#include <cassert>
#include <compare>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace obj2qvr::testing {

class BigUnsigned {
 public:
  BigUnsigned() = default;
  explicit BigUnsigned(std::uint64_t value) {
    for (; value != 0; value >>= 32) {
      limbs_.push_back(static_cast<std::uint32_t>(value));
    }
  }

  static BigUnsigned power(std::uint32_t base, std::uint64_t exponent) {
    BigUnsigned result(1);
    for (std::uint64_t i = 0; i < exponent; ++i) {
      result.multiplySmall(base);
    }
    return result;
  }

  bool isZero() const { return limbs_.empty(); }

  std::uint64_t bitLength() const {
    if (limbs_.empty()) {
      return 0;
    }
    std::uint64_t length = 32 * (limbs_.size() - 1);
    for (std::uint32_t top = limbs_.back(); top != 0; top >>= 1) {
      ++length;
    }
    return length;
  }

  bool bit(std::uint64_t index) const {
    const std::uint64_t limb = index / 32;
    return limb < limbs_.size() && ((limbs_[limb] >> (index % 32)) & 1) != 0;
  }

  // Whether any of the bits below `index` is set.
  bool anyBitBelow(std::uint64_t index) const {
    for (std::uint64_t i = 0; i < limbs_.size() && 32 * i < index; ++i) {
      const std::uint64_t width = std::min<std::uint64_t>(32, index - 32 * i);
      const std::uint32_t mask = width == 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << width) - 1;
      if ((limbs_[i] & mask) != 0) {
        return true;
      }
    }
    return false;
  }

  // The low 64 bits.
  std::uint64_t low64() const {
    std::uint64_t value = 0;
    for (std::size_t i = std::min<std::size_t>(limbs_.size(), 2); i-- > 0;) {
      value = (value << 32) | limbs_[i];
    }
    return value;
  }

  void multiplySmall(std::uint32_t factor) {
    std::uint64_t carry = 0;
    for (std::uint32_t& limb : limbs_) {
      const std::uint64_t product = std::uint64_t{limb} * factor + carry;
      limb = static_cast<std::uint32_t>(product);
      carry = product >> 32;
    }
    if (carry != 0) {
      limbs_.push_back(static_cast<std::uint32_t>(carry));
    }
    trim();
  }

  // Divides in place and returns the remainder.
  std::uint32_t divideSmall(std::uint32_t divisor) {
    std::uint64_t remainder = 0;
    for (std::size_t i = limbs_.size(); i-- > 0;) {
      const std::uint64_t current = (remainder << 32) | limbs_[i];
      limbs_[i] = static_cast<std::uint32_t>(current / divisor);
      remainder = current % divisor;
    }
    trim();
    return static_cast<std::uint32_t>(remainder);
  }

  friend BigUnsigned operator<<(const BigUnsigned& value, std::uint64_t shift) {
    if (value.isZero()) {
      return value;
    }
    BigUnsigned result;
    result.limbs_.assign(static_cast<std::size_t>(shift / 32), 0);
    const unsigned bits = static_cast<unsigned>(shift % 32);
    std::uint32_t carry = 0;
    for (const std::uint32_t limb : value.limbs_) {
      result.limbs_.push_back(bits == 0 ? limb : (limb << bits) | carry);
      carry = bits == 0 ? 0 : limb >> (32 - bits);
    }
    result.limbs_.push_back(carry);
    result.trim();
    return result;
  }

  friend BigUnsigned operator>>(const BigUnsigned& value, std::uint64_t shift) {
    const std::uint64_t skip = shift / 32;
    if (skip >= value.limbs_.size()) {
      return {};
    }
    BigUnsigned result;
    const unsigned bits = static_cast<unsigned>(shift % 32);
    for (std::size_t i = static_cast<std::size_t>(skip); i < value.limbs_.size(); ++i) {
      std::uint32_t limb = value.limbs_[i] >> bits;
      if (bits != 0 && i + 1 < value.limbs_.size()) {
        limb |= value.limbs_[i + 1] << (32 - bits);
      }
      result.limbs_.push_back(limb);
    }
    result.trim();
    return result;
  }

  friend BigUnsigned operator+(const BigUnsigned& a, const BigUnsigned& b) {
    BigUnsigned result;
    std::uint64_t carry = 0;
    for (std::size_t i = 0; i < std::max(a.limbs_.size(), b.limbs_.size()); ++i) {
      const std::uint64_t sum = std::uint64_t{a.limb(i)} + b.limb(i) + carry;
      result.limbs_.push_back(static_cast<std::uint32_t>(sum));
      carry = sum >> 32;
    }
    result.limbs_.push_back(static_cast<std::uint32_t>(carry));
    result.trim();
    return result;
  }

  // a - b, for a >= b.
  friend BigUnsigned operator-(const BigUnsigned& a, const BigUnsigned& b) {
    assert(a >= b);
    BigUnsigned result;
    std::int64_t borrow = 0;
    for (std::size_t i = 0; i < a.limbs_.size(); ++i) {
      std::int64_t difference = std::int64_t{a.limb(i)} - b.limb(i) - borrow;
      borrow = difference < 0 ? 1 : 0;
      result.limbs_.push_back(static_cast<std::uint32_t>(difference + (borrow << 32)));
    }
    result.trim();
    return result;
  }

  friend BigUnsigned operator*(const BigUnsigned& a, const BigUnsigned& b) {
    if (a.isZero() || b.isZero()) {
      return {};
    }
    BigUnsigned result;
    result.limbs_.assign(a.limbs_.size() + b.limbs_.size(), 0);
    for (std::size_t i = 0; i < a.limbs_.size(); ++i) {
      std::uint64_t carry = 0;
      for (std::size_t j = 0; j < b.limbs_.size(); ++j) {
        const std::uint64_t sum = std::uint64_t{a.limbs_[i]} * b.limbs_[j] + result.limbs_[i + j] + carry;
        result.limbs_[i + j] = static_cast<std::uint32_t>(sum);
        carry = sum >> 32;
      }
      result.limbs_[i + b.limbs_.size()] = static_cast<std::uint32_t>(carry);
    }
    result.trim();
    return result;
  }

  friend std::strong_ordering operator<=>(const BigUnsigned& a, const BigUnsigned& b) {
    if (a.limbs_.size() != b.limbs_.size()) {
      return a.limbs_.size() <=> b.limbs_.size();
    }
    for (std::size_t i = a.limbs_.size(); i-- > 0;) {
      if (a.limbs_[i] != b.limbs_[i]) {
        return a.limbs_[i] <=> b.limbs_[i];
      }
    }
    return std::strong_ordering::equal;
  }
  friend bool operator==(const BigUnsigned& a, const BigUnsigned& b) = default;

  std::string decimal() const {
    if (isZero()) {
      return "0";
    }
    std::string digits;  // nine at a time, the lowest first
    BigUnsigned rest = *this;
    while (!rest.isZero()) {
      std::uint32_t group = rest.divideSmall(1000000000);
      for (int i = 0; i < 9; ++i, group /= 10) {
        digits += static_cast<char>('0' + group % 10);
      }
    }
    digits.erase(digits.find_last_not_of('0') + 1);
    std::reverse(digits.begin(), digits.end());
    return digits;
  }

 private:
  std::uint32_t limb(std::size_t index) const { return index < limbs_.size() ? limbs_[index] : 0; }
  void trim() {
    while (!limbs_.empty() && limbs_.back() == 0) {
      limbs_.pop_back();
    }
  }

  std::vector<std::uint32_t> limbs_;  // least significant first, no zero limb on top
};

// Quotient and remainder, by binary long division.
inline std::pair<BigUnsigned, BigUnsigned> divide(const BigUnsigned& numerator,
                                                  const BigUnsigned& denominator) {
  assert(!denominator.isZero());
  BigUnsigned quotient;
  BigUnsigned remainder = numerator;
  if (numerator < denominator) {
    return {quotient, remainder};
  }
  for (std::uint64_t shift = numerator.bitLength() - denominator.bitLength() + 1; shift-- > 0;) {
    const BigUnsigned part = denominator << shift;
    if (part <= remainder) {
      remainder = remainder - part;
      quotient = quotient + (BigUnsigned(1) << shift);
    }
  }
  return {quotient, remainder};
}

// A binary floating-point format: `precision` significand bits, subnormal
// values down to one unit of 2^min_exponent, and every value from
// 2^overflow_exponent on too large.
struct BinaryFormat {
  int precision;
  std::int64_t min_exponent;
  std::int64_t overflow_exponent;
};

inline constexpr BinaryFormat kExtendedFormat{64, -16445, 16384};
inline constexpr BinaryFormat kDoubleFormat{53, -1074, 1024};
inline constexpr BinaryFormat kFloatFormat{24, -149, 128};

// A nonnegative value of a format: significand * 2^exponent with a significand
// of `precision` bits (its top bit set) or, below the normal range, fewer bits
// and the format's min_exponent; or infinity.
struct Rounded {
  bool infinite = false;
  std::uint64_t significand = 0;
  std::int64_t exponent = 0;
  bool operator==(const Rounded&) const = default;
};

// value * 2^exponent, plus less than one unit of its last bit when `sticky`,
// rounded to the nearest value of `format`, ties to even.
inline Rounded roundExactly(const BigUnsigned& value, std::int64_t exponent, const BinaryFormat& format,
                            bool sticky = false) {
  assert(!sticky || !value.isZero());
  if (value.isZero()) {
    return {false, 0, format.min_exponent};
  }
  const auto length = static_cast<std::int64_t>(value.bitLength());
  // The value lies in [2^(top), 2^(top + 1)).
  const std::int64_t top = exponent + length - 1;
  if (top >= format.overflow_exponent) {
    return {true, 0, 0};
  }
  std::int64_t last = std::max(top - format.precision + 1, format.min_exponent);
  const std::int64_t drop = last - exponent;  // bits of `value` below the last kept one
  BigUnsigned kept;
  if (drop <= 0) {
    assert(!sticky);
    kept = value << static_cast<std::uint64_t>(-drop);  // exact
  } else if (drop > length + 1) {
    return {false, 0, format.min_exponent};  // below a quarter of the smallest unit
  } else {
    const auto dropped = static_cast<std::uint64_t>(drop);
    kept = value >> dropped;
    const bool half = value.bit(dropped - 1);
    const bool below = sticky || value.anyBitBelow(dropped - 1);
    if (half && (below || kept.bit(0))) {
      kept = kept + BigUnsigned(1);
    }
  }
  if (kept.bitLength() > static_cast<std::uint64_t>(format.precision)) {
    kept = kept >> 1;  // rounded up to the next power of two; the bit dropped is 0
    ++last;
  }
  if (last + static_cast<std::int64_t>(kept.bitLength()) - 1 >= format.overflow_exponent) {
    return {true, 0, 0};
  }
  return {false, kept.low64(), last};
}

// numerator / denominator rounded into `format`: the quotient is taken to two
// bits more than the format keeps, and a nonzero remainder as a sticky bit.
inline Rounded roundQuotient(const BigUnsigned& numerator, const BigUnsigned& denominator,
                             const BinaryFormat& format) {
  if (numerator.isZero()) {
    return roundExactly(numerator, 0, format);
  }
  const auto shift = static_cast<std::int64_t>(denominator.bitLength()) -
                     static_cast<std::int64_t>(numerator.bitLength()) + format.precision + 2;
  const BigUnsigned scaled = shift >= 0 ? numerator << static_cast<std::uint64_t>(shift) : numerator;
  const BigUnsigned scaled_denominator =
      shift >= 0 ? denominator : denominator << static_cast<std::uint64_t>(-shift);
  const auto [quotient, remainder] = divide(scaled, scaled_denominator);
  return roundExactly(quotient, -shift, format, !remainder.isZero());
}

// The bit pattern of a value of an IEEE-754 interchange format (double or
// float), given as one of kDoubleFormat and kFloatFormat; no sign.
inline std::uint64_t ieeeBits(const Rounded& value, const BinaryFormat& format) {
  const int fraction_bits = format.precision - 1;
  const std::uint64_t exponent_mask = 2 * static_cast<std::uint64_t>(format.overflow_exponent) - 1;
  if (value.infinite) {
    return exponent_mask << fraction_bits;
  }
  if (value.significand >> fraction_bits == 0) {
    return value.significand;  // subnormal or zero
  }
  const auto biased =
      static_cast<std::uint64_t>(value.exponent + fraction_bits + format.overflow_exponent - 1);
  return (biased << fraction_bits) | (value.significand & ((std::uint64_t{1} << fraction_bits) - 1));
}

// The finite value of such a bit pattern (sign bit clear) as significand * 2^exponent.
inline std::pair<std::uint64_t, std::int64_t> ieeeValue(std::uint64_t bits, const BinaryFormat& format) {
  const int fraction_bits = format.precision - 1;
  const std::uint64_t fraction = bits & ((std::uint64_t{1} << fraction_bits) - 1);
  const auto biased = static_cast<std::int64_t>(bits >> fraction_bits);
  if (biased == 0) {
    return {fraction, format.min_exponent};
  }
  return {fraction | (std::uint64_t{1} << fraction_bits), format.min_exponent + biased - 1};
}

}  // namespace obj2qvr::testing
