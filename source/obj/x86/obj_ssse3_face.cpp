// The SSSE3 kernel of face lines, and the processor query.

#include "obj_ssse3_scan.hpp"

#if defined(OBJ2QVR_SSSE3_KERNELS)

#include <cpuid.h>
#include <immintrin.h>

#include <bit>
#include <cstring>
#include <type_traits>

#include "processor_features.hpp"
#include "ssse3_digits.hpp"

namespace obj2qvr {

namespace {

using namespace ssse3;

// Face lines of the exact shape: one 16-byte comparison finds the spaces after
// the first two indices, and a shuffle of the same 16 bytes lines up their
// digits, each in its own half; a second load at the third index does the same
// for it. The multiply-adds then give all three indices side by side, ready to
// be stored as they are. The line feed is looked for on its own, in the 32
// bytes after "f ", so that the next line can start while this one's digits
// are still being worked on.
[[gnu::target("ssse3")]] inline const char* scanVectorFace(const char* p, Face& face) {
  if (p[1] != ' ') {
    return nullptr;
  }
  const char* q = p + 2;
  const __m128i zero_digit = _mm_set1_epi8('0');
  const __m128i feed_byte = _mm_set1_epi8('\n');
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
  const __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16));
  // The first line feed in the 32 bytes, or 31 (too far for any index) without one.
  const unsigned feed = static_cast<unsigned>(std::countr_zero(
      static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, feed_byte))) |
      static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(tail, feed_byte))) << 16 | 0x80000000u));
  const __m128i digits = _mm_sub_epi8(bytes, zero_digit);
  const unsigned digit_bytes = digitBytes(digits);
  // Two stand-in spaces past the 16 bytes, so that both ends are found (at 17
  // at most) even where the bytes hold fewer spaces.
  unsigned spaces =
      static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(' ')))) | 0x30000u;
  const unsigned first_end = static_cast<unsigned>(std::countr_zero(spaces));
  spaces &= spaces - 1;
  const unsigned second_end = static_cast<unsigned>(std::countr_zero(spaces));
  const unsigned second_length = second_end - first_end - 1;
  const unsigned third_length = feed - second_end - 1;
  const __m128i third_digits =
      _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + second_end + 1)), zero_digit);
  const unsigned third_digit_bytes = digitBytes(third_digits);
  // Each index one to seven digits: the first two made of every byte before
  // the second space but the first one, the last one of every byte from the
  // second space to the line feed.
  const unsigned before_second = (1u << second_end) - 1;
  // Masked shift: a line feed before the second space makes the length wrap
  // around, and such a line is turned down below anyway.
  const unsigned third = (1u << (third_length & 7)) - 1;
  if (second_end >= 16 || first_end - 1 > 6 || second_length - 1 > 6 || third_length - 1 > 6 ||
      (digit_bytes & before_second) != (before_second & ~(1u << first_end)) ||
      (third_digit_bytes & third) != third) {
    return nullptr;
  }
  const __m128i first_two = _mm_shuffle_epi8(
      digits,
      _mm_load_si128(reinterpret_cast<const __m128i*>(kIndexShuffles.masks[first_end][second_length])));
  // The third index alone, at the end of the first half.
  const __m128i last = _mm_shuffle_epi8(
      third_digits, _mm_load_si128(reinterpret_cast<const __m128i*>(kIndexShuffles.masks[third_length][0])));
  // The lanes read the three indices and then a zero, which leaves the colour
  // bytes and the padding at zero.
  const __m128i indices = eightDigitValues(first_two, last);
  // One-based indices become zero-based, as zeroBasedIndex does it, in all
  // three lanes at once; the fourth lane stays zero.
  static_assert(sizeof(Face) == 16 && std::is_trivially_copyable_v<Face>);
  const __m128i record = _mm_sub_epi32(indices, _mm_set_epi32(0, 1, 1, 1));
  std::memcpy(&face, &record, sizeof face);
  return q + feed;
}

}  // namespace

// Face lines one at a time: their chains are short.
[[gnu::target("ssse3")]] LineRun readFaceRunSsse3(const char* p, const char* end, FaceList& faces) {
  std::uint64_t count = 0;
  while (end - p >= kVectorReach && *p == 'f') {
    // Through a local cursor, as the vertex run does (obj_ssse3_scan.cpp).
    Face* const slots = faces.nextSlot();
    const std::size_t room = faces.room();
    std::size_t filled = 0;
    while (filled < room && end - p >= kVectorReach && *p == 'f') {
      const char* feed = scanVectorFace(p, slots[filled]);
      if (feed == nullptr) {
        faces.pushMany(filled);
        return {p, count + filled};
      }
      p = feed + 1;
      ++filled;
    }
    faces.pushMany(filled);
    count += filled;
  }
  return {p, count};
}

// The C library's record where it keeps one (processor_features.hpp); else
// one query of the feature bits (leaf 1, ECX bit 9), where the compiler's own
// check would run a dozen queries at start-up. Each query is slow in a virtual
// machine (about 3 microseconds where the hypervisor answers it). SSSE3 works
// on the SSE registers, which every x86-64 system saves and restores, so no
// question to the system is needed.
bool processorHasSsse3() {
#if defined(CPU_FEATURE_ACTIVE)
  return CPU_FEATURE_ACTIVE(SSSE3);
#else
  unsigned eax = 0;
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
  return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_SSSE3) != 0;
#endif
}

}  // namespace obj2qvr

#endif
