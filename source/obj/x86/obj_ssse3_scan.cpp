#include "obj_ssse3_scan.hpp"

#if defined(OBJ2QVR_SSSE3_KERNELS)

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <type_traits>

#include "ssse3_vertex_numbers.hpp"

namespace obj2qvr {

namespace {

using namespace ssse3;

// The vertex line helpers below are always inlined: the vertex run is one loop
// whose steps the compiler must see whole, and left to itself it puts some of
// them out of line, depending on what else the build holds. (The face run
// comes out best as the compiler lays it out.)

// For a vertex line, one pass over its first 64 bytes (80 for a long line)
// finds its four separators, so that its three numbers are taken apart
// independently of each other, and a byte shuffle lines up each number's
// digits for multiply-adds that give its value. This does in a few vector
// steps what the eight-byte digit arithmetic of the scalar exact-shape
// scanners does in several dozen scalar ones. A line whose bytes that are no
// digits are those of one of the last lines taken apart, in the same places,
// as exporters write the lines of a mesh, needs neither the pass nor the
// checks: it has that line's layout, and only its digits are read. Face lines
// are read in obj_ssse3_face.cpp.

// Where the line feed and the numbers of a vertex line are.
struct VertexShape {
  unsigned feed;
  NumberShape numbers[3];
};

// What the layouts of a pattern's numbers come to, laid out for converting a
// line that fits it in a few vector steps, without taking its numbers apart
// one by one. Per number, one shuffle lines up the last sixteen digits of its
// mantissa (`digits`) and another its exponent's digits at the end of the
// first half of a vector and the digits of a long mantissa before those
// sixteen at the end of the second (`high`), so that one round of
// multiply-adds gives all of them; the line's powers of ten and signs are
// then worked out in one vector each. Where every mantissa has at most eight
// digits, as printf's "%.6e" and "%.6f" write most coordinates, the exponent
// and the mantissa share one vector (kShort), and a line takes fewer steps.
struct CompactLine {
  enum Kind : unsigned { kShort, kAny };
  __m128i digits[3];  // kShort: the exponent's digits in the first half, the mantissa's in the second
  __m128i high[3];    // kAny
  // kAny: the bytes of the sixteen at `tail_offsets` that are taken as they
  // are (~0); the others are taken from one byte earlier, which leaves out a
  // long mantissa's point. All of them for a short mantissa.
  __m128i blends[3];
  __m128i powers;            // lanes 0 to 2: minus each number's fraction digits
  __m128i exponent_signs;    // lanes 0 to 2: ~0 where the exponent is negative
  __m128 signs;              // lanes 0 to 2: the sign bit where the number is negative
  unsigned offsets[3];       // of each mantissa's first byte from the line start
  unsigned tail_offsets[3];  // kAny: of the sixteen bytes that hold its last sixteen digits
  Kind kind = kAny;
};

// A vertex line of the exact shape as the full look below found it, kept for
// the lines after it: exporters write the lines of a mesh alike, and a line
// whose bytes that are no digits are those of a line before it, in the same
// places, has that line's layout and needs no look of its own. Per byte of
// the line's first kVectorLine, `low` and `span` give the bytes that such a line may
// hold there: a digit ('0' and 9 more) where the line has one, the very byte
// where it has another (0 more), anything past the line feed.
struct LinePattern {
  __m128i low[kVectorLine / 16];
  __m128i span[kVectorLine / 16];
  unsigned feed = 0;  // 0 until a line has been kept
  CompactLine compact;
};

// The patterns of the last few lines that no pattern fitted (many meshes
// alternate between a few, such as numbers with and without a minus sign, or
// of 16 and 17 digits), and how well they have been doing: a look for a
// pattern costs little, as a line of another length is told by one byte, and
// a line that fits one is converted in a few steps, but a line that fits none
// costs a full look and the keeping of its own, about three times what the
// quick look for plain numbers costs. Where more than about one line in four
// fits none, as in meshes whose numbers vary in sign and width at random, the
// patterns are left alone for a while, and for longer each time that trying
// them again fails. A line that the quick look does not take needs the full
// look anyway: the patterns are tried again after it.
struct PatternMemo {
  static constexpr unsigned kPatterns = 8;
  static constexpr int kMostCredit = 16;
  // Lines read without patterns before they are tried again: kRest at first,
  // twice as many after each try that fails, up to kLongestRest, and kRest
  // again once the patterns have earned kMostCredit.
  static constexpr unsigned kRest = 32;
  static constexpr unsigned kLongestRest = 4096;

  LinePattern patterns[kPatterns];
  unsigned recent = 0;  // the one that fitted last, tried first
  unsigned oldest = 1;  // the one kept longest ago, which a line that fits none replaces
  int credit = 4;       // one for each line that fitted, less three for each that did not, capped
  unsigned resting = 0;
  unsigned rest = kRest;  // the next rest's length
};

// Checks that the line at p is a vertex line of the exact shape and takes it
// apart, without converting its numbers yet; keeps the layouts of its numbers.
[[gnu::target("ssse3"), gnu::always_inline]] inline bool shapeVectorVertex(const char* p, VertexShape& shape,
                                                                           NumberLayout (&layouts)[3]) {
  std::uint64_t separators = separatorsAt(p);
  const unsigned first = takeLowestBit(separators);
  const unsigned second = takeLowestBit(separators);
  const unsigned third = takeLowestBit(separators);
  unsigned feed = takeLowestBit(separators);  // 64 when the first 64 bytes hold three separators
  if (separators == 0 && feed == 64 && third < 64) {
    // A long line: its line feed must come first among the next sixteen bytes.
    feed += static_cast<unsigned>(std::countr_zero(separatorBits(p + 64) | 0x10000));
  }
  if (first != 1 || feed >= kVectorLine || p[1] != ' ' || p[second] != ' ' || p[third] != ' ' ||
      p[feed] != '\n') {
    return false;
  }
  shape.feed = feed;
  return shapeVectorNumber(p, 2, second - 2, layouts[0], shape.numbers[0]) &&
         shapeVectorNumber(p, second + 1, third - second - 1, layouts[1], shape.numbers[1]) &&
         shapeVectorNumber(p, third + 1, feed - third - 1, layouts[2], shape.numbers[2]);
}

// shapeVectorNumber for the commonest numbers, -?W.F with one to seven digits
// either side of the point: the same shape in fewer steps, for the lines that
// are taken apart without patterns.
[[gnu::target("ssse3"), gnu::always_inline]] inline bool shapePlainVectorNumber(const char* p, unsigned start,
                                                                                unsigned length,
                                                                                NumberShape& shape) {
  const unsigned negative = p[start] == '-' ? 1 : 0;
  const char* q = p + start + negative;
  length -= negative;
  if (length - 3 > 12) {
    return false;  // at least "D.D", at most seven digits either side
  }
  const __m128i digits =
      _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)), _mm_set1_epi8('0'));
  // The number's bytes that are not digits: exactly one, the point.
  const unsigned others = ~digitBytes(digits) & ((1u << length) - 1);
  const auto whole = static_cast<unsigned>(std::countr_zero(others | 0x10000u));
  const unsigned fraction = length - whole - 1;
  // The counts first: they keep the look at q[whole] inside the number.
  if (whole - 1 > 6 || fraction - 1 > 6 || (others & (others - 1)) != 0 || q[whole] != '.') {
    return false;
  }
  const __m128i mask =
      _mm_load_si128(reinterpret_cast<const __m128i*>(kDigitShuffles.masks[whole][fraction]));
  shape.digits = _mm_shuffle_epi8(digits, mask);
  shape.power = -static_cast<std::int32_t>(fraction);
  shape.negative = negative;
  shape.long_mantissa = 0;
  return true;
}

// shapeVectorVertex for a line of three such numbers.
[[gnu::target("ssse3"), gnu::always_inline]] inline bool shapePlainVectorVertex(const char* p,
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
  return shapePlainVectorNumber(p, 2, second - 2, shape.numbers[0]) &&
         shapePlainVectorNumber(p, second + 1, third - second - 1, shape.numbers[1]) &&
         shapePlainVectorNumber(p, third + 1, feed - third - 1, shape.numbers[2]);
}

// Whether the line at p has the bytes of `pattern`'s line wherever those are no
// digits, and digits wherever they are, up to its line feed. A line of another
// length, as most that do not fit are, is told by its byte where the pattern's
// line feed is; that is also how a pattern that holds no line yet (its feed at
// 0, where a vertex line has its 'v') is told.
[[gnu::target("ssse3"), gnu::always_inline]] inline bool matchesPattern(const char* p,
                                                                        const LinePattern& pattern) {
  if (p[pattern.feed] != '\n') {
    return false;
  }
  const auto fitsChunk = [p, &pattern](int i) {
    const __m128i above =
        _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)), pattern.low[i]);
    return _mm_cmpeq_epi8(_mm_min_epu8(above, pattern.span[i]), above);
  };
  __m128i fits =
      _mm_and_si128(_mm_and_si128(fitsChunk(0), fitsChunk(1)), _mm_and_si128(fitsChunk(2), fitsChunk(3)));
  if (pattern.feed >= 64) {  // the last sixteen bytes only for a line that reaches into them
    fits = _mm_and_si128(fits, fitsChunk(4));
  }
  return _mm_movemask_epi8(fits) == 0xFFFF;
}

// Works out `pattern.compact` from the layouts of the pattern's numbers.
[[gnu::target("ssse3"), gnu::always_inline]] inline void keepCompactLine(const NumberLayout (&numbers)[3],
                                                                         LinePattern& pattern) {
  CompactLine& compact = pattern.compact;
  bool short_mantissas = true;
  for (unsigned k = 0; k < 3; ++k) {
    short_mantissas &= numbers[k].long_end == 0 && numbers[k].digits <= 8;
  }
  const __m128i positions = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  for (unsigned k = 0; k < 3; ++k) {
    const NumberLayout& number = numbers[k];
    const __m128i mask = _mm_load_si128(reinterpret_cast<const __m128i*>(number.mask));
    // Bytes 6 and 7: the exponent's last two bytes, the tens digit only where it is one.
    __m128i exponent_mask = _mm_set1_epi8(static_cast<char>(0x80));
    if (number.exponent_end != 0) {
      const unsigned last = number.exponent_end - number.offset - 1;
      assert(last < 16);
      const unsigned tens = number.exponent_tens != 0 ? last - 1 : 0x80;
      exponent_mask = _mm_insert_epi16(exponent_mask, static_cast<int>(last << 8 | tens), 3);
    }
    compact.offsets[k] = number.offset;
    if (short_mantissas) {
      // The shuffle of a short mantissa puts its digits at the end of the
      // vector and clears the bytes before them: with eight digits at most,
      // its first half, where the exponent's go.
      compact.digits[k] = _mm_or_si128(_mm_and_si128(mask, _mm_set_epi64x(-1, 0)),
                                       _mm_and_si128(exponent_mask, _mm_set_epi64x(0, -1)));
    } else if (number.long_end == 0) {
      compact.digits[k] = mask;
      compact.high[k] = exponent_mask;
      compact.blends[k] = _mm_set1_epi8(-1);
      compact.tail_offsets[k] = number.offset;
    } else {
      // As shapeFromLayout takes a long mantissa's last sixteen digits apart.
      compact.digits[k] = positions;
      compact.high[k] = mask;
      compact.blends[k] = _mm_cmpgt_epi8(positions, _mm_set1_epi8(static_cast<char>(15 + number.power)));
      compact.tail_offsets[k] = number.long_end - 16;
    }
  }
  compact.powers = _mm_setr_epi32(numbers[0].power, numbers[1].power, numbers[2].power, 0);
  compact.exponent_signs = _mm_setr_epi32(static_cast<int>(numbers[0].exponent_negative),
                                          static_cast<int>(numbers[1].exponent_negative),
                                          static_cast<int>(numbers[2].exponent_negative), 0);
  compact.signs = _mm_castsi128_ps(_mm_setr_epi32(static_cast<int>(numbers[0].negative << 31),
                                                  static_cast<int>(numbers[1].negative << 31),
                                                  static_cast<int>(numbers[2].negative << 31), 0));
  compact.kind = short_mantissas ? CompactLine::kShort : CompactLine::kAny;
}

// Keeps the line at p, whose shape and the layouts of its numbers have just
// been found, as the pattern.
[[gnu::target("ssse3"), gnu::always_inline]] inline void keepPattern(const char* p, unsigned feed,
                                                                     const NumberLayout (&numbers)[3],
                                                                     LinePattern& pattern) {
  const __m128i zero_digit = _mm_set1_epi8('0');
  const __m128i positions = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  for (int i = 0; i < static_cast<int>(kVectorLine / 16); ++i) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    const __m128i above = _mm_sub_epi8(bytes, zero_digit);
    const __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(above, _mm_set1_epi8(9)), above);
    const __m128i past_feed =
        _mm_cmpgt_epi8(_mm_add_epi8(positions, _mm_set1_epi8(static_cast<char>(16 * i))),
                       _mm_set1_epi8(static_cast<char>(feed)));
    const __m128i low = _mm_or_si128(_mm_and_si128(digit, zero_digit), _mm_andnot_si128(digit, bytes));
    pattern.low[i] = _mm_andnot_si128(past_feed, low);
    pattern.span[i] = _mm_or_si128(_mm_and_si128(digit, _mm_set1_epi8(9)), past_feed);
  }
  // The leading zero of a three-digit exponent is no digit like the others: the
  // exponent's value leaves it out, so a line of the pattern must hold a zero there.
  for (const NumberLayout& number : numbers) {
    if (number.exponent_zero != 0) {
      reinterpret_cast<char*>(pattern.low)[number.exponent_zero] = '0';
      reinterpret_cast<char*>(pattern.span)[number.exponent_zero] = 0;
    }
  }
  pattern.feed = feed;
  keepCompactLine(numbers, pattern);
}

// shapeVectorVertex for a line that fits no pattern, keeping it as `kept`.
// Out of line, so that the loop that inlines shapeVectorLine keeps its values
// in registers for the lines that fit.
[[gnu::target("ssse3"), gnu::noinline]] bool shapeAndKeepVertex(const char* p, LinePattern& kept,
                                                                VertexShape& shape) {
  NumberLayout layouts[3];
  if (!shapeVectorVertex(p, shape, layouts)) {
    kept.feed = 0;  // it fits no line until another is kept
    return false;
  }
  keepPattern(p, shape.feed, layouts, kept);
  return true;
}

// shapeVectorVertex, keeping the line as a pattern where it fits none. Where
// it fits one, answers that pattern's compact form in `compact` instead, and
// only the feed of `shape`: the line is converted from that form.
[[gnu::target("ssse3"), gnu::always_inline]] inline bool shapeVectorLine(const char* p, PatternMemo& memo,
                                                                         VertexShape& shape,
                                                                         const CompactLine*& compact) {
  compact = nullptr;
  if (memo.credit <= 0) {
    if (--memo.resting == 0) {
      memo.credit = 2;
    }
    if (shapePlainVectorVertex(p, shape)) {
      return true;
    }
    // A line that needs the full look costs about as much as one that fits
    // no pattern: the patterns are tried again from the next line on.
    memo.credit = 2;
    NumberLayout layouts[3];
    return shapeVectorVertex(p, shape, layouts);
  }
  const LinePattern* pattern = &memo.patterns[memo.recent];
  if (!matchesPattern(p, *pattern)) {
    pattern = nullptr;
    for (unsigned k = 1; k < PatternMemo::kPatterns; ++k) {
      const unsigned i = (memo.recent + k) % PatternMemo::kPatterns;
      if (matchesPattern(p, memo.patterns[i])) {
        pattern = &memo.patterns[i];
        memo.recent = i;
        break;
      }
    }
    if (pattern == nullptr) {
      memo.credit -= 3;
      if (memo.credit <= 0) {
        memo.resting = memo.rest;
        memo.rest = std::min(2 * memo.rest, PatternMemo::kLongestRest);
      }
      // The recent one stays: it is the likeliest to fit the next line.
      unsigned kept = memo.oldest == memo.recent ? (memo.oldest + 1) % PatternMemo::kPatterns : memo.oldest;
      memo.oldest = (kept + 1) % PatternMemo::kPatterns;
      memo.recent = kept;
      return shapeAndKeepVertex(p, memo.patterns[kept], shape);
    }
  }
  if (memo.credit < PatternMemo::kMostCredit) {
    memo.credit += 1;
  } else {
    memo.rest = PatternMemo::kRest;
  }
  shape.feed = pattern->feed;
  compact = &pattern->compact;
  return true;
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

// The digits of number k of a line that fits a pattern of kind kShort: its
// exponent's at the end of the first half, its mantissa's at the end of the second.
[[gnu::target("ssse3"), gnu::always_inline]] inline __m128i shortCompactDigits(const char* p,
                                                                               const CompactLine& compact,
                                                                               int k) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + compact.offsets[k]));
  return _mm_shuffle_epi8(_mm_sub_epi8(bytes, _mm_set1_epi8('0')), compact.digits[k]);
}

// The values of the digits of number k of a line that fits a pattern of kind
// kAny, as 32-bit lanes: the leading and the trailing eight of its mantissa's
// last sixteen, its exponent's, and those of a long mantissa before the sixteen.
[[gnu::target("ssse3"), gnu::always_inline]] inline __m128i anyCompactValues(const char* p,
                                                                             const CompactLine& compact,
                                                                             int k) {
  const __m128i zero_digit = _mm_set1_epi8('0');
  const char* tail = p + compact.tail_offsets[k];
  const __m128i tail_bytes = _mm_or_si128(
      _mm_and_si128(compact.blends[k], _mm_loadu_si128(reinterpret_cast<const __m128i*>(tail))),
      _mm_andnot_si128(compact.blends[k], _mm_loadu_si128(reinterpret_cast<const __m128i*>(tail - 1))));
  const __m128i first_bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + compact.offsets[k]));
  return eightDigitValues(_mm_shuffle_epi8(_mm_sub_epi8(tail_bytes, zero_digit), compact.digits[k]),
                          _mm_shuffle_epi8(_mm_sub_epi8(first_bytes, zero_digit), compact.high[k]));
}

// The end of converting a line that fits a pattern with a compact form, from
// its exponents' values (lanes 0 to 2) and its mantissas as exact doubles (the
// first two numbers', the third's in lane 0): the same double operations as
// shortDecimalValueInDouble on the same values, so the same floats and the
// same verdicts. Answers false where a power of ten is one that the double
// precision way cannot apply or a number lies near a midpoint.
[[gnu::target("ssse3"), gnu::always_inline]] inline bool finishCompactLine(__m128i exponents,
                                                                           __m128d first_two, __m128d third,
                                                                           const CompactLine& compact,
                                                                           Vertices& vertex) {
  // Negated as in two's complement, where the exponent is negative.
  const __m128i powers =
      _mm_add_epi32(compact.powers,
                    _mm_sub_epi32(_mm_xor_si128(exponents, compact.exponent_signs), compact.exponent_signs));
  // An index I lies in the table, from 0 to 2 * kDoublePowerLimit, where
  // neither I nor 2 * kDoublePowerLimit - I has its sign bit set.
  const __m128i indices = _mm_add_epi32(powers, _mm_set1_epi32(kDoublePowerLimit));
  const __m128i outside =
      _mm_or_si128(indices, _mm_sub_epi32(_mm_set1_epi32(2 * kDoublePowerLimit), indices));
  if ((_mm_movemask_ps(_mm_castsi128_ps(outside)) & 7) != 0) {
    return false;
  }
  const auto index = [](__m128i lane) {
    return static_cast<std::size_t>(static_cast<std::uint32_t>(_mm_cvtsi128_si32(lane)));
  };
  const std::size_t first_index = index(indices);
  const std::size_t second_index = index(_mm_shuffle_epi32(indices, _MM_SHUFFLE(1, 1, 1, 1)));
  const std::size_t third_index = index(_mm_shuffle_epi32(indices, _MM_SHUFFLE(2, 2, 2, 2)));
  const __m128d first_approximate =
      _mm_mul_pd(first_two, _mm_set_pd(kDoublePowersOfTen[second_index], kDoublePowersOfTen[first_index]));
  const __m128d third_approximate = _mm_mul_sd(third, _mm_load_sd(&kDoublePowersOfTen[third_index]));
  const __m128 floats = _mm_xor_ps(
      _mm_movelh_ps(_mm_cvtpd_ps(first_approximate), _mm_cvtpd_ps(third_approximate)), compact.signs);
  _mm_storel_pi(reinterpret_cast<__m64*>(vertex.vertices.data()), floats);
  _mm_store_ss(&vertex.vertices[2], _mm_movehl_ps(floats, floats));
  // The low halves of the three approximations.
  const __m128i low_halves = _mm_castps_si128(_mm_shuffle_ps(
      _mm_castpd_ps(first_approximate), _mm_castpd_ps(third_approximate), _MM_SHUFFLE(0, 0, 2, 0)));
  return (settledLanes(low_halves) & 7) == 7;
}

// The record of a line that fits a pattern with a compact form: the same
// values and verdicts as taking it apart by the pattern's layouts and
// converting its numbers with vectorNumberValue. Answers false where a power
// of ten is one that the double precision way cannot apply or a number lies
// near a midpoint, leaving the line to the scalar scanners.
[[gnu::target("ssse3"), gnu::always_inline]] inline bool convertCompactLine(const char* p,
                                                                            const CompactLine& compact,
                                                                            Vertices& vertex) {
  if (compact.kind == CompactLine::kShort) {
    // Lanes: the first number's exponent, its mantissa, the second's; and the third's twice.
    const __m128 first_two = _mm_castsi128_ps(
        eightDigitValues(shortCompactDigits(p, compact, 0), shortCompactDigits(p, compact, 1)));
    const __m128i third_digits = shortCompactDigits(p, compact, 2);
    const __m128 third = _mm_castsi128_ps(eightDigitValues(third_digits, third_digits));
    const __m128i exponents = _mm_castps_si128(_mm_shuffle_ps(first_two, third, _MM_SHUFFLE(1, 0, 2, 0)));
    const __m128i mantissas = _mm_castps_si128(_mm_shuffle_ps(first_two, third, _MM_SHUFFLE(1, 1, 3, 1)));
    // Below 10^8, exact as doubles.
    return finishCompactLine(exponents, _mm_cvtepi32_pd(mantissas),
                             _mm_cvtepi32_pd(_mm_shuffle_epi32(mantissas, _MM_SHUFFLE(3, 2, 3, 2))), compact,
                             vertex);
  }
  const __m128i first = anyCompactValues(p, compact, 0);
  const __m128i second = anyCompactValues(p, compact, 1);
  const __m128i third = anyCompactValues(p, compact, 2);
  // Lanes 2 of each: the exponents.
  const __m128i exponents = _mm_castps_si128(_mm_shuffle_ps(
      _mm_castsi128_ps(_mm_unpackhi_epi32(first, second)), _mm_castsi128_ps(third), _MM_SHUFFLE(2, 2, 1, 0)));
  __m128i first_large;
  __m128i third_large;
  const __m128d first_two = headedMantissas(first, second, first_large);
  const __m128d third_value = headedMantissas(third, third, third_large);
  const auto large = static_cast<unsigned>(_mm_movemask_ps(
      _mm_castsi128_ps(_mm_or_si128(first_large, _mm_and_si128(third_large, _mm_set_epi32(0, 0, 0, -1))))));
  return finishCompactLine(exponents, first_two, third_value, compact, vertex) && (large & 5) == 0;
}

// convertVectorVertex for two lines at once, their six numbers in three pairs
// (in fewer steps where all of them have short mantissas, as nearly every
// mesh's do); each line's answer as convertVectorVertex gives it.
[[gnu::target("ssse3"), gnu::always_inline]] inline void convertVectorVertices(
    const VertexShape& first, const VertexShape& second, Vertices& first_vertex, Vertices& second_vertex,
    bool& first_settled, bool& second_settled) {
  const NumberShape* f = first.numbers;
  const NumberShape* s = second.numbers;
  std::array<float, 3>& a = first_vertex.vertices;
  std::array<float, 3>& b = second_vertex.vertices;
  unsigned first_pair = 0;
  unsigned middle_pair = 0;
  unsigned last_pair = 0;
  if ((f[0].long_mantissa | f[1].long_mantissa | f[2].long_mantissa | s[0].long_mantissa |
       s[1].long_mantissa | s[2].long_mantissa) == 0) {
    first_pair = shortPairValues(f[0], f[1], a[0], a[1]);
    middle_pair = shortPairValues(f[2], s[0], a[2], b[0]);
    last_pair = shortPairValues(s[1], s[2], b[1], b[2]);
  } else {
    first_pair = anyPairValues(f[0], f[1], a[0], a[1]);
    middle_pair = anyPairValues(f[2], s[0], a[2], b[0]);
    last_pair = anyPairValues(s[1], s[2], b[1], b[2]);
  }
  first_settled = first_pair == 3 && (middle_pair & 1) != 0;
  second_settled = (middle_pair & 2) != 0 && last_pair == 3;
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
  PatternMemo memo;
  bool ended = false;  // by a line that the kernel does not take
  while (!ended && end - p >= kVectorReach && *p == 'v') {
    // The chunk's slots are filled through a local cursor and kept in one
    // step: kept one at a time, the list's cursor in memory takes a load and
    // a store per record, on the chain of every record that follows.
    Vertices* const slots = vertices.nextSlot();
    const std::size_t room = vertices.room();
    std::size_t filled = 0;
    while (filled < room && end - p >= kVectorReach && *p == 'v') {
      VertexShape first;
      const CompactLine* first_compact = nullptr;
      if (!shapeVectorLine(p, memo, first, first_compact)) {
        ended = true;
        break;
      }
      const char* next = p + first.feed + 1;
      if (first_compact != nullptr) {
        if (!convertCompactLine(p, *first_compact, slots[filled])) [[unlikely]] {
          ended = true;
          break;
        }
        ++filled;
        p = next;
        continue;
      }
      VertexShape second;
      const CompactLine* second_compact = nullptr;
      if (room - filled >= 2 && end - next >= kVectorReach && *next == 'v' &&
          shapeVectorLine(next, memo, second, second_compact)) {
        if (second_compact != nullptr) {
          // The first line on its own; the second, left for the next turn,
          // fits its pattern again there.
          if (!convertVectorVertex(first, slots[filled])) [[unlikely]] {
            ended = true;
            break;
          }
          ++filled;
          p = next;
          continue;
        }
        bool first_settled = false;
        bool second_settled = false;
        convertVectorVertices(first, second, slots[filled], slots[filled + 1], first_settled, second_settled);
        if (!first_settled) [[unlikely]] {
          ended = true;
          break;
        }
        ++filled;
        p = next;
        if (!second_settled) [[unlikely]] {
          ended = true;
          break;
        }
        ++filled;
        p = next + second.feed + 1;
      } else {
        if (!convertVectorVertex(first, slots[filled])) [[unlikely]] {
          ended = true;
          break;
        }
        ++filled;
        p = next;
      }
    }
    vertices.pushMany(filled);
    count += filled;
  }
  return {p, count};
}

}  // namespace obj2qvr

#endif
