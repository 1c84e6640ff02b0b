#include "mesh_statistics.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <cmath>
#include <system_error>
#include <thread>

namespace qvr {

using obj2qvr::QvrHeaderProblem;
using obj2qvr::QvrRecords;

bool MeshStatistics::sound() const {
  return problem == QvrHeaderProblem::None && records && records->past_end.count == 0 &&
         records->obj_zero.count == 0 && records->nan.count == 0 && records->positive_infinity.count == 0 &&
         records->negative_infinity.count == 0;
}

namespace {

constexpr std::uint32_t kExponentBits = 0x7F800000;
constexpr std::uint32_t kFractionBits = 0x007FFFFF;
constexpr std::uint32_t kSignBit = 0x80000000;

bool isFinite(std::uint32_t bits) { return (bits & kExponentBits) != kExponentBits; }

// The lower and the higher of two finite floats, -0 below +0: the bounds are
// then the same whatever the order in which the threads' parts meet.
float lower(float a, float b) { return b < a || (b == a && std::signbit(b)) ? b : a; }
float higher(float a, float b) { return b > a || (b == a && !std::signbit(b)) ? b : a; }

// What one thread finds in its stretch of vertices and its stretch of faces.
struct Part {
  std::array<float, 3> low{};
  std::array<float, 3> high{};
  std::array<bool, 3> any_finite{};
  Occurrences nan;
  Occurrences positive_infinity;
  Occurrences negative_infinity;
  std::uint32_t lowest_index = 0xFFFFFFFF;
  std::uint32_t highest_index = 0;
  Occurrences past_end;
  std::uint32_t highest_past_end = 0;
  Occurrences obj_zero;
  std::uint64_t repeated_index_faces = 0;
  std::uint64_t zero_area_faces = 0;
  std::uint64_t coloured_faces = 0;
};

// Each scan works on a copy of its part in its own stack frame: the parts
// lie side by side, and each thread writing into its own would share cache
// lines with the next thread's and keep every count in memory.
void scanVertices(const QvrRecords& records, std::size_t first, std::size_t last, Part& result) {
  Part part = result;
  for (std::size_t i = first; i < last; ++i) {
    const std::array<std::uint32_t, 3> bits = records.vertexBits(i);
    for (unsigned k = 0; k < 3; ++k) {
      const std::uint32_t b = bits[k];
      if (isFinite(b)) [[likely]] {
        const float value = std::bit_cast<float>(b);
        if (!part.any_finite[k]) {
          part.low[k] = part.high[k] = value;
          part.any_finite[k] = true;
        } else {
          part.low[k] = lower(part.low[k], value);
          part.high[k] = higher(part.high[k], value);
        }
      } else if ((b & kFractionBits) != 0) {
        part.nan.add(i, k, b);
      } else if ((b & kSignBit) != 0) {
        part.negative_infinity.add(i, k, b);
      } else {
        part.positive_infinity.add(i, k, b);
      }
    }
  }
  result = part;
}

// Marks vertex `index` as named by a face. Many threads mark at once, each
// vertex with a byte of its own: a relaxed store of a byte needs no locked
// instruction, as a bit in a shared word would, and a byte already set is
// not written again, so that its cache line stays shared.
void markReferenced(std::uint8_t* flags, std::uint32_t index) {
  std::atomic_ref<std::uint8_t> flag(flags[index]);
  if (flag.load(std::memory_order_relaxed) == 0) {
    flag.store(1, std::memory_order_relaxed);
  }
}

// A corner that is not finite needs no test of its own: every coordinate of
// an edge takes part in two components of the cross product, where an
// infinity or a NaN makes an infinity or a NaN, never a zero.
bool hasZeroArea(const QvrRecords& records, const obj2qvr::Face& face) {
  std::array<std::array<double, 3>, 3> corner{};
  for (unsigned c = 0; c < 3; ++c) {
    const obj2qvr::Vertices vertex = records.vertex(face.indices[c]);
    for (unsigned k = 0; k < 3; ++k) {
      corner[c][k] = vertex.vertices[k];
    }
  }
  const double ux = corner[1][0] - corner[0][0], uy = corner[1][1] - corner[0][1],
               uz = corner[1][2] - corner[0][2];
  const double vx = corner[2][0] - corner[0][0], vy = corner[2][1] - corner[0][1],
               vz = corner[2][2] - corner[0][2];
  return uy * vz - uz * vy == 0 && uz * vx - ux * vz == 0 && ux * vy - uy * vx == 0;
}

void scanFaces(const QvrRecords& records, std::size_t first, std::size_t last, std::uint8_t* referenced,
               Part& result) {
  Part part = result;
  const std::uint32_t vertex_count = records.vertex_count;
  for (std::size_t i = first; i < last; ++i) {
    const obj2qvr::Face face = records.face(i);
    bool in_range = true;
    bool seen_past_end = false;
    bool seen_obj_zero = false;
    for (unsigned c = 0; c < 3; ++c) {
      const std::uint32_t index = face.indices[c];
      part.lowest_index = std::min(part.lowest_index, index);
      part.highest_index = std::max(part.highest_index, index);
      if (index < vertex_count) [[likely]] {
        markReferenced(referenced, index);
        continue;
      }
      in_range = false;
      if (index == kIndexOfObjZero) {
        if (!seen_obj_zero) {
          part.obj_zero.add(i, c, index);
          seen_obj_zero = true;
        }
      } else {
        part.highest_past_end = std::max(part.highest_past_end, index);
        if (!seen_past_end) {
          part.past_end.add(i, c, index);
          seen_past_end = true;
        }
      }
    }
    const bool repeated = face.indices[0] == face.indices[1] || face.indices[1] == face.indices[2] ||
                          face.indices[0] == face.indices[2];
    if (repeated) {
      ++part.repeated_index_faces;
    } else if (in_range && hasZeroArea(records, face)) {
      ++part.zero_area_faces;
    }
    if ((face.colour[0] | face.colour[1] | face.colour[2]) != 0) {
      ++part.coloured_faces;
    }
  }
  result = part;
}

RecordStatistics measureRecords(const QvrRecords& records, unsigned threads, std::size_t records_per_thread) {
  assert(records_per_thread > 0);
  const std::size_t vertex_count = records.vertex_count;
  const std::size_t face_count = records.face_count;
  const std::size_t wanted = (vertex_count + face_count) / records_per_thread + 1;
  const unsigned parts = static_cast<unsigned>(std::clamp<std::size_t>(wanted, 1, std::max(threads, 1u)));
  std::vector<std::uint8_t> referenced(vertex_count, 0);
  std::vector<Part> results(parts);
  auto run = [&](unsigned p) {
    scanVertices(records, vertex_count * p / parts, vertex_count * (p + 1) / parts, results[p]);
    scanFaces(records, face_count * p / parts, face_count * (p + 1) / parts, referenced.data(), results[p]);
  };
  std::vector<std::thread> workers;
  for (unsigned p = 1; p < parts; ++p) {
    try {
      workers.emplace_back(run, p);
    } catch (const std::system_error&) {
      run(p);  // no thread to be had: this one does the part
    }
  }
  run(0);
  for (std::thread& worker : workers) {
    worker.join();
  }

  RecordStatistics statistics;
  Part total;
  for (const Part& part : results) {  // in record order, so that the first occurrences come first
    for (unsigned k = 0; k < 3; ++k) {
      if (!part.any_finite[k]) {
        continue;
      }
      auto& bounds = statistics.bounds[k];
      if (!bounds) {
        bounds = std::array<float, 2>{part.low[k], part.high[k]};
      } else {
        (*bounds)[0] = lower((*bounds)[0], part.low[k]);
        (*bounds)[1] = higher((*bounds)[1], part.high[k]);
      }
    }
    statistics.nan.merge(part.nan);
    statistics.positive_infinity.merge(part.positive_infinity);
    statistics.negative_infinity.merge(part.negative_infinity);
    statistics.past_end.merge(part.past_end);
    statistics.highest_past_end = std::max(statistics.highest_past_end, part.highest_past_end);
    statistics.obj_zero.merge(part.obj_zero);
    total.lowest_index = std::min(total.lowest_index, part.lowest_index);
    total.highest_index = std::max(total.highest_index, part.highest_index);
    statistics.repeated_index_faces += part.repeated_index_faces;
    statistics.zero_area_faces += part.zero_area_faces;
    statistics.coloured_faces += part.coloured_faces;
  }
  if (face_count != 0) {
    statistics.index_range = std::array<std::uint32_t, 2>{total.lowest_index, total.highest_index};
  }
  statistics.unreferenced_vertices =
      static_cast<std::uint64_t>(std::count(referenced.begin(), referenced.end(), std::uint8_t{0}));
  return statistics;
}

}  // namespace

MeshStatistics measureMesh(std::span<const std::uint8_t> bytes, unsigned threads,
                           std::size_t records_per_thread) {
  MeshStatistics statistics;
  statistics.size = bytes.size();
  statistics.problem = obj2qvr::findQvrHeaderProblem(bytes);
  if (statistics.problem != QvrHeaderProblem::TooShort) {
    statistics.header = obj2qvr::peekQvrHeader(bytes);
  }
  if (statistics.problem == QvrHeaderProblem::None) {
    statistics.records = measureRecords(obj2qvr::viewQvrRecords(bytes, {}), threads, records_per_thread);
  }
  return statistics;
}

}  // namespace qvr
