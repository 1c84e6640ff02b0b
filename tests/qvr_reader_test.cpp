// Tests of the QVR reader: the header checks and their messages, the records
// decoded from bytes built straight from the layout of the format and from
// files the writer wrote, every prefix of a file, and how files get into
// memory (mapped, read from a pipe, refused).

#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <bit>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "failure.hpp"
#include "file_bytes.hpp"
#include "mesh.hpp"
#include "qvr_reader.hpp"
#include "qvr_writer.hpp"
#include "test_support.hpp"

namespace obj2qvr {
namespace {

namespace support = obj2qvr::testing;
using support::expected::Qvr;

// A view, not a copy: the string must outlive the span. Reading chars through a pointer to
// unsigned bytes is allowed by the aliasing rules.
std::span<const std::uint8_t> asBytes(const std::string& bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// The message of the failure that `body` raises, and its kind.
template <class Body>
std::pair<std::string, FailureKind> failureOf(Body&& body) {
  // Only a Failure is caught; another exception passes through and fails the running test.
  try {
    body();
  } catch (const Failure& failure) {
    return {failure.message, failure.kind};
  }
  // ADD_FAILURE records the error without leaving the function, so a value-initialised pair still
  // has to be returned to the caller.
  ADD_FAILURE() << "no failure raised";
  return {};
}

// The typical run's file: three vertices, one face 'f 1 2 3' (stored 0, 2, 1).
std::string triangleFile() {
  // 12 bytes of header, 3 * 12 of vertices and 15 for the face make 63 bytes. The size cases and
  // the prefix test rest on that figure. 0x3F800000 is the bit pattern of 1.0f.
  Qvr file;
  file.vertex(0, 0, 0);
  file.vertex(0x3F800000, 0, 0);
  file.vertex(0, 0x3F800000, 0);
  file.face(0, 1, 2);
  return file.bytes();
}

TEST(QvrReader, DecodesTheRecordsWithTheWindingOfTheObjFile) {
  Qvr file;
  file.vertex(0x80000000, 0x7FC00001, 0x00000001);  // -0, a NaN with a payload, the smallest subnormal
  // Minus infinity, 1 and the largest finite float.
  file.vertex(0xFF800000, 0x3F800000, 0x7F7FFFFF);
  // With only two vertices, the indices 0xFFFFFFFF here and 7 below name none that exists:
  // decoding hands indices on without checking them against the vertex count, so a user of the
  // mesh must do that.
  file.face(0, 1, 0xFFFFFFFF, {1, 2, 255});
  file.face(7, 0, 1);
  const std::string bytes = file.bytes();
  ASSERT_EQ(bytes.size(), 12u + 2 * 12 + 2 * 15);

  const Mesh mesh = decodeQvr(asBytes(bytes), "m.qvr");
  ASSERT_EQ(mesh.vertices.size(), 2u);
  ASSERT_EQ(mesh.faces.size(), 2u);
  // Floats are compared by their bits because a NaN is unequal to itself and -0 equals 0, so a
  // float comparison would fail on the one and miss a lost sign on the other.
  auto bits = [](float value) { return std::bit_cast<std::uint32_t>(value); };
  EXPECT_EQ(bits(mesh.vertices[0].vertices[0]), 0x80000000u);
  EXPECT_EQ(bits(mesh.vertices[0].vertices[1]), 0x7FC00001u);
  EXPECT_EQ(bits(mesh.vertices[0].vertices[2]), 0x00000001u);
  EXPECT_EQ(bits(mesh.vertices[1].vertices[0]), 0xFF800000u);
  // The indices come back in the order given to face(), although the file stores the second and
  // third swapped: the decoder undoes the swap.
  EXPECT_EQ(mesh.faces[0].indices, (std::array<std::uint32_t, 3>{0, 1, 0xFFFFFFFF}));
  EXPECT_EQ(mesh.faces[0].colour, (std::array<std::uint8_t, 3>{1, 2, 255}));
  EXPECT_EQ(mesh.faces[1].indices, (std::array<std::uint32_t, 3>{7, 0, 1}));

  // The record view has to agree with the decoded mesh, the undone swap included, as both are ways
  // to read the same bytes.
  const QvrRecords records = viewQvrRecords(asBytes(bytes), "m.qvr");
  EXPECT_EQ(records.vertexBits(1), (std::array<std::uint32_t, 3>{0xFF800000, 0x3F800000, 0x7F7FFFFF}));
  EXPECT_EQ(records.face(1).indices, mesh.faces[1].indices);
}

TEST(QvrReader, ReadsBackWhatTheWriterWrote) {
  std::mt19937 random(20261221);
  KeptMesh kept;
  VertexList vertices{kept.vertices.sink()};
  FaceList faces{kept.faces.sink()};
  std::vector<Vertices> written_vertices;
  std::vector<Face> written_faces;
  // Enough records to span several of the writer's blocks.
  for (int i = 0; i < 40000; ++i) {
    // Any 32 bits may come up. About one pattern in 256 is a NaN, so several hundred of the 120000
    // coordinates are, and the path through writer and reader must keep their payloads.
    written_vertices.push_back({{std::bit_cast<float>(static_cast<std::uint32_t>(random())),
                                 std::bit_cast<float>(static_cast<std::uint32_t>(random())),
                                 std::bit_cast<float>(static_cast<std::uint32_t>(random()))}});
    written_faces.push_back({{static_cast<std::uint32_t>(random()), static_cast<std::uint32_t>(random()),
                              static_cast<std::uint32_t>(random())},
                             {0, 0, 0}});
    *vertices.nextSlot() = written_vertices.back();
    vertices.push();
    *faces.nextSlot() = written_faces.back();
    faces.push();
  }
  // Records still held in the lists reach `kept` only here, so both calls must come before the
  // mesh is written.
  vertices.handOn();
  faces.handOn();
  support::TempDir dir;
  const std::string path = (dir / "out.qvr").string();
  QvrFile file = writeQvrFile(prepareOutputTarget(path), kept, {});
  // The file is finished and closed before it is opened again for reading.
  closeQvrFile(file);

  const Mesh mesh = readQvrFile(path);
  ASSERT_EQ(mesh.vertices.size(), written_vertices.size());
  ASSERT_EQ(mesh.faces.size(), written_faces.size());
  for (std::size_t i = 0; i < written_vertices.size(); ++i) {
    // Compared as memory, since the random NaNs would never compare equal as floats.
    ASSERT_EQ(std::memcmp(&mesh.vertices[i], &written_vertices[i], sizeof(Vertices)), 0) << "vertex " << i;
    ASSERT_EQ(mesh.faces[i].indices, written_faces[i].indices) << "face " << i;
  }
}

TEST(QvrReader, EachHeaderProblemHasItsMessage) {
  const std::string good = triangleFile();
  std::string not_qvr = good;
  // Only two bytes change; the third stays 'R' (0x52), which gives the 7F 45 52 in the expected
  // message.
  not_qvr[0] = '\x7F';
  not_qvr[1] = 'E';
  std::string version = good;
  // The fourth byte, after the three of the magic, holds the version.
  version[3] = 2;
  // The explicit length keeps the zero version byte, at which a plain C string would end. Both
  // counts are then 4294967295, and the expected size is 12 + 27 * 4294967295 = 115964116977,
  // which only 64-bit arithmetic can hold.
  std::string huge_counts = std::string("QVR\0", 4) + std::string(8, '\xFF');
  struct Case {
    const char* name;
    std::string bytes;
    QvrHeaderProblem problem;
    std::string message;
  };
  const Case cases[] = {
      {"empty", "", QvrHeaderProblem::TooShort,
       "File `m.qvr' is too short for a QVR file: 0 bytes, where the header alone takes 12"},
      {"eleven bytes", good.substr(0, 11), QvrHeaderProblem::TooShort,
       "File `m.qvr' is too short for a QVR file: 11 bytes, where the header alone takes 12"},
      {"another magic", not_qvr, QvrHeaderProblem::NotQvr,
       "File `m.qvr' is not a QVR file: its first bytes are 7F 45 52, not 51 56 52 (QVR)"},
      {"another version", version, QvrHeaderProblem::UnknownVersion,
       "File `m.qvr' has QVR format version 2, where only version 0 exists"},
      {"cut short", good.substr(0, 62), QvrHeaderProblem::SizeMismatch,
       "File `m.qvr' has 62 bytes, but a QVR file of 3 vertices and 1 faces has 63"},
      {"a byte too many", good + '\0', QvrHeaderProblem::SizeMismatch,
       "File `m.qvr' has 64 bytes, but a QVR file of 3 vertices and 1 faces has 63"},
      {"counts past any file", huge_counts, QvrHeaderProblem::SizeMismatch,
       "File `m.qvr' has 12 bytes, but a QVR file of 4294967295 vertices and 4294967295 faces has "
       "115964116977"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // The check that returns a problem and the decoder that throws must agree on the same bytes.
    EXPECT_EQ(findQvrHeaderProblem(asBytes(test.bytes)), test.problem);
    const auto [message, kind] = failureOf([&] { decodeQvr(asBytes(test.bytes), "m.qvr"); });
    EXPECT_EQ(message, test.message);
    EXPECT_EQ(kind, FailureKind::Format);
  }
  EXPECT_EQ(findQvrHeaderProblem(asBytes(good)), QvrHeaderProblem::None);
  // The temporary string lives until the end of the full expression, so the view into it holds for
  // the call.
  EXPECT_EQ(findQvrHeaderProblem(asBytes(Qvr().bytes())), QvrHeaderProblem::None);  // an empty mesh
}

// Every prefix of a file, each in memory of exactly its size, so that the
// sanitizers see a read past its end: only the whole file decodes.
TEST(QvrReader, EveryPrefixOfAFileIsRefusedWithoutReadingPastIt) {
  const std::string good = triangleFile();
  for (std::size_t size = 0; size < good.size(); ++size) {
    std::vector<std::uint8_t> prefix(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size));
    // Prefixes of 0 to 11 bytes lack a full header; those of 12 to 62 have a good one whose counts
    // ask for 63 bytes.
    EXPECT_NE(findQvrHeaderProblem(prefix), QvrHeaderProblem::None) << size << " bytes";
    EXPECT_THROW(decodeQvr(prefix, "m.qvr"), Failure) << size << " bytes";
  }
}

TEST(QvrReader, FilesAreMappedOrReadAndFoldersRefused) {
  support::TempDir dir;
  const std::string good = triangleFile();
  support::writeFile(dir / "m.qvr", good);
  const FileBytes mapped = mapFile((dir / "m.qvr").string());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(mapped.bytes().data()), mapped.bytes().size()), good);

  support::writeFile(dir / "empty.qvr", "");
  // An empty file yields no bytes rather than a failure, though POSIX mmap refuses a length of
  // zero; decoding is what reports it as too short.
  EXPECT_TRUE(mapFile((dir / "empty.qvr").string()).bytes().empty());

  const std::string folder = (dir / "folder.qvr").string();
  std::filesystem::create_directory(folder);
#ifdef _WIN32
  // Windows refuses to open a folder as a file at all.
  EXPECT_EQ(failureOf([&] { mapFile(folder); }),
            std::make_pair("Cannot open file `" + folder + "' (Permission denied)", FailureKind::Input));
#else
  // POSIX lets a folder be opened for reading and fails only on the read, hence "Cannot read" here
  // and "Cannot open" for the missing file.
  EXPECT_EQ(failureOf([&] { mapFile(folder); }),
            std::make_pair("Cannot read file `" + folder + "' (Is a directory)", FailureKind::Input));
#endif
  const std::string missing = (dir / "missing.qvr").string();
  EXPECT_EQ(
      failureOf([&] { readQvrFile(missing); }),
      std::make_pair("Cannot open file `" + missing + "' (No such file or directory)", FailureKind::Input));
}

// A pipe, through its /proc/self/fd path, is read to its end.
TEST(QvrReader, PipesAreReadToTheirEnd) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no path (/proc/self/fd) that names a pipe this process holds";
#else
  const std::string good = triangleFile();
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  // These 63 bytes fit in the pipe's buffer, so the write returns with nobody reading yet. The
  // write end must then be closed before mapFile runs, or the reader would wait for an end that
  // never comes.
  ASSERT_EQ(::write(ends[1], good.data(), good.size()), static_cast<ssize_t>(good.size()));
  ::close(ends[1]);
  // The path names a descriptor of this process, so the read end stays open until mapFile returns.
  // The bytes are compared after it is closed, so they must not depend on it.
  const FileBytes piped = mapFile("/proc/self/fd/" + std::to_string(ends[0]));
  ::close(ends[0]);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(piped.bytes().data()), piped.bytes().size()), good);
#endif
}

}  // namespace
}  // namespace obj2qvr
