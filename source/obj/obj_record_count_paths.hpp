// The census's ways of counting a block, for the tests and timings that hold
// them against each other. countRecordLines takes the fastest that the build
// and the processor have; every way gives the same counts for every block.
#pragma once

#include <string_view>

#include "obj_record_count.hpp"

namespace obj2qvr {

enum class CensusPath {
  Scalar,  // one line at a time
  Sse2,    // 64 bytes at a time, a step for each line start (x86-64 builds with vector code)
  Avx2,    // 64 bytes at a time, without a step for each line (where the processor has AVX2)
};

// Whether this build, on this processor, has `path`.
bool censusPathAvailable(CensusPath path);

// countRecordLines by `path`, which must be available.
RecordLineCounts countRecordLinesBy(CensusPath path, std::string_view block);

}  // namespace obj2qvr
