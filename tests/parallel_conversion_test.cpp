// The parallel reading against the single-threaded one: for random and hostile
// files cut into many small pieces, the same records, the same messages in the
// same order, the same verdict and the same failure, placed on the same line
// and column.

#include <fcntl.h>
#include <gtest/gtest.h>
#ifdef _WIN32
#include <io.h>
#else
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "failure.hpp"
#include "input_file.hpp"
#include "obj_reader.hpp"
#include "obj_record_count.hpp"
#include "obj_record_count_paths.hpp"
#include "parallel_conversion.hpp"
#include "platform.hpp"
#include "processor_count.hpp"
#include "qvr_writer.hpp"
#include "test_support.hpp"

namespace obj2qvr {
namespace {

using testing::TempDir;
using testing::writeFile;
using testing::expected::repeat;

struct FailureSeen {
  std::string message;
  FailureKind kind = FailureKind::Conversion;
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  std::vector<std::string> trace;
  bool operator==(const FailureSeen&) const = default;
};

// Everything a reading gives, the records as the QVR file holds them after
// its header.
struct Reading {
  std::string records;
  std::string messages;
  LineVerdict verdict = LineVerdict::GoOn;
  std::optional<FailureSeen> failure;
  std::uint64_t vertices = 0;
  std::uint64_t faces = 0;
  std::size_t faces_placed_again = 0;  // by a reading on several threads
};

FailureSeen seen(const Failure& failure) {
  FailureSeen result{failure.message, failure.kind, failure.place.line, failure.place.column, {}};
  for (const char* operation : failure.trace) {
    result.trace.emplace_back(operation);
  }
  return result;
}

// The way the tool reads a file on one thread: blocks of whole lines, each
// through readObjLines.
Reading readOnOneThread(const std::string& path) {
  Reading reading;
  KeptMesh kept;
  ReadOutput output(kept);
  std::uint64_t lines = 0;
  try {
    InputFile input(path);
    readLineBlocks(input, kInputBlockSize, [&](std::string_view block) {
      reading.verdict = readObjLines(block, ReaderPaths::Best, output, lines);
      reading.messages += output.messages;
      output.messages.clear();
      return reading.verdict == LineVerdict::GoOn;
    });
  } catch (const Failure& failure) {
    reading.messages += output.messages;
    reading.failure = seen(failure);
    return reading;
  }
  if (reading.verdict == LineVerdict::GoOn) {
    output.handOnRecords();
    reading.vertices = kept.vertices.size();
    reading.faces = kept.faces.size();
    reading.records.resize(kQvrVertexBytes * reading.vertices + kQvrFaceBytes * reading.faces +
                           kQvrFaceEncodingSlack);
    auto* out = reinterpret_cast<std::uint8_t*>(reading.records.data());
    kept.vertices.forEachSpan([&](std::span<const Vertices> span) { out = encodeVertexRecords(span, out); });
    kept.faces.forEachSpan([&](std::span<const Face> span) { out = encodeFaceRecords(span, out); });
    reading.records.resize(reading.records.size() - kQvrFaceEncodingSlack);
  }
  return reading;
}

// A new output file that lives in memory alone (on Windows, a temporary file
// that is gone once closed).
QvrFile memoryOutput() {
  QvrFile output;
#ifdef _WIN32
  static int made = 0;
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() /
      ("parallel-test-output-" + std::to_string(::_getpid()) + "-" + std::to_string(++made));
  output.file.fd =
      ::_wopen(path.c_str(), _O_RDWR | _O_CREAT | _O_TRUNC | _O_BINARY | _O_TEMPORARY | _O_NOINHERIT,
               _S_IREAD | _S_IWRITE);
#else
  output.file.fd = ::memfd_create("parallel-test-output", MFD_CLOEXEC);
#endif
  EXPECT_GE(output.file.fd, 0);
  return output;
}

// Sets both times of the file at `path` to a time long past, so that a write
// now tells, however coarse the clock.
void setTimesLongPast(const std::string& path) {
  using namespace std::chrono;
  const auto past = std::filesystem::file_time_type::clock::now() - hours(24 * 365 * 20);
  std::filesystem::last_write_time(path, past);
}

// A sink that gathers the messages into `messages`.
MessageSink gather(std::string& messages) {
  return {[&messages](std::string_view lines) { messages += lines; }, {}};
}

Reading readInParallel(const std::string& path, ParallelPlan plan) {
  Reading reading;
  QvrFile output = memoryOutput();
  try {
    InputFile input(path);
    ParallelReading result =
        readObjFileInParallel(input, plan, ReaderPaths::Best, output, gather(reading.messages));
    EXPECT_TRUE(result.started);
    EXPECT_FALSE(result.write_failure.failed);
    reading.verdict = result.verdict;
    reading.faces_placed_again = result.faces_placed_again;
    if (result.verdict == LineVerdict::GoOn) {
      reading.vertices = result.vertices;
      reading.faces = result.faces;
    }
  } catch (const Failure& failure) {
    reading.failure = seen(failure);
  }
  if (!reading.failure && reading.verdict == LineVerdict::GoOn) {
    reading.records.resize(kQvrVertexBytes * reading.vertices + kQvrFaceBytes * reading.faces);
    EXPECT_EQ(
        platform::readAt(output.file.fd, reading.records.data(), reading.records.size(), kQvrHeaderBytes),
        static_cast<long long>(reading.records.size()));
  }
  return reading;
}

void expectSameReading(const Reading& actual, const Reading& expected) {
  EXPECT_EQ(actual.failure.has_value(), expected.failure.has_value());
  if (actual.failure && expected.failure) {
    EXPECT_EQ(actual.failure->message, expected.failure->message);
    EXPECT_EQ(actual.failure->kind, expected.failure->kind);
    EXPECT_EQ(actual.failure->line, expected.failure->line);
    EXPECT_EQ(actual.failure->column, expected.failure->column);
    EXPECT_EQ(actual.failure->trace, expected.failure->trace);
  }
  EXPECT_EQ(actual.verdict, expected.verdict);
  EXPECT_TRUE(testing::expected::sameBytes(actual.messages, expected.messages)) << "messages";
  EXPECT_EQ(actual.vertices, expected.vertices);
  EXPECT_EQ(actual.faces, expected.faces);
  EXPECT_TRUE(testing::expected::sameBytes(actual.records, expected.records)) << "records";
}

// Random files of every kind of line, mostly good ones, with the rare line
// that stops or fails the reading.
struct FileMaker {
  std::mt19937_64 random{0x9A2A11E1};

  bool chance(double p) { return std::bernoulli_distribution(p)(random); }
  template <class T, std::size_t N>
  T pick(const T (&pool)[N]) {
    return pool[std::uniform_int_distribution<std::size_t>(0, N - 1)(random)];
  }

  std::string goodLine() {
    // The census must take a line for a vertex or a face exactly where the
    // reader does: after the command letter, a control byte, a NUL or U+001F
    // is token text, a tab or U+3000 white space.
    static constexpr std::string_view kLines[] = {"v 1.5 -2.25 3.125\n",
                                                  "v 0.000001 12.759519 -23.182066\n",
                                                  "v 1 2 3\n",
                                                  "v 1e3 -0x1p3 inf\n",
                                                  "f 1 2 3\n",
                                                  "f 28338 29158 27907\n",
                                                  "f 1/1/1 2/2/2 3/3/3\n",
                                                  "f 7//1 8//2 9//3\n",
                                                  "vt 0.5 0.5\n",
                                                  "vn 0 0 1\n",
                                                  "# a comment\n",
                                                  "\n",
                                                  "   \t\n",
                                                  "o thing\n",
                                                  "v 1 2 3 1\n",
                                                  "v 4 5 6 junk\n",
                                                  "usemtl m\n",
                                                  "f 1 2 3\r\n",
                                                  "v\xC2\xA0"
                                                  "1 2 3\n",
                                                  "\xC2\xA0v 4 5 6\n",
                                                  "f\xE3\x80\x80"
                                                  "1 2 3\n",
                                                  "#caf\xC3\xA9\n",
                                                  "s off\n",
                                                  "v 12345678.5 0.12345678 -16777217.0\n",
                                                  "v\x01 1 2 3\n",
                                                  "f\x1F 1 2 3\n",
                                                  "v\x1F"
                                                  "1 2 3\n",
                                                  std::string_view("v\0 1 2 3\n", 9),
                                                  std::string_view("f\0"
                                                                   "1 2 3\n",
                                                                   8),
                                                  "v\t1 2 3\n",
                                                  "f\t1 2 3\n",
                                                  "v\xE3\x80\x80"
                                                  "1 2 3\n",
                                                  "\x01v 1 2 3\n"};
    return std::string(pick(kLines));
  }

  std::string endingLine() {
    static constexpr const char* const kLines[] = {"f 1 2 3 4\n", "v 1 x 3\n", "f 1 -2 3\n", "# \xC0\xAF\n",
                                                   "v 1 2\n",     "f 1 2\n",   "f /1 2 3\n", "v 1e39 0 0\n"};
    return pick(kLines);
  }

  std::string file(std::size_t lines, double ending) {
    std::string text;
    for (std::size_t i = 0; i < lines; ++i) {
      if (chance(0.01)) {
        text += "# " + std::string(std::uniform_int_distribution<std::size_t>(100, 3000)(random), 'x') + "\n";
      }
      text += chance(ending) ? endingLine() : goodLine();
    }
    if (chance(0.3)) {
      text.pop_back();  // a last line without its line feed
    }
    return text;
  }
};

constexpr ParallelPlan kPlans[] = {{2, 64}, {3, 100}, {8, 257}, {4, 1024}, {16, 4096}};

TEST(ParallelReading, AgreesWithOneThreadOnRandomFiles) {
  TempDir dir;
  FileMaker maker;
  const std::string path = (dir / "in.obj").string();
  int endings = 0;
  for (int n = 0; n < 120 && !::testing::Test::HasFailure(); ++n) {
    // Some files go through to the end, the rest end early somewhere.
    const double ending = n % 3 == 0 ? 0.0 : 0.002;
    writeFile(path, maker.file(std::uniform_int_distribution<std::size_t>(1, 1500)(maker.random), ending));
    const Reading reference = readOnOneThread(path);
    endings += reference.failure || reference.verdict == LineVerdict::Stop ? 1 : 0;
    for (const ParallelPlan& plan : kPlans) {
      SCOPED_TRACE("file " + std::to_string(n) + ", " + std::to_string(plan.threads) +
                   " threads, pieces of " + std::to_string(plan.piece_bytes));
      expectSameReading(readInParallel(path, plan), reference);
    }
  }
  EXPECT_GT(endings, 30);
}

// A line that ends the reading, placed in the first, a middle and the last
// piece, starting exactly at a piece boundary, just before and just after one,
// with lines that would give messages and records after it.
TEST(ParallelReading, TheFirstEndingInFileOrderWins) {
  TempDir dir;
  const std::string path = (dir / "in.obj").string();
  constexpr std::size_t kPiece = 256;
  const std::string filler = "v 1 2 3 4\nvn 0 0 1\nf 1 2 3\n";  // a warning, a message and records
  for (const char* ending : {"f 1 2 3 4\n", "v 1 x 3\n", "# \xFF\n", "f 1 2\n"}) {
    for (std::size_t piece : {std::size_t{0}, std::size_t{5}, std::size_t{11}}) {
      for (int shift : {-1, 0, 1}) {
        // Padding puts the ending line's first byte at piece × kPiece + shift.
        std::string text;
        while (text.size() + filler.size() + 3 < piece * kPiece + static_cast<std::size_t>(3 + shift)) {
          text += filler;
        }
        const std::size_t target = piece * kPiece + static_cast<std::size_t>(3 + shift);
        if (target >= text.size() + 3 && piece != 0) {
          text += "#" + std::string(target - text.size() - 2, ' ') + "\n";
        }
        text += ending;
        for (int i = 0; i < 60; ++i) {
          text += filler + "f 1 2 3 4\n";  // later endings must not show
        }
        writeFile(path, text);
        const Reading reference = readOnOneThread(path);
        ASSERT_TRUE(reference.failure || reference.verdict == LineVerdict::Stop);
        SCOPED_TRACE(std::string("ending ") + ending + " at " + std::to_string(text.find(ending)));
        expectSameReading(readInParallel(path, {4, kPiece}), reference);
      }
    }
  }
}

// Lines longer than a piece, CR LF line ends and UTF-8 sequences cut by a
// piece boundary, and a file that is one long line.
TEST(ParallelReading, LinesAcrossPieceBoundaries) {
  TempDir dir;
  const std::string path = (dir / "in.obj").string();
  std::string long_vertex = "v 1." + std::string(5000, '5') + " 2 3\n";
  std::string crlf;
  for (int i = 0; i < 200; ++i) crlf += "v 1 2 3\r\nf 1 2 3\r\n";
  std::string utf8;
  for (int i = 0; i < 300; ++i)
    utf8 +=
        "v\xC2\xA0"
        "1 2 3\n#\xE3\x80\x80\xF0\x9F\x98\x80\n";
  const std::string cases[] = {
      long_vertex + crlf + long_vertex + "f 1 2 3\n",
      crlf,
      utf8,
      utf8 + "#\xE3\x80\n" + utf8,  // a sequence cut short, deep inside
      std::string(20000, 'x'),      // one long line without a line feed
      "v 1 2 3\n" + std::string(20000, ' ') + "v 4 5 6\n",
  };
  for (const std::string& text : cases) {
    writeFile(path, text);
    const Reading reference = readOnOneThread(path);
    for (std::size_t piece : {std::size_t{64}, std::size_t{97}, std::size_t{128}, std::size_t{1000}}) {
      SCOPED_TRACE(std::to_string(text.size()) + " bytes in pieces of " + std::to_string(piece));
      expectSameReading(readInParallel(path, {3, piece}), reference);
    }
  }
}

// Faces go out before the census is complete, placed after the vertices
// counted so far: where the census then finds more vertices, those faces are
// written again at their places; where no vertex follows them, they are
// already there. Either way the file is the one thread's.
TEST(ParallelReading, FacesPlacedBeforeTheCensusEnds) {
  TempDir dir;
  const std::string path = (dir / "in.obj").string();
  auto object = [](int vertices, int faces, const char* face) {
    std::string text = "o part\n";
    for (int i = 0; i < vertices; ++i) text += "v " + std::to_string(i) + " 0.5 -2\n";
    for (int i = 0; i < faces; ++i) text += face;
    return text;
  };
  enum class Placed { Never, Again, Either };
  struct Layout {
    const char* name;
    std::string text;
    Placed placed;  // with two threads and the first piece's faces out long before the census ends
  };
  const Layout layouts[] = {
      {"every vertex first", object(30000, 60000, "f 1 2 3\n"), Placed::Never},
      {"one vertex at the very end", object(100, 200000, "f 1 2 3\n") + "v 9 9 9\n", Placed::Again},
      {"faces before the vertices", object(0, 200000, "f 1 2 3\n") + object(3000, 0, ""), Placed::Again},
      // Whether the census has passed the second object's vertices before the
      // first faces go out depends on the threads.
      {"objects one after another",
       object(100, 200, "f 1 2 3\n") + object(20000, 2000, "f 7 8 9\n") + object(3000, 6000, "f 4 5 6\n"),
       Placed::Either},
  };
  for (const Layout& layout : layouts) {
    writeFile(path, layout.text);
    const Reading reference = readOnOneThread(path);
    ASSERT_FALSE(reference.failure);
    for (const ParallelPlan& plan : {ParallelPlan{2, 4096}, ParallelPlan{4, 16384}, ParallelPlan{8, 65536}}) {
      SCOPED_TRACE(std::string(layout.name) + ", " + std::to_string(plan.threads) + " threads, pieces of " +
                   std::to_string(plan.piece_bytes));
      const Reading reading = readInParallel(path, plan);
      expectSameReading(reading, reference);
      if (layout.placed == Placed::Never) {
        EXPECT_EQ(reading.faces_placed_again, 0u);
      } else if (layout.placed == Placed::Again && plan.threads == 2) {
        // The first piece, a few kilobytes with faces, is converted long
        // before the other thread has counted the megabyte after it.
        EXPECT_GT(reading.faces_placed_again, 0u);
      }
    }
  }
}

// The census counts what the reader makes of every line.
TEST(RecordLineCounts, MatchTheReader) {
  const std::string block =
      "v 1 2 3\nv\t1 2 3\n  v 1 2 3\n\xC2\xA0v 1 2 3\nv\xE3\x80\x80"
      "1 2 3\nvn 1 2 3\nv1 2 3\nf 1 2 3\n"
      "\xE2\x80\x83"
      "f 1 2 3\nfo 1 2 3\nF 1 2 3\n\n# v\nv\n f";
  RecordLineCounts counts = countRecordLines(block);
  EXPECT_EQ(counts.lines, 15u);
  EXPECT_EQ(counts.vertex_lines, 6u);  // the bare "v" too: it ends the reading
  EXPECT_EQ(counts.face_lines, 3u);
  EXPECT_EQ(countRecordLines("").lines, 0u);
  // Line by line against the reader: after the command letter, control bytes,
  // NUL and U+001F are token text, tabs, U+000B and U+3000 white space.
  using namespace std::string_view_literals;
  for (const std::string_view line :
       {"v\x01 1 2 3\n"sv, "v\x1F 1 2 3\n"sv,
        "v\x1F"
        "1 2 3\n"sv,
        "v\0 1 2 3\n"sv, "v\x7F 1 2 3\n"sv, "v\t1 2 3\n"sv,
        "v\x0B"
        "1 2 3\n"sv,
        "v\xE3\x80\x80"
        "1 2 3\n"sv,
        "f\x01 1 2 3\n"sv,
        "f\x1F"
        "1 2 3\n"sv,
        "f\0 1 2 3\n"sv, "f\t1 2 3\n"sv,
        "f\xE3\x80\x80"
        "1 2 3\n"sv,
        "\x01v 1 2 3\n"sv, "\0f 1 2 3\n"sv, "\tf 1 2 3\n"sv, "\xE3\x80\x80v 1 2 3"sv}) {
    SCOPED_TRACE(testing::visible(line));
    KeptMesh kept;
    ReadOutput output(kept);
    std::uint64_t lines_read = 0;
    ASSERT_EQ(readObjLines(line, ReaderPaths::Best, output, lines_read), LineVerdict::GoOn);
    const RecordLineCounts census = countRecordLines(line);
    EXPECT_EQ(census.lines, lines_read);
    EXPECT_EQ(census.vertex_lines, output.vertices.size());
    EXPECT_EQ(census.face_lines, output.faces.size());
  }
}

// Long blocks, which the census takes many bytes at a time, count what their
// lines count one by one, wherever the lines fall against the steps.
TEST(RecordLineCounts, LongBlocksCountWhatTheirLinesCount) {
  const std::vector<std::string> lines = {"v 1 2 3\n",
                                          "v\t1 2 3\n",
                                          "  v 1 2 3\n",
                                          "\xC2\xA0v 1 2 3\n",
                                          "v\xE3\x80\x80"
                                          "1 2 3\n",
                                          "vn 1 2 3\n",
                                          "v1 2 3\n",
                                          "f 1 2 3\n",
                                          "\xE2\x80\x83"
                                          "f 1\n",
                                          "fo 1 2 3\n",
                                          "\n",
                                          "# v\n",
                                          "v\n",
                                          "f\n",
                                          " f\n",
                                          "v\r\n",
                                          "f\x0B"
                                          "1\n",
                                          "v\x01 1\n",
                                          "\tf 1 2 3\n",
                                          "\xFFv 1\n",
                                          "v\xFF 1\n",
                                          std::string(70, 'v') + "\n",
                                          "f " + std::string(100, '1') + "\n",
                                          "v -0.5 0.25 1.125\n"};
  std::mt19937 random(12345);
  for (int trial = 0; trial < 300; ++trial) {
    std::string block;
    RecordLineCounts expected;
    const int count = static_cast<int>(random() % 40);
    for (int i = 0; i < count; ++i) {
      std::string line = lines[random() % lines.size()];
      if (i == count - 1 && random() % 2 == 0) {
        line.pop_back();  // the last line without its line feed
      }
      block += line;
      const RecordLineCounts one = countRecordLines(line);  // shorter than a step
      expected.lines += one.lines;
      expected.vertex_lines += one.vertex_lines;
      expected.face_lines += one.face_lines;
    }
    SCOPED_TRACE(testing::visible(block));
    const RecordLineCounts counts = countRecordLines(block);
    EXPECT_EQ(counts.lines, expected.lines);
    EXPECT_EQ(counts.vertex_lines, expected.vertex_lines);
    EXPECT_EQ(counts.face_lines, expected.face_lines);
  }
}

}  // namespace

// The name of a way of the census in the tests' output.
void PrintTo(CensusPath path, std::ostream* out) {
  *out << (path == CensusPath::Avx2 ? "Avx2" : path == CensusPath::Sse2 ? "Sse2" : "Scalar");
}

namespace {

// The vector ways of the census against the one that takes a line at a time,
// for each way this build and processor have.
class RecordLineCountsByPath : public ::testing::TestWithParam<CensusPath> {
 protected:
  void SetUp() override {
    if (!censusPathAvailable(GetParam())) {
      GTEST_SKIP() << (GetParam() == CensusPath::Avx2
                           ? "this processor has no AVX2, or the build no x86 kernels"
                           : "this build has no SSE2 code");
    }
  }

  // The counts of `block` by the way under test, from a copy that starts
  // `alignment` bytes past a multiple of 64 and ends where its allocation
  // does, so that AddressSanitizer sees any read past the block. The bytes
  // before it are token text: a way that took them for a line feed would
  // lose the block's first line.
  static RecordLineCounts countAligned(std::string_view block, std::size_t alignment) {
    const std::align_val_t to_64{64};
    char* const storage = static_cast<char*>(::operator new(alignment + block.size(), to_64));
    std::fill(storage, storage + alignment, 'x');
    std::copy(block.begin(), block.end(), storage + alignment);
    const RecordLineCounts counts =
        countRecordLinesBy(GetParam(), std::string_view(storage + alignment, block.size()));
    ::operator delete(storage, to_64);
    return counts;
  }

  static std::string shown(const RecordLineCounts& counts) {
    return std::to_string(counts.lines) + " lines, " + std::to_string(counts.vertex_lines) + " v, " +
           std::to_string(counts.face_lines) + " f";
  }
};

// Random blocks of the bytes that make the first two bytes of a line hard to
// judge, cut at every length around the 64-byte steps and placed at every
// alignment: line starts at each byte of a step, at its last byte (decided
// with the byte after the step) and at its first, and the rest of the block
// after the last full step.
TEST_P(RecordLineCountsByPath, HostileBlocksCountAsOneLineAtATime) {
  const std::vector<std::string> pieces = {
      "v", "f", "v", "f", "v ", "f ", "v\t", "f\t", "vn", "vt", "fo", "V", "F", "x", "1", "#", "-0.5",
      " 1 2 3",
      // blanks of each kind, and the feed more often than any other piece
      " ", "\t", "\x0B", "\x0C", "\r", "\r\n", "\n", "\n", "\n", "\n", "\n", "\n",
      // control bytes and DEL are token text
      std::string(1, '\0'), "\x01", "\x08", "\x0E", "\x1F", "\x7F", "!",
      // characters of several bytes that the rules call white space: U+0085,
      // U+00A0, U+1680, U+2000, U+200A, U+2028, U+202F, U+205F, U+3000
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xAF",
      "\xE2\x81\x9F", "\xE3\x80\x80",
      // and some that it calls text: U+00E9, U+200B, U+FEFF, U+1F600
      "\xC3\xA9", "\xE2\x80\x8B", "\xEF\xBB\xBF", "\xF0\x9F\x98\x80",
      // broken UTF-8: a lone continuation byte, cut-short, overlong and
      // surrogate sequences, a lead byte past U+10FFFF, 0xFF
      "\x80", "\xBF", "\xC2", "\xE2\x80", "\xC0\xA0", "\xE0\x80\xA0", "\xED\xA0\x80", "\xF4\x90\x80\x80",
      "\xF8\x88\x80\x80\x80", "\xFF",
      // whole line starts
      "\nv 1 2 3", "\nf 1 2 3", "\n\tv 1", "\n v", "\n\xC2\xA0v 1", "\nv\xC2\xA0", "\nf\xE3\x80\x80",
      "\nvn 0 0 1", "\nv\n", "\nf\r\n", "\n\n\n"};
  std::mt19937 random(20240601);
  for (int trial = 0; trial < 300; ++trial) {
    std::string text;
    while (text.size() < 200) {
      text += pieces[random() % pieces.size()];
    }
    for (const std::size_t step_end : {std::size_t{0}, std::size_t{64}, std::size_t{128}, std::size_t{192}}) {
      for (std::size_t length = step_end == 0 ? 0 : step_end - 3; length <= step_end + 4; ++length) {
        const std::string_view block = std::string_view(text).substr(0, length);
        const RecordLineCounts expected = countRecordLinesBy(CensusPath::Scalar, block);
        for (std::size_t alignment = 0; alignment < 64; ++alignment) {
          const RecordLineCounts counts = countAligned(block, alignment);
          ASSERT_EQ(counts, expected) << shown(counts) << " instead of " << shown(expected)
                                      << " at alignment " << alignment << ": " << testing::visible(block);
        }
      }
    }
  }
}

// Long runs of lines of 32 (and 16) bytes, which start at the same places of
// every 64-byte step (two lines at each of those places a step), so that a
// way that adds up its counts in a narrow counter for each place sees them at
// their fullest, up to and past the point where it must sum them; some of the
// lines are left to the character rules.
TEST_P(RecordLineCountsByPath, LongRunsOfLinesAtTheSamePlaces) {
  const auto padded = [](std::string line, std::size_t length) {
    line.resize(length - 1, ' ');
    return line + "\n";
  };
  for (const std::size_t length : {std::size_t{16}, std::size_t{32}}) {
    const std::string vertex = padded("v 1 2 3", length);
    const std::string face = padded("f 1 2 3", length);
    const std::string asked = padded("\tv 1 2 3", length);
    const std::string other = padded("vn 0 0 1", length);
    // around 127 and 128 steps of lines of 32 bytes, and of lines of 16
    for (const int count : {253, 254, 255, 256, 257, 507, 508, 509, 512, 513, 1100, 5000}) {
      for (const int mix : {0, 1, 2}) {
        std::string block = "# a first line of its own length\n";
        RecordLineCounts expected{
            .lines = 1 + static_cast<std::uint64_t>(count), .vertex_lines = 0, .face_lines = 0};
        for (int i = 0; i < count; ++i) {
          // mix 0: vertex lines alone; 1: faces among them; 2: every kind
          const int kind = mix == 0 ? 0 : mix == 1 ? i % 3 % 2 : i % 7 % 4;
          block += kind == 0 ? vertex : kind == 1 ? face : kind == 2 ? asked : other;
          expected.vertex_lines += kind == 0 || kind == 2 ? 1 : 0;
          expected.face_lines += kind == 1 ? 1 : 0;
        }
        SCOPED_TRACE(std::to_string(count) + " lines of " + std::to_string(length) + " bytes, mix " +
                     std::to_string(mix));
        for (const std::size_t alignment :
             {std::size_t{0}, std::size_t{1}, std::size_t{33}, std::size_t{63}}) {
          const RecordLineCounts counts = countAligned(block, alignment);
          EXPECT_EQ(counts, expected) << shown(counts) << " instead of " << shown(expected);
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(VectorWays, RecordLineCountsByPath,
                         ::testing::Values(CensusPath::Sse2, CensusPath::Avx2),
                         [](const ::testing::TestParamInfo<CensusPath>& path) {
                           return ::testing::PrintToString(path.param);
                         });

// Failures of writes made in any order are held back as the first in file
// order: the lowest offset that could not be written, with its reason.
TEST(HeldBackWriteFailure, TheLowestOffsetWins) {
  HeldBackWriteFailure failure;
  EXPECT_FALSE(failure.failed);
  failure.add(4'999'000, 1'000, 4'096, ENOSPC);
  failure.add(9'000'000, 0, 4'096, EIO);
  EXPECT_TRUE(failure.failed);
  EXPECT_EQ(failure.offset, 5'000'000u);
  EXPECT_EQ(failure.accepted, 1'000u);
  EXPECT_EQ(failure.size, 4'096u);
  EXPECT_EQ(failure.error_number, ENOSPC);
  failure.add(262'144, 0, 10, EFBIG);
  failure.add(300'000, 0, 10, EIO);
  EXPECT_EQ(failure.offset, 262'144u);
  EXPECT_EQ(failure.error_number, EFBIG);
  failure.add(0, 0, 12, EIO);  // the first byte of the file
  EXPECT_EQ(failure.offset, 0u);
  EXPECT_EQ(failure.error_number, EIO);
}

// W warnings deep inside pieces larger than the buffers that their records
// stream through, and in later pieces: each names its vertex's index in the
// whole file.
TEST(ParallelReading, WarningsDeepInsideLargePiecesNameTheirVertex) {
  TempDir dir;
  const std::string path = (dir / "in.obj").string();
  std::string text;
  std::string warnings;
  std::uint64_t vertices = 0;
  while (text.size() < (std::size_t{3} << 20)) {
    if (vertices % 40'000 == 39'999) {
      text += "v 4 5 6 7\n";
      warnings += "Warning: vertices " + std::to_string(vertices) + " uses W value\n";
    } else {
      text += vertices % 3 == 0 ? "f 1 2 3\nv 1 2 3\n" : "v 1 2 3\n";
    }
    ++vertices;
  }
  writeFile(path, text);
  const Reading reference = readOnOneThread(path);
  ASSERT_TRUE(testing::expected::sameBytes(reference.messages, warnings));
  ASSERT_EQ(reference.vertices, vertices);
  expectSameReading(readInParallel(path, {3, std::size_t{1} << 20}), reference);
}

// An input that cannot be had as it was opened: cut short, grown, or written
// over with as many bytes, after it was opened and before or while it is
// read. No reading goes through with what it found.
TEST(ParallelReading, AnInputThatChangedFailsTheReading) {
  TempDir dir;
  const std::string path = (dir / "in.obj").string();
  const std::string original = repeat("v 1 2 3\nvn 0 0 1\nf 1 2 3\n", 20000);  // 500 kB
  std::string other = original;
  std::replace(other.begin(), other.end(), 'f', 'v');
  struct Change {
    const char* name;
    std::function<void(const InputFile&)> apply;
  };
  auto cut = [&](std::uintmax_t size) { std::filesystem::resize_file(path, size); };
  const Change changes[] = {
      {"cut short", [&](const InputFile&) { cut(200'000); }},
      {"cut at a line end", [&](const InputFile&) { cut(400'000); }},
      // A byte into the line that runs across byte 65536, a boundary of both
      // plans' pieces: the share before it reads whole, the rest of the last
      // line that the census of that piece reads on does not.
      {"cut in the last line of a piece", [&](const InputFile&) { cut(65'537); }},
      {"grown", [&](const InputFile&) { writeFile(path, original + "v 1 2 3\n"); }},
      {"written over", [&](const InputFile&) { writeFile(path, other); }},
#ifndef _WIN32
      // Only the change time, which no one can set, tells then: its clock
      // may be coarse, so the times are set back until it has moved on.
      // (Windows lets a program set every time of a file: there nothing tells.)
      {"written over, its times set back",
       [&](const InputFile& input) {
         writeFile(path, other);
         struct stat status {};
         do {
           setTimesLongPast(path);
           ASSERT_EQ(::stat(path.c_str(), &status), 0);
         } while (std::int64_t{status.st_ctim.tv_sec} * 1'000'000'000 + status.st_ctim.tv_nsec ==
                  input.opened.changed_ns);
       }},
#endif
  };
  for (const Change& change : changes) {
    for (const ParallelPlan& plan : {ParallelPlan{2, 4096}, ParallelPlan{4, 65536}}) {
      SCOPED_TRACE(std::string(change.name) + ", pieces of " + std::to_string(plan.piece_bytes));
      writeFile(path, original);
      setTimesLongPast(path);
      InputFile input(path);
      change.apply(input);
      QvrFile output = memoryOutput();
      std::string messages;
      try {
        readObjFileInParallel(input, plan, ReaderPaths::Best, output, gather(messages));
        ADD_FAILURE() << "the reading went through";
      } catch (const Failure& failure) {
        EXPECT_EQ(failure.message, "The input file changed while it was read");
        EXPECT_EQ(failure.kind, FailureKind::Input);
        EXPECT_EQ(failure.place.path, path);
        EXPECT_EQ(failure.place.line, 0u);
        EXPECT_EQ(seen(failure).trace, std::vector<std::string>{"checkInputUnchanged"});
      }
    }
  }
}

// Content that changes where the file's times cannot tell: written through a
// shared mapping whose pages are dirty already, which the system does not
// stamp again, between the census of the late pieces and their conversion;
// or cut short there. Every piece's conversion is held to its census, and the
// reading fails at the first piece that changed, once the messages of the
// pieces before it are out.
TEST(ParallelReading, APieceThatDisagreesWithItsCensusFailsTheReading) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows cuts no file short while a view of it is mapped, and the test writes through mmap";
#else
  TempDir dir;
  const std::string path = (dir / "in.obj").string();
  constexpr std::size_t kGroup = 25;
  const std::string original = repeat("v 1 2 3\nf 1 2 3\nvn 0 0 1\n", 20000);  // 500 kB
  constexpr ParallelPlan kPlan{2, 4096};
  // A line start far past what is converted before the first piece is joined.
  const std::size_t late = (original.size() - 20 * kPlan.piece_bytes) / kGroup * kGroup;
  struct Change {
    const char* name;
    std::function<void(char*, int)> apply;
    bool cut = false;
  };
  const Change changes[] = {
      {"vertex lines become face lines",
       [&](char* bytes, int) {
         for (std::size_t at = late; at < original.size(); at += kGroup) bytes[at] = 'f';
       }},
      {"the line feed that ends a piece becomes a blank",
       [&](char* bytes, int) {
         bytes[original.find('\n', late / kPlan.piece_bytes * kPlan.piece_bytes - 1)] = ' ';
       }},
      {"two lines joined in the middle of a piece", [&](char* bytes, int) { bytes[late + 7] = ' '; }},
      {"cut short", [&](char*, int fd) { ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(late)), 0); }, true},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    writeFile(path, original);
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void* mapping = ::mmap(nullptr, original.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    auto* bytes = static_cast<char*>(mapping);
    for (std::size_t at = 0; at < original.size(); at += 4096) {
      bytes[at] = original[at];  // every page dirty before the file is opened
    }
    InputFile input(path);
    QvrFile output = memoryOutput();
    bool changed = false;
    int joined = 0;
    std::string messages;
    try {
      // Every piece holds vertices: only the faces of the first pieces go
      // out placed ahead of the census, and a later piece is joined once its
      // faces are out, and so once the census has passed every piece.
      const MessageSink sink{[&](std::string_view lines) {
                               messages += lines;
                               if (++joined == 10) {
                                 change.apply(bytes, fd);
                                 changed = true;
                               }
                             },
                             {}};
      readObjFileInParallel(input, kPlan, ReaderPaths::Best, output, sink);
      ADD_FAILURE() << "the reading went through";
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.message, "The input file changed while it was read");
      EXPECT_EQ(seen(failure).trace, std::vector<std::string>{"checkInputUnchanged"});
    }
    EXPECT_TRUE(changed);
    if (change.cut) {
      // The piece that holds the cut starts after the line feed at or after
      // the byte before its share; the lines before it are all reported.
      std::size_t start = 0;
      for (std::size_t share = kPlan.piece_bytes; share <= late; share += kPlan.piece_bytes) {
        start = original.find('\n', share - 1) + 1 <= late ? original.find('\n', share - 1) + 1 : start;
      }
      EXPECT_TRUE(
          testing::expected::sameBytes(messages, repeat("Unsupported command: 'vn'\n", start / kGroup)));
    } else if (!unchangedSinceOpened(input)) {
      std::cerr << "note: this file system stamped the writes through the mapping\n";
    }
    ::munmap(mapping, original.size());
    ::close(fd);
  }
#endif
}

// The records written once more in order into a new output file, from the
// start or from a block on, come out as the whole file; an input that changed
// since the reading fails the writing.
TEST(ParallelReading, RecordsWrittenAgainInOrder) {
  TempDir dir;
  const std::string path = (dir / "in.obj").string();
  std::string text;
  for (std::uint32_t i = 0; i < 150000; ++i) {
    text += "v " + std::to_string(i) + " 1 2\nf " + std::to_string(i + 1) + " 2 3\n";
    if (i % 5000 == 0) text += "vn 0 0 1\n";
  }
  writeFile(path, text);
  const Reading reference = readOnOneThread(path);
  const std::string whole =
      std::string("QVR\0", 4) + testing::expected::le32(static_cast<std::uint32_t>(reference.vertices)) +
      testing::expected::le32(static_cast<std::uint32_t>(reference.faces)) + reference.records;
  // The reading, with every write of its records refused.
  auto readWithoutWrites = [&](InputFile& input) {
    QvrFile output;
    output.file.fd = platform::openForReading(path);
    const ParallelReading reading = readObjFileInParallel(input, {3, 8192}, ReaderPaths::Best, output, {});
    EXPECT_TRUE(reading.write_failure.failed);
    EXPECT_EQ(reading.write_failure.offset, kQvrHeaderBytes);
    return reading;
  };
  for (const std::uint64_t unwritten : {std::uint64_t{12}, std::uint64_t{1'000'000}, whole.size() - 5}) {
    SCOPED_TRACE("written again from byte " + std::to_string(unwritten));
    InputFile input(path);
    ParallelReading reading = readWithoutWrites(input);
    ASSERT_EQ(reading.pieces.size(), (text.size() + 8191) / 8192);
    reading.write_failure.offset = unwritten;
    QvrFile file = openQvrFile(prepareOutputTarget((dir / "out.qvr").string()), {});
    // What the file held before the block the writing goes on from.
    const std::uint64_t from = unwritten / kQvrBlockSize * kQvrBlockSize;
    ASSERT_EQ(platform::writeAll(file.file.fd, std::string_view(whole).substr(0, from)), 0);
    rewriteRecordsInOrder(input, reading, ReaderPaths::Best, file, {});
    closeQvrFile(file);
    EXPECT_TRUE(testing::expected::sameBytes(testing::readFile(dir / "out.qvr"), whole));
  }
  for (const bool content : {false, true}) {
    SCOPED_TRACE(content ? "other lines" : "the same lines, written again");
    writeFile(path, text);
    setTimesLongPast(path);
    InputFile input(path);
    const ParallelReading reading = readWithoutWrites(input);
    std::string other = text;
    if (content) std::replace(other.begin(), other.end(), 'f', 'v');
    writeFile(path, other);
    QvrFile file = openQvrFile(prepareOutputTarget((dir / "out.qvr").string()), {});
    try {
      rewriteRecordsInOrder(input, reading, ReaderPaths::Best, file, {});
      ADD_FAILURE() << "the writing went through";
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.message, "The input file changed while it was read");
      EXPECT_EQ(failure.place.path, path);
    }
    abandonQvrFile(file);
  }
}

// A plan whose memory the system cannot give reads nothing, reports nothing
// and writes nothing: the caller reads on one thread, as if it had planned to.
TEST(ParallelReading, WithoutItsMemoryNothingIsRead) {
#ifdef OBJ2QVR_SANITIZED
  GTEST_SKIP() << "the sanitizers' allocators end the process on a request this large instead of failing it";
#else
  TempDir dir;
  const std::string path = (dir / "in.obj").string();
  writeFile(path, repeat("vn 0 0 1\nv 1 2 3 4\n", 1000));
  InputFile input(path);
  QvrFile output = memoryOutput();
  bool reported = false;
  // Buffers for pieces of 64 TiB: more than any address space holds.
  const ParallelReading reading =
      readObjFileInParallel(input, {2, std::size_t{1} << 46}, ReaderPaths::Best, output,
                            {[&](std::string_view) { reported = true; }, {}});
  EXPECT_FALSE(reading.started);
  EXPECT_FALSE(reported);
  platform::FileStatus status;
  ASSERT_TRUE(platform::statusOf(output.file.fd, status));
  EXPECT_EQ(status.version.size, 0u);
  // The file is still to be read from its start.
  KeptMesh kept;
  ReadOutput mesh(kept);
  std::uint64_t lines = 0;
  readLineBlocks(input, kInputBlockSize, [&](std::string_view block) {
    return readObjLines(block, ReaderPaths::Best, mesh, lines) == LineVerdict::GoOn;
  });
  EXPECT_EQ(lines, 2000u);
#endif
}

TEST(ParallelPlan, SmallInputsStayOnOneThread) {
  EXPECT_EQ(planParallelReading(0, 16).threads, 1u);  // a pipe
  EXPECT_EQ(planParallelReading(100000, 16).threads, 1u);
  // A scanned mesh of a few megabytes: threads would cost more processor time
  // than they save in wall time.
  EXPECT_EQ(planParallelReading(std::uint64_t{3600000}, 16).threads, 1u);
  EXPECT_EQ(planParallelReading(std::uint64_t{1} << 30, 1).threads, 1u);
  const ParallelPlan large = planParallelReading(std::uint64_t{1} << 30, 15);
  EXPECT_EQ(large.threads, 15u);
  EXPECT_GT(large.piece_bytes, 0u);
  // No more threads than the input gives work for.
  const ParallelPlan medium = planParallelReading(std::uint64_t{16} << 20, 64);
  EXPECT_GE(medium.threads, 2u);
  EXPECT_LT(medium.threads, 64u);
  EXPECT_GE(usableProcessorCount(), 1u);
}

// A CPU quota of the control groups, in processors rounded up, the tightest
// of the process's groups and their ancestors; in either version of the
// hierarchy, from folders laid out as /sys/fs/cgroup lays them out.
TEST(ProcessorCount, FollowsTheQuotaOfTheControlGroups) {
  struct Case {
    const char* name;
    std::string groups;  // as /proc/self/cgroup lists them
    std::vector<std::pair<std::string, std::string>> files;
    unsigned processors;
  };
  const std::string v1_files = "cpu/grp/cpu.cfs_quota_us";
  const std::vector<Case> cases = {
      {"a quota of one and a half", "0::/app/run\n", {{"app/run/cpu.max", "150000 100000\n"}}, 2},
      {"half a processor", "0::/app/run\n", {{"app/run/cpu.max", "50000 100000\n"}}, 1},
      {"no quota",
       "0::/app/run\n",
       {{"app/run/cpu.max", "max 100000\n"}, {"app/cpu.max", "max 100000\n"}},
       0},
      {"a tighter parent",
       "0::/app/run\n",
       {{"app/run/cpu.max", "300000 100000\n"}, {"app/cpu.max", "100000 100000\n"}},
       1},
      {"the root's", "0::/app/run\n", {{"cpu.max", "250000 100000\n"}}, 3},
      {"the first version",
       "5:cpuacct,cpu:/grp\n",
       {{"cpu/grp/cpu.cfs_quota_us", "150000\n"}, {"cpu/grp/cpu.cfs_period_us", "100000\n"}},
       2},
      {"the first version's joint folder",
       "5:cpu,cpuacct:/grp\n",
       {{"cpu,cpuacct/grp/cpu.cfs_quota_us", "50000\n"}, {"cpu,cpuacct/grp/cpu.cfs_period_us", "100000\n"}},
       1},
      {"the first version without a quota",
       "5:cpu:/grp\n",
       {{"cpu/grp/cpu.cfs_quota_us", "-1\n"}, {"cpu/grp/cpu.cfs_period_us", "100000\n"}},
       0},
      {"another controller's group",
       "3:cpuacct:/grp\n4:cpuset:/grp\n",
       {{"cpu/grp/cpu.cfs_quota_us", "100000\n"}, {"cpu/grp/cpu.cfs_period_us", "100000\n"}},
       0},
      {"the tightest of both versions",
       "5:cpu:/grp\n0::/app\n",
       {{"cpu/grp/cpu.cfs_quota_us", "300000\n"},
        {"cpu/grp/cpu.cfs_period_us", "100000\n"},
        {"app/cpu.max", "200000 100000\n"}},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeFile(dir / "cgroup", c.groups);
    for (const auto& [file, content] : c.files) {
      std::filesystem::create_directories((dir / "root" / file).parent_path());
      writeFile(dir / "root" / file, content);
    }
    EXPECT_EQ(quotaProcessorCount((dir / "cgroup").string(), (dir / "root").string()), c.processors);
  }
  EXPECT_EQ(quotaProcessorCount("/nonexistent/cgroup", "/nonexistent"), 0u);
}

// The processors of the affinity mask, and no more than a quota allows.
TEST(ProcessorCount, FollowsTheAffinityMaskAndTheQuota) {
#if defined(OBJ2QVR_PORTABLE_POSIX)
  GTEST_SKIP() << "the portable POSIX build counts the online processors (sysconf), not an affinity mask "
                  "or a control group's quota";
#elif defined(_WIN32)
  GTEST_SKIP() << "the Windows build counts the processors of its affinity mask and a job's rate, not "
                  "sched_setaffinity's and a control group's quota";
#else
  cpu_set_t allowed;
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  if (CPU_COUNT(&allowed) < 2) {
    GTEST_SKIP() << "the test may run on one processor only: it needs two to choose from";
  }
  cpu_set_t two;
  CPU_ZERO(&two);
  for (std::size_t cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &two);
      ++taken;
    }
  }
  TempDir dir;
  writeFile(dir / "cgroup", "0::/app\n");
  std::filesystem::create_directories(dir / "root" / "app");
  struct Case {
    const char* quota;
    unsigned processors;
  };
  // This thread alone runs on two processors while it counts.
  ASSERT_EQ(::sched_setaffinity(0, sizeof two, &two), 0);
  for (const Case& c : {Case{"max 100000\n", 2}, Case{"150000 100000\n", 2}, Case{"50000 100000\n", 1},
                        Case{"800000 100000\n", 2}}) {
    SCOPED_TRACE(c.quota);
    writeFile(dir / "root" / "app" / "cpu.max", c.quota);
    EXPECT_EQ(usableProcessorCount((dir / "cgroup").string(), (dir / "root").string()), c.processors);
  }
  const unsigned quota = quotaProcessorCount("/proc/self/cgroup", "/sys/fs/cgroup");
  EXPECT_EQ(usableProcessorCount(), quota == 1 ? 1u : 2u);
  ASSERT_EQ(::sched_setaffinity(0, sizeof allowed, &allowed), 0);
#endif
}

}  // namespace
}  // namespace obj2qvr
