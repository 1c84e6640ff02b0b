// The round trip of qvr to-obj: the text of every coordinate reads back, by
// obj2qvr's own conversion, as the same bit pattern (a strided sweep here,
// every pattern in the slow test), and obj2qvr converts what to-obj writes
// back to the same bytes: on the real meshes, on grids written the ways the
// benchmark grids are, and on random files.

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "converter_bridge.hpp"
#include "obj_export.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using obj2qvr::testing::readFile;
using obj2qvr::testing::RunOptions;
using obj2qvr::testing::RunResult;
using obj2qvr::testing::runTool;
using obj2qvr::testing::TempDir;
using obj2qvr::testing::writeFile;
using obj2qvr::testing::expected::Qvr;
using obj2qvr::testing::expected::sameBytes;

bool isNan(std::uint32_t bits) { return (bits & 0x7FFFFFFF) > 0x7F800000; }

// Checks the texts of the patterns first, first + step, ... below 2^32; answers
// how many were checked. Stops at the first failure.
std::uint64_t checkTexts(std::uint64_t first, std::uint64_t step) {
  std::uint64_t checked = 0;
  char text[qvr::kCoordinateTextRoom];
  for (std::uint64_t pattern = first; pattern <= 0xFFFFFFFF; pattern += step) {
    const auto bits = static_cast<std::uint32_t>(pattern);
    const std::string_view written(text, qvr::objCoordinateText(bits, text));
    const std::optional<std::uint32_t> read = qvr::converterFloatBits(written);
    if (isNan(bits) ? written != "nan" : read != bits) {
      ADD_FAILURE() << std::hex << "0x" << bits << " is written as '" << written
                    << "', which reads back as 0x" << read.value_or(0);
      return checked;
    }
    // Never longer than the shortest text that the library rounds correctly.
    char shortest[qvr::kCoordinateTextRoom];
    const char* end = std::to_chars(shortest, shortest + sizeof shortest, std::bit_cast<float>(bits)).ptr;
    if (!isNan(bits) && !std::isinf(std::bit_cast<float>(bits)) &&
        written.size() > static_cast<std::size_t>(end - shortest) &&
        read == qvr::converterFloatBits({shortest, static_cast<std::size_t>(end - shortest)})) {
      ADD_FAILURE() << std::hex << "0x" << bits << " is written as '" << written << "', not as the shorter '"
                    << std::string_view(shortest, static_cast<std::size_t>(end - shortest)) << "'";
      return checked;
    }
    ++checked;
  }
  return checked;
}

TEST(QvrCoordinateText, StridedSweepReadsBackExactly) {
  // A prime step meets every exponent and both signs, about a million patterns.
  EXPECT_GT(checkTexts(0, 4093), 1'000'000u);
  // The patterns where the shortest text reads back as a neighbour, found by
  // the sweep of every pattern, and the edges of the range.
  for (std::uint32_t bits : {0x15AE43FDu, 0x95AE43FDu, 0x00000001u, 0x007FFFFFu, 0x00800000u, 0x7F7FFFFFu,
                             0x80000000u, 0x7F800000u, 0xFF800000u, 0x7FC00000u, 0xFFFFFFFFu}) {
    EXPECT_EQ(checkTexts(bits, std::uint64_t{1} << 32), 1u);
  }
  char text[qvr::kCoordinateTextRoom];
  EXPECT_EQ(std::string_view(text, qvr::objCoordinateText(0x15AE43FD, text)), "7.0385307e-26");
  EXPECT_EQ(std::string_view(text, qvr::objCoordinateText(0x3FC00000, text)), "1.5");
}

// The last resort is exact for every kind of finite float, subnormals included.
TEST(QvrCoordinateText, HexadecimalFormIsExact) {
  char text[qvr::kCoordinateTextRoom];
  for (std::uint64_t pattern = 0; pattern <= 0xFFFFFFFF; pattern += 65521) {
    const auto bits = static_cast<std::uint32_t>(pattern);
    if (!std::isfinite(std::bit_cast<float>(bits))) {
      continue;
    }
    const std::string_view written(text, qvr::hexCoordinateText(bits, text));
    ASSERT_EQ(qvr::converterFloatBits(written), bits) << written;
  }
  EXPECT_EQ(std::string_view(text, qvr::hexCoordinateText(0xC1400000, text)), "-0x1.8p+3");
  EXPECT_EQ(qvr::converterFloatBits(std::string_view(text, qvr::hexCoordinateText(0x00000001, text))), 1u);
}

TEST(QvrCoordinateTextSlow, EveryPatternReadsBackExactly) {
  const unsigned threads = qvr::usableProcessors();
  std::atomic<std::uint64_t> checked{0};
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] { checked += checkTexts(t, threads); });
  }
  for (std::thread& worker : workers) {
    worker.join();
  }
  EXPECT_EQ(checked.load(), std::uint64_t{1} << 32);
}

// ---------------------------------------------------------------------------
// End to end: qvr to-obj, then obj2qvr

// Writes `qvr` back as OBJ text and converts that again; the bytes must be the
// same, and neither run may say anything but obj2qvr's success line.
void expectRoundTrip(const TempDir& dir, const std::string& qvr) {
  RunOptions options;
  options.working_dir = dir.path.string();
  RunOptions qvr_options = options;
  qvr_options.binary = QVR_BINARY;
  const RunResult to_obj = runTool({"to-obj", qvr, "back.obj"}, qvr_options);
  ASSERT_EQ(to_obj.exit_status, 0) << to_obj.err;
  EXPECT_EQ(to_obj.out + to_obj.err, "");
  const RunResult again = runTool({"back.obj", "again.qvr"}, options);
  ASSERT_EQ(again.exit_status, 0) << again.err.substr(0, 500);
  EXPECT_EQ(again.out + again.err, "Saved to again.qvr\n");
  EXPECT_TRUE(sameBytes(readFile(dir / "again.qvr"), readFile(dir / qvr)));
}

void convert(const TempDir& dir, const std::string& obj, const std::string& qvr) {
  RunOptions options;
  options.working_dir = dir.path.string();
  const RunResult result = runTool({obj, qvr}, options);
  ASSERT_EQ(result.exit_status, 0) << result.err.substr(0, 500);
}

TEST(QvrRoundTrip, EveryRealMesh) {
  const auto models = obj2qvr::testing::modelsDir();
  if (!models) {
    GTEST_SKIP() << "no real meshes: the models folder is absent (set OBJ2QVR_MODELS)";
  }
  int meshes = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(*models)) {
    if (entry.path().extension() != ".obj") {
      continue;
    }
    SCOPED_TRACE(entry.path().string());
    TempDir dir;
    convert(dir, entry.path().string(), "mesh.qvr");
    expectRoundTrip(dir, "mesh.qvr");
    ++meshes;
  }
  EXPECT_GT(meshes, 0);
}

// A wavy grid as bench/make_meshes writes its benchmark grids, smaller: the
// coordinates with six places, as "%.6e" and as "%.17g".
TEST(QvrRoundTrip, GridsInTheBenchmarksLayouts) {
  constexpr int kSide = 120;
  for (const char* format : {"%.6f", "%.6e", "%.17g"}) {
    SCOPED_TRACE(format);
    std::string obj;
    char number[64];
    for (int row = 0; row < kSide; ++row) {
      for (int column = 0; column < kSide; ++column) {
        const double x = -1 + 2.0 * column / (kSide - 1), z = -1 + 2.0 * row / (kSide - 1);
        obj += "v";
        for (double coordinate : {x, 0.35 * std::sin(3.1 * x) * std::cos(2.3 * z), z}) {
          std::snprintf(number, sizeof number, format, coordinate);
          obj += std::string(" ") + number;
        }
        obj += "\n";
      }
    }
    for (int row = 0; row + 1 < kSide; ++row) {
      for (int column = 0; column + 1 < kSide; ++column) {
        const int a = row * kSide + column + 1, b = a + 1, c = a + kSide, d = c + 1;
        obj += "f " + std::to_string(a) + " " + std::to_string(c) + " " + std::to_string(b) + "\nf " +
               std::to_string(b) + " " + std::to_string(c) + " " + std::to_string(d) + "\n";
      }
    }
    TempDir dir;
    writeFile(dir / "grid.obj", obj);
    convert(dir, "grid.obj", "grid.qvr");
    expectRoundTrip(dir, "grid.qvr");
  }
}

// Files of random bit patterns and indices, as obj2qvr can write them: every
// NaN is 0x7FC00000 and every colour byte 0. Among them the patterns whose
// shortest text fails, and subnormals, zeros and infinities.
TEST(QvrRoundTrip, RandomFiles) {
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    auto coordinate = [&random]() -> std::uint32_t {
      std::uint32_t bits = static_cast<std::uint32_t>(random());
      switch (random() % 8) {
        case 0: bits &= 0x807FFFFF; break;                       // a subnormal or a zero
        case 1: bits = (bits & 0x80000000) | 0x7F800000; break;  // an infinity
        case 2: bits = random() % 2 != 0 ? 0x15AE43FD : 0x95AE43FD; break;
        default: break;
      }
      return isNan(bits) ? 0x7FC00000 : bits;
    };
    Qvr file;
    for (int i = 0; i < 3000; ++i) {
      file.vertex(coordinate(), coordinate(), coordinate());
    }
    for (int i = 0; i < 3000; ++i) {
      auto index = [&random] {
        return random() % 4 == 0 ? 0xFFFFFFFF : static_cast<std::uint32_t>(random());
      };
      file.face(index(), index(), index());
    }
    TempDir dir;
    writeFile(dir / "random.qvr", file.bytes());
    expectRoundTrip(dir, "random.qvr");
  }
}

}  // namespace
