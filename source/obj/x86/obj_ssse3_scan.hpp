// The SSSE3 kernels of the block reader: runs of exact-shape vertex and face
// lines (the shapes of the exact-shape scanners in obj_scalar_scan.hpp) read
// with 16-byte vector instructions. Compiled only for x86-64 builds that keep
// vector code (OBJ2QVR_SSSE3_KERNELS); the block reader calls them only where
// processorHasSsse3() answers true.
#pragma once

#if defined(OBJ2QVR_SSSE3_KERNELS)

#include <cstddef>
#include <cstdint>

#include "mesh.hpp"

namespace obj2qvr {

// Bytes that must be readable from a line start for the kernels to look at it.
inline constexpr std::ptrdiff_t kVectorReach = 96;

// Where a run of lines ended: the first line not read, and how many were.
struct LineRun {
  const char* next;
  std::uint64_t lines;
};

// Reads the exact-shape vertex (or face) lines from p on, up to the first line
// of any other shape or the first that starts less than kVectorReach bytes
// before `end`, appending their records. Reads nothing when the line at p is
// not such a line.
[[gnu::target("ssse3")]] LineRun readVertexRunSsse3(const char* p, const char* end, VertexList& vertices);
[[gnu::target("ssse3")]] LineRun readFaceRunSsse3(const char* p, const char* end, FaceList& faces);

// Whether this processor runs SSSE3 instructions.
bool processorHasSsse3();

}  // namespace obj2qvr

#endif
