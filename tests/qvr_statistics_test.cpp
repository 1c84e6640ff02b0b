// Tests of the statistics behind qvr info and qvr check, on a mesh measured
// on one thread and in several parts on several: every count, bound and first
// occurrence against a plain count made here, record by record.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "mesh_statistics.hpp"
#include "test_support.hpp"

namespace {

using obj2qvr::testing::expected::Qvr;

// Builds a random mesh, encodes it as a QVR file in memory, counts its oddities with simple loops
// and checks that measureMesh reports the same on one thread and on four. The mesh lists are kept
// beside the encoded bytes, so the expected figures never come from decoding the file. A second
// test measures two vertices holding zeros of both signs, in either order. Corner is one expected
// occurrence, with its value held as raw bits so that a NaN can equal itself.
struct Corner {
  std::uint64_t record;
  unsigned corner;
  std::uint32_t value;
  bool operator==(const Corner&) const = default;
};

// What a plain reading of the lists finds.
struct Reference {
  std::vector<std::array<std::uint32_t, 3>> vertices;
  // Qvr::face stores the last two indices swapped, so the corner numbers expected below are OBJ
  // corners and not positions in the file's record.
  std::vector<std::array<std::uint32_t, 3>> faces;  // OBJ order
  std::vector<std::array<std::uint8_t, 3>> colours;

  static bool finite(std::uint32_t bits) { return std::isfinite(std::bit_cast<float>(bits)); }
};

TEST(QvrStatistics, OneThreadAndSeveralCountAsAPlainReadingDoes) {
  // A fixed seed gives the same mesh on every run, so a failure can be repeated.
  std::mt19937 engine(7);
  auto random = [&engine] { return static_cast<std::uint32_t>(engine()); };
  Reference mesh;
  constexpr std::uint32_t kVertices = 300'000;
  constexpr std::uint32_t kFaces = 400'000;
  // Coordinates on a coarse lattice, so that some faces fall on a line, and
  // now and then not finite.
  for (std::uint32_t i = 0; i < kVertices; ++i) {
    std::array<std::uint32_t, 3> vertex;
    for (std::uint32_t& bits : vertex) {
      // Each special value comes up once in 100000 draws, about nine times over the 900000
      // coordinates. The others are -1, 0 or 1.
      const unsigned pick = random() % 100000;
      bits = pick == 0   ? 0x7FC00000
             : pick == 1 ? 0xFF800000
             : pick == 2 ? 0x7F800000
                         : std::bit_cast<std::uint32_t>(static_cast<float>(random() % 3) - 1);
    }
    mesh.vertices.push_back(vertex);
  }
  for (std::uint32_t i = 0; i < kFaces; ++i) {
    std::array<std::uint32_t, 3> face;
    for (std::uint32_t& index : face) {
      // Over 1200000 indices each bad kind comes up about six times. The past-end ones start at
      // kVertices itself, the first index that is out of range.
      const unsigned pick = random() % 200000;
      index = pick == 0   ? 0xFFFFFFFF
              : pick == 1 ? kVertices + static_cast<std::uint32_t>(random() % 50)
                          : random() % kVertices;
    }
    mesh.faces.push_back(face);
    mesh.colours.push_back({0, static_cast<std::uint8_t>(random() % 1000 == 0 ? 9 : 0), 0});
  }
  Qvr file;
  for (const auto& vertex : mesh.vertices) {
    file.vertex(vertex[0], vertex[1], vertex[2]);
  }
  for (std::size_t i = 0; i < mesh.faces.size(); ++i) {
    file.face(mesh.faces[i][0], mesh.faces[i][1], mesh.faces[i][2], mesh.colours[i]);
  }
  const std::string bytes = file.bytes();

  // The plain reading.
  std::vector<Corner> nan, infinite, past_end, obj_zero;
  std::vector<bool> referenced(kVertices, false);
  std::uint64_t repeated = 0, zero_area = 0, coloured = 0;
  // Inverted infinities let the first finite value replace both bounds.
  std::array<float, 3> low{INFINITY, INFINITY, INFINITY}, high{-INFINITY, -INFINITY, -INFINITY};
  for (std::uint32_t i = 0; i < kVertices; ++i) {
    for (unsigned k = 0; k < 3; ++k) {
      const std::uint32_t b = mesh.vertices[i][k];
      const float value = std::bit_cast<float>(b);
      if (std::isnan(value)) {
        nan.push_back({i, k, b});
      } else if (std::isinf(value)) {
        infinite.push_back({i, k, b});
      } else {
        low[k] = std::min(low[k], value);
        high[k] = std::max(high[k], value);
      }
    }
  }
  for (std::uint32_t i = 0; i < kFaces; ++i) {
    const auto& face = mesh.faces[i];
    bool in_range = true;
    for (unsigned c = 0; c < 3; ++c) {
      if (face[c] < kVertices) {
        referenced[face[c]] = true;
        continue;
      }
      in_range = false;
      auto& list = face[c] == 0xFFFFFFFF ? obj_zero : past_end;
      // A face enters each list at most once, at its first bad corner of that kind. Faces are
      // visited in order, so looking at the last entry is enough. A face with one index past the
      // end and one of 0xFFFFFFFF enters both lists.
      if (list.empty() || list.back().record != i) {
        list.push_back({i, c, face[c]});
      }
    }
    // Repeated indices are looked for first, even on faces that are out of range, and such a face
    // is not counted again as one of zero area: {5, 5, 9} adds to repeated alone.
    if (face[0] == face[1] || face[1] == face[2] || face[0] == face[2]) {
      ++repeated;
    } else if (in_range) {
      bool finite = true;
      std::array<std::array<double, 3>, 3> p{};
      for (unsigned c = 0; c < 3; ++c) {
        for (unsigned k = 0; k < 3; ++k) {
          finite = finite && Reference::finite(mesh.vertices[face[c]][k]);
          // Coordinates of -1, 0 and 1 make the double arithmetic exact, so comparing with 0 needs
          // no tolerance. Corners (-1,-1,-1), (0,0,0) and (1,1,1) give u = (1,1,1) and v =
          // (2,2,2), whose cross product is 0 in each component.
          p[c][k] = std::bit_cast<float>(mesh.vertices[face[c]][k]);
        }
      }
      const double ux = p[1][0] - p[0][0], uy = p[1][1] - p[0][1], uz = p[1][2] - p[0][2];
      const double vx = p[2][0] - p[0][0], vy = p[2][1] - p[0][1], vz = p[2][2] - p[0][2];
      if (finite && uy * vz - uz * vy == 0 && uz * vx - ux * vz == 0 && ux * vy - uy * vx == 0) {
        ++zero_area;
      }
    }
    coloured += mesh.colours[i] != std::array<std::uint8_t, 3>{} ? 1u : 0u;
  }
  // Each kind must occur at least once, because expectOccurrences calls front() on the lists.
  ASSERT_FALSE(nan.empty() || infinite.empty() || past_end.empty() || obj_zero.empty());

  auto expectOccurrences = [](const qvr::Occurrences& found, const std::vector<Corner>& expected) {
    EXPECT_EQ(found.count, expected.size());
    // The extra parentheses keep the macro from splitting the braces at their commas.
    EXPECT_EQ((Corner{found.first.record, found.first.corner, found.first.value}), expected.front());
  };
  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    const qvr::MeshStatistics statistics = qvr::measureMesh(
        {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, threads, 100'000);
    ASSERT_TRUE(statistics.records);
    const qvr::RecordStatistics& found = *statistics.records;
    for (unsigned k = 0; k < 3; ++k) {
      ASSERT_TRUE(found.bounds[k]);
      EXPECT_EQ((*found.bounds[k])[0], low[k]);
      EXPECT_EQ((*found.bounds[k])[1], high[k]);
    }
    expectOccurrences(found.nan, nan);
    // The plain reading keeps both signs in one list, so only the sum can be compared.
    EXPECT_EQ(found.positive_infinity.count + found.negative_infinity.count, infinite.size());
    expectOccurrences(found.past_end, past_end);
    expectOccurrences(found.obj_zero, obj_zero);
    EXPECT_EQ(found.unreferenced_vertices,
              static_cast<std::uint64_t>(std::count(referenced.begin(), referenced.end(), false)));
    EXPECT_EQ(found.repeated_index_faces, repeated);
    EXPECT_EQ(found.zero_area_faces, zero_area);
    EXPECT_EQ(found.coloured_faces, coloured);
    EXPECT_FALSE(statistics.sound());
  }
}

}  // namespace

namespace {

// -0 is below +0 in the bounds, whichever part of the records holds each.
TEST(QvrStatistics, BoundsOfZerosDoNotDependOnTheParts) {
  for (bool negative_first : {false, true}) {
    Qvr file;
    file.vertex(negative_first ? 0x80000000 : 0, 0, 0);
    file.vertex(negative_first ? 0 : 0x80000000, 0, 0);
    const std::string bytes = file.bytes();
    for (unsigned threads : {1u, 2u}) {
      const qvr::MeshStatistics statistics =
          qvr::measureMesh({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, threads, 1);
      ASSERT_TRUE(statistics.records && statistics.records->bounds[0]);
      // Compared as bits, since -0 == +0 as floats and a bound of the wrong sign would pass.
      EXPECT_EQ(std::bit_cast<std::uint32_t>((*statistics.records->bounds[0])[0]), 0x80000000u);
      EXPECT_EQ(std::bit_cast<std::uint32_t>((*statistics.records->bounds[0])[1]), 0u);
    }
  }
}

}  // namespace
