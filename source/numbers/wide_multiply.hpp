// The full 128-bit product of two 64-bit numbers, for the software extended
// precision. Internal to the number conversion.
#pragma once

#include <cstdint>

namespace obj2qvr {

struct WideProduct {
  std::uint64_t high;
  std::uint64_t low;
};

// Schoolbook multiplication on 32-bit halves (Knuth's Algorithm M, TAOCP 4.3.1),
// for compilers without a 128-bit integer type. None of the sums can overflow:
// the middle one is below 3 * 2^32.
constexpr WideProduct multiplyWidePortable(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t kHalf = 0xFFFFFFFFu;
  const std::uint64_t low_low = (a & kHalf) * (b & kHalf);
  const std::uint64_t low_high = (a & kHalf) * (b >> 32);
  const std::uint64_t high_low = (a >> 32) * (b & kHalf);
  const std::uint64_t high_high = (a >> 32) * (b >> 32);
  const std::uint64_t middle = (low_low >> 32) + (low_high & kHalf) + (high_low & kHalf);
  return {high_high + (low_high >> 32) + (high_low >> 32) + (middle >> 32),
          (middle << 32) | (low_low & kHalf)};
}

#ifdef __SIZEOF_INT128__
// One multiply instruction on 64-bit targets.
constexpr WideProduct multiplyWideNative(std::uint64_t a, std::uint64_t b) {
  __extension__ using Unsigned128 = unsigned __int128;
  const Unsigned128 product = static_cast<Unsigned128>(a) * b;
  return {static_cast<std::uint64_t>(product >> 64), static_cast<std::uint64_t>(product)};
}
#endif

constexpr WideProduct multiplyWide(std::uint64_t a, std::uint64_t b) {
#ifdef __SIZEOF_INT128__
  return multiplyWideNative(a, b);
#else
  return multiplyWidePortable(a, b);
#endif
}

}  // namespace obj2qvr
