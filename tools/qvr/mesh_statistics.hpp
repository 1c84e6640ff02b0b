// What qvr info and qvr check find in a QVR file: the header against the
// size, and, when they agree, the bounds, the indices, the coordinates and the
// colour bytes of every record. Computed on several threads for a large file.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qvr_reader.hpp"

namespace qvr {

// Where a problem was first seen: a face and a corner (0, 1 or 2, in the
// order of the OBJ file's face), or a vertex and a coordinate (0, 1, 2 for x,
// y, z); and the value there, an index or a coordinate's bit pattern.
struct FirstSeen {
  std::uint64_t record = 0;
  unsigned corner = 0;
  std::uint32_t value = 0;
};

// A kind of problem: how often it occurs, and where first.
struct Occurrences {
  std::uint64_t count = 0;
  FirstSeen first;

  void add(std::uint64_t record, unsigned corner, std::uint32_t value) {
    if (count++ == 0) {
      first = {record, corner, value};
    }
  }
  // Takes in the occurrences of a later stretch of records.
  void merge(const Occurrences& later) {
    if (count == 0) {
      first = later.first;
    }
    count += later.count;
  }
};

// The index that obj2qvr stores for an index 0 in the OBJ file.
inline constexpr std::uint32_t kIndexOfObjZero = 0xFFFFFFFF;

struct RecordStatistics {
  // Coordinates: the bounds of the finite ones, per axis (none when no
  // coordinate of that axis is finite), and the others by kind.
  std::array<std::optional<std::array<float, 2>>, 3> bounds;
  Occurrences nan;
  Occurrences positive_infinity;
  Occurrences negative_infinity;
  // Indices: the smallest and largest any face uses (none without faces).
  std::optional<std::array<std::uint32_t, 2>> index_range;
  // Faces that name a vertex past the last one (first: the first such corner),
  // other than kIndexOfObjZero, which has its own count.
  Occurrences past_end;
  std::uint32_t highest_past_end = 0;  // the largest of those indices
  Occurrences obj_zero;
  std::uint64_t unreferenced_vertices = 0;
  std::uint64_t repeated_index_faces = 0;  // two corners that name the same vertex
  std::uint64_t zero_area_faces = 0;       // distinct corners, but no area (see below)
  std::uint64_t coloured_faces = 0;        // a colour byte that is not 0
};

struct MeshStatistics {
  std::uint64_t size = 0;  // of the file, in bytes
  obj2qvr::QvrHeaderProblem problem = obj2qvr::QvrHeaderProblem::None;
  obj2qvr::QvrHeader header;                // when the file holds a whole header
  std::optional<RecordStatistics> records;  // when the header is sound

  // Sound: a QVR header, the size it calls for, every index below the vertex
  // count and every coordinate finite.
  bool sound() const;
};

// Everything about `bytes`, a whole file. Never raises; any bytes will do.
// A face has zero area when the cross product of its edges B - A and C - A,
// computed in double precision from its finite coordinates, is the zero
// vector; faces with a repeated index, an index past the end or a coordinate
// that is not finite are not looked at for their area.
// Threads share the records from kRecordsPerThread records each on (a test
// may ask for fewer).
inline constexpr std::size_t kRecordsPerThread = std::size_t{1} << 20;
MeshStatistics measureMesh(std::span<const std::uint8_t> bytes, unsigned threads,
                           std::size_t records_per_thread = kRecordsPerThread);

}  // namespace qvr
