// Tests of the OBJ reader: tokenising and strict UTF-8, the per-line rules for
// `v`, `f` and every other command, and agreement of the block reader's fast
// path with the per-line rules.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "failure.hpp"
#include "mesh.hpp"
#include "obj_reader.hpp"
#include "obj_tokens.hpp"
#include "test_support.hpp"
#include "utf8_sequences.hpp"

namespace obj2qvr {
namespace {

using namespace std::string_literals;
using obj2qvr::testing::utf8;
using obj2qvr::testing::visible;

// ---------------------------------------------------------------------------
// Helpers

std::vector<std::string> tokensOf(std::string_view line) {
  std::vector<std::string> tokens;
  for (std::string_view token : listTokens(line)) {
    tokens.emplace_back(token);
  }
  return tokens;
}

using Triple = std::array<std::uint32_t, 3>;

Triple bitsOf(float x, float y, float z) {
  return {std::bit_cast<std::uint32_t>(x), std::bit_cast<std::uint32_t>(y), std::bit_cast<std::uint32_t>(z)};
}

struct FailureSeen {
  std::string message;
  FailureKind kind = FailureKind::Conversion;
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  bool operator==(const FailureSeen&) const = default;
};

void PrintTo(const FailureSeen& failure, std::ostream* os) {
  *os << "{\"" << visible(failure.message) << "\", " << describeKind(failure.kind) << ", line "
      << failure.line << ", column " << failure.column << "}";
}

FailureSeen seen(const Failure& failure) {
  return {failure.message, failure.kind, failure.place.line, failure.place.column};
}

// Everything a read leaves behind: the lists (as bit patterns), the queued
// messages, the verdict, the exit status and the failure if one was raised.
struct Outcome {
  std::vector<Triple> vertices;
  std::vector<Triple> faces;
  bool colours_zero = true;
  std::string reports;
  LineVerdict verdict = LineVerdict::GoOn;
  std::optional<FailureSeen> failure;
  std::uint64_t lines_read = 0;
};

// The records that `read` handed on to `kept`.
void collectLists(ReadOutput& read, const KeptMesh& kept, Outcome& outcome) {
  read.handOnRecords();
  for (const Vertices& vertex : kept.vertices.toVector()) {
    const auto& v = vertex.vertices;
    outcome.vertices.push_back(bitsOf(v[0], v[1], v[2]));
  }
  for (const Face& face : kept.faces.toVector()) {
    outcome.faces.push_back(face.indices);
    for (std::uint8_t byte : face.colour) {
      outcome.colours_zero = outcome.colours_zero && byte == 0;
    }
  }
}

// Hands the lines to readObjLine one by one, as the driver would, until a stop
// or a failure. A failure's line is set here from the line's position.
Outcome readEachLine(const std::vector<std::string>& lines, std::uint64_t lines_before = 0) {
  KeptMesh kept;
  ReadOutput read(kept);
  Outcome outcome;
  outcome.lines_read = lines_before;
  for (const std::string& line : lines) {
    try {
      outcome.verdict = readObjLine(line, read);
    } catch (const Failure& failure) {
      outcome.failure = seen(failure);
      outcome.failure->line = outcome.lines_read + 1;
      break;
    }
    ++outcome.lines_read;
    if (outcome.verdict == LineVerdict::Stop) {
      break;
    }
  }
  outcome.reports = std::move(read.messages);
  collectLists(read, kept, outcome);
  return outcome;
}

constexpr ReaderPaths kEveryPath[] = {ReaderPaths::Best, ReaderPaths::Scalar, ReaderPaths::QuickOnly,
                                      ReaderPaths::RulesOnly};

const char* nameOf(ReaderPaths paths) {
  switch (paths) {
    case ReaderPaths::Best: return "best paths";
    case ReaderPaths::Scalar: return "scalar paths";
    case ReaderPaths::QuickOnly: return "quick path only";
    case ReaderPaths::RulesOnly: return "rules only";
  }
  return "?";
}

// Reads `block` with readObjLines from an allocation of exactly its size, so
// that AddressSanitizer catches a scanner that looks past the block's end.
Outcome readBlock(std::string_view block, std::uint64_t lines_before = 0,
                  ReaderPaths paths = ReaderPaths::Best) {
  std::unique_ptr<char[]> exact(new char[block.size()]);
  std::copy(block.begin(), block.end(), exact.get());
  KeptMesh kept;
  ReadOutput read(kept);
  Outcome outcome;
  outcome.lines_read = lines_before;
  try {
    outcome.verdict =
        readObjLines(std::string_view(exact.get(), block.size()), paths, read, outcome.lines_read);
  } catch (const Failure& failure) {
    outcome.failure = seen(failure);
  }
  outcome.reports = std::move(read.messages);
  collectLists(read, kept, outcome);
  return outcome;
}

// The lines of a block as the driver would cut them: each up to and including
// its line feed, the last one possibly without.
std::vector<std::string> linesOf(std::string_view block) {
  std::vector<std::string> lines;
  while (!block.empty()) {
    std::size_t feed = block.find('\n');
    std::size_t length = feed == std::string_view::npos ? block.size() : feed + 1;
    lines.emplace_back(block.substr(0, length));
    block.remove_prefix(length);
  }
  return lines;
}

void expectSameOutcome(const Outcome& actual, const Outcome& expected) {
  EXPECT_EQ(actual.vertices, expected.vertices);
  EXPECT_EQ(actual.faces, expected.faces);
  EXPECT_TRUE(actual.colours_zero);
  EXPECT_EQ(visible(actual.reports), visible(expected.reports));
  EXPECT_EQ(actual.failure, expected.failure);
  if (!expected.failure) {
    EXPECT_EQ(actual.verdict, expected.verdict);
    EXPECT_EQ(actual.lines_read, expected.lines_read);
  }
}

// Reads `block` as one block on every path and compares each with `reference`.
void expectEveryPathGives(std::string_view block, const Outcome& reference, std::uint64_t lines_before = 0) {
  for (ReaderPaths paths : kEveryPath) {
    SCOPED_TRACE(nameOf(paths));
    expectSameOutcome(readBlock(block, lines_before, paths), reference);
  }
}

// ---------------------------------------------------------------------------
// Tokenising

constexpr char32_t kWhiteSpace[] = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
    0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};

bool isWhiteSpace(char32_t code_point) {
  for (char32_t space : kWhiteSpace) {
    if (space == code_point) return true;
  }
  return false;
}

TEST(Tokenising, EachWhiteSpaceCodePointSeparatesLeadingTrailingAndRepeated) {
  static_assert(std::size(kWhiteSpace) == 25);
  for (char32_t space : kWhiteSpace) {
    const std::string s = utf8(space);
    const std::string line = s + "v" + s + "1.5" + s + s + s + "x" + s;
    SCOPED_TRACE(visible(line));
    EXPECT_EQ(tokensOf(line), (std::vector<std::string>{"v", "1.5", "x"}));
  }
}

TEST(Tokenising, EveryOtherScalarValueIsTokenText) {
  // Covers the look-alikes too: U+FEFF, U+200B, U+180E, U+001C..U+001F, NUL,
  // 0x7F and the neighbours of every white-space range.
  int mismatches = 0;
  for (char32_t c = 0; c <= 0x10FFFF && mismatches < 10; ++c) {
    if ((c >= 0xD800 && c <= 0xDFFF) || isWhiteSpace(c)) continue;
    const std::string line = "a" + utf8(c) + "b";
    const std::vector<std::string_view> tokens = listTokens(line);
    if (tokens.size() != 1 || tokens[0] != line) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<std::uint32_t>(c) << " split the token";
      ++mismatches;
    }
  }
}

TEST(Tokenising, LinesAndTheirTokens) {
  struct Case {
    std::string line;
    std::vector<std::string> tokens;
  };
  const Case cases[] = {
      {"", {}},
      {"\n", {}},
      {" \t \r\n", {}},
      {"v 1 2 3\n", {"v", "1", "2", "3"}},
      {"v 1 2 3\r\n", {"v", "1", "2", "3"}},
      {"v 1 2 3", {"v", "1", "2", "3"}},
      {"  v\t1   2 3  \n", {"v", "1", "2", "3"}},
      {"v 1\r2\r3", {"v", "1", "2", "3"}},
      {"f 1/2/3 4//6 7/8\n", {"f", "1/2/3", "4//6", "7/8"}},
      {"a\0b c"s, {"a\0b"s, "c"}},
      {"\xEF\xBB\xBFv 1", {"\xEF\xBB\xBFv", "1"}},
      {"v\xC2\xA0"
       "1\xE3\x80\x80"
       "2",
       {"v", "1", "2"}},
      {"#\x1C\x1D\x1E\x1F\x7F#", {"#\x1C\x1D\x1E\x1F\x7F#"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(visible(c.line));
    EXPECT_EQ(tokensOf(c.line), c.tokens);
  }
}

TEST(Tokenising, TokensAreViewsIntoTheLine) {
  const std::string line = "  v 12 x\n";
  const std::vector<std::string_view> tokens = listTokens(line);
  ASSERT_EQ(tokens.size(), 3u);
  EXPECT_EQ(tokens[0].data(), line.data() + 2);
  EXPECT_EQ(tokens[1].data(), line.data() + 4);
  EXPECT_EQ(tokens[2].data(), line.data() + 7);
}

// ---------------------------------------------------------------------------
// Strict UTF-8

struct InvalidCase {
  std::string line;
  std::uint64_t column;  // 1-based byte column of the bad sequence's first byte
};

std::vector<InvalidCase> invalidUtf8Cases() {
  std::vector<InvalidCase> cases = {
      {"# a\xC0\xAF\n", 4},                // overlong '/' in two bytes
      {"v \xE0\x80\xAF 1 2\n", 3},         // overlong in three bytes
      {"v \xF0\x80\x80\xAF 1 2\n", 3},     // overlong in four bytes
      {"v 1 \xED\xA0\x80 2\n", 5},         // surrogate U+D800
      {"v 1 \xED\xBF\xBF 2\n", 5},         // surrogate U+DFFF
      {"v 1 2 \xF4\x90\x80\x80\n", 7},     // U+110000
      {"x\xF8\x88\x80\x80\x80\n", 2},      // five-byte form
      {"x\xFC\x84\x80\x80\x80\x80\n", 2},  // six-byte form
      {"x\xC0\x80", 2},                    // lead byte C0
      {"x\xC1\xBF", 2},                    // lead byte C1
      {"\x80 v\n", 1},                     // stray continuation bytes
      {"v \xBF\n", 3},
      {"\xC3\xA9\x80", 3},    // continuation after a complete character
      {"v \xE2\x82 1\n", 3},  // cut short mid-line
      {"v \xF0\x9F\x98x\n", 3},
      {"v \xC3", 3},  // cut short at the line's end
      {"f 1 2 \xE2\x82", 7},
      {"f 1 2 3 \xF0\x9F\x98\n", 9},  // the line feed is not a continuation byte
      {"v\xA0"
       "1 2 3\n",
       2},                           // a lone Latin-1 no-break space
      {"v 1 2 3 \x85\n", 9},         // in a token the W rule never looks at
      {"# caf\xE9\n", 6},            // comments are decoded too
      {"\xE2\x80\x83\xC0 \xFF", 4},  // the first bad sequence counts
  };
  for (int lead = 0xF5; lead <= 0xFF; ++lead) {
    cases.push_back({"ab"s + static_cast<char>(lead) + "\x80\x80\x80\n", 3});
  }
  return cases;
}

TEST(StrictUtf8, InvalidSequencesFailWithTheirColumn) {
  for (const InvalidCase& c : invalidUtf8Cases()) {
    SCOPED_TRACE(visible(c.line));
    try {
      listTokens(c.line);
      ADD_FAILURE() << "accepted";
    } catch (const Failure& failure) {
      EXPECT_EQ(seen(failure), (FailureSeen{"invalid UTF-8 sequence", FailureKind::Encoding, 0, c.column}));
    }
  }
}

TEST(StrictUtf8, AnInvalidLineEndsTheReadWithNothingAppendedOrReported) {
  for (const InvalidCase& c : invalidUtf8Cases()) {
    SCOPED_TRACE(visible(c.line));
    Outcome outcome = readBlock("v 9 9 9\n" + c.line + "v 1 2 3\n");
    EXPECT_EQ(outcome.failure, (FailureSeen{"invalid UTF-8 sequence", FailureKind::Encoding, 2, c.column}));
    EXPECT_EQ(outcome.vertices, (std::vector<Triple>{bitsOf(9, 9, 9)}));
    EXPECT_TRUE(outcome.faces.empty());
    EXPECT_EQ(outcome.reports, "");
  }
}

// The sequences that the tool is held to end to end, in a comment line after
// a good line: an ill-formed one ends the read at its first bad byte, a
// well-formed one is part of the comment's command word.
TEST(StrictUtf8, EdgeSequencesInAComment) {
  for (const obj2qvr::testing::Utf8Sequence& s : obj2qvr::testing::utf8Sequences()) {
    SCOPED_TRACE(s.name);
    const std::string line = "#" + std::string(s.bytes) + "\n";
    const Outcome outcome = readBlock("v 9 9 9\n" + line);
    EXPECT_EQ(outcome.vertices, (std::vector<Triple>{bitsOf(9, 9, 9)}));
    if (s.valid) {
      EXPECT_EQ(outcome.failure, std::nullopt);
      EXPECT_EQ(outcome.reports, "Unsupported command: '" + line.substr(0, line.size() - 1) + "'\n");
    } else {
      EXPECT_EQ(outcome.failure,
                (FailureSeen{"invalid UTF-8 sequence", FailureKind::Encoding, 2, 2 + s.bad_at}));
      EXPECT_EQ(outcome.reports, "");
    }
  }
}

TEST(StrictUtf8, ValidEdgeFormsAreTokenText) {
  constexpr char32_t kEdgeForms[] = {0x80,   0x7FF,  0x800,  0xD7FF,  0xE000,  0xFDD0,
                                     0xFFFD, 0xFFFE, 0xFFFF, 0x10000, 0x10FFFF};
  for (char32_t c : kEdgeForms) {
    const std::string command = "#" + utf8(c);
    SCOPED_TRACE(visible(command));
    EXPECT_EQ(tokensOf(command + " x\n"), (std::vector<std::string>{command, "x"}));
    EXPECT_EQ(readEachLine({command + " x\n"}).reports, "Unsupported command: '" + command + "'\n");
  }
}

// 0 when `bytes` is well-formed by the reference decoder, else the 1-based
// column of the first bad sequence.
std::uint64_t firstBadColumn(std::string_view bytes) {
  const std::size_t offset = obj2qvr::testing::firstInvalidUtf8(bytes);
  return offset == std::string_view::npos ? 0 : offset + 1;
}

std::uint64_t tokeniserColumn(std::string_view bytes) {
  try {
    listTokens(bytes);
    return 0;
  } catch (const Failure& failure) {
    return failure.place.column;
  }
}

// Compares the tokeniser with the reference on one byte string; reports only
// the first few mismatches so that a broken decoder does not flood the output.
struct Comparison {
  int mismatches = 0;
  void check(std::string_view bytes) {
    const std::uint64_t expected = firstBadColumn(bytes);
    const std::uint64_t actual = tokeniserColumn(bytes);
    if (actual != expected && ++mismatches <= 10) {
      ADD_FAILURE() << visible(bytes) << ": tokeniser column " << actual << ", expected " << expected
                    << " (0 = accepted)";
    }
  }
};

TEST(StrictUtf8, EveryTwoByteSequenceMatchesTheReference) {
  Comparison comparison;
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      const char bytes[] = {static_cast<char>(a), static_cast<char>(b)};
      comparison.check(std::string_view(bytes, 2));
    }
  }
}

// Every sequence led by a three-byte lead at the edge of a row of the table
// (the other leads share E1's row); the whole three-byte space is in the slow
// test below.
TEST(StrictUtf8, EveryThreeByteSequenceOfTheEdgeLeadsMatchesTheReference) {
  Comparison comparison;
  for (int a : {0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF}) {
    for (int b = 0; b < 256; ++b) {
      for (int c = 0; c < 256; ++c) {
        const char bytes[] = {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)};
        comparison.check(std::string_view(bytes, 3));
      }
    }
  }
}

TEST(StrictUtf8, SlowEveryThreeByteSequenceMatchesTheReference) {
  Comparison comparison;
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      for (int c = 0; c < 256; ++c) {
        const char bytes[] = {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)};
        comparison.check(std::string_view(bytes, 3));
      }
    }
  }
}

TEST(StrictUtf8, SampledFourByteSequencesMatchTheReference) {
  // Bytes are drawn mostly from the edges of the ranges in the table, where a
  // decoder goes wrong, and otherwise uniformly.
  static constexpr unsigned char kEdges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0,
                                             0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xED, 0xEF,
                                             0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xF8, 0xFC, 0xFF};
  std::mt19937 random(20240611);
  std::uniform_int_distribution<int> any_byte(0, 255);
  std::uniform_int_distribution<int> continuation(0x80, 0xBF);
  std::uniform_int_distribution<int> four_byte_lead(0xF0, 0xF4);
  std::uniform_int_distribution<std::size_t> edge(0, std::size(kEdges) - 1);
  std::uniform_int_distribution<int> choice(0, 3);
  Comparison comparison;
  for (int n = 0; n < 400000; ++n) {
    char bytes[4];
    for (std::size_t i = 0; i < 4; ++i) {
      int byte = 0;
      switch (choice(random)) {
        case 0: byte = any_byte(random); break;
        case 1: byte = kEdges[edge(random)]; break;
        default: byte = i == 0 ? four_byte_lead(random) : continuation(random); break;
      }
      bytes[i] = static_cast<char>(byte);
    }
    comparison.check(std::string_view(bytes, 4));
  }
}

// ---------------------------------------------------------------------------
// The rules, each case read line by line and as one block

struct RuleCase {
  const char* name = "";
  std::vector<std::string> lines{};
  std::vector<Triple> vertices{};
  std::vector<Triple> faces{};
  std::string reports{};
  bool stops = false;
  std::size_t handled = 0;               // lines read when it stops early; 0 for all of them
  std::optional<FailureSeen> failure{};  // line counts from 1 within the case
};

FailureSeen conversionFailure(std::string message, std::uint64_t line, std::uint64_t column) {
  return {std::move(message), FailureKind::Conversion, line, column};
}

const char kUnexpectedMinus[] = "Unexpected '-' when converting from type string to type uint";
const char kUintEnd[] = "Unexpected end of input when converting from type string to type uint";

const RuleCase kRuleCases[] = {
    // Vertices
    {.name = "plain vertex", .lines = {"v 1 -2.5 3e2\n"}, .vertices = {bitsOf(1, -2.5f, 300)}},
    {.name = "W value on the first vertex",
     .lines = {"v 1 2 3 1\n"},
     .vertices = {bitsOf(1, 2, 3)},
     .reports = "Warning: vertices 0 uses W value\n"},
    {.name = "W warning carries the index",
     .lines = {"v 1 2 3\n", "v 4 5 6 7\n"},
     .vertices = {bitsOf(1, 2, 3), bitsOf(4, 5, 6)},
     .reports = "Warning: vertices 1 uses W value\n"},
    {.name = "extra tokens are never converted",
     .lines = {"v 1 2 3 junk\n", "v 4 5 6 # a comment\n"},
     .vertices = {bitsOf(1, 2, 3), bitsOf(4, 5, 6)},
     .reports = "Warning: vertices 0 uses W value\nWarning: vertices 1 uses W value\n"},
    {.name = "junk after a number is ignored",
     .lines = {"v 1.5abc 2_0 -0x1p1z\n"},
     .vertices = {bitsOf(1.5f, 20, -2)}},
    {.name = "signed zero and special values keep their bits",
     .lines = {"v -0 inf -nan\n"},
     .vertices = {{0x80000000u, 0x7F800000u, 0x7FC00000u}}},
    {.name = "scattered white space",
     .lines = {"  v\t1   2 3  \n", "v 4 5 6\r\n",
               "\x0Bv\x0C"
               "7 8 9"},
     .vertices = {bitsOf(1, 2, 3), bitsOf(4, 5, 6), bitsOf(7, 8, 9)}},
    {.name = "non-ASCII white space between tokens",
     .lines = {"v\xC2\xA0"
               "1\xE3\x80\x80"
               "2\xE2\x80\xA8"
               "3\xC2\x85\n"},
     .vertices = {bitsOf(1, 2, 3)}},
    {.name = "NUL is token text",
     .lines = {"v 1\0"
               "2 3 4\n"s},
     .vertices = {bitsOf(1, 3, 4)}},
    {.name = "lone CRs make one line",
     .lines = {"v 1 2 3\rv 4 5 6\rv 7 8 9\r\n"},
     .vertices = {bitsOf(1, 2, 3)},
     .reports = "Warning: vertices 0 uses W value\n"},
    {.name = "too few coordinates",
     .lines = {"v 1 2 3\n", "v 1 2\n", "v 4 5 6\n"},
     .vertices = {bitsOf(1, 2, 3)},
     .reports = "Fewer than 3 coordinates per vertex not supported\nv 1 2\n\n",
     .stops = true,
     .handled = 2},
    {.name = "a bare v",
     .lines = {"v"},
     .reports = "Fewer than 3 coordinates per vertex not supported\nv\n",
     .stops = true},
    {.name = "bad coordinate",
     .lines = {"v 1 2 3\n", "v 1 x 3\n"},
     .vertices = {bitsOf(1, 2, 3)},
     .failure = conversionFailure("no digits seen for input \"x\".", 2, 5)},
    {.name = "a failing last coordinate appends nothing",
     .lines = {"v  4   5   1e\n"},
     .failure = conversionFailure("Unexpected end of input", 1, 12)},
    {.name = "out of range coordinate",
     .lines = {"v 1 2 1e39\n"},
     .failure = conversionFailure("Range error", 1, 7)},
    {.name = "W warning comes before the failure",
     .lines = {"v 1 - 3 4\n"},
     .reports = "Warning: vertices 0 uses W value\n",
     .failure = conversionFailure("Floating point conversion error for input \"-\".", 1, 5)},

    // Faces
    {.name = "faces are zero-based", .lines = {"f 1 2 3\n", "f 3 1 2\n"}, .faces = {{0, 1, 2}, {2, 0, 1}}},
    {.name = "texture and normal references are ignored",
     .lines = {"f 1/4/7 2//8 3\n", "f 7/2 7//x 7/-/\n"},
     .faces = {{0, 1, 2}, {6, 6, 6}}},
    {.name = "slashed corners between spaces and tabs, with long references",
     .lines = {"f 1/2/3\t4/5/6 7/8/9\n", "f\t12/345678901/2 3//45678901\t4/5\n",
               "f 1/23456789 2/34567890\t3/45678901 \n", "f 7//8\t\t9/10/11  12/13/14\t\n",
               "f 5/12345678\t6/12345678\t7/12345678\n"},
     .faces = {{0, 3, 6}, {11, 2, 3}, {0, 1, 2}, {6, 8, 11}, {4, 5, 6}}},
    {.name = "index 0 wraps",
     .lines = {"f 0 1 2\n", "f 4294967295 0004294967295 12abc\n"},
     .faces = {{4294967295u, 0, 1}, {4294967294u, 4294967294u, 11}}},
    {.name = "faces may come before their vertices",
     .lines = {"f 1 2 3\n", "v 0 0 0\n"},
     .vertices = {bitsOf(0, 0, 0)},
     .faces = {{0, 1, 2}}},
    {.name = "negative indices",
     .lines = {"f 1 2 3\n", "f -1 -2 -3\n"},
     .faces = {{0, 1, 2}},
     .failure = conversionFailure(kUnexpectedMinus, 2, 3)},
    {.name = "empty vertex reference", .lines = {"f /5 1 2\n"}, .failure = conversionFailure(kUintEnd, 1, 3)},
    {.name = "a lone slash", .lines = {"f 1 2 /\n"}, .failure = conversionFailure(kUintEnd, 1, 7)},
    {.name = "index overflow",
     .lines = {"f 1 2 4294967296\n"},
     .failure = conversionFailure("Overflow in integral conversion", 1, 7)},
    {.name = "the unexpected character is shown whole",
     .lines = {"f 1 2\t\xC3\xA9/3\n"},
     .failure =
         conversionFailure("Unexpected '\xC3\xA9' when converting from type string to type uint", 1, 7)},
    {.name = "plus sign",
     .lines = {"f +7 1 2\n"},
     .failure = conversionFailure("Unexpected '+' when converting from type string to type uint", 1, 3)},
    {.name = "four corners",
     .lines = {"v 1 2 3\n", "f 1 2 3 4\n", "v 4 5 6\n"},
     .vertices = {bitsOf(1, 2, 3)},
     .reports = "More than 3 vertices per face not supported\nf 1 2 3 4\n\n",
     .stops = true,
     .handled = 2},
    {.name = "four corners echoed byte for byte",
     .lines = {"f\t1 2  3 4\r\n"},
     .reports = "More than 3 vertices per face not supported\nf\t1 2  3 4\r\n\n",
     .stops = true},
    {.name = "four corners without a line feed",
     .lines = {"f 1 2 3 x/y"},
     .reports = "More than 3 vertices per face not supported\nf 1 2 3 x/y\n",
     .stops = true},
    {.name = "too few corners",
     .lines = {"f 1 2\n"},
     .reports = "Fewer than 3 vertices per face not supported\nf 1 2\n\n",
     .stops = true},

    // Everything else
    {.name = "other commands",
     .lines = {"# comment\n", "#text\n", "vn 0 0 1\n", "V 1 2 3\n", "F 1 2 3\n", "vt 0 0\n", "o x\n",
               "usemtl m\n", "v1 2 3\n", "\xEF\xBB\xBFv 1 2 3\n"},
     .reports = "Unsupported command: '#'\nUnsupported command: '#text'\nUnsupported command: 'vn'\n"
                "Unsupported command: 'V'\nUnsupported command: 'F'\nUnsupported command: 'vt'\n"
                "Unsupported command: 'o'\nUnsupported command: 'usemtl'\nUnsupported command: 'v1'\n"
                "Unsupported command: '\xEF\xBB\xBFv'\n"},
    {.name = "command with a NUL", .lines = {"#\0x y\n"s}, .reports = "Unsupported command: '#\0x'\n"s},
    {.name = "blank lines are silent", .lines = {"\n", "   \t\r\n", "\xE3\x80\x80\n", " "}},
};

TEST(ReaderRules, LineByLineAndAsOneBlock) {
  for (const RuleCase& c : kRuleCases) {
    SCOPED_TRACE(c.name);
    Outcome expected;
    expected.vertices = c.vertices;
    expected.faces = c.faces;
    expected.reports = c.reports;
    expected.failure = c.failure;
    expected.verdict = c.stops ? LineVerdict::Stop : LineVerdict::GoOn;
    expected.lines_read = c.handled != 0 ? c.handled : c.lines.size();
    std::string block;
    for (const std::string& line : c.lines) block += line;
    {
      SCOPED_TRACE("line by line");
      expectSameOutcome(readEachLine(c.lines), expected);
    }
    for (ReaderPaths paths : kEveryPath) {
      SCOPED_TRACE(std::string("as one block, ") + nameOf(paths));
      expectSameOutcome(readBlock(block, 0, paths), expected);
    }
  }
}

// ---------------------------------------------------------------------------
// The block reader against the per-line rules

TEST(BlockReader, LastLineWithoutFeedAndPlacesCountedFromTheLinesBefore) {
  Outcome whole = readBlock("v 1 2 3\nf 1 2 3", 40);
  EXPECT_EQ(whole.vertices, (std::vector<Triple>{bitsOf(1, 2, 3)}));
  EXPECT_EQ(whole.faces, (std::vector<Triple>{{0, 1, 2}}));
  EXPECT_EQ(whole.lines_read, 42u);

  Outcome failed = readBlock("v 1 2 3\n\n# x\nf 1 2 3\nv 1 2 3\nf 1 2 -3\nv 4 5 6\n", 1000);
  EXPECT_EQ(failed.failure, conversionFailure(kUnexpectedMinus, 1006, 7));
  EXPECT_EQ(failed.vertices.size(), 2u);
  EXPECT_EQ(failed.faces.size(), 1u);
  EXPECT_EQ(failed.reports, "Unsupported command: '#'\n");

  Outcome stopped = readBlock("v 1 2 3\nf 1 2 3 4\nv 4 5 6\n", 7);
  EXPECT_EQ(stopped.verdict, LineVerdict::Stop);
  EXPECT_EQ(stopped.lines_read, 9u);
  EXPECT_EQ(stopped.vertices.size(), 1u);

  EXPECT_EQ(readBlock("", 5).lines_read, 5u);
}

// A last line of one or two bytes and no line feed, after lines of every kind
// (and as the whole block): the quick scanners must not look for its feed.
TEST(BlockReader, ShortLastLineWithoutFeed) {
  const std::string before = "v 1.5 2.5 3.5\nf 1 2 3\nv 1 2 3\nf 1/1 2/2 3/3\n# c\n\n";
  for (const char* last :
       {"v", "f", "#", "x", " ", "\r", "\t", "vv", "f1", "v ", "f ", "\xC3\xA9", "\xC3", "1"}) {
    for (const std::string& block : {before + last, std::string(last)}) {
      SCOPED_TRACE(visible(block));
      expectEveryPathGives(block, readEachLine(linesOf(block)));
    }
  }
}

// Decimals that are exact ties between two floats (the midpoints of floats
// from 2^17 to 10^7 have at most seven fraction digits, whole numbers above
// 2^24 can be midpoints too), which the double-precision shortcut hands to the
// extended arithmetic: the vector kernels leave such lines to the scalar
// scanners, as the first or the second line of a pair, among lines of the
// exact shape, and as a line that fits the pattern of the line before it (the
// same bytes that are no digits, in the same places).
TEST(BlockReader, TiesBetweenFloatsInTheExactShape) {
  // The first three are ties whose double-precision product lands beside the
  // tie, on the side away from the even float.
  const char* const ties[] = {"711558.65625", "-861558.65625", "1011558.65625", "8388608.5", "-4194304.25",
                              "262144.015625", "-131072.0078125", "8388609.5",
                              // The same in exponent form and as whole numbers.
                              "8.3886085e6", "-8.3886095e+06", "1.6777217E7", "33554434", "-16777219",
                              "7.1155865625e5", "4.194304250000000e+06"};
  const std::string plain = "v 1.5 2.25 -3.125\n";
  std::string block;
  for (std::size_t i = 0; i < std::size(ties); ++i) {
    const std::string tie = ties[i];
    block +=
        plain + "v " + tie + " 0.5 0.5\n" + plain + plain + "v 0.5 " + tie + " 0.5\nv 0.5 0.5 " + tie + "\n";
    block +=
        "v " + tie + " " + ties[(i + 1) % std::size(ties)] + " " + ties[(i + 2) % std::size(ties)] + "\n";
  }
  const auto ones = [](std::string line) {
    std::replace_if(
        line.begin(), line.end(), [](char c) { return c >= '0' && c <= '9'; }, '1');
    return line;
  };
  for (const std::string tie : ties) {
    for (const std::string& line :
         {"v " + tie + " 0.5 0.5\n", "v 0.5 " + tie + " 0.5\n", "v 0.5 0.5 " + tie + "\n"}) {
      block += ones(line) + line + ones(line) + ones(line) + line;
    }
  }
  block += std::string(200, '#') + "\n";  // the last lines within the kernels' reach
  SCOPED_TRACE(visible(block));
  expectEveryPathGives(block, readEachLine(linesOf(block)));
}

// Vertex lines written alike, as exporters write them: runs of lines of one
// pattern (the same bytes that are no digits, in the same places) with other
// digits, among lines of a second pattern and lines one byte away from the
// first, such as a digit where it has a point or a longer number, which the
// vector kernels must not read as lines of the pattern. The numbers are
// printf's forms of random values, many with exponents that the double
// precision way cannot apply.
TEST(BlockReader, LinesOfAPatternAndTheirNeighbours) {
  std::mt19937_64 random(0x5EED);
  const auto below = [&random](std::size_t bound) { return static_cast<std::size_t>(random() % bound); };
  static constexpr const char* kFormats[] = {"%.6f", "%.6e", "%.17g", "%.9g", "%g", "%.7E", "%.3e", "%.12f"};
  const auto printed = [&] {
    const char* format = kFormats[below(std::size(kFormats))];
    std::string line = "v";
    for (int k = 0; k < 3; ++k) {
      const double magnitude = std::pow(10.0, static_cast<double>(below(24001)) / 1000.0 - 16.0);
      char number[64];
      std::snprintf(number, sizeof number, format, below(2) == 0 ? magnitude : -magnitude);
      line += std::string(" ") + number;
    }
    return line + "\n";
  };
  // The same line with other digits, but for the last two of each exponent,
  // so that the powers of ten stay within reach of the vector kernels.
  const auto redrawn = [&](std::string line) {
    bool in_exponent = false;
    for (std::size_t at = 0; at < line.size(); ++at) {
      const char c = line[at];
      in_exponent = (in_exponent && c != ' ') || c == 'e' || c == 'E';
      const bool last_two = at + 2 < line.size() && (line[at + 1] == ' ' || line[at + 1] == '\n' ||
                                                     line[at + 2] == ' ' || line[at + 2] == '\n');
      if (c >= '0' && c <= '9' && !(in_exponent && last_two)) {
        line[at] = static_cast<char>('0' + below(10));
      }
    }
    return line;
  };
  const auto changed = [&](std::string line) {
    static constexpr char kChanges[] = {'0', '5', '.', 'e', 'E', '-', '+', ' ', ':', '/', '\t', '_'};
    const std::size_t at = 1 + below(line.size() - 2);
    if (below(4) == 0) {
      line.insert(at, 1, static_cast<char>('0' + below(10)));
    } else {
      line[at] = kChanges[below(std::size(kChanges))];
    }
    return line;
  };
  // Forms that printf does not write: exponents of three digits (as some C
  // libraries print them) and of one, long mantissas with leading zeros.
  static constexpr const char* kWritten[] = {"v 1.500000e-005 -2.5e+010 3.25E-001\n",
                                             "v 1.5e-005 2.5e+001 -3.25E-002\n",
                                             "v -0.00012345678901234567 1.5e7 0.000000000000000000001\n",
                                             "v 12345678901234567890.5 1.0000000000000000000 .5\n"};
  for (int round = 0; round < 300 && !::testing::Test::HasFailure(); ++round) {
    const std::string first = round % 10 == 0 ? kWritten[below(std::size(kWritten))] : printed();
    const std::string second = printed();
    std::string block = first;
    for (int i = 0; i < 60; ++i) {
      const std::size_t kind = below(10);
      block += kind < 7 ? redrawn(first) : kind < 9 ? redrawn(second) : changed(redrawn(first));
    }
    block += std::string(200, '#') + "\n";  // the last lines within the kernels' reach
    SCOPED_TRACE(visible(block));
    expectEveryPathGives(block, readEachLine(linesOf(block)));
  }
}

TEST(BlockReader, PlainLinesAfterANonAsciiLine) {
  const std::string block =
      "v 1 2 3\n#caf\xC3\xA9 au lait\nv 4\xC2\xA0"
      "5 6\nv 7 8 9\nf 1 2 3\nv 1 2\xE2\x80\x83"
      "3 4\n"
      "f 3 2 1\n\xC3\xA9\n";
  Outcome outcome = readBlock(block);
  EXPECT_EQ(outcome.vertices,
            (std::vector<Triple>{bitsOf(1, 2, 3), bitsOf(4, 5, 6), bitsOf(7, 8, 9), bitsOf(1, 2, 3)}));
  EXPECT_EQ(outcome.faces, (std::vector<Triple>{{0, 1, 2}, {2, 1, 0}}));
  EXPECT_EQ(outcome.reports,
            "Unsupported command: '#caf\xC3\xA9'\nWarning: vertices 3 uses W value\n"
            "Unsupported command: '\xC3\xA9'\n");
  EXPECT_EQ(outcome.lines_read, 8u);
}

// Random lines, mostly the plain ones the fast path takes and the rest built
// to fall just inside or just outside it.
struct LineMaker {
  std::mt19937_64 random{0x0B12C0DE};

  template <std::size_t N>
  const char* pick(const char* const (&pool)[N]) {
    return pool[std::uniform_int_distribution<std::size_t>(0, N - 1)(random)];
  }
  bool chance(double p) { return std::bernoulli_distribution(p)(random); }

  std::string plainLine() {
    // Mostly numbers with a point, the shape that mesh writers print, with one
    // to eight digits on either side of it.
    static constexpr const char* kNumbers[] = {"0",
                                               "1",
                                               "-1",
                                               "0.5",
                                               "12.25",
                                               "-3.75e-2",
                                               "1e3",
                                               "100",
                                               "-0",
                                               "6.02214076e23",
                                               "0.000001",
                                               "-0.093637",
                                               "12.759519",
                                               "-23.182066",
                                               "4.544962",
                                               "-0.000000",
                                               "1234567.1234567",
                                               "-9999999.9999999",
                                               "12345678.5",
                                               "0.12345678",
                                               "-.5",
                                               "5.",
                                               "0.3333333",
                                               "-16777217.0"};
    static constexpr const char* kIndices[] = {"1",    "2",   "3",     "17",      "123456",   "1/2/3",
                                               "4//6", "7/8", "28338", "1234567", "12345678", "123456789"};
    std::string line;
    // Now and then two spaces or a trailing one, which only the slower paths take.
    auto separator = [&] { return chance(0.05) ? "  " : " "; };
    if (chance(0.6)) {
      line = "v";
      for (int k = 0; k < 3; ++k) {
        line += separator();
        line += pick(kNumbers);
      }
    } else {
      line = "f";
      for (int k = 0; k < 3; ++k) {
        line += separator();
        line += pick(kIndices);
      }
    }
    if (chance(0.03)) line += " ";
    return line + "\n";
  }

  std::string trickyLine() {
    static constexpr const char* kCommands[] = {"v", "v", "v", "f",  "f",     "f",  "vn", "#",
                                                "V", "F", "",  "#v", "v\x01", "f1", "vt", "\xC3\xA9"};
    static constexpr const char* kFloats[] = {"1",
                                              "-2.5",
                                              "1e5",
                                              "1.5e-3abc",
                                              "1E+2",
                                              "0x1p3",
                                              "0X.8P1",
                                              "0xAbC_0p-4",
                                              "0x1",
                                              "inf",
                                              "-INF",
                                              "Infinity",
                                              "nan",
                                              "NaN(1)",
                                              "-nan",
                                              "1_000",
                                              "0_5",
                                              "00_5",
                                              "1e",
                                              "1e+",
                                              "1ex",
                                              "3.4028236e38",
                                              "3.4028235e38",
                                              "7.1e-46",
                                              "-1e-46",
                                              "1e-4951",
                                              "abc",
                                              ".",
                                              "-",
                                              "+7",
                                              "1.2.3",
                                              "00012",
                                              "1e39",
                                              "1.00000005960464477539062500001",
                                              "-0",
                                              "-0.0",
                                              "0",
                                              "123456789012345678901234567890123456789012",
                                              "1/2",
                                              "1\0012",
                                              "1#",
                                              "0x",
                                              "+-1",
                                              "i",
                                              "na"};
    static constexpr const char* kIndices[] = {
        "1",     "2",     "0",   "4294967295", "4294967296", "42949672950", "0004294967295",
        "1/2/3", "1//3",  "7/2", "/5",         "/",          "-1",          "+7",
        "x1",    "12abc", "1.5", "1e3",        "",           "2/",          "99999999999"};
    static constexpr const char* kSeparators[] = {
        " ",  " ",    " ",        "\t",           "  ",       "\v",           "\f",
        "\r", " \t ", "\xC2\xA0", "\xE3\x80\x80", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\x8B"};
    static constexpr const char* kEnds[] = {"\n", "\n", "\r\n", " \n", "\t\r\n", "\xC2\xA0\n"};
    static constexpr const char* kInvalid[] = {"\x80",     "\xC0\xAF",     "\xFF",
                                               "\xE2\x82", "\xED\xA0\x80", "\xA0"};

    std::string line;
    if (chance(0.1)) line += pick(kSeparators);
    const std::string command = pick(kCommands);
    line += command;
    const bool face = command == "f";
    const int arguments = std::uniform_int_distribution<int>(0, 6)(random);
    // Mostly three arguments, the count that the fast path handles.
    const int count = chance(0.6) ? 3 : arguments;
    for (int k = 0; k < count; ++k) {
      line += pick(kSeparators);
      line += face ? pick(kIndices) : pick(kFloats);
    }
    if (chance(0.04)) {
      std::size_t at = std::uniform_int_distribution<std::size_t>(0, line.size())(random);
      line.insert(at, pick(kInvalid));
    }
    return line + pick(kEnds);
  }

  // A line in the exact shape that mesh writers print ("v -W.F W.F W.F" or
  // "f A B C", one to seven digits per run), or one such line with a byte
  // changed: the neighbours of the digits (':' and '/' lie just above and just
  // below '0' to '9'), other separators and other command letters, so that the
  // exact-shape scanners see lines that miss their shape by one byte.
  std::string exactLine() {
    auto digits = [&](int most) {
      const int count = std::uniform_int_distribution<int>(1, most)(random);
      std::string run;
      for (int i = 0; i < count; ++i) {
        run.push_back(static_cast<char>('0' + std::uniform_int_distribution<int>(0, 9)(random)));
      }
      return run;
    };
    std::string line;
    if (chance(0.5)) {
      line = "v";
      for (int k = 0; k < 3; ++k) {
        line += chance(0.5) ? " -" : " ";
        if (chance(0.1)) {
          line += digits(chance(0.9) ? 3 : 16);  // a whole number
        } else if (chance(0.15)) {
          // A long mantissa, of up to 21 digits, the first a zero now and then.
          line += (chance(0.3) ? "0" : digits(3)) + "." +
                  digits(std::uniform_int_distribution<int>(8, 20)(random));
        } else {
          line += digits(chance(0.9) ? 7 : 8) + "." + digits(chance(0.9) ? 7 : 8);
        }
        if (chance(0.2)) {  // an exponent part, of one to four digits
          line += chance(0.5) ? "e" : "E";
          line += chance(0.4) ? "-" : chance(0.5) ? "+" : "";
          line += (chance(0.5) ? "0" : "") + digits(chance(0.9) ? 2 : 3);
        }
      }
    } else {
      line = "f";
      for (int k = 0; k < 3; ++k) {
        line += " " + digits(chance(0.9) ? 7 : 10);
      }
    }
    line += "\n";
    if (chance(0.3)) {
      static constexpr char kChanges[] = {':', '/', ':', '/', '.',  '-', ' ', '\t',
                                          'e', 'x', '0', '9', '\n', 'v', 'f'};
      const std::size_t at = std::uniform_int_distribution<std::size_t>(1, line.size() - 1)(random);
      line[at] = kChanges[std::uniform_int_distribution<std::size_t>(0, sizeof kChanges - 1)(random)];
      if (line.back() != '\n') line.push_back('\n');
    }
    return line;
  }

  // Lines that start like vertex or face lines but are of another kind.
  std::string lookalikeLine() {
    static constexpr const char* kLines[] = {"vn 0.5 0.5 0.5\n", "vt 0.25 0.75\n",
                                             "v 1.5 2.5\n",      "v 1.5 2.5 3.5 4.5\n",
                                             "v 1e5 2.0 3.0\n",  "v\n",
                                             "f 1 2\n",          "f 1 2 3 4\n",
                                             "f /1 2 3\n",       "f 1 /2 3\n",
                                             "f 1 2 /\n",        "f 1/2 3/4 5/6\n",
                                             "v 1.5 2.5 3.5 \n", "v  1.5 2.5 3.5\n",
                                             "f 1 2 3\r\n",      "fo 1 2 3\n",
                                             "v1.5 2.5 3.5\n"};
    return pick(kLines);
  }

  std::string block() {
    const int lines = std::uniform_int_distribution<int>(1, 80)(random);
    std::string text;
    // Some blocks are mostly lines of the exact shapes, as mesh files are, so
    // that the fastest scanners read pairs and runs of them.
    const bool exact = chance(0.4);
    for (int i = 0; i < lines; ++i) {
      if (exact) {
        text += chance(0.9) ? exactLine() : chance(0.5) ? lookalikeLine() : trickyLine();
      } else {
        text += chance(0.8) ? plainLine() : trickyLine();
      }
    }
    if (chance(0.3)) text.pop_back();  // a last line without its line feed
    return text;
  }
};

TEST(BlockReader, AgreesWithTheRulesLineByLine) {
  LineMaker maker;
  int failures = 0, stops = 0;
  for (int n = 0; n < 3000 && !::testing::Test::HasFailure(); ++n) {
    const std::string block = maker.block();
    const std::uint64_t before = n % 2 == 0 ? 0 : (std::uint64_t{1} << 40) + static_cast<std::uint64_t>(n);
    SCOPED_TRACE(visible(block));
    Outcome reference = readEachLine(linesOf(block), before);
    failures += reference.failure ? 1 : 0;
    stops += reference.verdict == LineVerdict::Stop ? 1 : 0;
    expectEveryPathGives(block, reference, before);
  }
  // The generator must reach the interesting outcomes, or the comparison says little.
  EXPECT_GT(failures, 500);
  EXPECT_GT(stops, 500);
}

// Line feeds and spaces look alike to the searches for separators: a short
// line followed by one that holds the rest of the numbers stays two lines.
// Lines with other white space, followed by lines with no spaces at all, leave
// those searches without the separators they look for.
TEST(BlockReader, ShortLinesStayApartFromTheLinesAfterThem) {
  const std::string padding = "v 0.5 0.5 0.5\nf 1 1 1\nv 0.5 0.5 0.5\nf 1 1 1\nv 0.5 0.5 0.5\n";
  const std::string no_spaces =
      "#a\n#b\n#c\n#d\n#e\n#f\n#g\n#h\n#i\n#j\n#k\n#l\n#m\n#n\n#o\n#p\n#q\n#r\n#s\n#t\n#u\n#v\n#w\n";
  for (const char* start : {"v 1.0\n2.0 3.0\n", "v 1.0 2.0\n3.0\n", "v\n1.0 2.0 3.0\n",
                            "v 1.0 2.0 3.0\n4.0\n", "f 1\n2 3\n", "f 1 2\n3\n", "f\n1 2 3\n", "f 1 2 3\n4\n",
                            "f 1\t2\t3\n", "f 1\t2 3\n", "v 1.0\t2.0\t3.0\n", "v 1.0\t2.0 3.0\n"}) {
    const std::string block = padding + start + no_spaces + padding;
    SCOPED_TRACE(visible(block));
    expectEveryPathGives(block, readEachLine(linesOf(block)));
  }
}

// Runs of vertex lines that fill a list chunk and go on into the next one,
// starting on an even and on an odd place in the chunk: the reader may take
// such lines several at a time, but never past the end of a chunk.
TEST(BlockReader, VertexRunsAcrossAListChunk) {
  std::string run;
  for (std::size_t i = 0; i < KeptRecords<Vertices>::kChunkRecords + 5; ++i) {
    run += "v " + std::to_string(i % 1000) + "." + std::to_string(i % 7) + " -" + std::to_string(i % 13) +
           ".25 0." + std::to_string(i) + "\n";
  }
  // Lines of other shapes before the run move where in the chunk its lines land.
  for (const char* before : {"", "v 1 2 3\n", "v 0.5 0.5 0.5\nv 1 2 3\n"}) {
    const std::string block = before + run + "f 1 2 3\n";
    SCOPED_TRACE(std::string("starting with ") + visible(before));
    Outcome reference = readEachLine(linesOf(block));
    ASSERT_GT(reference.vertices.size(), KeptRecords<Vertices>::kChunkRecords);
    expectEveryPathGives(block, reference);
  }
}

}  // namespace
}  // namespace obj2qvr
