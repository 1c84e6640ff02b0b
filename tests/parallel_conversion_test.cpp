// The parallel reading against the single-threaded one: for random and hostile
// files cut into many small pieces, the same records, the same messages in the
// same order, the same verdict and the same failure, placed on the same line
// and column.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "failure.hpp"
#include "input_file.hpp"
#include "obj_reader.hpp"
#include "obj_record_count.hpp"
#include "parallel_conversion.hpp"
#include "processor_count.hpp"
#include "qvr_writer.hpp"
#include "test_support.hpp"

namespace obj2qvr {
namespace {

using testing::TempDir;
using testing::writeFile;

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
  ReadOutput output;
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
    reading.vertices = output.vertices.size();
    reading.faces = output.faces.size();
    reading.records.resize(kQvrVertexBytes * reading.vertices + kQvrFaceBytes * reading.faces +
                           kQvrFaceEncodingSlack);
    auto* out = reinterpret_cast<std::uint8_t*>(reading.records.data());
    output.vertices.forEachSpan(
        [&](std::span<const Vertices> span) { out = encodeVertexRecords(span, out); });
    output.faces.forEachSpan([&](std::span<const Face> span) { out = encodeFaceRecords(span, out); });
    reading.records.resize(reading.records.size() - kQvrFaceEncodingSlack);
  }
  return reading;
}

Reading readInParallel(const std::string& path, ParallelPlan plan) {
  Reading reading;
  RecordFile output;
  output.fd = ::memfd_create("parallel-test-output", MFD_CLOEXEC);
  EXPECT_GE(output.fd, 0);
  try {
    InputFile input(path);
    ParallelReading result = readObjFileInParallel(
        input, plan, ReaderPaths::Best, output, [&](std::string_view lines) { reading.messages += lines; });
    reading.verdict = result.verdict;
    if (result.verdict == LineVerdict::GoOn) {
      reading.vertices = result.vertices;
      reading.faces = result.faces;
    }
  } catch (const Failure& failure) {
    reading.failure = seen(failure);
  }
  if (!reading.failure && reading.verdict == LineVerdict::GoOn) {
    EXPECT_FALSE(output.failed);
    reading.records.resize(kQvrVertexBytes * reading.vertices + kQvrFaceBytes * reading.faces);
    EXPECT_EQ(::pread(output.fd, reading.records.data(), reading.records.size(), kQvrHeaderBytes),
              static_cast<ssize_t>(reading.records.size()));
  }
  ::close(output.fd);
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
  template <std::size_t N>
  const char* pick(const char* const (&pool)[N]) {
    return pool[std::uniform_int_distribution<std::size_t>(0, N - 1)(random)];
  }

  std::string goodLine() {
    static constexpr const char* kLines[] = {"v 1.5 -2.25 3.125\n",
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
                                             "v 12345678.5 0.12345678 -16777217.0\n"};
    return pick(kLines);
  }

  std::string endingLine() {
    static constexpr const char* kLines[] = {"f 1 2 3 4\n", "v 1 x 3\n", "f 1 -2 3\n", "# \xC0\xAF\n",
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

}  // namespace
}  // namespace obj2qvr
