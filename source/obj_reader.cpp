#include "obj_reader.hpp"

// The vector paths for vertex and face lines need x86-64 and a compiler that
// can target SSSE3 for single functions; they are chosen at run time.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define OBJ2QVR_VECTOR_SCANNING 1
#else
#define OBJ2QVR_VECTOR_SCANNING 0
#endif

#include <array>
#include <bit>
#include <cstring>
#include <string>

#include "console.hpp"
#include "failure.hpp"
#include "numeric_conversion.hpp"

#if OBJ2QVR_VECTOR_SCANNING
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace obj2qvr {

namespace {

// ---------------------------------------------------------------------------
// Characters

// Classes of the bytes below 0x80; bytes from 0x80 up count as text here and
// are only ever judged by the UTF-8 decoder.
enum : std::uint8_t { kText = 0, kBlank = 1, kFeed = 2 };

constexpr std::array<std::uint8_t, 256> kByteClass = [] {
  std::array<std::uint8_t, 256> classes{};
  for (int c : {0x09, 0x0B, 0x0C, 0x0D, 0x20}) {
    classes[static_cast<std::size_t>(c)] = kBlank;
  }
  classes['\n'] = kFeed;
  return classes;
}();

inline std::uint8_t classOf(char c) { return kByteClass[static_cast<unsigned char>(c)]; }

// The white space that separates tokens: exactly these 25 code points.
constexpr bool isSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes the well-formed UTF-8 sequence at p (p < end, *p >= 0x80). Returns its
// length, or 0 when the bytes there are not a well-formed sequence: overlong
// forms, surrogates, values past U+10FFFF, lead bytes C0, C1 and F5 to FF, stray
// continuation bytes and sequences cut short are all rejected.
std::size_t decodeSequence(const unsigned char* p, const unsigned char* end, char32_t& code_point) {
  unsigned char lead = p[0];
  std::size_t length;
  unsigned char second_low = 0x80;
  unsigned char second_high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0Fu;
    if (lead == 0xE0) second_low = 0xA0;   // no overlong three-byte forms
    if (lead == 0xED) second_high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07u;
    if (lead == 0xF0) second_low = 0x90;   // no overlong four-byte forms
    if (lead == 0xF4) second_high = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - p) < length) {
    return 0;
  }
  if (p[1] < second_low || p[1] > second_high) {
    return 0;
  }
  code_point = (code_point << 6) | (p[1] & 0x3Fu);
  for (std::size_t i = 2; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) {
      return 0;
    }
    code_point = (code_point << 6) | (p[i] & 0x3Fu);
  }
  return length;
}

[[noreturn]] void raiseInvalidUtf8(std::size_t offset) {
  Failure failure(FailureKind::Encoding, "invalid UTF-8 sequence", "splitTokens");
  failure.place.column = offset + 1;
  throw failure;
}

// Calls on_token with every token of `line`, in order, after checking that the
// whole line is well-formed UTF-8 (up to the first bad sequence, which raises).
template <class OnToken>
void scanTokens(std::string_view line, OnToken&& on_token) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(line.data());
  const std::size_t size = line.size();
  constexpr std::size_t kNone = ~std::size_t{0};
  std::size_t token_start = kNone;
  std::size_t i = 0;
  while (i < size) {
    bool space;
    std::size_t length = 1;
    if (bytes[i] < 0x80) {
      space = kByteClass[bytes[i]] != kText;
    } else {
      char32_t code_point = 0;
      length = decodeSequence(bytes + i, bytes + size, code_point);
      if (length == 0) {
        raiseInvalidUtf8(i);
      }
      space = isSpace(code_point);
    }
    if (space) {
      if (token_start != kNone) {
        on_token(line.substr(token_start, i - token_start));
        token_start = kNone;
      }
    } else if (token_start == kNone) {
      token_start = i;
    }
    i += length;
  }
  if (token_start != kNone) {
    on_token(line.substr(token_start));
  }
}

// What the rules need of a line's tokens: the first five and how many there are.
struct LineTokens {
  std::array<std::string_view, 5> first;
  std::size_t count = 0;
};

LineTokens collectTokens(std::string_view line) {
  LineTokens tokens;
  scanTokens(line, [&](std::string_view token) {
    if (tokens.count < tokens.first.size()) {
      tokens.first[tokens.count] = token;
    }
    ++tokens.count;
  });
  return tokens;
}

std::uint64_t columnOf(std::string_view token, std::string_view line) {
  return static_cast<std::uint64_t>(token.data() - line.data()) + 1;
}

// ---------------------------------------------------------------------------
// The rules

// A line that the QVR format cannot hold: the message, the line itself, and stop.
LineVerdict rejectLine(const char* message, std::string_view line, int& exit_status) {
  reportLine(message);
  reportLine(line);
  exit_status = 1;
  return LineVerdict::Stop;
}

LineVerdict readVertex(std::string_view line, const LineTokens& tokens, VertexList& vertices,
                       int& exit_status) {
  if (tokens.count > 4) {
    // The fourth coordinate, and anything after it, is never looked at.
    reportLine("Warning: vertices ", std::to_string(vertices.size()), " uses W value");
  } else if (tokens.count < 4) {
    return rejectLine("Fewer than 3 coordinates per vertex not supported", line, exit_status);
  }
  Vertices vertex{};
  for (std::size_t k = 0; k < 3; ++k) {
    std::string_view text = tokens.first[k + 1];
    try {
      vertex.vertices[k] = convertFloat(text);
    } catch (Failure& failure) {
      failure.place.column = columnOf(tokens.first[k + 1], line);
      failure.trace.push_back("readVertex");
      throw;
    }
  }
  vertices.push_back(vertex);
  return LineVerdict::GoOn;
}

LineVerdict readFace(std::string_view line, const LineTokens& tokens, FaceList& faces,
                     int& exit_status) {
  if (tokens.count > 4) {
    return rejectLine("More than 3 vertices per face not supported", line, exit_status);
  }
  if (tokens.count < 4) {
    return rejectLine("Fewer than 3 vertices per face not supported", line, exit_status);
  }
  Face face{};
  for (std::size_t k = 0; k < 3; ++k) {
    // Only the vertex reference counts: texture and normal references after the
    // first '/' are ignored without being looked at.
    std::string_view token = tokens.first[k + 1];
    std::string_view vertex_reference = token.substr(0, token.find('/'));
    try {
      face.indices[k] = convertUnsigned(vertex_reference) - 1u;  // 0 wraps to 4294967295
    } catch (Failure& failure) {
      failure.place.column = columnOf(token, line);
      failure.trace.push_back("readFace");
      throw;
    }
  }
  faces.push_back(face);
  return LineVerdict::GoOn;
}

// ---------------------------------------------------------------------------
// Fast path for the lines that make up nearly all of a mesh file: "v x y z" and
// "f a b c" in plain ASCII. These scanners only run on lines that end in a line
// feed, so every loop stops at the feed without a bounds check. They decide
// nothing: they answer "this line is plain" with its record, or nullptr, and any
// line they do not recognise goes through the general rules above. The caller
// also checks that the line is ASCII before it keeps the record, since bytes
// from 0x80 up may be white space or invalid.

const char* skipBlanks(const char* p) {
  while (classOf(*p) == kBlank) {
    ++p;
  }
  return p;
}

const char* skipText(const char* p) {
  while (classOf(*p) == kText) {
    ++p;
  }
  return p;
}

// skipText for the rest of a token such as "/2001/2001": eight bytes at a time
// up to the first byte at or below 0x20, which is where white space can start.
const char* skipTextFast(const char* p, const char* end) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  while (end - p >= 8) {
    std::uint64_t chunk;
    std::memcpy(&chunk, p, sizeof chunk);
    // High bit set in the bytes below 0x21 (exact for the first such byte).
    std::uint64_t low = (chunk - kOnes * 0x21) & ~chunk & (kOnes * 0x80);
    if (low != 0) {
      p += std::countr_zero(low) / 8;
      return classOf(*p) == kText ? skipText(p) : p;
    }
    p += 8;
  }
  return skipText(p);
}

// Returns the line feed that ends a plain vertex line starting at p ("v ..."),
// or nullptr.
const char* scanPlainVertex(const char* p, const char* end, Vertices& vertex) {
  if (classOf(p[1]) != kBlank) {
    return nullptr;
  }
  p += 2;
  for (std::size_t k = 0; k < 3; ++k) {
    p = skipBlanks(p);
    // The number syntax never includes white space, so reading the number from
    // the rest of the line gives what reading it from the token would.
    if (scanFloat(&p, end, &vertex.vertices[k]) != ConversionError::None) {
      return nullptr;
    }
    p = skipText(p);  // whatever follows the number in the token is ignored
  }
  p = skipBlanks(p);
  return *p == '\n' ? p : nullptr;  // a fourth token takes the general rules
}

// Returns the line feed that ends a plain face line starting at p ("f ..."), or nullptr.
const char* scanPlainFace(const char* p, const char* end, Face& face) {
  if (classOf(p[1]) != kBlank) {
    return nullptr;
  }
  p += 2;
  for (std::size_t k = 0; k < 3; ++k) {
    p = skipBlanks(p);
    std::uint32_t value = 0;
    std::uint64_t chunk_value = 0;
    unsigned count = 0;
    if (end - p >= 8) {
      std::uint64_t chunk;
      std::memcpy(&chunk, p, sizeof chunk);
      count = countLeadingDigits(chunk, chunk_value);
    }
    if (count > 0 && count < 8) {
      // Seven digits at most: cannot overflow.
      value = static_cast<std::uint32_t>(chunk_value);
      p += count;
    } else {
      auto digit = [](char c) { return static_cast<std::uint32_t>(static_cast<unsigned char>(c)) - '0'; };
      value = digit(*p);
      if (value >= 10) {
        return nullptr;
      }
      for (std::uint32_t d; (d = digit(*++p)) < 10;) {
        if (value > 429496729u || (value == 429496729u && d > 5)) {
          return nullptr;
        }
        value = value * 10 + d;
      }
    }
    face.indices[k] = value - 1u;
    if (classOf(*p) == kText) {
      p = skipTextFast(p, end);  // "/texture/normal" references
    }
  }
  face.colour = {0, 0, 0};
  p = skipBlanks(p);
  return *p == '\n' ? p : nullptr;
}

// Quicker still: the exact shapes that mesh writers print, one space between
// the tokens and the line feed right after the last one. A vertex line holds
// three numbers of the form -?D.D (one to seven digits on each side of the
// point), a face line three indices of one to seven digits. For such a line
// the positions of the points, spaces and the feed follow from the digit
// counts alone, so each number costs two eight-byte loads and their digit
// arithmetic. They answer nullptr for anything else, and the scanners above
// take the line. Every byte they accept is ASCII. They read eight bytes at a
// time from the line start up to 64 bytes on: the caller makes sure that
// those are there.

constexpr std::ptrdiff_t kExactShapeReach = 64;

// leadingDigitCount for the eight bytes at p, which it also hands back.
inline unsigned leadingDigitsAt(const char* p, std::uint64_t& chunk) {
  std::memcpy(&chunk, p, sizeof chunk);
  return leadingDigitCount(chunk);
}

// Byte `index` (0 to 7) of an eight-byte chunk as loaded from memory.
inline char byteOf(std::uint64_t chunk, unsigned index) { return static_cast<char>(chunk >> (8 * index)); }

const char* scanExactVertex(const char* p, Vertices& vertex) {
  if (p[1] != ' ') {
    return nullptr;
  }
  p += 2;
  for (std::size_t k = 0; k < 3; ++k) {
    bool negative = *p == '-';
    p += negative ? 1 : 0;
    std::uint64_t whole_chunk;
    unsigned whole_digits = leadingDigitsAt(p, whole_chunk);
    if (whole_digits - 1 > 6 || byteOf(whole_chunk, whole_digits) != '.') {
      return nullptr;
    }
    std::uint64_t fraction_chunk;
    unsigned fraction_digits = leadingDigitsAt(p + whole_digits + 1, fraction_chunk);
    char after = k < 2 ? ' ' : '\n';
    if (fraction_digits - 1 > 6 || byteOf(fraction_chunk, fraction_digits) != after) {
      return nullptr;
    }
    std::uint64_t mantissa = leadingDigitsValue(whole_chunk, whole_digits) * kSmallPowersOfTen[fraction_digits] +
                             leadingDigitsValue(fraction_chunk, fraction_digits);
    vertex.vertices[k] = plainDecimalValue(mantissa, fraction_digits, negative);
    p += whole_digits + fraction_digits + 2;
  }
  return p - 1;
}

const char* scanExactFace(const char* p, Face& face) {
  if (p[1] != ' ') {
    return nullptr;
  }
  p += 2;
  for (std::size_t k = 0; k < 3; ++k) {
    std::uint64_t chunk;
    unsigned digits = leadingDigitsAt(p, chunk);
    char after = k < 2 ? ' ' : '\n';
    if (digits - 1 > 6 || byteOf(chunk, digits) != after) {
      return nullptr;
    }
    face.indices[k] = static_cast<std::uint32_t>(leadingDigitsValue(chunk, digits)) - 1u;
    p += digits + 1;
  }
  face.colour = {0, 0, 0};
  return p - 1;
}

#if OBJ2QVR_VECTOR_SCANNING
// Lines of the exact shapes once more, with SSSE3 where the processor has it.
// For a vertex line, one pass over its first 48 bytes finds its four
// separators, so that its three numbers are taken apart independently of each
// other, and a byte shuffle lines up each number's digits for multiply-adds
// that give its value. This does in a few vector steps what the eight-byte
// digit arithmetic above does in several dozen scalar ones. Face lines follow
// below.

// Bytes that must be readable from the line start: the 48 that are searched
// for separators and the sixteen loaded from the start of the last number.
constexpr std::ptrdiff_t kVectorReach = 64;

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
[[gnu::target("ssse3")]] inline __m128i eightDigitValues(__m128i low, __m128i high) {
  const __m128i pair_weights = _mm_set1_epi16(0x010A);
  const __m128i four_weights = _mm_set1_epi32(0x00010064);
  __m128i low_fours = _mm_madd_epi16(_mm_maddubs_epi16(low, pair_weights), four_weights);
  __m128i high_fours = _mm_madd_epi16(_mm_maddubs_epi16(high, pair_weights), four_weights);
  return _mm_madd_epi16(_mm_packs_epi32(low_fours, high_fours), _mm_set1_epi32(0x00012710));
}

// The numbers that the two halves of `digits` spell: the first half's in the
// low 32 bits, the second half's in the high ones.
[[gnu::target("ssse3")]] inline std::uint64_t halvesValue(__m128i digits) {
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(eightDigitValues(digits, digits)));
}

// Bit i set where byte i of `digits` (bytes less '0') is a decimal digit.
[[gnu::target("ssse3")]] inline unsigned digitBytes(__m128i digits) {
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(digits, _mm_set1_epi8(9)), digits)));
}

// Spaces and line feeds among the 48 bytes at p, bit i for byte i.
[[gnu::target("ssse3")]] inline std::uint64_t separatorsAt(const char* p) {
  const __m128i space = _mm_set1_epi8(' ');
  const __m128i feed = _mm_set1_epi8('\n');
  std::uint64_t separators = 0;
  for (int i = 0; i < 3; ++i) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    __m128i matches = _mm_or_si128(_mm_cmpeq_epi8(bytes, space), _mm_cmpeq_epi8(bytes, feed));
    separators |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(matches))} << (16 * i);
  }
  return separators;
}

// The position of the lowest set bit of `bits`, which it then clears.
inline unsigned takeLowestBit(std::uint64_t& bits) {
  unsigned position = static_cast<unsigned>(std::countr_zero(bits));
  bits &= bits - 1;
  return position;
}

// One number of a vertex line, taken apart: its digits lined up for the
// multiply-adds, the number of them after the point, and its sign.
struct NumberShape {
  __m128i digits;
  unsigned fraction;
  unsigned negative;
};

// The shape of the `length` bytes at offset `start` of the line at p, if they
// read -?W.F; false otherwise.
[[gnu::target("ssse3")]] inline bool shapeVectorNumber(const char* p, unsigned start, unsigned length,
                                                        NumberShape& shape) {
  const unsigned negative = p[start] == '-' ? 1 : 0;
  const char* q = p + start + negative;
  length -= negative;
  if (length - 3 > 12) {
    return false;  // at least "D.D", at most seven digits either side
  }
  __m128i digits = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)), _mm_set1_epi8('0'));
  // The number's bytes that are not digits: exactly one, the point.
  unsigned others = ~digitBytes(digits) & ((1u << length) - 1);
  unsigned whole = static_cast<unsigned>(std::countr_zero(others | 0x10000u));
  unsigned fraction = length - whole - 1;
  // The counts first: they keep the look at q[whole] inside the number.
  if (whole - 1 > 6 || fraction - 1 > 6 || (others & (others - 1)) != 0 || q[whole] != '.') {
    return false;
  }
  __m128i mask = _mm_load_si128(reinterpret_cast<const __m128i*>(kDigitShuffles.masks[whole][fraction]));
  shape = {_mm_shuffle_epi8(digits, mask), fraction, negative};
  return true;
}

// The value of a number whose shape has been checked.
[[gnu::target("ssse3")]] inline float vectorNumberValue(const NumberShape& shape) {
  // The mantissa's leading and trailing eight digits.
  std::uint64_t halves = halvesValue(shape.digits);
  std::uint64_t mantissa = (halves & 0xFFFFFFFFu) * 100000000u + (halves >> 32);
  return plainDecimalValue(mantissa, shape.fraction, shape.negative != 0);
}

// Where the line feed and the numbers of a vertex line are.
struct VertexShape {
  unsigned feed;
  NumberShape numbers[3];
};

// Checks that the line at p is a vertex line of the exact shape and takes it
// apart, without converting its numbers yet.
[[gnu::target("ssse3")]] inline bool shapeVectorVertex(const char* p, VertexShape& shape) {
  std::uint64_t separators = separatorsAt(p);
  const unsigned first = takeLowestBit(separators);
  const unsigned second = takeLowestBit(separators);
  const unsigned third = takeLowestBit(separators);
  const unsigned feed = takeLowestBit(separators);
  if (first != 1 || feed >= 48 || p[1] != ' ' || p[second] != ' ' || p[third] != ' ' || p[feed] != '\n') {
    return false;
  }
  shape.feed = feed;
  return shapeVectorNumber(p, 2, second - 2, shape.numbers[0]) &&
         shapeVectorNumber(p, second + 1, third - second - 1, shape.numbers[1]) &&
         shapeVectorNumber(p, third + 1, feed - third - 1, shape.numbers[2]);
}

// The record of a vertex line whose shape has been checked.
[[gnu::target("ssse3")]] inline void convertVectorVertex(const VertexShape& shape, Vertices& vertex) {
  for (std::size_t k = 0; k < 3; ++k) {
    vertex.vertices[k] = vectorNumberValue(shape.numbers[k]);
  }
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
  unsigned spaces = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(' ')))) | 0x30000u;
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
      (digit_bytes & before_second) != (before_second & ~(1u << first_end)) || (third_digit_bytes & third) != third) {
    return nullptr;
  }
  const __m128i first_two = _mm_shuffle_epi8(
      digits, _mm_load_si128(reinterpret_cast<const __m128i*>(kIndexShuffles.masks[first_end][second_length])));
  // The third index alone, at the end of the first half.
  const __m128i last = _mm_shuffle_epi8(
      third_digits, _mm_load_si128(reinterpret_cast<const __m128i*>(kIndexShuffles.masks[third_length][0])));
  // The lanes read the three indices and then a zero, which leaves the colour
  // bytes and the padding at zero.
  const __m128i indices = eightDigitValues(first_two, last);
  // One-based indices become zero-based; the fourth lane stays zero.
  static_assert(sizeof(Face) == 16 && std::is_trivially_copyable_v<Face>);
  const __m128i record = _mm_sub_epi32(indices, _mm_set_epi32(0, 1, 1, 1));
  std::memcpy(&face, &record, sizeof face);
  return q + feed;
}

// The vector path for the lines of each list.
//
// Vertex lines go two at a time: both lines are checked and taken apart
// first, and only then are their six numbers converted. Each number's
// conversion is a long chain of dependent steps, and a line takes so many
// instructions that the processor cannot look far enough ahead to start the
// next line's chains while the current ones run. With the second line's
// checks placed before the first line's conversions, the chains of both lines
// run side by side.
[[gnu::target("ssse3")]] const char* readVectorRun(const char* p, const char* end, VertexList& vertices,
                                                  std::uint64_t& line_count) {
  std::uint64_t count = line_count;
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
      convertVectorVertex(first, slot[0]);
      convertVectorVertex(second, slot[1]);
      vertices.push();
      vertices.push();
      p = next + second.feed + 1;
      count += 2;
    } else {
      convertVectorVertex(first, slot[0]);
      vertices.push();
      p = next;
      count += 1;
    }
  }
  line_count = count;
  return p;
}

// Face lines one at a time: their chains are short.
[[gnu::target("ssse3")]] const char* readVectorRun(const char* p, const char* end, FaceList& faces,
                                                  std::uint64_t& line_count) {
  std::uint64_t count = line_count;
  while (end - p >= kVectorReach && *p == 'f') {
    const char* feed = scanVectorFace(p, *faces.nextSlot());
    if (feed == nullptr) {
      break;
    }
    faces.push();
    p = feed + 1;
    ++count;
  }
  line_count = count;
  return p;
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

bool vector_scanning = processorHasSsse3();
#else
constexpr bool vector_scanning = false;
#endif

// The first byte at or after p that is not ASCII, or end.
const char* findNonAscii(const char* p, const char* end) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  while (end - p >= 32) {
    std::uint64_t words[4];
    std::memcpy(words, p, sizeof words);
    if (((words[0] | words[1] | words[2] | words[3]) & kHighBits) != 0) {
      break;
    }
    p += 32;
  }
  while (p < end && static_cast<unsigned char>(*p) < 0x80) {
    ++p;
  }
  return p;
}

}  // namespace

bool useVectorScanning(bool use) {
#if OBJ2QVR_VECTOR_SCANNING
  bool before = vector_scanning;
  vector_scanning = use && processorHasSsse3();
  return before;
#else
  (void)use;
  return false;
#endif
}

std::vector<std::string_view> splitTokens(std::string_view line) {
  std::vector<std::string_view> tokens;
  scanTokens(line, [&](std::string_view token) { tokens.push_back(token); });
  return tokens;
}

LineVerdict readObjLine(std::string_view line, VertexList& vertices, FaceList& faces,
                        int& exit_status) {
  try {
    LineTokens tokens = collectTokens(line);
    if (tokens.count == 0) {
      return LineVerdict::GoOn;
    }
    std::string_view command = tokens.first[0];
    if (command == "v") {
      return readVertex(line, tokens, vertices, exit_status);
    }
    if (command == "f") {
      return readFace(line, tokens, faces, exit_status);
    }
    reportLine("Unsupported command: '", command, "'");
    return LineVerdict::GoOn;
  } catch (Failure& failure) {
    failure.trace.push_back("readObjLine");
    throw;
  }
}

LineVerdict readObjLines(std::string_view block, VertexList& vertices, FaceList& faces,
                         int& exit_status, std::uint64_t& lines_read) {
  const char* p = block.data();
  const char* const end = p + block.size();
  // Lines up to fast_end end in a line feed; only a last line without one lies past it.
  const char* fast_end = end;
  if (!block.empty() && end[-1] != '\n') {
    const void* last_feed = ::memrchr(p, '\n', block.size());
    fast_end = last_feed != nullptr ? static_cast<const char*>(last_feed) + 1 : p;
  }
  // The first non-ASCII byte at or after some line start, found only when a
  // line needs it: the exact-shape scanners accept nothing but ASCII anyway.
  const char* ascii_end = nullptr;
  auto isAscii = [&](const char* line_start, const char* last) {
    if (ascii_end == nullptr || ascii_end < line_start) {
      ascii_end = findNonAscii(line_start, end);
    }
    return last < ascii_end;
  };

  // Counted here and stored back at every way out, so that the loop does not
  // update memory behind a reference for every line.
  std::uint64_t line_count = lines_read;
  // Whether to try the vector path on the next vertex or face line.
  bool try_vector_vertices = vector_scanning;
  bool try_vector_faces = vector_scanning;
  // The quick paths for the line at p, which starts with the command letter of
  // `list`, fastest first: on the vector path a whole run of such lines, then
  // the line alone in the exact shape, then in the plain shape. Answers false,
  // having read nothing, when the line needs the general rules.
  auto readQuickly = [&](auto& list, bool& try_vector, auto scan_exact, auto scan_plain) {
#if OBJ2QVR_VECTOR_SCANNING
    if (try_vector) {
      const char* stop = readVectorRun(p, end, list, line_count);
      if (stop != p) {
        p = stop;
        return true;
      }
      // Not that shape: leave the vector path alone until a line of the
      // exact shape shows up again.
      try_vector = false;
    }
#endif
    auto* record = list.nextSlot();
    const char* feed = end - p >= kExactShapeReach ? scan_exact(p, *record) : nullptr;
    if (feed != nullptr) [[likely]] {
      try_vector = vector_scanning;
    } else {
      feed = scan_plain(p, end, *record);
      if (feed == nullptr || !isAscii(p, feed)) {
        return false;
      }
    }
    list.push();
    p = feed + 1;
    ++line_count;
    return true;
  };
  try {
    while (p < fast_end) {
      const char* line_start = p;
      if (*p == 'v') {
        if (readQuickly(vertices, try_vector_vertices, scanExactVertex, scanPlainVertex)) {
          continue;
        }
      } else if (*p == 'f') {
        if (readQuickly(faces, try_vector_faces, scanExactFace, scanPlainFace)) {
          continue;
        }
      }

      // Everything else: find the line, and in plain ASCII settle the common
      // cases (blank lines, comments, other commands) without a token list.
      const char* feed = static_cast<const char*>(
          std::memchr(line_start, '\n', static_cast<std::size_t>(fast_end - line_start)));
      std::string_view line(line_start, static_cast<std::size_t>(feed + 1 - line_start));
      p = feed + 1;
      if (isAscii(line_start, feed)) {
        const char* first = skipBlanks(line_start);
        if (*first == '\n') {
          ++line_count;
          continue;
        }
        std::string_view command(first, static_cast<std::size_t>(skipText(first) - first));
        if (command != "v" && command != "f") {
          reportLine("Unsupported command: '", command, "'");
          ++line_count;
          continue;
        }
      }
      if (readObjLine(line, vertices, faces, exit_status) == LineVerdict::Stop) {
        lines_read = line_count + 1;
        return LineVerdict::Stop;
      }
      ++line_count;
    }
    if (p < end) {
      // The file's last line, without a line feed.
      LineVerdict verdict = readObjLine(std::string_view(p, static_cast<std::size_t>(end - p)),
                                        vertices, faces, exit_status);
      lines_read = line_count + 1;
      return verdict;
    }
  } catch (Failure& failure) {
    lines_read = line_count;
    failure.place.line = line_count + 1;
    failure.trace.push_back("readObjLines");
    throw;
  }
  lines_read = line_count;
  return LineVerdict::GoOn;
}

}  // namespace obj2qvr
