#include "obj_ssse3_scan.hpp"

#if defined(OBJ2QVR_SSSE3_KERNELS)

#include <cpuid.h>
#include <immintrin.h>

#include <bit>
#include <cassert>
#include <cstring>
#include <type_traits>

#include "short_decimal.hpp"

namespace obj2qvr {

namespace {

// The vertex line helpers below are always inlined: the vertex run is one loop
// whose steps the compiler must see whole, and left to itself it puts some of
// them out of line, depending on what else the build holds. (The face run
// comes out best as the compiler lays it out.)

// For a vertex line, one pass over its first 48 bytes finds its four
// separators, so that its three numbers are taken apart independently of each
// other, and a byte shuffle lines up each number's digits for multiply-adds
// that give its value. This does in a few vector steps what the eight-byte
// digit arithmetic of the scalar exact-shape scanners does in several dozen
// scalar ones. Face lines follow below.

// kVectorReach covers the 64 bytes that are searched for separators and the
// sixteen loaded from the start of the last number.
static_assert(kVectorReach >= 64 + 16);

struct DigitShuffles {
  alignas(16) std::uint8_t masks[8][8][16];
};

// For two runs of `first` and `second` digits (0 to 7 each) with one byte
// between them, the shuffle that moves the second run to the end of a 16-byte
// vector and the first run either right in front of it (`together`) or to the
// end of the first half, and clears every other byte (leading zeros).
constexpr DigitShuffles makeDigitShuffles(bool together) {
  DigitShuffles shuffles{};
  for (unsigned first = 0; first < 8; ++first) {
    for (unsigned second = 0; second < 8; ++second) {
      std::uint8_t* mask = shuffles.masks[first][second];
      const unsigned first_end = together ? 16 - second : 8;
      for (unsigned i = 0; i < 16; ++i) {
        mask[i] = 0x80;
      }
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
constexpr DigitShuffles kDigitShuffles = makeDigitShuffles(true);
// The first two indices of a face line, each in its own half, by their lengths.
constexpr DigitShuffles kIndexShuffles = makeDigitShuffles(false);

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

// The numbers that the two halves of `digits` spell: the first half's in the
// low 32 bits, the second half's in the high ones.
[[gnu::target("ssse3"), gnu::always_inline]] inline std::uint64_t halvesValue(__m128i digits) {
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(eightDigitValues(digits, digits)));
}

// Bit i set where byte i of `digits` (bytes less '0') is a decimal digit.
[[gnu::target("ssse3"), gnu::always_inline]] inline unsigned digitBytes(__m128i digits) {
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(digits, _mm_set1_epi8(9)), digits)));
}

// Spaces and line feeds among the 16 bytes at p + 16 * i, bit 16 * i + j for byte j.
[[gnu::target("ssse3"), gnu::always_inline]] inline std::uint64_t separatorsInChunk(const char* p, int i) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
  const __m128i matches =
      _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n')));
  return std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(matches))} << (16 * i);
}

// Spaces and line feeds among the 64 bytes at p, bit i for byte i; the last 16
// are looked at only when the first 48 hold fewer than the four of a vertex
// line (most lines are shorter).
[[gnu::target("ssse3"), gnu::always_inline]] inline std::uint64_t separatorsAt(const char* p) {
  std::uint64_t separators = separatorsInChunk(p, 0) | separatorsInChunk(p, 1) | separatorsInChunk(p, 2);
  std::uint64_t fourth = separators & (separators - 1);
  fourth &= fourth - 1;
  fourth &= fourth - 1;
  if (fourth == 0) {
    separators |= separatorsInChunk(p, 3);
  }
  return separators;
}

// The position of the lowest set bit of `bits`, which it then clears.
inline unsigned takeLowestBit(std::uint64_t& bits) {
  unsigned position = static_cast<unsigned>(std::countr_zero(bits));
  bits &= bits - 1;
  return position;
}

// One number of a vertex line, taken apart: its mantissa's digits lined up for
// the multiply-adds, the power of ten to apply to them, and its sign.
struct NumberShape {
  __m128i digits;
  std::int32_t power;
  unsigned negative;
};

// For a number whose bytes after the point hold others that are no digits (bit
// i of `after_point` for byte i): whether it ends in an exponent part
// [eE][+-]?D that begins with the first of them, of one or two digits or of
// three with a leading zero (as some C libraries print it), and where that
// begins and what it is worth. (More digits would make a power of ten that
// the double precision way cannot apply.)
[[gnu::always_inline]] inline bool shapeExponentPart(const char* q, unsigned length, unsigned after_point,
                                                     unsigned& marker, std::int32_t& exponent) {
  marker = static_cast<unsigned>(std::countr_zero(after_point));
  // Nothing but a sign may come between the marker and the digits.
  const unsigned rest = after_point & (after_point - 1);
  const unsigned sign = rest != 0 ? 1 : 0;
  const unsigned digits = length - marker - 1 - sign;
  const char sign_char = q[marker + 1];
  if ((q[marker] | 0x20) != 'e' || rest != sign << (marker + 1) || digits - 1 > 2 ||
      (sign != 0 && sign_char != '-' && sign_char != '+') || (digits == 3 && q[marker + 1 + sign] != '0')) {
    return false;
  }
  // The last two bytes, the tens digit first (x86 is little-endian); with one
  // digit the first is the marker or the sign, and left out.
  std::uint16_t last_two;
  std::memcpy(&last_two, q + length - 2, sizeof last_two);
  last_two ^= 0x3030;
  const unsigned tens = digits >= 2 ? last_two & 0xFFu : 0;
  const auto magnitude = static_cast<std::int32_t>((last_two >> 8) + 10 * tens);
  exponent = sign_char == '-' ? -magnitude : magnitude;
  return true;
}

// The shape of the `length` bytes at offset `start` of the line at p, if they
// read -?W.F (one to seven digits either side of the point) with an optional
// exponent part, [eE][+-]?D with one to three digits, the forms of printf's
// "%f" and "%e"; false otherwise, and for a power of ten that the double
// precision way cannot apply.
[[gnu::target("ssse3"), gnu::always_inline]] inline bool shapeVectorNumber(const char* p, unsigned start,
                                                                           unsigned length,
                                                                           NumberShape& shape) {
  const unsigned negative = p[start] == '-' ? 1 : 0;
  const char* q = p + start + negative;
  length -= negative;
  if (length - 3 > 13) {
    return false;  // at least "D.D", at most the sixteen bytes loaded
  }
  __m128i digits = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)), _mm_set1_epi8('0'));
  // The number's bytes that are not digits: the point, and an exponent part's
  // marker and sign.
  const unsigned others = ~digitBytes(digits) & ((1u << length) - 1);
  const auto whole = static_cast<unsigned>(std::countr_zero(others | 0x10000u));
  const unsigned after_point = others & (others - 1);
  unsigned fraction = length - whole - 1;
  std::int32_t power = -static_cast<std::int32_t>(fraction);
  if (after_point != 0) {
    unsigned marker = 0;
    std::int32_t exponent = 0;
    if (!shapeExponentPart(q, length, after_point, marker, exponent)) {
      return false;
    }
    fraction = marker - whole - 1;
    power = exponent - static_cast<std::int32_t>(fraction);
    if (static_cast<std::uint32_t>(power + kDoublePowerLimit) > 2 * kDoublePowerLimit) {
      return false;
    }
  }
  // The counts first: they keep the look at q[whole] inside the number.
  if (whole - 1 > 6 || fraction - 1 > 6 || q[whole] != '.') {
    return false;
  }
  __m128i mask = _mm_load_si128(reinterpret_cast<const __m128i*>(kDigitShuffles.masks[whole][fraction]));
  shape = {_mm_shuffle_epi8(digits, mask), power, negative};
  return true;
}

// The value of a number whose shape has been checked, in double precision.
// Answers false for the rare number that lies near a midpoint between two
// floats, which needs the extended arithmetic: that is left to the scalar
// scanners, so that the loops here call nothing and keep their values in
// registers.
[[gnu::target("ssse3"), gnu::always_inline]] inline bool vectorNumberValue(const NumberShape& shape,
                                                                           float& value) {
  // The mantissa's leading and trailing eight digits.
  std::uint64_t halves = halvesValue(shape.digits);
  std::uint64_t mantissa = (halves & 0xFFFFFFFFu) * 100000000u + (halves >> 32);
  return shortDecimalValueInDouble(mantissa, shape.power, shape.negative != 0, value);
}

// Where the line feed and the numbers of a vertex line are.
struct VertexShape {
  unsigned feed;
  NumberShape numbers[3];
};

// Checks that the line at p is a vertex line of the exact shape and takes it
// apart, without converting its numbers yet.
[[gnu::target("ssse3"), gnu::always_inline]] inline bool shapeVectorVertex(const char* p,
                                                                           VertexShape& shape) {
  std::uint64_t separators = separatorsAt(p);
  const unsigned first = takeLowestBit(separators);
  const unsigned second = takeLowestBit(separators);
  const unsigned third = takeLowestBit(separators);
  const unsigned feed = takeLowestBit(separators);
  if (first != 1 || feed >= 64 || p[1] != ' ' || p[second] != ' ' || p[third] != ' ' || p[feed] != '\n') {
    return false;
  }
  shape.feed = feed;
  return shapeVectorNumber(p, 2, second - 2, shape.numbers[0]) &&
         shapeVectorNumber(p, second + 1, third - second - 1, shape.numbers[1]) &&
         shapeVectorNumber(p, third + 1, feed - third - 1, shape.numbers[2]);
}

// The record of a vertex line whose shape has been checked.
// Answers false, leaving the line to the scalar scanners, when one of its
// numbers needs the extended arithmetic.
[[gnu::target("ssse3"), gnu::always_inline]] inline bool convertVectorVertex(const VertexShape& shape,
                                                                             Vertices& vertex) {
  bool settled = true;
  for (std::size_t k = 0; k < 3; ++k) {
    settled &= vectorNumberValue(shape.numbers[k], vertex.vertices[k]);
  }
  return settled;
}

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

// The vector path for the lines of each list.
//
// Vertex lines go two at a time: both lines are checked and taken apart
// first, and only then are their six numbers converted. Each number's
// conversion is a long chain of dependent steps, and a line takes so many
// instructions that the processor cannot look far enough ahead to start the
// next line's chains while the current ones run. With the second line's
// checks placed before the first line's conversions, the chains of both lines
// run side by side.
[[gnu::target("ssse3")]] LineRun readVertexRunSsse3(const char* p, const char* end, VertexList& vertices) {
  std::uint64_t count = 0;
  while (end - p >= kVectorReach && *p == 'v') {
    Vertices* slot = vertices.nextSlot();
    VertexShape first;
    if (!shapeVectorVertex(p, first)) {
      break;
    }
    const char* next = p + first.feed + 1;
    VertexShape second;
    if (vertices.chunk_end - slot >= 2 && end - next >= kVectorReach && *next == 'v' &&
        shapeVectorVertex(next, second)) {
      const bool first_settled = convertVectorVertex(first, slot[0]);
      const bool second_settled = convertVectorVertex(second, slot[1]);
      if (!first_settled) [[unlikely]] {
        break;
      }
      vertices.push();
      p = next;
      count += 1;
      if (!second_settled) [[unlikely]] {
        break;
      }
      vertices.push();
      p = next + second.feed + 1;
      count += 1;
    } else {
      if (!convertVectorVertex(first, slot[0])) [[unlikely]] {
        break;
      }
      vertices.push();
      p = next;
      count += 1;
    }
  }
  return {p, count};
}

// Face lines one at a time: their chains are short.
[[gnu::target("ssse3")]] LineRun readFaceRunSsse3(const char* p, const char* end, FaceList& faces) {
  std::uint64_t count = 0;
  while (end - p >= kVectorReach && *p == 'f') {
    const char* feed = scanVectorFace(p, *faces.nextSlot());
    if (feed == nullptr) {
      break;
    }
    faces.push();
    p = feed + 1;
    ++count;
  }
  return {p, count};
}

// One query of the processor's feature bits (leaf 1, ECX bit 9), where the
// compiler's own check would run a dozen queries at start-up, each of them
// slow in a virtual machine. SSSE3 works on the SSE registers, which every
// x86-64 system saves and restores, so no question to the system is needed.
bool processorHasSsse3() {
  unsigned eax = 0;
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
  return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_SSSE3) != 0;
}

}  // namespace obj2qvr

#endif
