#include "obj_ssse3_scan.hpp"

#if defined(OBJ2QVR_SSSE3_KERNELS)

#include <immintrin.h>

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
  NumberLayout numbers[3];
};

// The patterns of the last two lines that no pattern fitted (many meshes
// alternate between two, such as numbers with and without a minus sign), and
// how well they have been doing: a look for a pattern costs about a fifth of a
// full look, and a line that fits none costs a full look and the keeping of
// its own. Where fewer than about half the lines fit, the patterns are left
// alone for a while, so that meshes without a pattern lose little.
struct PatternMemo {
  static constexpr int kMostCredit = 8;
  static constexpr unsigned kRest = 32;  // lines read without patterns before they are tried again

  LinePattern patterns[2];
  unsigned recent = 0;  // the one that fitted last, tried first
  int credit = 2;       // the lines that fitted less those that did not, capped
  unsigned resting = 0;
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
// digits, and digits wherever they are, up to its line feed.
[[gnu::target("ssse3"), gnu::always_inline]] inline bool matchesPattern(const char* p,
                                                                        const LinePattern& pattern) {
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

// Keeps the line at p, whose shape (and the layouts of its numbers in
// `pattern`) has just been found, as the pattern.
[[gnu::target("ssse3"), gnu::always_inline]] inline void keepPattern(const char* p, unsigned feed,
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
  for (const NumberLayout& number : pattern.numbers) {
    if (number.exponent_zero != 0) {
      reinterpret_cast<char*>(pattern.low)[number.exponent_zero] = '0';
      reinterpret_cast<char*>(pattern.span)[number.exponent_zero] = 0;
    }
  }
  pattern.feed = feed;
}

// shapeVectorVertex for a line that fits no pattern, keeping it as `kept`.
// Out of line, so that the loop that inlines shapeVectorLine keeps its values
// in registers for the lines that fit.
[[gnu::target("ssse3"), gnu::noinline]] bool shapeAndKeepVertex(const char* p, LinePattern& kept,
                                                                VertexShape& shape) {
  if (!shapeVectorVertex(p, shape, kept.numbers)) {
    kept.feed = 0;  // its layouts are the failed line's now
    return false;
  }
  keepPattern(p, shape.feed, kept);
  return true;
}

// shapeVectorVertex, through a pattern where the line fits one, keeping the
// line as a pattern where it fits neither.
[[gnu::target("ssse3"), gnu::always_inline]] inline bool shapeVectorLine(const char* p, PatternMemo& memo,
                                                                         VertexShape& shape) {
  if (memo.credit <= 0) {
    if (--memo.resting == 0) {
      memo.credit = 1;
    }
    NumberLayout layouts[3];
    return shapePlainVectorVertex(p, shape) || shapeVectorVertex(p, shape, layouts);
  }
  const LinePattern* pattern = &memo.patterns[memo.recent];
  if (pattern->feed == 0 || !matchesPattern(p, *pattern)) {
    LinePattern& other = memo.patterns[memo.recent ^ 1];
    memo.recent ^= 1;
    if (other.feed == 0 || !matchesPattern(p, other)) {
      if (--memo.credit <= 0) {
        memo.resting = PatternMemo::kRest;
      }
      return shapeAndKeepVertex(p, other, shape);
    }
    pattern = &other;
  }
  memo.credit += memo.credit < PatternMemo::kMostCredit ? 1 : 0;
  shape.feed = pattern->feed;
  return shapeFromLayout(p, pattern->numbers[0], shape.numbers[0]) &&
         shapeFromLayout(p, pattern->numbers[1], shape.numbers[1]) &&
         shapeFromLayout(p, pattern->numbers[2], shape.numbers[2]);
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
      if (!shapeVectorLine(p, memo, first)) {
        ended = true;
        break;
      }
      const char* next = p + first.feed + 1;
      VertexShape second;
      if (room - filled >= 2 && end - next >= kVectorReach && *next == 'v' &&
          shapeVectorLine(next, memo, second)) {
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
