// The AVX2 kernel of the census of a block's lines (obj_record_count.cpp):
// the lines that start in each 64-byte chunk, and which of them are vertex and
// face lines, from vector compares of the chunk's bytes instead of a step per
// line.
// Compiled only for x86-64 builds that keep vector code (OBJ2QVR_AVX2_KERNELS);
// the census calls it only where processorHasAvx2() answers true.
#pragma once

#if defined(OBJ2QVR_AVX2_KERNELS)

#include <cstdint>

namespace obj2qvr {

// The first token of the line at `line` by the character rules (a line whose
// first bytes do not decide it): 'v' or 'f' when it is "v" or "f", else
// 0. `end` is the end of the block, which holds whole lines.
using CensusLineRules = char (*)(const unsigned char* line, const unsigned char* end);

// What the chunks of a block held: where they end, whether that is inside a
// line that starts in them, and the lines that start in them.
struct CensusChunks {
  const unsigned char* next = nullptr;
  bool mid_line = false;
  std::uint64_t lines = 0;
  std::uint64_t vertex_lines = 0;
  std::uint64_t face_lines = 0;
};

// Counts the lines that start in the 64-byte chunks of [p, end) from p on,
// taking a chunk only while a byte follows it (a line that starts at a chunk's
// last byte is decided with the byte after it). p starts a line and p[-1] is
// the feed that ends the line before, in the same block. Each line whose first
// bytes do not decide it goes to `rules`.
[[gnu::target("avx2,popcnt,bmi")]] CensusChunks countChunksAvx2(const unsigned char* p,
                                                                const unsigned char* end,
                                                                CensusLineRules rules);

// Whether this processor and system run AVX2, POPCNT and BMI1 instructions.
bool processorHasAvx2();

}  // namespace obj2qvr

#endif
