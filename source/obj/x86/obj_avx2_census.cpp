#include "obj_avx2_census.hpp"

#if defined(OBJ2QVR_AVX2_KERNELS)

#include <cpuid.h>
#include <immintrin.h>

#include <cassert>

#include "processor_features.hpp"

namespace obj2qvr {

namespace {

// Every byte of a chunk of 64 is taken as the first byte of a line, with the
// bytes before and after it (three loads, at p - 1, p and p + 1), and the
// vertex and face lines are counted in the vector registers themselves: each
// byte of a counter adds up the lines that start at its place. The line
// starts become a 64-bit mask (one bit a byte, as simdjson's stage 1 builds
// its masks) for the count of all lines and for the few lines that the
// character rules decide. So a chunk costs the same few dozen instructions
// wherever its lines fall, with no branch on them, and only four moves of a
// mask from the vector registers to the general ones (movemask), of which a
// processor makes about one a cycle: a form with a mask for each test, the
// letters and the bytes after them too, takes half as long again.
//
// A line is a vertex (face) line by its first two bytes when the first is 'v'
// ('f') and the second an ASCII blank or the feed. A line goes to the rules
// when its first byte is less than 0x21 or from 0x80 up (blanks, characters
// of several bytes, and the control bytes, which the rules call token text),
// or when it starts with a letter followed by a byte from 0x80 up; empty lines
// (a feed right at the start) need no rules. The two sets exclude each other:
// a line counted by its two bytes starts with a letter followed by an ASCII
// byte.

// Each byte of a counter gains at most 2 a chunk, one from each half, so 127
// chunks keep it below 256.
constexpr int kChunksPerSum = 127;

[[gnu::target("avx2"), gnu::always_inline]] inline std::uint32_t maskOf(__m256i bytes) {
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(bytes));
}

// The masks of the 32 bytes from p on, bit i for p[i]: where lines start, and
// where a line that starts there goes to the rules (where none starts, a bit
// means nothing).
struct HalfMasks {
  std::uint32_t starts;
  std::uint32_t ask;
};

// The lines that start at the 32 bytes from p on, p[-1] to p[32] readable:
// the vertex and face lines among them added to `letter_lines` and the vertex
// lines to `vertex_lines`, one counter byte for each place. Always inlined
// and called once for each half of a chunk: the vectors stay in registers
// (an array of them would go through the stack).
[[gnu::target("avx2"), gnu::always_inline]] inline HalfMasks countHalf(const unsigned char* p,
                                                                       __m256i& letter_lines,
                                                                       __m256i& vertex_lines) {
  // ASCII white space (blanks and the feed) by the low four bits: each has its
  // own, and any other byte differs from the entry at its own (a byte from
  // 0x80 up meets the shuffle's 0). One shuffle and one compare, the white
  // space test of simdjson.
  const __m256i spaces = _mm256_setr_epi8(' ', 0, 0, 0, 0, 0, 0, 0, 0, '\t', '\n', '\v', '\f', '\r', 0, 0,  //
                                          ' ', 0, 0, 0, 0, 0, 0, 0, 0, '\t', '\n', '\v', '\f', '\r', 0, 0);
  const __m256i before = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p - 1));
  const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i after = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
  const __m256i start = _mm256_cmpeq_epi8(before, _mm256_set1_epi8('\n'));
  // 'v' and 'f' differ only in 0x10.
  const __m256i letter =
      _mm256_cmpeq_epi8(_mm256_or_si256(bytes, _mm256_set1_epi8(0x10)), _mm256_set1_epi8('v'));
  const __m256i space_after = _mm256_cmpeq_epi8(_mm256_shuffle_epi8(spaces, after), after);
  const __m256i letter_line = _mm256_and_si256(_mm256_and_si256(start, letter), space_after);
  // A compare gives 0xFF, minus one, for each place where it holds.
  letter_lines = _mm256_sub_epi8(letter_lines, letter_line);
  vertex_lines = _mm256_sub_epi8(
      vertex_lines, _mm256_and_si256(letter_line, _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('v'))));
  // The top bit: a byte less than 0x21 or from 0x80 up (a signed compare), or
  // a letter before a byte from 0x80 up.
  const __m256i ask =
      _mm256_or_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(0x21), bytes), _mm256_and_si256(letter, after));
  return {maskOf(start), maskOf(ask)};
}

[[gnu::target("avx2"), gnu::always_inline]] inline std::uint64_t joined(std::uint32_t low,
                                                                        std::uint32_t high) {
  return std::uint64_t{low} | std::uint64_t{high} << 32;
}

// The sum of the 32 bytes of `counts`.
[[gnu::target("avx2"), gnu::always_inline]] inline std::uint64_t byteSum(__m256i counts) {
  const __m256i sums = _mm256_sad_epu8(counts, _mm256_setzero_si256());  // four sums of eight bytes
  const __m128i pairs = _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(pairs)) +
         static_cast<std::uint64_t>(_mm_extract_epi64(pairs, 1));
}

// std::popcount is compiled without this file's target and would not become
// the popcnt instruction here.
[[gnu::target("popcnt"), gnu::always_inline]] inline std::uint64_t bitCount(std::uint64_t bits) {
  return static_cast<std::uint64_t>(_mm_popcnt_u64(bits));
}

}  // namespace

[[gnu::target("avx2,popcnt,bmi")]] CensusChunks countChunksAvx2(const unsigned char* p,
                                                                const unsigned char* end,
                                                                CensusLineRules rules) {
  assert(p[-1] == '\n');
  std::uint64_t lines = 0;
  std::uint64_t letter_lines = 0;
  std::uint64_t vertex_lines = 0;
  std::uint64_t asked_vertex_lines = 0;
  std::uint64_t asked_face_lines = 0;
  while (end - p > 64) {
    __m256i letter_counts = _mm256_setzero_si256();
    __m256i vertex_counts = _mm256_setzero_si256();
    for (int chunk = 0; chunk < kChunksPerSum && end - p > 64; ++chunk) {
      const HalfMasks low = countHalf(p, letter_counts, vertex_counts);
      const HalfMasks high = countHalf(p + 32, letter_counts, vertex_counts);  // reads p[64], in the block
      const std::uint64_t starts = joined(low.starts, high.starts);
      lines += bitCount(starts);
      // Bit i of starts >> 1 says that p[i] is a feed: an empty line (at the
      // chunk's last byte the rules are asked, and find it empty).
      const std::uint64_t ask = _andn_u64(starts >> 1, starts & joined(low.ask, high.ask));
      if (ask != 0) [[unlikely]] {
        for (std::uint64_t rest = ask; rest != 0; rest = _blsr_u64(rest)) {
          const char letter = rules(p + _tzcnt_u64(rest), end);
          asked_vertex_lines += letter == 'v' ? 1 : 0;
          asked_face_lines += letter == 'f' ? 1 : 0;
        }
      }
      p += 64;
    }
    letter_lines += byteSum(letter_counts);
    vertex_lines += byteSum(vertex_counts);
  }
  return {.next = p,
          .mid_line = p[-1] != '\n',
          .lines = lines,
          .vertex_lines = vertex_lines + asked_vertex_lines,
          .face_lines = letter_lines - vertex_lines + asked_face_lines};
}

#if !defined(CPU_FEATURE_ACTIVE)
namespace {

// The system's register of the state that it saves (XCR0); asked only where
// the processor says that the system lets it (OSXSAVE).
[[gnu::target("xsave")]] std::uint64_t savedState() { return static_cast<std::uint64_t>(_xgetbv(0)); }

}  // namespace
#endif

// What the C library found at start-up where it keeps a record
// (processor_features.hpp), else one query of the feature bits for each leaf that
// holds them. The 256-bit registers are usable only where the system saves
// and restores them on a switch of threads: the processor says that it lets
// the system say so (OSXSAVE), and the system's register of saved state (XCR0)
// must hold both the SSE and the AVX state. The library's "active" answer for
// AVX2 already includes that check.
bool processorHasAvx2() {
#if defined(CPU_FEATURE_ACTIVE)
  return CPU_FEATURE_ACTIVE(AVX2) && CPU_FEATURE_ACTIVE(BMI1) && CPU_FEATURE_ACTIVE(POPCNT);
#else
  unsigned eax = 0;
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
    return false;
  }
  const unsigned leaf1 = bit_OSXSAVE | bit_AVX | bit_POPCNT;
  if ((ecx & leaf1) != leaf1) {
    return false;
  }
  const std::uint64_t sse_and_avx_state = 0x6;
  if ((savedState() & sse_and_avx_state) != sse_and_avx_state) {
    return false;
  }
  const unsigned leaf7 = bit_AVX2 | bit_BMI;
  return __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0 && (ebx & leaf7) == leaf7;
#endif
}

}  // namespace obj2qvr

#endif
