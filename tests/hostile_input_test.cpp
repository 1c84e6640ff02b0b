// Hostile inputs, end to end: huge lines, huge counts, binary noise and
// extreme numbers. Every run must end normally with its exact outcome; a crash
// or a hang is a failure. Each input runs with every build of the tool.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "test_support.hpp"

namespace {

using obj2qvr::testing::readFile;
using obj2qvr::testing::RunOptions;
using obj2qvr::testing::RunResult;
using obj2qvr::testing::runTool;
using obj2qvr::testing::TempDir;
using obj2qvr::testing::ToolVariant;
using obj2qvr::testing::toolVariants;
using obj2qvr::testing::writeFile;
namespace fs = std::filesystem;
using namespace obj2qvr::testing::expected;

constexpr std::size_t kMiB = std::size_t{1} << 20;

#ifdef OBJ2QVR_SANITIZED
constexpr std::size_t kHugeLineBytes = 50 * kMiB;  // the sanitizers make every byte slower
#else
constexpr std::size_t kHugeLineBytes = 200 * kMiB;
#endif

const std::string kEmptyQvr = Qvr{}.bytes();

// What a run must produce. An absent output means no file may be created.
struct Outcome {
  int status = 0;
  std::string err{};
  std::optional<std::string> output{};  // the QVR bytes on success
};

Outcome success(std::string output, std::string err = {}) { return {0, std::move(err), std::move(output)}; }
Outcome failure(std::string err) { return {1, std::move(err), std::nullopt}; }

struct Conversion {
  RunResult result;
  std::optional<std::string> output;  // the output file, when one was created
};

Conversion convert(const TempDir& dir, const std::string& input_path, const ToolVariant& variant) {
  RunOptions options;
  options.binary = variant.path;
  options.working_dir = dir.path.string();
  std::error_code ignored;
  fs::remove(dir / "out.qvr", ignored);
  Conversion run{runTool({input_path, "out.qvr"}, options), std::nullopt};
  if (fs::exists(dir / "out.qvr")) {
    run.output = readFile(dir / "out.qvr");
  }
  return run;
}

// Writes `input` to in.obj, converts it with each of `variants` and compares
// everything with `expected`.
void expectOutcome(const std::string& input, const Outcome& expected,
                   const std::vector<ToolVariant>& variants = toolVariants()) {
  TempDir dir;
  writeFile(dir / "in.obj", input);
  for (const ToolVariant& variant : variants) {
    SCOPED_TRACE(describe(variant));
    const Conversion run = convert(dir, "in.obj", variant);
    EXPECT_EQ(run.result.signal, 0) << "the tool was killed by a signal";
    EXPECT_EQ(run.result.exit_status, expected.status);
    EXPECT_EQ(run.result.out, expected.output ? "Saved to out.qvr\n" : "");
    EXPECT_TRUE(sameBytes(run.result.err, expected.err)) << "standard error";
    EXPECT_EQ(run.output.has_value(), expected.output.has_value()) << "output file created or not";
    if (expected.output && run.output) {
      EXPECT_TRUE(sameBytes(*run.output, *expected.output)) << "output file";
    }
  }
}

// ---------------------------------------------------------------------------
// Huge lines and huge counts

TEST(HostileInput, HugeLineWithoutLineFeed) {
  // The blank after '#' keeps the echoed command short: the rest is a second token.
  // Only the product build: the line tests the input buffer, which every build
  // shares, and each run of it takes seconds.
  expectOutcome("# " + std::string(kHugeLineBytes, 'x'), success(kEmptyQvr, "Unsupported command: '#'\n"),
                {toolVariants().front()});
}

TEST(HostileInput, TenMillionEmptyLines) {
  const std::string empty_lines(10'000'000, '\n');
  Qvr one;
  one.vertex(bits(1), bits(2), bits(3));
  expectOutcome(empty_lines + "v 1 2 3\n", success(one.bytes()));
  expectOutcome(empty_lines + "v 1 2 x\n", failure(report("no digits seen for input \"x\".", "conversion",
                                                          "in.obj:10000001:7", kVertexTrace)));
}

TEST(HostileInput, FileOfNulBytes) {
  // One line of NUL bytes, longer than a read block: a single command token.
  const std::string nuls(kMiB + kMiB / 2, '\0');
  expectOutcome(nuls, success(kEmptyQvr, "Unsupported command: '" + nuls + "'\n"));
}

TEST(HostileInput, LongLinesAlternatingWithShortOnes) {
  // The read buffer grows for each long line and shrinks after it.
  std::string input;
  std::string err;
  Qvr expected;
  for (std::uint32_t i = 0; i < 8; ++i) {
    input += "#" + std::to_string(i) + " " + std::string(kMiB + kMiB / 2 + i * 4099, 'y') + "\n";
    input += "v " + std::to_string(i) + " 0.5 -1\n";
    err += "Unsupported command: '#" + std::to_string(i) + "'\n";
    expected.vertex(bits(static_cast<float>(i)), bits(0.5f), bits(-1.0f));
  }
  expectOutcome(input, success(expected.bytes(), err));
}

TEST(HostileInput, FaceWithAMillionCorners) {
  const std::string line = "f" + repeat(" 1", 1'000'000) + "\n";
  expectOutcome("v 0 0 0\n" + line, failure("More than 3 vertices per face not supported\n" + line + "\n"));
}

TEST(HostileInput, VertexWithAMillionTokens) {
  // Nothing after z is converted, not even the token that is not a number.
  Qvr expected;
  expected.vertex(bits(1), bits(2), bits(3));
  expectOutcome("v 1 2 3" + repeat(" 4", 1'000'000) + " junk\n",
                success(expected.bytes(), "Warning: vertices 0 uses W value\n"));
}

TEST(HostileInput, MillionUnsupportedLinesInterleavedWithWarnings) {
  // Far more messages than fit in one write to standard error: none may be lost,
  // doubled or reordered.
  std::string input;
  std::string err;
  Qvr expected;
  for (std::uint32_t i = 0; i < 1'000'000; ++i) {
    if (i % 1000 == 999) {
      input += "v 1 2 3 1\n";
      err += "Warning: vertices " + std::to_string(expected.vertex_count) + " uses W value\n";
      expected.vertex(bits(1), bits(2), bits(3));
    } else {
      input += "vt" + std::to_string(i % 7) + " 0 0\n";
      err += "Unsupported command: 'vt" + std::to_string(i % 7) + "'\n";
    }
  }
  expectOutcome(input, success(expected.bytes(), err));
}

// ---------------------------------------------------------------------------
// Bytes that are not text

TEST(HostileInput, RandomBinaryData) {
  // The raw output of a fixed-seed Mersenne Twister is the same everywhere. This
  // seed starts with 46 2D 5E 68 DB B8 DD A4 07 78 2C 0E A5: two two-byte
  // characters, then the stray continuation byte A5 at offset 12, before any
  // line feed.
  std::mt19937 random(40u);
  std::string data;
  while (data.size() < 4 * kMiB) {
    const std::uint32_t word = static_cast<std::uint32_t>(random());
    for (int shift = 0; shift < 32; shift += 8) {
      data.push_back(static_cast<char>((word >> shift) & 0xFFu));
    }
  }
  const std::size_t bad = obj2qvr::testing::firstInvalidUtf8(data);
  ASSERT_EQ(bad, 12u);
  // The whole line is decoded before any rule applies, so the first bad
  // sequence ends the run as long as no line feed comes before it.
  ASSERT_GT(data.find('\n'), bad);
  expectOutcome(data, failure(badUtf8("in.obj:1:" + std::to_string(bad + 1))));
}

TEST(HostileInput, Utf8SequenceCutAtEndOfFile) {
  // After more than a block of good lines, the file ends inside a character.
  const std::string lines = repeat("v 1 2 3\n", 300'000);
  const std::string character = "\xF0\x9F\x98\x80";
  for (std::size_t kept = 1; kept < character.size(); ++kept) {
    SCOPED_TRACE(kept);
    expectOutcome(lines + "# " + character.substr(0, kept), failure(badUtf8("in.obj:300001:3")));
  }
  Qvr whole;
  for (int i = 0; i < 300'000; ++i) {
    whole.vertex(bits(1), bits(2), bits(3));
  }
  expectOutcome(lines + "# " + character, success(whole.bytes(), "Unsupported command: '#'\n"));
}

// Each byte value as the first byte of a line ' 1 2 3'. The ASCII bytes share
// one file, since none of them ends the run; every other byte ends it at once.
TEST(HostileInput, EveryByteAsFirstByteOfALine) {
  std::string input;
  std::string err;
  Qvr qvr;
  for (unsigned value = 0; value < 0x80; ++value) {
    const char byte = static_cast<char>(value);
    input += std::string(1, byte) + " 1 2 3\n";
    if (value == '\t' || value == '\n' || value == '\v' || value == '\f' || value == '\r' || value == ' ') {
      // White space or a line end: the line's command becomes '1'.
      err += "Unsupported command: '1'\n";
    } else if (value == 'v') {
      qvr.vertex(bits(1), bits(2), bits(3));
    } else if (value == 'f') {
      qvr.face(0, 1, 2);
    } else {
      err += "Unsupported command: '" + std::string(1, byte) + "'\n";
    }
  }
  expectOutcome(input, success(qvr.bytes(), err));

  // A lead byte followed by a blank, a continuation byte, or no UTF-8 byte at all.
  for (unsigned value = 0x80; value < 0x100; ++value) {
    SCOPED_TRACE(value);
    expectOutcome(std::string(1, static_cast<char>(value)) + " 1 2 3\n", failure(badUtf8("in.obj:1:1")));
  }
}

// ---------------------------------------------------------------------------
// Extreme numbers

TEST(HostileInput, NumbersWithManyDigits) {
  const std::string forty_digits = "1234567890123456789012345678901234567890";
  const std::string many_zeros(5000, '0');
  const std::string ten = "1e" + std::string(39, '0') + "1";  // leading zeros do not count
  struct Row {
    std::string line;
    Outcome outcome;
  };
  auto vertex = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    Qvr q;
    q.vertex(x, y, z);
    return success(q.bytes());
  };
  auto face = [](std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    Qvr q;
    q.face(a, b, c);
    return success(q.bytes());
  };
  auto rangeError = [](std::string_view column) {
    return failure(report("Range error", "conversion", "in.obj:1:" + std::string(column), kVertexTrace));
  };
  const std::vector<Row> rows = {
      {"v " + forty_digits + " 0 0", rangeError("3")},
      {"v 0." + forty_digits + " 0 0", vertex(0x3DFCD6EAu, 0, 0)},
      {"v -0.0000000000000000000000000000000000000001 0 0", vertex(0x800116C2u, 0, 0)},
      // Digits past what the mantissa holds only move the exponent before the point...
      {"v 1" + many_zeros + "e-5000 0 0", vertex(bits(1), 0, 0)},
      {"v 1" + many_zeros + " 0 0", rangeError("3")},
      // ...and do nothing after it.
      {"v 1." + many_zeros + " 0.1" + std::string(5000, '9') + " 0", vertex(bits(1), bits(0.2f), 0)},
      {"v 0." + many_zeros + "1 0 0", rangeError("3")},
      {"v 0." + many_zeros + " 0 0", vertex(0, 0, 0)},
      {"v 1e9999999999 0 0", rangeError("3")},
      {"v 0 1e-9999999999 0", rangeError("5")},
      {"v 0e9999999999 0e-9999999999 -0e9999999999", vertex(0, 0, 0x80000000u)},
      {"v " + ten + " 1e+" + forty_digits + " 0", rangeError(std::to_string(4 + ten.size()))},
      {"v " + ten + " 0e-" + forty_digits + " 2", vertex(bits(10), 0, bits(2))},
      {"v 0x1p-9999999999 0x1p+0000000000 0x" + std::string(60, 'F') + "p-240", vertex(0, bits(1), bits(1))},
      {"v 0x1p9999999999 0 0", rangeError("3")},
      {"f 0000000000000000000000000000000000000001 2 3", face(0, 1, 2)},
      {"f 1 2 " + forty_digits,
       failure(report("Overflow in integral conversion", "conversion", "in.obj:1:7", kFaceTrace))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line.substr(0, 80));
    expectOutcome(row.line + "\n", row.outcome);
  }
}

// An exponent near the largest the reader keeps, together with enough mantissa
// digits to take the sum of the two past the 32-bit range. The tool adds them
// without wrapping, so each text converts as the number it writes: far too
// large or far too small. The last one tells a wrapped sum apart: in 32 bits
// its exponent would turn into a huge positive one and fail the range test,
// while the number it writes quietly underflows to zero.
TEST(HostileInput, ExponentNearItsLimit) {
  const Outcome range_error = failure(report("Range error", "conversion", "in.obj:1:3", kVertexTrace));
  Qvr zero;
  zero.vertex(0, 0, 0);
  const std::string zeros(200, '0');
  struct Row {
    std::string line;
    Outcome outcome;
  };
  const std::vector<Row> rows = {
      {"v 1" + zeros + "e2147483549 0 0", range_error},                 // 10^(200 + 2147483549)
      {"v 0." + zeros + "1e-2147483549 0 0", range_error},              // 10^(-201 - 2147483549)
      {"v 1" + zeros + "e-2147483549 0 0", range_error},                // 10^(200 - 2147483549)
      {"v 0x1" + zeros + "p2147483549 0 0", range_error},               // 2^(800 + 2147483549)
      {"v 0x0." + zeros + "1p-2147483549 0 0", success(zero.bytes())},  // 2^(-804 - 2147483549)
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line.substr(0, 12) + "..." + row.line.substr(row.line.size() - 16));
    expectOutcome(row.line + "\n", row.outcome);
  }
}

// ---------------------------------------------------------------------------
// Random files of valid lines

// A file of random but well-formed lines whose outcome is known line by line:
// odd separators, numbers in every syntax, corners with references, comments
// and other commands. The same bytes are also fed through a pipe, which cuts
// them into different pieces than a file does.
TEST(HostileInput, RandomWellFormedLines) {
  struct Number {
    const char* text;
    std::uint32_t bits;
  };
  const std::vector<Number> numbers = {
      {"1", 0x3F800000u},
      {"-0", 0x80000000u},
      {"1.5e3", bits(1500)},
      {"0x1p3", bits(8)},
      {"inf", 0x7F800000u},
      {"-INF", 0xFF800000u},
      {"nan", 0x7FC00000u},
      {"-nan", 0x7FC00000u},
      {"1_000", bits(1000)},
      {".5", bits(0.5f)},
      {"-.25", bits(-0.25f)},
      {"7e-46", 0},
      {"1e-45", 1},
      {"12abc", bits(12)},
      {"0X.8P1", bits(1)},
      {"00012", bits(12)},
      {"3.4028235e38", 0x7F7FFFFFu},
      {"1.2.3", 0x3F99999Au},
      {"-1e-46", 0x80000000u},
      {"0xAbC_0p-4", bits(2748)},
  };
  struct Corner {
    const char* text;
    std::uint32_t index;
  };
  const std::vector<Corner> corners = {{"1", 0},        {"2/3", 1},         {"4//5", 3},
                                       {"7/8/9", 6},    {"0", 0xFFFFFFFFu}, {"4294967295", 4294967294u},
                                       {"00012/x", 11}, {"3/", 2}};
  const std::vector<std::string> separators = {" ",  "\t", "  ", "\xC2\xA0",     "\xE3\x80\x80",
                                               "\v", "\f", "\r", "\xE2\x80\xA8", "\xC2\x85"};
  const std::vector<std::string> others = {"vt", "vn", "#", "#x", "o", "usemtl", "V", "F", "\xC3\xA9"};

  std::mt19937 random(7u);
  auto pick = [&](std::size_t count) { return static_cast<std::size_t>(random() % count); };
  auto separator = [&] { return separators[pick(separators.size())]; };

  std::string input;
  std::string err;
  Qvr expected;
  while (input.size() < 3 * kMiB) {
    const std::string lead = pick(4) == 0 ? separator() : "";
    const std::string trail = pick(4) == 0 ? separator() : "";
    const std::size_t kind = pick(10);
    std::string line = lead;
    if (kind < 5) {
      std::uint32_t xyz[3];
      line += "v";
      for (std::uint32_t& coordinate : xyz) {
        const Number& n = numbers[pick(numbers.size())];
        line += separator() + n.text;
        coordinate = n.bits;
      }
      if (pick(8) == 0) {
        line += separator() + "w";
        err += "Warning: vertices " + std::to_string(expected.vertex_count) + " uses W value\n";
      }
      expected.vertex(xyz[0], xyz[1], xyz[2]);
    } else if (kind < 8) {
      std::uint32_t abc[3];
      line += "f";
      for (std::uint32_t& index : abc) {
        const Corner& c = corners[pick(corners.size())];
        line += separator() + c.text;
        index = c.index;
      }
      expected.face(abc[0], abc[1], abc[2]);
    } else if (kind == 8) {
      const std::string& command = others[pick(others.size())];
      line += command + separator() + "0 1";
      err += "Unsupported command: '" + command + "'\n";
    }
    input += line + trail + (pick(3) == 0 ? "\r\n" : "\n");
  }
  input += "v 9 8 7";  // a last line without a line feed
  expected.vertex(bits(9), bits(8), bits(7));

  expectOutcome(input, success(expected.bytes(), err));
#ifdef _WIN32
  GTEST_SKIP() << "the file passed; the pipe half needs /dev/stdin, which Windows has not";
#endif

  TempDir dir;
  for (const ToolVariant& variant : toolVariants()) {
    SCOPED_TRACE(describe(variant));
    RunOptions piped;
    piped.binary = variant.path;
    piped.working_dir = dir.path.string();
    piped.stdin_bytes = input;
    std::error_code ignored;
    fs::remove(dir / "out.qvr", ignored);
    const RunResult from_pipe = runTool({"/dev/stdin", "out.qvr"}, piped);
    EXPECT_EQ(from_pipe.exit_status, 0);
    EXPECT_TRUE(sameBytes(from_pipe.err, err)) << "standard error, through a pipe";
    EXPECT_TRUE(sameBytes(readFile(dir / "out.qvr"), expected.bytes())) << "output file, through a pipe";
  }
}

}  // namespace
