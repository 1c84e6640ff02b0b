#include "obj_record_count.hpp"

#include <array>
#include <bit>
#include <cassert>
#include <cstring>

#include "obj_record_count_paths.hpp"
#include "obj_tokens.hpp"
#include "utf8.hpp"

#if defined(__SSE2__) && !defined(OBJ2QVR_NO_SIMD)
#include <emmintrin.h>
#define OBJ2QVR_CENSUS_SSE2 1
#endif

#if defined(OBJ2QVR_AVX2_KERNELS)
#include "obj_avx2_census.hpp"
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

// What the first byte of a line says of its first token: a command letter,
// nothing ('\n' or other ASCII token text), or ask the character rules
// (blanks before the token, bytes from 0x80 up).
enum : std::uint8_t { kNoRecord = 0, kVertexLetter = 1, kFaceLetter = 2, kAskRules = 3 };
inline constexpr std::array<std::uint8_t, 256> kLineStart = [] {
  std::array<std::uint8_t, 256> kinds{};
  for (std::size_t c = 0; c < 256; ++c) {
    kinds[c] = c >= 0x80 || kByteClass[c] == kBlank ? kAskRules : kNoRecord;
  }
  kinds['v'] = kVertexLetter;
  kinds['f'] = kFaceLetter;
  return kinds;
}();

// The same for the first two bytes of a line: kLineDecision[kind of the
// first byte][second byte]. A letter alone is the first token when a blank or
// the line feed follows it; other ASCII text makes a longer token.
inline constexpr std::array<std::array<std::uint8_t, 256>, 4> kLineDecision = [] {
  std::array<std::array<std::uint8_t, 256>, 4> decisions{};
  for (std::size_t c = 0; c < 256; ++c) {
    decisions[kNoRecord][c] = kNoRecord;
    for (const std::uint8_t letter : {kVertexLetter, kFaceLetter}) {
      decisions[letter][c] = c >= 0x80                ? std::uint8_t{kAskRules}
                             : kByteClass[c] != kText ? letter
                                                      : std::uint8_t{kNoRecord};
    }
    decisions[kAskRules][c] = kAskRules;
  }
  return decisions;
}();

// The lines that start in the 64-byte chunks of a block, counted by a vector
// way; the rest of the block goes one line at a time.
struct ChunkCounts {
  const unsigned char* next = nullptr;
  bool mid_line = false;  // next is inside a line counted at its start
};

#ifdef OBJ2QVR_CENSUS_SSE2

// The line feeds of the 64 bytes from p on, bit i for p[i].
inline std::uint64_t feedsOf64(const unsigned char* p) {
  const __m128i feed = _mm_set1_epi8('\n');
  std::uint64_t mask = 0;
  for (int i = 0; i < 4; ++i) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    mask |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, feed)))}
            << (16 * i);
  }
  return mask;
}

// 64 bytes at a time: a mask of the line feeds gives where each line starts,
// and each start is decided by its first two bytes, as nearly all are
// (kLineStart). A start at the chunk's last byte looks at the byte after the
// chunk, so a chunk is taken only while a byte follows it.
ChunkCounts countChunksSse2(const unsigned char* p, const unsigned char* end, RecordLineCounts& counts) {
  std::uint64_t starts_carry = 1;        // the block starts a line
  std::array<std::uint64_t, 4> tally{};  // lines by their decision
  while (end - p > 64) {
    const std::uint64_t feeds = feedsOf64(p);
    for (std::uint64_t starts = (feeds << 1) | starts_carry; starts != 0; starts &= starts - 1) {
      const unsigned char* line = p + std::countr_zero(starts);
      const std::uint8_t decision = kLineDecision[kLineStart[line[0]]][line[1]];
      ++tally[decision];
      if (decision == kAskRules) [[unlikely]] {
        countLetter(counts, commandLetterOf(line, lineEndOf(line, end)));
      }
    }
    starts_carry = feeds >> 63;
    p += 64;
  }
  counts.lines += tally[kNoRecord] + tally[kVertexLetter] + tally[kFaceLetter] + tally[kAskRules];
  counts.vertex_lines += tally[kVertexLetter];
  counts.face_lines += tally[kFaceLetter];
  return {p, starts_carry == 0};
}

#endif

#ifdef OBJ2QVR_AVX2_KERNELS

// The first token of the line at `line` for the AVX2 kernel.
char commandLetterOfLine(const unsigned char* line, const unsigned char* end) {
  return commandLetterOf(line, lineEndOf(line, end));
}

// The kernel sees where a line starts by the feed before it, so the block's
// first line is counted here.
ChunkCounts countChunksWithAvx2(const unsigned char* p, const unsigned char* end, RecordLineCounts& counts) {
  const unsigned char* const second_line = lineEndOf(p, end);
  countLinesFrom(p, second_line, counts);
  if (second_line == end) {
    return {end, false};
  }
  const CensusChunks chunks = countChunksAvx2(second_line, end, commandLetterOfLine);
  counts.lines += chunks.lines;
  counts.vertex_lines += chunks.vertex_lines;
  counts.face_lines += chunks.face_lines;
  return {chunks.next, chunks.mid_line};
}

#endif

// The fastest way that the build and the processor have, chosen once.
CensusPath fastestCensusPath() {
#ifdef OBJ2QVR_AVX2_KERNELS
  // Threading: any thread; set once, by the first call, and only read after it.
  static const bool has_avx2 = processorHasAvx2();
  if (has_avx2) {
    return CensusPath::Avx2;
  }
#endif
#ifdef OBJ2QVR_CENSUS_SSE2
  return CensusPath::Sse2;
#else
  return CensusPath::Scalar;
#endif
}

}  // namespace

bool censusPathAvailable(CensusPath path) {
  switch (path) {
    case CensusPath::Scalar: return true;
    case CensusPath::Sse2:
#ifdef OBJ2QVR_CENSUS_SSE2
      return true;
#else
      return false;
#endif
    case CensusPath::Avx2: return fastestCensusPath() == CensusPath::Avx2;
  }
  return false;
}

RecordLineCounts countRecordLinesBy(CensusPath path, std::string_view block) {
  assert(censusPathAvailable(path));
  RecordLineCounts counts;
  const auto* p = reinterpret_cast<const unsigned char*>(block.data());
  const unsigned char* const end = p + block.size();
  ChunkCounts chunks{p, false};
  switch (path) {
    case CensusPath::Scalar: break;
#ifdef OBJ2QVR_CENSUS_SSE2
    case CensusPath::Sse2: chunks = countChunksSse2(p, end, counts); break;
#endif
#ifdef OBJ2QVR_AVX2_KERNELS
    case CensusPath::Avx2: chunks = countChunksWithAvx2(p, end, counts); break;
#endif
    default: break;
  }
  p = chunks.next;
  if (chunks.mid_line && p < end) {
    p = lineEndOf(p, end);  // the rest of a line counted at its start
  }
  countLinesFrom(p, end, counts);
  return counts;
}

RecordLineCounts countRecordLines(std::string_view block) {
  return countRecordLinesBy(fastestCensusPath(), block);
}

}  // namespace obj2qvr
