// Tests of the QVR writer: the byte layout of the file, exact bit patterns,
// large meshes that span several list chunks and write blocks, the count
// limits and the open, write and close failures.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <bit>
#include <cstdint>
#include <filesystem>
#include <random>
#include <set>
#include <string>

#include "failure.hpp"
#include "mesh.hpp"
#include "qvr_writer.hpp"
#include "test_support.hpp"

namespace obj2qvr {
namespace {

namespace support = obj2qvr::testing;

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int value : values) out.push_back(static_cast<char>(value));
  return out;
}

// A mesh as a reading on one thread leaves it: its records kept in the
// lists' chunks.
struct Lists {
  KeptMesh kept;
  VertexList vertices{kept.vertices.sink()};
  FaceList faces{kept.faces.sink()};

  const KeptMesh& mesh() {
    vertices.handOn();
    faces.handOn();
    return kept;
  }
};

// The file as it should be, built record by record from the layout of the
// format, independently of the writer's buffering.
std::string layoutOf(const KeptMesh& mesh) {
  support::expected::Qvr file;
  for (const Vertices& vertex : mesh.vertices.toVector()) {
    const auto& xyz = vertex.vertices;
    file.vertex(support::expected::bits(xyz[0]), support::expected::bits(xyz[1]),
                support::expected::bits(xyz[2]));
  }
  for (const Face& face : mesh.faces.toVector()) {
    file.face(face.indices[0], face.indices[1], face.indices[2], face.colour);
  }
  return file.bytes();
}

QvrFile writeQvrFile(const std::string& path, Lists& lists) {
  return writeQvrFile(prepareOutputTarget(path), lists.mesh(), {});
}

std::string writeAndRead(const std::filesystem::path& path, Lists& lists) {
  QvrFile file = writeQvrFile(path.string(), lists);
  closeQvrFile(file);
  return support::readFile(path);
}

std::string writeAndRead(const std::filesystem::path& path) {
  Lists none;
  return writeAndRead(path, none);
}

Vertices vertexOfBits(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  return {{std::bit_cast<float>(x), std::bit_cast<float>(y), std::bit_cast<float>(z)}};
}

TEST(ToLittleEndian, LeastSignificantByteFirst) {
  struct Case {
    std::uint32_t value;
    std::array<std::uint8_t, 4> bytes;
  };
  const Case cases[] = {
      {0, {0x00, 0x00, 0x00, 0x00}},          {1, {0x01, 0x00, 0x00, 0x00}},
      {0x01020304, {0x04, 0x03, 0x02, 0x01}}, {0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}},
      {0x80000000, {0x00, 0x00, 0x00, 0x80}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToLittleEndian(c.value), c.bytes) << std::hex << c.value;
  }
}

TEST(QvrWriter, EmptyMeshIsTheHeaderAlone) {
  support::TempDir dir;
  EXPECT_EQ(writeAndRead(dir / "empty.qvr"), bytes({0x51, 0x56, 0x52, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(QvrWriter, OneTriangleGoldenBytes) {
  Lists lists;
  lists.vertices.push_back({{0, 0, 0}});
  lists.vertices.push_back({{1, 0, 0}});
  lists.vertices.push_back({{0, 1, 0}});
  lists.faces.push_back({{0, 1, 2}, {0, 0, 0}});
  support::TempDir dir;
  EXPECT_EQ(
      writeAndRead(dir / "triangle.qvr", lists),
      bytes({0x51, 0x56, 0x52, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
             0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x00,
             0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x00,
             0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
}

TEST(QvrWriter, BitPatternsIndicesAndColoursAsStored) {
  Lists lists;
  lists.vertices.push_back({{-0.0f, 0.0f, 1.0f}});
  // A signalling NaN with a payload, a negative quiet NaN with a payload, and
  // the smallest subnormal: nothing on the way may quieten or flush them.
  lists.vertices.push_back(vertexOfBits(0x7FA12345, 0xFFC00001, 0x00000001));
  lists.faces.push_back({{0xFFFFFFFF, 0, 1}, {0, 0, 0}});  // an OBJ index of 0, as the reader wraps it
  lists.faces.push_back({{2, 0, 1}, {0, 0, 0}});           // 'f 3 1 2'
  lists.faces.push_back({{7, 8, 9}, {0x11, 0x22, 0x33}});
  support::TempDir dir;
  const std::string file = writeAndRead(dir / "bits.qvr", lists);
  ASSERT_EQ(file.size(), 12u + 2 * 12 + 3 * 15);
  EXPECT_EQ(file.substr(12, 4), bytes({0x00, 0x00, 0x00, 0x80}));
  EXPECT_EQ(file.substr(24, 12),
            bytes({0x45, 0x23, 0xA1, 0x7F, 0x01, 0x00, 0xC0, 0xFF, 0x01, 0x00, 0x00, 0x00}));
  EXPECT_EQ(file.substr(36, 15), bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0, 0, 0, 0x00, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(file.substr(51, 15), bytes({0x02, 0, 0, 0, 0x01, 0, 0, 0, 0x00, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(file.substr(66, 15), bytes({0x07, 0, 0, 0, 0x09, 0, 0, 0, 0x08, 0, 0, 0, 0x11, 0x22, 0x33}));
}

TEST(QvrWriter, ExistingLongerFileIsTruncated) {
  support::TempDir dir;
  const auto path = dir / "old.qvr";
  support::writeFile(path, std::string(100000, 'x'));
  EXPECT_EQ(writeAndRead(path), bytes({0x51, 0x56, 0x52, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(QvrWriter, NewFileGetsDefaultPermissionsLessTheMask) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no permission bits or file-creation mask";
#else
  support::TempDir dir;
  const mode_t previous = ::umask(002);
  Lists none;
  QvrFile file = writeQvrFile((dir / "mode.qvr").string(), none);
  ::umask(previous);
  closeQvrFile(file);
  struct stat status {};
  ASSERT_EQ(::stat((dir / "mode.qvr").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0664u);
#endif
}

// Meshes across list chunks and write blocks: one that fills three chunks of
// each list, files of exactly three write blocks (nothing left over for the
// close), and one just past a single block.
TEST(QvrWriter, LargeMeshesMatchAByteByByteEncoding) {
  struct Case {
    std::size_t vertices;
    std::size_t faces;
  };
  const Case cases[] = {
      {2 * KeptRecords<Vertices>::kChunkRecords + 3, 2 * KeptRecords<Face>::kChunkRecords + 5},
      {(3 * kQvrBlockSize - 12) / 12, 0},
      {(3 * kQvrBlockSize - 12 - 4 * 15) / 12, 4},
      {1, (kQvrBlockSize - 12) / 15 + 1},
  };
  std::mt19937 engine(7);
  auto random = [&engine] { return static_cast<std::uint32_t>(engine()); };
  support::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.vertices) + " vertices, " + std::to_string(c.faces) + " faces");
    Lists lists;
    for (std::size_t i = 0; i < c.vertices; ++i) {
      lists.vertices.push_back(vertexOfBits(random(), random(), random()));
    }
    for (std::size_t i = 0; i < c.faces; ++i) {
      lists.faces.push_back({{random(), random(), random()}, {0, 0, 0}});
    }
    const std::string expected = layoutOf(lists.mesh());
    ASSERT_EQ(expected.size(), 12 + 12 * c.vertices + 15 * c.faces);
    EXPECT_TRUE(support::expected::sameBytes(writeAndRead(dir / "large.qvr", lists), expected));
  }
}

TEST(QvrCounts, LargestCountsPassAndOneMoreIsALimitFailure) {
  EXPECT_NO_THROW(checkQvrCounts(4294967295u, 4294967295u));
  struct Case {
    std::size_t vertices;
    std::size_t faces;
    const char* message;
  };
  const Case cases[] = {
      {4294967296u, 0, "Too many vertices for a QVR file: 4294967296 (at most 4294967295)"},
      {0, 4294967296u, "Too many faces for a QVR file: 4294967296 (at most 4294967295)"},
      {4294967295u, 10000000000u, "Too many faces for a QVR file: 10000000000 (at most 4294967295)"},
  };
  for (const Case& c : cases) {
    try {
      checkQvrCounts(c.vertices, c.faces);
      ADD_FAILURE() << "accepted " << c.vertices << ", " << c.faces;
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.kind, FailureKind::Limit);
      EXPECT_EQ(failure.message, c.message);
    }
  }
}

// Runs `body` and returns the failure it raises.
template <class Body>
Failure failureOf(Body&& body) {
  try {
    body();
  } catch (const Failure& failure) {
    return failure;
  }
  return Failure(FailureKind::Output, "<nothing raised>", "test");
}

TEST(QvrWriter, OutputThatCannotBeOpened) {
  support::TempDir dir;
  const std::string missing = (dir / "missing" / "out.qvr").string();
  const std::string folder = dir.path.string();
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {missing, "Cannot open file `" + missing + "' in mode `wb' (No such file or directory)"},
      {folder,
       "Cannot open file `" + folder + "' in mode `wb' (" + std::string(support::expected::kIsAFolder) + ")"},
  };
  for (const Case& c : cases) {
    Lists none;
    Failure failure = failureOf([&] { writeQvrFile(c.path, none); });
    EXPECT_EQ(failure.message, c.message);
    EXPECT_EQ(failure.kind, FailureKind::Output);
    EXPECT_EQ(failure.place.path, c.path);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(QvrWriter, DeviceWithNoSpace) {
  if (!std::filesystem::exists("/dev/full")) {
    GTEST_SKIP() << "this system has no /dev/full";
  }
  // A small file is held back until the close, which is where the error shows.
  Lists one;
  one.vertices.push_back({{1, 2, 3}});
  QvrFile small = writeQvrFile("/dev/full", one);
  Failure at_close = failureOf([&] { closeQvrFile(small); });
  EXPECT_EQ(at_close.message, "Could not close file `/dev/full' (No space left on device)");
  EXPECT_EQ(at_close.kind, FailureKind::Output);

  // A file over one block meets the error at the first full block.
  Lists many;
  for (std::size_t i = 0; i < kQvrBlockSize / 12 + 1; ++i) many.vertices.push_back({{0, 0, 0}});
  Failure at_write = failureOf([&] { writeQvrFile("/dev/full", many); });
  EXPECT_EQ(at_write.message, "Wrote 0 instead of " + std::to_string(kQvrBlockSize) +
                                  " objects of type ubyte to file `/dev/full' (No space left on device)");
  EXPECT_EQ(at_write.kind, FailureKind::Output);
}

// ---------------------------------------------------------------------------
// The finishing steps that a run cannot be made to fail from outside

std::string traceOf(const Failure& failure) {
  std::string trace;
  for (const char* operation : failure.trace) trace += (trace.empty() ? "" : " <- ") + std::string(operation);
  return trace;
}

// Where a new file goes: unnamed, or always a named temporary file.
OutputTarget targetOf(const std::string& path, bool named) {
  return prepareOutputTarget(path, OutputOptions{.unnamed_temporary_files = !named});
}

using support::namesIn;

const std::string& kOld = support::expected::kOlderOutput;

// A folder took the output path while the file was written: the rename fails,
// the new file is removed, the folder stays where it is, and the message names
// the output path. Also when the output path held a file to replace at first.
TEST(OutputFinish, RenameFailureRemovesTheNewFile) {
  for (bool named : {false, true}) {
#if defined(OBJ2QVR_PORTABLE_POSIX) || defined(_WIN32)
    if (!named) {
      continue;  // no unnamed files in this build (O_TMPFILE is Linux's): the named half holds
    }
#endif
    for (bool replacing : {false, true}) {
      SCOPED_TRACE(std::string(named ? "named temporary file" : "unnamed file") +
                   (replacing ? ", replacing" : ""));
      support::TempDir dir;
      const std::string path = (dir / "out.qvr").string();
      if (replacing) support::writeFile(path, kOld);
      const KeptMesh none;
      QvrFile file = writeQvrFile(targetOf(path, named), none, {});
      EXPECT_EQ(file.file.placement, named ? OutputPlacement::Named : OutputPlacement::Unnamed);
      EXPECT_EQ(namesIn(dir.path).size(), (named ? 1u : 0u) + (replacing ? 1u : 0u))
          << "only a named temporary file shows while it is written";
      std::filesystem::remove(path);
      std::filesystem::create_directories(dir / "out.qvr" / "taken");
      const Failure failure = failureOf([&] { closeQvrFile(file); });
#ifdef _WIN32
      EXPECT_EQ(failure.message, "Could not rename the new file to `" + path + "' (Access denied)");
#else
      EXPECT_EQ(failure.message, "Could not rename the new file to `" + path + "' (Is a directory)");
#endif
      EXPECT_EQ(failure.kind, FailureKind::Output);
      EXPECT_EQ(failure.place.path, path);
      EXPECT_EQ(traceOf(failure), "renameQvrFile <- closeQvrFile");
      EXPECT_EQ(namesIn(dir.path), (std::set<std::string>{"out.qvr"}));
      EXPECT_EQ(namesIn(dir / "out.qvr"), (std::set<std::string>{"taken"}));
    }
  }
}

// The output's folder went away while an unnamed file was written: it cannot be
// linked there, and the message names the output path.
TEST(OutputFinish, LinkFailureNamesTheOutputPath) {
#ifdef OBJ2QVR_PORTABLE_POSIX
  GTEST_SKIP()
      << "the portable POSIX build makes no unnamed files (O_TMPFILE is Linux's), which alone are linked";
#elif defined(_WIN32)
  GTEST_SKIP() << "the Windows build makes no unnamed files (O_TMPFILE is Linux's), which alone are linked";
#endif
  support::TempDir dir;
  std::filesystem::create_directory(dir / "gone");
  const std::string path = (dir / "gone" / "out.qvr").string();
  const KeptMesh none;
  QvrFile file = writeQvrFile(targetOf(path, false), none, {});
  ASSERT_EQ(file.file.placement, OutputPlacement::Unnamed);
  std::filesystem::remove(dir / "gone");
  const Failure failure = failureOf([&] { closeQvrFile(file); });
  EXPECT_EQ(failure.message,
            "Could not link the new file into the folder of `" + path + "' (No such file or directory)");
  EXPECT_EQ(traceOf(failure), "linkQvrFile <- closeQvrFile");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path));
}

// A file that is given up, or whose write failed, leaves nothing behind.
TEST(OutputFinish, AbandonedFileLeavesNothing) {
  support::TempDir dir;
  support::writeFile(dir / "out.qvr", kOld);
  {
    QvrFile file = openQvrFile(targetOf((dir / "out.qvr").string(), true), {});
    EXPECT_EQ(namesIn(dir.path).size(), 2u);
    abandonQvrFile(file);
    EXPECT_EQ(namesIn(dir.path), (std::set<std::string>{"out.qvr"}));
  }
  {
    QvrFile file = openQvrFile(targetOf((dir / "out.qvr").string(), true), {});
    EXPECT_EQ(namesIn(dir.path).size(), 2u);
  }  // the destructor abandons it
  EXPECT_EQ(namesIn(dir.path), (std::set<std::string>{"out.qvr"}));
  EXPECT_TRUE(support::expected::sameBytes(support::readFile(dir / "out.qvr"), kOld));
}

}  // namespace
}  // namespace obj2qvr
