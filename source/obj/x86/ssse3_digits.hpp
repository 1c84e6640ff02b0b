// The vector arithmetic of digits that the SSSE3 kernels share: the shuffles
// that line up runs of digits, and the multiply-adds that give their values.
// Internal to obj/x86; included only by builds with the kernels.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace obj2qvr::ssse3 {

template <unsigned kRuns>
struct DigitShuffles {
  alignas(16) std::uint8_t masks[kRuns][kRuns][16];
};

// For two runs of `first` and `second` digits (0 to kRuns - 1 each, 15 in all
// at most when `together`) with one byte between them, the shuffle that moves
// the second run to the end of a 16-byte vector and the first run either right
// in front of it (`together`) or to the end of the first half, and clears
// every other byte (leading zeros).
template <unsigned kRuns>
constexpr DigitShuffles<kRuns> makeDigitShuffles(bool together) {
  DigitShuffles<kRuns> shuffles{};
  for (unsigned first = 0; first < kRuns; ++first) {
    for (unsigned second = 0; second < kRuns; ++second) {
      std::uint8_t* mask = shuffles.masks[first][second];
      for (unsigned i = 0; i < 16; ++i) {
        mask[i] = 0x80;
      }
      if (together && first + second > 15) {
        continue;
      }
      const unsigned first_end = together ? 16 - second : 8;
      for (unsigned i = 0; i < first; ++i) {
        mask[first_end - first + i] = static_cast<std::uint8_t>(i);
      }
      for (unsigned i = 0; i < second; ++i) {
        mask[16 - second + i] = static_cast<std::uint8_t>(first + 1 + i);
      }
    }
  }
  return shuffles;
}

// "W.F" with the point left out, by the counts of digits before and after it.
inline constexpr DigitShuffles<16> kDigitShuffles = makeDigitShuffles<16>(true);
// The first two indices of a face line, each in its own half, by their lengths.
inline constexpr DigitShuffles<8> kIndexShuffles = makeDigitShuffles<8>(false);

// The numbers that the halves of `low` and of `high` (sixteen digit values, 0
// to 9, each) spell, as four 32-bit lanes: low's first and second half, then
// high's. Pairs, then groups of four, then groups of eight.
[[gnu::target("ssse3"), gnu::always_inline]] inline __m128i eightDigitValues(__m128i low, __m128i high) {
  const __m128i pair_weights = _mm_set1_epi16(0x010A);
  const __m128i four_weights = _mm_set1_epi32(0x00010064);
  __m128i low_fours = _mm_madd_epi16(_mm_maddubs_epi16(low, pair_weights), four_weights);
  __m128i high_fours = _mm_madd_epi16(_mm_maddubs_epi16(high, pair_weights), four_weights);
  return _mm_madd_epi16(_mm_packs_epi32(low_fours, high_fours), _mm_set1_epi32(0x00012710));
}

// Bit i set where byte i of `digits` (bytes less '0') is a decimal digit.
[[gnu::target("ssse3"), gnu::always_inline]] inline unsigned digitBytes(__m128i digits) {
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(digits, _mm_set1_epi8(9)), digits)));
}

}  // namespace obj2qvr::ssse3
