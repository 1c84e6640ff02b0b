// Taking apart the numbers of an exact-shape vertex line with SSSE3: where
// its separators are, each number's layout (its digits, point and exponent
// part) and its value in double precision. Every helper is always inlined into
// the vertex run (obj_ssse3_scan.cpp). Internal to obj/x86; included only by
// builds with the kernels.
#pragma once

#include <immintrin.h>

#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "obj_ssse3_scan.hpp"
#include "short_decimal.hpp"
#include "ssse3_digits.hpp"

namespace obj2qvr::ssse3 {

// A vertex line of the exact shape takes up to kVectorLine bytes, its line feed
// included: "v", three numbers of up to 23 bytes (a sign, a point and twenty
// digits; a sign and a short mantissa with its exponent part take fewer), the
// blanks and the feed. kVectorReach covers those and the sixteen bytes loaded
// from the start of the last number.
inline constexpr unsigned kVectorLine = 80;
static_assert(kVectorReach >= kVectorLine + 16);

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

inline constexpr HeadShuffles kHeadShuffles = makeHeadShuffles();

// The numbers that the two halves of `digits` spell: the first half's in the
// low 32 bits, the second half's in the high ones.
[[gnu::target("ssse3"), gnu::always_inline]] inline std::uint64_t halvesValue(__m128i digits) {
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(eightDigitValues(digits, digits)));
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
  unsigned digits;    // of a short mantissa, leading zeros included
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
  layout.digits = 0;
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
  layout.digits = whole + fraction;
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

// roundsToTheSameFloat on each 32-bit lane that holds the low half of a
// double: the 29 bits below a float's last place less kNearMidpointStart,
// which then lies within +-2^29, must not be 0 to kNearMidpointWidth, that is,
// it or kNearMidpointWidth less it must have its sign bit set. Bit i of the
// answer is set where lane i's double is settled.
[[gnu::target("ssse3"), gnu::always_inline]] inline unsigned settledLanes(__m128i low_halves) {
  const __m128i dropped = _mm_and_si128(low_halves, _mm_set1_epi32(static_cast<int>(kDroppedBitsMask)));
  const __m128i distance = _mm_sub_epi32(dropped, _mm_set1_epi32(static_cast<int>(kNearMidpointStart)));
  const __m128i apart =
      _mm_or_si128(distance, _mm_sub_epi32(_mm_set1_epi32(static_cast<int>(kNearMidpointWidth)), distance));
  return static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(apart)));
}

// What the values of two numbers come to from their mantissas as exact
// doubles: the same double operations as shortDecimalValueInDouble on the same
// values, in the two lanes of SSE2 doubles, so the same floats and the same
// verdicts. Answers bit 0 set when `a` is settled and bit 1 when `b` is.
[[gnu::target("ssse3"), gnu::always_inline]] inline unsigned pairValuesFrom(__m128d exact,
                                                                            const NumberShape& a,
                                                                            const NumberShape& b,
                                                                            float& value_a, float& value_b) {
  const __m128d powers =
      _mm_set_pd(kDoublePowersOfTen[static_cast<std::size_t>(b.power + kDoublePowerLimit)],
                 kDoublePowersOfTen[static_cast<std::size_t>(a.power + kDoublePowerLimit)]);
  const __m128d approximate = _mm_mul_pd(exact, powers);
  const __m128i signs =
      _mm_set_epi32(0, 0, static_cast<int>(b.negative << 31), static_cast<int>(a.negative << 31));
  const __m128 floats = _mm_xor_ps(_mm_cvtpd_ps(approximate), _mm_castsi128_ps(signs));
  value_a = _mm_cvtss_f32(floats);
  value_b = _mm_cvtss_f32(_mm_shuffle_ps(floats, floats, 1));
  // Lane 0 is a's low half, lane 2 b's.
  const unsigned settled = settledLanes(_mm_castpd_si128(approximate));
  return (settled & 1u) | ((settled >> 1) & 2u);
}

// Integers below 2^52 in the 64-bit lanes as exact doubles: the bits of
// 2^52 + M read as a double, less 2^52.
[[gnu::target("ssse3"), gnu::always_inline]] inline __m128d exactDoubles(__m128i below_2_to_52) {
  const __m128i two_to_52 = _mm_set1_epi64x(0x4330000000000000);
  return _mm_sub_pd(_mm_castsi128_pd(_mm_or_si128(below_2_to_52, two_to_52)), _mm_castsi128_pd(two_to_52));
}

// vectorNumberValue for two numbers of a short mantissa (fifteen digits at
// most) side by side, in about half the steps: M = 10^8 * leading + trailing
// eight digits in 64-bit lanes (pmuludq), exact as a double below 10^15.
[[gnu::target("ssse3"), gnu::always_inline]] inline unsigned shortPairValues(const NumberShape& a,
                                                                             const NumberShape& b,
                                                                             float& value_a, float& value_b) {
  assert(a.long_mantissa == 0 && b.long_mantissa == 0);
  // Lanes: a's leading eight digits, its trailing eight, b's leading, b's trailing.
  const __m128i groups = eightDigitValues(a.digits, b.digits);
  const __m128i mantissas =
      _mm_add_epi64(_mm_mul_epu32(groups, _mm_set1_epi32(100000000)), _mm_srli_epi64(groups, 32));
  return pairValuesFrom(exactDoubles(mantissas), a, b, value_a, value_b);
}

// The mantissas M = 10^16 * head + 10^8 * leading + trailing of two numbers
// whose digits' values are `a` and `b` (eightDigitValues of a number's last
// sixteen digits and of a vector with the digits before those, the head, at
// the end of its second half), as exact doubles where M is below 2^63, that is
// where the head is below 922 (as vectorNumberValue requires; a number with a
// larger head is not settled). M as a double is its high and low 32 bits as
// exact doubles, the high ones times 2^32 (exact), added: one rounding, as
// converting M at once gives. Sets `large` to ~0 in lane 0 for a's head of 922
// or more and in lane 2 for b's.
[[gnu::target("ssse3"), gnu::always_inline]] inline __m128d headedMantissas(__m128i a, __m128i b,
                                                                            __m128i& large) {
  const __m128i tails = _mm_unpacklo_epi64(a, b);
  const __m128i heads = _mm_srli_epi64(_mm_unpackhi_epi64(a, b), 32);
  const __m128i ten_to_8 = _mm_set1_epi32(100000000);
  const __m128i tail_values = _mm_add_epi64(_mm_mul_epu32(tails, ten_to_8), _mm_srli_epi64(tails, 32));
  // 10^16 * head as (10^8 * head) * 10^8, the first product below 2^37 taken
  // in its two 32-bit halves.
  const __m128i head_by_10_8 = _mm_mul_epu32(heads, ten_to_8);
  const __m128i head_by_10_16 =
      _mm_add_epi64(_mm_mul_epu32(head_by_10_8, ten_to_8),
                    _mm_slli_epi64(_mm_mul_epu32(_mm_srli_epi64(head_by_10_8, 32), ten_to_8), 32));
  const __m128i mantissas = _mm_add_epi64(head_by_10_16, tail_values);
  large = _mm_cmpgt_epi32(heads, _mm_set1_epi32(921));
  const __m128d high = _mm_mul_pd(exactDoubles(_mm_srli_epi64(mantissas, 32)), _mm_set1_pd(4294967296.0));
  const __m128d low = exactDoubles(_mm_and_si128(mantissas, _mm_set1_epi64x(0xFFFFFFFF)));
  return _mm_add_pd(high, low);
}

// The same for two numbers of which either may have a long mantissa (the head
// is 0 for a short one), through headedMantissas.
[[gnu::target("ssse3"), gnu::always_inline]] inline unsigned anyPairValues(const NumberShape& a,
                                                                           const NumberShape& b,
                                                                           float& value_a, float& value_b) {
  const __m128i none = _mm_setzero_si128();
  // Lanes of each: its leading eight digits (of the last sixteen), its trailing
  // eight, the head's first digits (none), the head.
  const __m128i in_a = eightDigitValues(a.digits, a.long_mantissa != 0 ? a.head : none);
  const __m128i in_b = eightDigitValues(b.digits, b.long_mantissa != 0 ? b.head : none);
  __m128i large;
  const unsigned settled = pairValuesFrom(headedMantissas(in_a, in_b, large), a, b, value_a, value_b);
  const auto large_heads = static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(large)));
  return settled & ~((large_heads & 1u) | ((large_heads >> 1) & 2u));
}

}  // namespace obj2qvr::ssse3
