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

// For a vertex line, one pass over its first 64 bytes (80 for a long line)
// finds its four separators, so that its three numbers are taken apart
// independently of each other, and a byte shuffle lines up each number's
// digits for multiply-adds that give its value. This does in a few vector
// steps what the eight-byte digit arithmetic of the scalar exact-shape
// scanners does in several dozen scalar ones. A line whose bytes that are no
// digits are those of one of the last lines taken apart, in the same places,
// as exporters write the lines of a mesh, needs neither the pass nor the
// checks: it has that line's layout, and only its digits are read. Face lines
// follow below.

// A vertex line of the exact shape takes up to kVectorLine bytes, its line feed
// included: "v", three numbers of up to 23 bytes (a sign, a point and twenty
// digits; a sign and a short mantissa with its exponent part take fewer), the
// blanks and the feed. kVectorReach covers those and the sixteen bytes loaded
// from the start of the last number.
constexpr unsigned kVectorLine = 80;
static_assert(kVectorReach >= kVectorLine + 16);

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
constexpr DigitShuffles<16> kDigitShuffles = makeDigitShuffles<16>(true);
// The first two indices of a face line, each in its own half, by their lengths.
constexpr DigitShuffles<8> kIndexShuffles = makeDigitShuffles<8>(false);

// For a long mantissa W.F (16 to 22 digits) whose last sixteen digits are taken
// apart on their own: the shuffle of its first sixteen bytes that moves the
// digits before those, 0 to 6 of them, to the end of a 16-byte vector, the
// point left out, by the counts of whole digits (1 to 15) and of those digits.
struct HeadShuffles {
  alignas(16) std::uint8_t masks[16][7][16];
};

constexpr HeadShuffles makeHeadShuffles() {
  HeadShuffles shuffles{};
  for (unsigned whole = 0; whole < 16; ++whole) {
    for (unsigned head = 0; head < 7; ++head) {
      std::uint8_t* mask = shuffles.masks[whole][head];
      for (unsigned i = 0; i < 16; ++i) {
        mask[i] = 0x80;
      }
      for (unsigned j = 0; j < head; ++j) {
        mask[16 - head + j] = static_cast<std::uint8_t>(j < whole ? j : j + 1);
      }
    }
  }
  return shuffles;
}

constexpr HeadShuffles kHeadShuffles = makeHeadShuffles();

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

// Spaces and line feeds among the 16 bytes at `at`, bit j for byte j, and among
// those at p + 16 * i, bit 16 * i + j.
[[gnu::target("ssse3"), gnu::always_inline]] inline unsigned separatorBits(const char* at) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  const __m128i matches =
      _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n')));
  return static_cast<unsigned>(_mm_movemask_epi8(matches));
}

[[gnu::target("ssse3"), gnu::always_inline]] inline std::uint64_t separatorsInChunk(const char* p, int i) {
  return std::uint64_t{separatorBits(p + 16 * i)} << (16 * i);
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
[[gnu::always_inline]] inline unsigned takeLowestBit(std::uint64_t& bits) {
  unsigned position = static_cast<unsigned>(std::countr_zero(bits));
  bits &= bits - 1;
  return position;
}

// One number of a vertex line, taken apart: its mantissa's digits lined up for
// the multiply-adds (a long one's last sixteen digits, and the digits before
// those at the end of `head`), the power of ten to apply to them, and its sign.
struct NumberShape {
  __m128i digits;
  __m128i head;
  std::int32_t power;
  unsigned negative;
  unsigned long_mantissa;
};

// Where a number's parts stand in its line and what follows from them: all
// that a line whose bytes that are no digits are the same needs to take the
// number apart.
struct NumberLayout {
  const std::uint8_t* mask;    // the shuffle that lines up the mantissa's (first) digits
  unsigned offset;             // of the mantissa's first byte from the line start
  std::int32_t power;          // minus the number of fraction digits
  unsigned exponent_end;       // just past the exponent part's digits; 0 without one
  unsigned exponent_tens;      // 0xFF when the exponent has a tens digit, else 0
  unsigned exponent_negative;  // ~0 when the exponent is negative, else 0
  unsigned exponent_zero;      // of the leading zero of three exponent digits; 0 without one
  unsigned negative;
  unsigned long_end;  // for a long mantissa, just past it; 0 for one in sixteen bytes
};

// The value of the exponent part of a number of `layout` in the line at p: its
// last two bytes, the tens digit first (x86 is little-endian), the first left
// out when there is a single digit (it is the marker or the sign then). A
// three-digit exponent part has been checked to begin with a zero.
[[gnu::always_inline]] inline std::int32_t exponentValue(const char* p, const NumberLayout& layout) {
  std::uint16_t last_two;
  std::memcpy(&last_two, p + layout.exponent_end - 2, sizeof last_two);
  last_two ^= 0x3030;
  const unsigned magnitude = (last_two >> 8) + 10 * (last_two & layout.exponent_tens);
  // Negated as in two's complement, where the exponent is negative.
  return static_cast<std::int32_t>((magnitude ^ layout.exponent_negative) - layout.exponent_negative);
}

// Takes apart a number of `layout` in the line at p; false when its power of
// ten is one that the double precision way cannot apply.
[[gnu::target("ssse3"), gnu::always_inline]] inline bool shapeFromLayout(const char* p,
                                                                         const NumberLayout& layout,
                                                                         NumberShape& shape) {
  const __m128i digits =
      _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + layout.offset)), _mm_set1_epi8('0'));
  std::int32_t power = layout.power;
  if (layout.exponent_end != 0) {
    power += exponentValue(p, layout);
    if (static_cast<std::uint32_t>(power + kDoublePowerLimit) > 2 * kDoublePowerLimit) {
      return false;
    }
  }
  const __m128i mask = _mm_load_si128(reinterpret_cast<const __m128i*>(layout.mask));
  shape.power = power;
  shape.negative = layout.negative;
  if (layout.long_end == 0) {
    shape.digits = _mm_shuffle_epi8(digits, mask);
    shape.long_mantissa = 0;  // `head` is left unset
    return true;
  }
  // The last sixteen digits: the last sixteen bytes, where the point is not
  // among them, else the fraction digits from those and the digits before the
  // point from the sixteen bytes that begin one byte earlier.
  const char* last = p + layout.long_end - 16;
  const __m128i last_bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(last));
  const __m128i shifted_bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(last - 1));
  const __m128i positions = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m128i fraction_digits = _mm_cmpgt_epi8(positions, _mm_set1_epi8(static_cast<char>(15 + power)));
  const __m128i tail = _mm_or_si128(_mm_and_si128(fraction_digits, last_bytes),
                                    _mm_andnot_si128(fraction_digits, shifted_bytes));
  shape.digits = _mm_sub_epi8(tail, _mm_set1_epi8('0'));
  shape.head = _mm_shuffle_epi8(digits, mask);
  shape.long_mantissa = 1;
  return true;
}

// For a number whose bytes after its digits and point hold others that are no
// digits (bit i of `after_point` for byte i, counted from q): whether it ends
// in an exponent part [eE][+-]?D that begins with the first of them, of one or
// two digits or of three with a leading zero (as some C libraries print it),
// and if so, where it begins and its layout. (More digits would make a power
// of ten that the double precision way cannot apply.)
[[gnu::always_inline]] inline bool shapeExponentPart(const char* q, unsigned length, unsigned after_point,
                                                     unsigned& marker, NumberLayout& layout) {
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
  layout.exponent_end = layout.offset + length;
  layout.exponent_zero = digits == 3 ? layout.offset + marker + 1 + sign : 0;
  layout.exponent_tens = digits >= 2 ? 0xFFu : 0;
  layout.exponent_negative = sign_char == '-' ? ~0u : 0;
  return true;
}

// The layout of a long mantissa W.F of `length` bytes (17 to 23) at q, whose
// first sixteen bytes less '0' are `first`: 16 to 22 digits, one to fifteen of
// them before the point, and no exponent part, as printf's "%.17g" writes most
// numbers; and the number taken apart. False for anything else. (Whether the
// digits make a mantissa below 2^63, as they do with at most 18 of them after
// leading zeros, the conversion checks.)
[[gnu::target("ssse3"), gnu::always_inline]] inline bool shapeLongNumber(const char* p, const char* q,
                                                                         unsigned length, __m128i first,
                                                                         NumberLayout layout,
                                                                         NumberLayout& found,
                                                                         NumberShape& shape) {
  const unsigned first_others = ~digitBytes(first) & 0xFFFFu;
  const auto whole = static_cast<unsigned>(std::countr_zero(first_others | 0x10000u));
  const unsigned fraction = length - whole - 1;
  const __m128i last =
      _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + length - 16)), _mm_set1_epi8('0'));
  const unsigned last_others = ~digitBytes(last) & 0xFFFFu;
  // The point is the one byte that is no digit, in the first sixteen bytes and
  // in the last sixteen too where it lies among those.
  const unsigned point_in_last = fraction <= 15 ? 1u << (15 - fraction) : 0;
  if (whole - 1 > 14 || first_others != 1u << whole || last_others != point_in_last || q[whole] != '.') {
    return false;
  }
  layout.mask = kHeadShuffles.masks[whole][length - 17];
  layout.power = -static_cast<std::int32_t>(fraction);
  layout.long_end = layout.offset + length;
  const bool taken = shapeFromLayout(p, layout, shape);
  found = layout;
  return taken;
}

// The layout of the `length` bytes at offset `start` of the line at p, if they
// read -?W.F (one to fifteen digits, the point optional) with an optional
// exponent part, [eE][+-]?D, or are a long mantissa, the forms of printf's
// "%f", "%e" and "%g", and the number taken apart; false otherwise, and for a
// power of ten that the double precision way cannot apply.
[[gnu::target("ssse3"), gnu::always_inline]] inline bool shapeVectorNumber(const char* p, unsigned start,
                                                                           unsigned length,
                                                                           NumberLayout& found,
                                                                           NumberShape& shape) {
  // Worked out in a copy of its own, which stays in registers, and stored once
  // all of it is known.
  NumberLayout layout;
  const unsigned negative = p[start] == '-' ? 1 : 0;
  const char* q = p + start + negative;
  length -= negative;
  if (length - 1 > 22) {
    return false;  // at least a digit, at most a point and 22 digits
  }
  __m128i digits = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)), _mm_set1_epi8('0'));
  layout.offset = start + negative;
  layout.exponent_end = 0;
  layout.exponent_zero = 0;
  layout.exponent_tens = 0;
  layout.exponent_negative = 0;
  layout.negative = negative;
  layout.long_end = 0;
  if (length > 16) {
    return shapeLongNumber(p, q, length, digits, layout, found, shape);
  }
  // The number's bytes that are not digits: the point, and an exponent part's
  // marker and sign. The digits before the first of them are the whole ones;
  // a point may follow them ("1.5", "1.", ".5") or not ("1", "1e-05").
  const unsigned others = ~digitBytes(digits) & ((1u << length) - 1);
  const auto whole = static_cast<unsigned>(std::countr_zero(others | (1u << length)));
  unsigned fraction = length - whole - 1;
  // The look at q[whole] stays within the sixteen bytes loaded.
  if ((others & (others - 1)) != 0 || q[whole] != '.') {
    // Not W.F alone: a whole number, or an exponent part after the digits.
    const unsigned point = q[whole] == '.' ? 1 : 0;
    const unsigned after_point = point != 0 ? others & (others - 1) : others;
    unsigned mantissa_end = length;
    if (after_point != 0 && !shapeExponentPart(q, length, after_point, mantissa_end, layout)) {
      return false;
    }
    fraction = mantissa_end - whole - point;
  }
  // One to fifteen digits: the double precision way takes them exactly.
  if (whole + fraction - 1 > 14) {
    return false;
  }
  layout.mask = kDigitShuffles.masks[whole][fraction];
  layout.power = -static_cast<std::int32_t>(fraction);
  const bool taken = shapeFromLayout(p, layout, shape);
  found = layout;
  return taken;
}

// The value of a number whose shape has been checked, in double precision.
// Answers false for the rare number that lies near a midpoint between two
// floats, which needs the extended arithmetic: that is left to the scalar
// scanners, so that the loops here call nothing and keep their values in
// registers.
[[gnu::target("ssse3"), gnu::always_inline]] inline bool vectorNumberValue(const NumberShape& shape,
                                                                           float& value) {
  if (shape.long_mantissa == 0) {
    // The mantissa's leading and trailing eight digits.
    const std::uint64_t halves = halvesValue(shape.digits);
    const std::uint64_t mantissa = (halves & 0xFFFFFFFFu) * 100000000u + (halves >> 32);
    return shortDecimalValueInDouble(mantissa, shape.power, shape.negative != 0, value);
  }
  // The last sixteen digits in two groups of eight, and the up to six before them.
  const __m128i groups = eightDigitValues(shape.digits, shape.head);
  const auto halves = static_cast<std::uint64_t>(_mm_cvtsi128_si64(groups));
  const auto head = static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(groups, groups))) >> 32;
  const std::uint64_t tail = (halves & 0xFFFFFFFFu) * 100000000u + (halves >> 32);
  // Below 2^63, for the conversion to double: 922 * 10^16 and one less than
  // 10^16 stay below it.
  const std::uint64_t mantissa = (head < 922 ? head : 0) * 10000000000000000u + tail;
  return head < 922 && shortDecimalValueInDouble(mantissa, shape.power, shape.negative != 0, value);
}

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
  PatternMemo memo;
  while (end - p >= kVectorReach && *p == 'v') {
    Vertices* slot = vertices.nextSlot();
    VertexShape first;
    if (!shapeVectorLine(p, memo, first)) {
      break;
    }
    const char* next = p + first.feed + 1;
    VertexShape second;
    if (vertices.room() >= 2 && end - next >= kVectorReach && *next == 'v' &&
        shapeVectorLine(next, memo, second)) {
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
