// Feeds any bytes to the reader as one OBJ line (up to and including the first
// line feed) and checks:
//  - splitTokens against an independent decoder: a line that is not strict
//    UTF-8 raises at the first bad byte; otherwise the tokens are exactly the
//    maximal runs of non-white-space characters, in order, as views into the line;
//  - readObjLine against the rules of the reader, worked out from those tokens
//    and the two number conversions (which have targets of their own);
//  - readObjLines on the same bytes as a one-line block, with and without a
//    final line feed, on each of the reader's paths, against readObjLine: same
//    lists, messages, verdict and failure.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "numeric_conversion.hpp"
#include "obj_reader.hpp"
#include "obj_tokens.hpp"

namespace {

using namespace obj2qvr;
using fuzz::ExactCopy;
using fuzz::Outcome;

// Records already in the lists before the line: the reader must leave them
// alone, and the W warning counts them.
constexpr std::size_t kPriorVertices = 2;
constexpr std::size_t kPriorFaces = 1;
const Vertices kPriorVertex[kPriorVertices] = {{{1.0f, -2.0f, 0.5f}}, {{0.0f, 3.0f, -0.0f}}};
const Face kPriorFace = {{7, 8, 9}, {0, 0, 0}};

void addPriorRecords(Outcome& outcome) {
  for (const Vertices& vertex : kPriorVertex) {
    outcome.lists().vertices.push_back(vertex);
  }
  outcome.lists().faces.push_back(kPriorFace);
}

void readWithReadObjLine(std::string_view line, Outcome& outcome) {
  outcome.reset();
  addPriorRecords(outcome);
  try {
    outcome.verdict = readObjLine(line, outcome.lists());
  } catch (const Failure& failure) {
    outcome.recordFailure(failure);
  } catch (...) {
    FUZZ_CHECK(false, "readObjLine raised something other than a Failure");
  }
  outcome.finish();
}

void readWithReadObjLines(std::string_view block, ReaderPaths paths, Outcome& outcome) {
  outcome.reset();
  addPriorRecords(outcome);
  std::uint64_t lines_read = 0;
  try {
    outcome.verdict = readObjLines(block, paths, outcome.lists(), lines_read);
    FUZZ_CHECK(lines_read == (block.empty() ? 0u : 1u), "readObjLines miscounted a single line");
  } catch (const Failure& failure) {
    outcome.recordFailure(failure);
    FUZZ_CHECK(failure.place.line == 1, "a failure in the only line of a block is not placed on line 1");
  } catch (...) {
    FUZZ_CHECK(false, "readObjLines raised something other than a Failure");
  }
  outcome.finish();
}

// The tokens of a well-formed line, or the 1-based column of its first bad byte.
struct Split {
  std::optional<std::vector<std::string_view>> tokens;
  std::uint64_t bad_column = 0;
};

// Checks splitTokens against a byte-by-byte classification made with the
// independent decoder, and returns what it found.
Split checkTokens(std::string_view line) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(line.data());
  // Per byte: is it part of a white-space character? Stops at the first bad sequence.
  std::vector<bool> space(line.size(), false);
  std::optional<std::size_t> bad_offset;
  for (std::size_t i = 0; i < line.size();) {
    char32_t code_point = 0;
    std::size_t length = fuzz::decodeUtf8(bytes + i, line.size() - i, code_point);
    if (length == 0) {
      bad_offset = i;
      break;
    }
    for (std::size_t k = 0; k < length; ++k) {
      space[i + k] = fuzz::isWhiteSpace(code_point);
    }
    i += length;
  }

  Split split;
  std::vector<std::string_view> tokens;
  // splitTokens, which the line rules use, keeps the first five tokens and the
  // count of the rest: it must agree with the whole list, failures included.
  std::uint64_t split_bad_column = 0;
  LineTokens first_tokens;
  try {
    first_tokens = splitTokens(line);
  } catch (const Failure& failure) {
    split_bad_column = failure.place.column;
  } catch (...) {
    FUZZ_CHECK(false, "splitTokens raised something other than a Failure");
  }
  try {
    tokens = listTokens(line);
  } catch (const Failure& failure) {
    FUZZ_CHECK(split_bad_column == failure.place.column, "splitTokens and listTokens fail at other places");
    FUZZ_CHECK(failure.message == "invalid UTF-8 sequence", "splitTokens raised an unexpected message");
    FUZZ_CHECK(failure.kind == FailureKind::Encoding, "a bad UTF-8 line is not an encoding failure");
    FUZZ_CHECK(failure.place.column >= 1 && failure.place.column <= line.size(),
               "the column of a bad UTF-8 sequence lies outside the line");
    FUZZ_CHECK_DETAIL(bad_offset.has_value() && failure.place.column == *bad_offset + 1,
                      "splitTokens rejected the line at the wrong byte (or a well-formed line)",
                      "column " + std::to_string(failure.place.column) + ", first bad byte at offset " +
                          (bad_offset ? std::to_string(*bad_offset) : std::string("none")));
    split.bad_column = failure.place.column;
    return split;
  } catch (...) {
    FUZZ_CHECK(false, "listTokens raised something other than a Failure");
  }
  FUZZ_CHECK(split_bad_column == 0, "splitTokens failed where listTokens did not");
  FUZZ_CHECK(first_tokens.count == tokens.size(), "splitTokens and listTokens count other tokens");
  for (std::size_t k = 0; k < tokens.size() && k < first_tokens.first.size(); ++k) {
    FUZZ_CHECK(first_tokens.first[k].data() == tokens[k].data() && first_tokens.first[k] == tokens[k],
               "splitTokens and listTokens give other tokens");
  }
  FUZZ_CHECK_DETAIL(!bad_offset.has_value(), "splitTokens accepted a line that is not strict UTF-8",
                    "first bad byte at offset " + std::to_string(bad_offset.value_or(0)));

  // Every byte outside the tokens is white space and every byte inside is not,
  // which makes the tokens the maximal runs.
  std::size_t covered = 0;  // offset up to which the line has been accounted for
  for (std::string_view token : tokens) {
    FUZZ_CHECK(!token.empty(), "splitTokens produced an empty token");
    FUZZ_CHECK(token.data() >= line.data() && token.data() + token.size() <= line.data() + line.size(),
               "a token is not a view into its line");
    std::size_t start = static_cast<std::size_t>(token.data() - line.data());
    FUZZ_CHECK(start >= covered, "tokens overlap or are out of order");
    for (std::size_t i = covered; i < start; ++i) {
      FUZZ_CHECK(space[i], "a character between tokens is not white space");
    }
    for (std::size_t i = start; i < start + token.size(); ++i) {
      FUZZ_CHECK_DETAIL(!space[i], "a token contains white space", fuzz::escaped(token));
    }
    FUZZ_CHECK(start == covered || start == 0 || space[start - 1], "a token does not start a run");
    covered = start + token.size();
    FUZZ_CHECK(covered == line.size() || space[covered], "a token stops before the end of its run");
  }
  for (std::size_t i = covered; i < line.size(); ++i) {
    FUZZ_CHECK(space[i], "text after the last token is not white space");
  }
  split.tokens = std::move(tokens);
  return split;
}

// The column of a conversion failure lies within the token that caused it.
void checkFailureInToken(const Outcome& outcome, std::string_view token, std::string_view line) {
  auto start = static_cast<std::uint64_t>(token.data() - line.data()) + 1;
  FUZZ_CHECK(outcome.failure_column >= start && outcome.failure_column < start + token.size(),
             "a conversion failure is not placed within its token");
}

// What readObjLine did with `line` must follow from its tokens.
void checkRules(std::string_view line, const Split& split, const Outcome& outcome) {
  FUZZ_CHECK(outcome.vertices().size() >= kPriorVertices && outcome.faces().size() >= kPriorFaces,
             "the reader removed records");
  for (std::size_t i = 0; i < kPriorVertices; ++i) {
    FUZZ_CHECK(fuzz::sameVertex(outcome.vertices()[i], kPriorVertex[i]),
               "the reader changed an earlier vertex");
  }
  FUZZ_CHECK(fuzz::sameFace(outcome.faces()[0], kPriorFace), "the reader changed an earlier face");
  std::size_t added = outcome.vertices().size() - kPriorVertices + outcome.faces().size() - kPriorFaces;
  FUZZ_CHECK(added <= 1, "one line added more than one record");
  if (outcome.failed) {
    FUZZ_CHECK(added == 0, "a line that raised a failure still added a record");
  } else if (outcome.verdict == LineVerdict::Stop) {
    FUZZ_CHECK(added == 0, "a line that stopped the reading still added a record");
  }

  if (!split.tokens) {
    FUZZ_CHECK(outcome.failed && outcome.failure_kind == FailureKind::Encoding &&
                   outcome.failure_message == "invalid UTF-8 sequence" &&
                   outcome.failure_column == split.bad_column,
               "a line that is not strict UTF-8 did not fail like splitTokens");
    FUZZ_CHECK(outcome.messages().empty(), "a line that is not strict UTF-8 wrote a message");
    return;
  }
  const std::vector<std::string_view>& tokens = *split.tokens;
  if (tokens.empty()) {
    FUZZ_CHECK(
        !outcome.failed && outcome.verdict == LineVerdict::GoOn && added == 0 && outcome.messages().empty(),
        "a blank line was not skipped silently");
    return;
  }

  std::string_view command = tokens[0];
  if (command == "v") {
    std::string expected_messages;
    if (tokens.size() > 4) {
      expected_messages = "Warning: vertices " + std::to_string(kPriorVertices) + " uses W value\n";
    }
    if (tokens.size() < 4) {
      return;  // fewer than three coordinates: the reader's own choice
    }
    Vertices expected{};
    for (std::size_t k = 0; k < 3; ++k) {
      ExactCopy text(tokens[k + 1]);
      std::string_view rest = text.view();
      try {
        expected.vertices[k] = convertFloat(rest);
      } catch (const Failure& failure) {
        FUZZ_CHECK_DETAIL(outcome.failed && outcome.failure_message == failure.message &&
                              outcome.failure_kind == FailureKind::Conversion,
                          "a vertex with a bad coordinate did not fail with the conversion's message",
                          fuzz::escaped(outcome.failure_message) + " | " + fuzz::escaped(failure.message));
        checkFailureInToken(outcome, tokens[k + 1], line);
        FUZZ_CHECK(outcome.messages() == expected_messages, "wrong messages for a failing vertex line");
        return;
      }
    }
    FUZZ_CHECK(!outcome.failed && outcome.verdict == LineVerdict::GoOn, "a good vertex line did not go on");
    FUZZ_CHECK(outcome.vertices().size() == kPriorVertices + 1, "a good vertex line added no vertex");
    FUZZ_CHECK(fuzz::sameVertex(outcome.vertices()[kPriorVertices], expected),
               "a vertex differs from the conversion of its coordinates");
    FUZZ_CHECK_DETAIL(outcome.messages() == expected_messages, "wrong messages for a vertex line",
                      fuzz::escaped(outcome.messages()));
    return;
  }

  if (command == "f") {
    if (tokens.size() > 4) {
      FUZZ_CHECK(!outcome.failed && outcome.verdict == LineVerdict::Stop,
                 "a face with more than three corners did not stop the reading");
      std::string expected_messages = "More than 3 vertices per face not supported\n";
      expected_messages.append(line).push_back('\n');
      FUZZ_CHECK_DETAIL(outcome.messages() == expected_messages,
                        "wrong messages for a face with more than three corners",
                        fuzz::escaped(outcome.messages()));
      return;
    }
    if (tokens.size() < 4) {
      return;  // fewer than three corners: the reader's own choice
    }
    Face expected{};
    for (std::size_t k = 0; k < 3; ++k) {
      std::string_view token = tokens[k + 1];
      std::string_view reference = token.substr(0, token.find('/'));
      ExactCopy text(reference);
      std::string_view rest = text.view();
      try {
        expected.indices[k] = convertUnsigned(rest) - 1u;
      } catch (const Failure& failure) {
        FUZZ_CHECK_DETAIL(outcome.failed && outcome.failure_message == failure.message &&
                              outcome.failure_kind == FailureKind::Conversion,
                          "a face with a bad corner did not fail with the conversion's message",
                          fuzz::escaped(outcome.failure_message) + " | " + fuzz::escaped(failure.message));
        checkFailureInToken(outcome, token, line);
        FUZZ_CHECK(outcome.messages().empty(), "a failing face line wrote a message");
        return;
      }
    }
    FUZZ_CHECK(!outcome.failed && outcome.verdict == LineVerdict::GoOn, "a good face line did not go on");
    FUZZ_CHECK(outcome.faces().size() == kPriorFaces + 1, "a good face line added no face");
    FUZZ_CHECK(fuzz::sameFace(outcome.faces()[kPriorFaces], expected),
               "a face differs from the conversion of its corners");
    FUZZ_CHECK(outcome.messages().empty(), "a good face line wrote a message");
    return;
  }

  FUZZ_CHECK(!outcome.failed && outcome.verdict == LineVerdict::GoOn && added == 0,
             "an unsupported command did not go on without a record");
  std::string expected_messages = "Unsupported command: '";
  expected_messages.append(command).append("'\n");
  FUZZ_CHECK_DETAIL(outcome.messages() == expected_messages, "wrong message for an unsupported command",
                    fuzz::escaped(outcome.messages()));
}

void checkLine(std::string_view line) {
  static Outcome by_line;  // kept between inputs: see GatheredRecords
  static Outcome by_block;
  Split split = checkTokens(line);
  readWithReadObjLine(line, by_line);
  checkRules(line, split, by_line);
  for (ReaderPaths paths :
       {ReaderPaths::Best, ReaderPaths::Scalar, ReaderPaths::QuickOnly, ReaderPaths::RulesOnly}) {
    readWithReadObjLines(line, paths, by_block);
    fuzz::checkSameOutcome(by_line, by_block, "readObjLine", fuzz::describePaths(paths));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t feed = input.find('\n');
  std::string_view line = feed == std::string_view::npos ? input : input.substr(0, feed + 1);

  ExactCopy exact(line);
  checkLine(exact.view());
  if (line.empty() || line.back() != '\n') {
    std::string terminated(line);
    terminated.push_back('\n');
    ExactCopy exact_terminated(terminated);
    checkLine(exact_terminated.view());
  }
  return 0;
}
