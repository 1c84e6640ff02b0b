#include "obj_record_count.hpp"

#include <bit>
#include <cstring>

#include "obj_tokens.hpp"
#include "utf8.hpp"

#if defined(__SSE2__) && !defined(OBJ2QVR_NO_SIMD)
#include <emmintrin.h>
#define OBJ2QVR_CENSUS_SSE2 1
#endif

namespace obj2qvr {

namespace {

// Whether the character at p (p < end) is white space, with its length.
inline bool spaceAt(const unsigned char* p, const unsigned char* end, std::size_t& length) {
  if (*p < 0x80) {
    length = 1;
    return kByteClass[*p] != kText;
  }
  char32_t code_point = 0;
  length = decodeUtf8(p, end, code_point);
  if (length == 0) {
    length = 1;
    return false;
  }
  return isTokenSpace(code_point);
}

// 'v' or 'f' when the first token of the line [p, end) is "v" or "f", else 0.
char commandLetterOf(const unsigned char* p, const unsigned char* end) {
  std::size_t length = 0;
  while (p < end && spaceAt(p, end, length)) {
    p += length;
  }
  if (p == end || (*p != 'v' && *p != 'f')) {
    return 0;
  }
  const char letter = static_cast<char>(*p);
  ++p;
  return p == end || spaceAt(p, end, length) ? letter : 0;
}

const unsigned char* lineEndOf(const unsigned char* p, const unsigned char* end) {
  const auto* feed =
      static_cast<const unsigned char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
  return feed != nullptr ? feed + 1 : end;
}

void countLetter(RecordLineCounts& counts, char letter) {
  counts.vertex_lines += letter == 'v' ? 1 : 0;
  counts.face_lines += letter == 'f' ? 1 : 0;
}

// The lines from p on, p at the start of a line, one at a time.
void countLinesFrom(const unsigned char* p, const unsigned char* end, RecordLineCounts& counts) {
  while (p < end) {
    const unsigned char* line_end = lineEndOf(p, end);
    // fast path: the command letter and a plain blank, as nearly every mesh line starts
    if ((p[0] == 'v' || p[0] == 'f') && line_end - p >= 2 && (p[1] == ' ' || p[1] == '\t')) {
      countLetter(counts, static_cast<char>(p[0]));
    } else {
      countLetter(counts, commandLetterOf(p, line_end));
    }
    ++counts.lines;
    p = line_end;
  }
}

#ifdef OBJ2QVR_CENSUS_SSE2

// The bits of the 64 bytes from p on that `test` marks, bit i for p[i].
template <class Test>
inline std::uint64_t maskOf64(const unsigned char* p, Test test) {
  std::uint64_t mask = 0;
  for (int i = 0; i < 4; ++i) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    mask |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(test(bytes)))} << (16 * i);
  }
  return mask;
}

// ASCII white space and the line feed: the bytes that end a token.
inline __m128i separators(__m128i bytes) {
  const __m128i from_tab = _mm_sub_epi8(bytes, _mm_set1_epi8(0x09));  // 0x09..0x0D become 0..4
  const __m128i controls = _mm_cmpeq_epi8(_mm_min_epu8(from_tab, _mm_set1_epi8(4)), from_tab);
  return _mm_or_si128(controls, _mm_cmpeq_epi8(bytes, _mm_set1_epi8(' ')));
}

// ASCII bytes that are not separators: token text.
inline __m128i asciiText(__m128i bytes) {
  return _mm_andnot_si128(separators(bytes), _mm_cmpgt_epi8(bytes, _mm_set1_epi8(-1)));
}

#endif

}  // namespace

RecordLineCounts countRecordLines(std::string_view block) {
  RecordLineCounts counts;
  const auto* p = reinterpret_cast<const unsigned char*>(block.data());
  const unsigned char* const end = p + block.size();
#ifdef OBJ2QVR_CENSUS_SSE2
  // 64 bytes at a time: the line feeds give the lines and where each starts;
  // a line that starts with the letter and a separator, with a byte of other
  // ASCII text, or with its line feed is decided by masks of the bytes at its
  // start and just after it. The rest (leading blanks, bytes from 0x80 up) go
  // through the character rules, line by line. The loads of the byte after
  // each position need one byte more than the 64.
  std::uint64_t starts_carry = 1;  // the block starts a line
  while (end - p > 64) {
    const std::uint64_t feeds = maskOf64(p, [](__m128i b) { return _mm_cmpeq_epi8(b, _mm_set1_epi8('\n')); });
    const std::uint64_t vs = maskOf64(p, [](__m128i b) { return _mm_cmpeq_epi8(b, _mm_set1_epi8('v')); });
    const std::uint64_t fs = maskOf64(p, [](__m128i b) { return _mm_cmpeq_epi8(b, _mm_set1_epi8('f')); });
    const std::uint64_t text = maskOf64(p, asciiText);
    const std::uint64_t next_separator = maskOf64(p + 1, separators);
    const std::uint64_t next_text = maskOf64(p + 1, asciiText);
    const std::uint64_t starts = (feeds << 1) | starts_carry;
    starts_carry = feeds >> 63;
    const std::uint64_t letters = vs | fs;
    const std::uint64_t decided_v = starts & vs & next_separator;
    const std::uint64_t decided_f = starts & fs & next_separator;
    const std::uint64_t decided_none = starts & ((text & ~letters) | feeds | (letters & next_text));
    counts.vertex_lines += static_cast<unsigned>(std::popcount(decided_v));
    counts.face_lines += static_cast<unsigned>(std::popcount(decided_f));
    counts.lines += static_cast<unsigned>(std::popcount(feeds));
    for (std::uint64_t rest = starts & ~(decided_v | decided_f | decided_none); rest != 0; rest &= rest - 1) {
      const unsigned char* line = p + std::countr_zero(rest);
      countLetter(counts, commandLetterOf(line, lineEndOf(line, end)));
    }
    p += 64;
  }
  if (starts_carry == 0 && p < end) {
    // The line that runs into the rest was counted at its start; its feed ends it.
    const unsigned char* line_end = lineEndOf(p, end);
    ++counts.lines;
    p = line_end;
  }
#endif
  countLinesFrom(p, end, counts);
  return counts;
}

}  // namespace obj2qvr
