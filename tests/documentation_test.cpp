// The manual page and the README against the messages the tool prints.
//
// Three sources are held to one table of message texts (kMessages): every
// string literal in source/ that can reach a user must be part of one of its
// texts, every text must match what runs of the built tool print where a test
// can make it print it, and every text must stand in the manual page and in
// the README. A message added to the code without a line in the table, or
// documented wrongly, fails here.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using obj2qvr::testing::readFile;
using obj2qvr::testing::RunOptions;
using obj2qvr::testing::RunResult;
using obj2qvr::testing::runTool;
using obj2qvr::testing::Stream;
using obj2qvr::testing::TempDir;
using obj2qvr::testing::visible;
using obj2qvr::testing::writeFile;

const fs::path kProjectDir = OBJ2QVR_SOURCE_DIR;

// Where a message text stands in what the tool prints.
enum class Where {
  Output,  // a line of standard output
  Line,    // a whole line of standard error
  Report,  // the message of a failure report, after "obj2qvr: error: "
  Detail,  // an indented line of a failure report, without its indentation
};

struct Message {
  std::string_view text;  // words in capitals from kPlaceholders stand for what varies
  Where where;
  bool shown_by_runs = true;  // whether messageRuns() makes the tool print it
};

// The messages of the QVR reading in source/ (the library's decodeQvr and
// readQvrFile, and the qvr tool's reader), which obj2qvr never prints (it
// reads no QVR file) and the qvr tool does: each must stand in qvr's manual
// page. qvr's end-to-end tests hold them to what the tool prints.
const std::vector<std::string_view> kQvrReaderMessages = {
    "Cannot open file `PATH' (REASON)",
    "Cannot read file `PATH' (REASON)",
    "File `PATH' is too short for a QVR file: N bytes, where the header alone takes 12",
    "File `PATH' is not a QVR file: its first bytes are HEX, not 51 56 52 (QVR)",
    "File `PATH' has QVR format version N, where only version 0 exists",
    "File `PATH' has N bytes, but a QVR file of V vertices and F faces has M",
};

// The qvr tool's own messages (tools/qvr/), as its manual page writes them:
// each must stand there. Its end-to-end tests hold them to what it prints.
const std::vector<std::string_view> kQvrToolMessages = {
    "qvr: error: Cannot create file `PATH' (REASON)",
    "qvr: error: Cannot write file `PATH' (REASON)",
    "qvr: error: Cannot put the new file in place at `PATH' (REASON)",
    "qvr: error: Cannot write to standard output (REASON)",
    "qvr: error: Out of memory: the mesh does not fit in this machine's memory",
    "qvr: warning: FILE: COUNT NaN coordinates are not 0x7FC00000 (first at vertex N coordinate A: BITS); "
    "OBJ "
    "text cannot carry them, and obj2qvr reads nan back as 0x7FC00000",
    "qvr: warning: FILE: COUNT faces have colour bytes that are not 0; OBJ text cannot carry them, and "
    "obj2qvr "
    "writes 0",
    "qvr: no command given (see qvr --help)",
    "qvr: unknown command 'NAME' (see qvr --help)",
    "qvr: COMMAND: WHAT (see qvr COMMAND --help)",
    "no file given",
    "unknown option 'OPTION'",
    "expected IN.qvr and OUT.obj",
    "expected A.qvr and B.qvr",
    "expected IN.qvr and OUT.png",
    "OPTION needs a value",
    "--size takes a number of pixels from 1 to 16384, not 'TEXT'",
    "--view is front, side, top or iso, not 'TEXT'",
    "FILE: too short for a QVR file (N bytes, where the header alone takes 12): usually a conversion or a "
    "copy "
    "that did not finish",
    "FILE: not a QVR file (its first bytes are HEX, not 51 56 52 = QVR)",
    "FILE: unknown QVR format version N (only version 0 exists)",
    "FILE: size does not match the header (N bytes, where V vertices and F faces take M): cut short, usually "
    "by "
    "a conversion or a copy that did not finish",
    "FILE: size does not match the header (N bytes, where V vertices and F faces take M): K bytes past the "
    "last "
    "record, usually something appended to the file",
    "FILE: faces refer past the last vertex (COUNT, first at face N corner K: index I; V vertices): one "
    "vertex "
    "too few, usually a byte-order mark before the first v line, which made that line an unsupported command "
    "and every index point one vertex too far",
    "FILE: faces refer past the last vertex (COUNT, first at face N corner K: index I; V vertices): usually "
    "indices counted in a larger mesh, such as an object cut out of a bigger file",
    "FILE: faces with index 0 (COUNT, first at face N corner K: index 4294967295; V vertices): OBJ indices "
    "count "
    "from 1, so an exporter wrote zero-based indices; obj2qvr stores a 0 as 4294967295",
    "FILE: NaN coordinates (COUNT, first at vertex N coordinate A: nan): usually a nan in the OBJ text, from "
    "an "
    "exporter that divided by zero",
    "FILE: infinite coordinates (COUNT, first at vertex N coordinate A: VALUE): usually an inf in the OBJ "
    "text, "
    "from an exporter's overflow",
};

// Every message the tool prints.
const std::vector<Message> kMessages = {
    {"Saved to PATH", Where::Output},
    {"Expected parameters: PROGRAM <file.obj> <file.qvr>", Where::Line},
    {"Warning: vertices N uses W value", Where::Line},
    {"Warning: could not copy the extended attribute NAME of `PATH' to the new file (REASON)", Where::Line,
     false},
    {"Unsupported command: 'WORD'", Where::Line},
    {"More than 3 vertices per face not supported", Where::Line},
    {"Fewer than 3 coordinates per vertex not supported", Where::Line},
    {"Fewer than 3 vertices per face not supported", Where::Line},
    {"Failed to flush stdout: REASON", Where::Line},
    {"obj2qvr: error: MESSAGE", Where::Line},
    {"obj2qvr: error: Out of memory: the mesh does not fit in this machine's memory", Where::Line, false},
    {"obj2qvr: error: TEXT", Where::Line, false},
    {"kind: conversion", Where::Detail},
    {"kind: encoding", Where::Detail},
    {"kind: input", Where::Detail},
    {"kind: limit", Where::Detail, false},
    {"kind: output", Where::Detail},
    {"kind: console", Where::Detail, false},
    {"place: PLACE", Where::Detail},
    {"place: standard output", Where::Detail, false},
    {"place: standard error", Where::Detail, false},
    {"trace: OPERATION <- ... <- main", Where::Detail},
    {"Cannot open file `PATH' in mode `r' (REASON)", Where::Report},
    {"The input file changed while it was read", Where::Report, false},
    {"invalid UTF-8 sequence", Where::Report},
    {"Floating point conversion error for input \"TEXT\".", Where::Report},
    {"error converting input to floating point for input \"TEXT\".", Where::Report},
    {"no digits seen for input \"TEXT\".", Where::Report},
    {"Floating point parsing: exponent is required for input \"TEXT\".", Where::Report},
    {"Unexpected end of input", Where::Report},
    {"No digits seen.", Where::Report},
    {"Range error", Where::Report},
    {"Unexpected end of input when converting from type string to type uint", Where::Report},
    {"Unexpected 'C' when converting from type string to type uint", Where::Report},
    {"Overflow in integral conversion", Where::Report},
    {"Too many vertices for a QVR file: N (at most 4294967295)", Where::Report, false},
    {"Too many faces for a QVR file: N (at most 4294967295)", Where::Report, false},
    {"Cannot open file `PATH' in mode `wb' (REASON)", Where::Report},
    {"Could not copy the access control list of `PATH' to the new file (REASON)", Where::Report, false},
    {"Wrote N instead of M objects of type ubyte to file `PATH' (REASON)", Where::Report},
    {"Could not close file `PATH' (REASON)", Where::Report},
    {"Could not link the new file into the folder of `PATH' (REASON)", Where::Report, false},
    {"Could not rename the new file to `PATH' (REASON)", Where::Report, false},
    {"Enforcement failed (REASON)", Where::Report, false},
};

// What a placeholder stands for in a line the tool prints.
enum class Stands {
  Text,        // any text but the empty one
  MaybeEmpty,  // any text
  Digits,      // a decimal number
  Reason,      // the system's text for an error number: no parentheses
  Name,        // letters alone
};

const std::map<std::string, Stands, std::less<>> kPlaceholders = {
    {"PROGRAM", Stands::Text}, {"PATH", Stands::Text},  {"REASON", Stands::Reason},   {"N", Stands::Digits},
    {"M", Stands::Digits},     {"WORD", Stands::Text},  {"TEXT", Stands::MaybeEmpty}, {"C", Stands::Text},
    {"MESSAGE", Stands::Text}, {"PLACE", Stands::Text}, {"OPERATION", Stands::Name},  {"NAME", Stands::Text},
};

// String literals in source/ that never reach a user, each with its reason.
const std::map<std::string, std::string, std::less<>> kNotPrinted = {
    {"v", "a command word the reader compares with"},
    {"f", "a command word the reader compares with"},
    {"re", "the mode of a file the tool reads"},
    {"max", "a value read from the control group's files"},
    {",cpu,", "a control group's list of controllers"},
    {".obj2qvr-", "the start of a temporary file's name"},
    {"system.", "the namespace of the extended attributes that hold access control lists"},
    {"security.capability", "the extended attribute of file capabilities, which is not carried over"},
    {".tmp", "the end of a temporary file's name"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "a temporary file's letters"},
    {"abcdefghijklmnopqrstuvwxyz0123456789",
     "a temporary file's letters on a system whose names ignore case"},
    {"\\??\\UNC\\", "the start of a network path in the system's own form, for a rename"},
    {"unknown", "the name of a kind of failure that does not exist"},
    {"Unknown error", "the text of an error number the system has none for: a REASON"},
    {"format", "the kind of a failure of the QVR reader, which obj2qvr never meets"},
};

// ---------------------------------------------------------------------------
// The string literals of C++ source files

struct Literal {
  std::string text;
  std::string file;
  int line = 0;
};

bool isIdentifierChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// Decodes the escape sequences of a literal's body.
std::string unescape(std::string_view body) {
  std::string text;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\' || i + 1 == body.size()) {
      text.push_back(body[i]);
      continue;
    }
    const char c = body[++i];
    switch (c) {
      case 'n': text.push_back('\n'); break;
      case 't': text.push_back('\t'); break;
      case '0': text.push_back('\0'); break;
      case 'x': {
        std::size_t end = i + 1;
        while (end < body.size() && std::isxdigit(static_cast<unsigned char>(body[end])) != 0) {
          ++end;
        }
        text.push_back(
            static_cast<char>(std::stoi(std::string(body.substr(i + 1, end - i - 1)), nullptr, 16)));
        i = end - 1;
        break;
      }
      default: text.push_back(c); break;  // \" \' \\ \?
    }
  }
  return text;
}

// Adds the string literals of one file, with a small lexer: comments,
// preprocessor lines, character literals and digit separators are skipped, and
// literals inside assert, static_assert and attribute arguments are left out,
// since they never reach a user.
void scanSource(const std::string& code, const std::string& file, std::vector<Literal>& literals) {
  std::vector<std::string> calls;  // the identifier before each open parenthesis
  std::string last_identifier;
  bool line_start = true;
  int line = 1;
  auto inside = [&calls](std::initializer_list<std::string_view> names) {
    return std::any_of(calls.begin(), calls.end(), [&names](const std::string& call) {
      return std::find(names.begin(), names.end(), call) != names.end();
    });
  };
  for (std::size_t i = 0; i < code.size();) {
    const char c = code[i];
    if (c == '\n') {
      ++line;
      line_start = true;
      ++i;
      continue;
    }
    if (std::isspace(static_cast<unsigned char>(c)) != 0) {
      ++i;
      continue;
    }
    if (line_start && c == '#') {  // a preprocessor line, with its continuations
      while (i < code.size() && !(code[i] == '\n' && code[i - 1] != '\\')) {
        line += code[i] == '\n' ? 1 : 0;
        ++i;
      }
      continue;
    }
    line_start = false;
    if (code.compare(i, 2, "//") == 0) {
      i = code.find('\n', i);
      i = i == std::string::npos ? code.size() : i;
      continue;
    }
    if (code.compare(i, 2, "/*") == 0) {
      const std::size_t end = code.find("*/", i + 2);
      line += static_cast<int>(std::count(code.begin() + static_cast<std::ptrdiff_t>(i),
                                          code.begin() + static_cast<std::ptrdiff_t>(end), '\n'));
      i = end + 2;
      continue;
    }
    if (std::isdigit(static_cast<unsigned char>(c)) != 0) {  // a number, digit separators included
      while (i < code.size() && (isIdentifierChar(code[i]) || code[i] == '.' || code[i] == '\'' ||
                                 ((code[i] == '+' || code[i] == '-') && std::strchr("eEpP", code[i - 1])))) {
        ++i;
      }
      last_identifier.clear();
      continue;
    }
    if (isIdentifierChar(c)) {
      std::size_t end = i;
      while (end < code.size() && isIdentifierChar(code[end])) {
        ++end;
      }
      const std::string word = code.substr(i, end - i);
      if (end < code.size() && code[end] == '"' && word.back() == 'R') {  // a raw string literal
        const std::size_t open = code.find('(', end);
        const std::string closing = ")" + code.substr(end + 1, open - end - 1) + "\"";
        const std::size_t close = code.find(closing, open);
        literals.push_back({code.substr(open + 1, close - open - 1), file, line});
        line += static_cast<int>(std::count(code.begin() + static_cast<std::ptrdiff_t>(i),
                                            code.begin() + static_cast<std::ptrdiff_t>(close), '\n'));
        i = close + closing.size();
        last_identifier.clear();
        continue;
      }
      last_identifier = word;
      i = end;
      continue;
    }
    if (c == '"' || c == '\'') {
      std::size_t end = i + 1;
      while (end < code.size() && code[end] != c) {
        end += code[end] == '\\' ? 2u : 1u;
      }
      if (c == '"' && !inside({"assert", "static_assert", "target"})) {
        literals.push_back({unescape(std::string_view(code).substr(i + 1, end - i - 1)), file, line});
      }
      i = end + 1;
      last_identifier.clear();
      continue;
    }
    if (c == '(') {
      calls.push_back(last_identifier);
    } else if (c == ')' && !calls.empty()) {
      calls.pop_back();
    }
    last_identifier.clear();
    ++i;
  }
}

std::vector<Literal> sourceLiterals() {
  std::vector<Literal> literals;
  std::vector<fs::path> files;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(kProjectDir / "source")) {
    const std::string extension = entry.path().extension().string();
    if (extension == ".cpp" || extension == ".hpp") {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    scanSource(readFile(file), fs::relative(file, kProjectDir / "source").string(), literals);
  }
  return literals;
}

// Whether `part` stands in `text` as a whole: not inside a longer word.
bool containsAsWhole(std::string_view text, std::string_view part) {
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) {
    const bool starts_clean = at == 0 || !isIdentifierChar(part.front()) || !isIdentifierChar(text[at - 1]);
    const std::size_t end = at + part.size();
    const bool ends_clean =
        end == text.size() || !isIdentifierChar(part.back()) || !isIdentifierChar(text[end]);
    if (starts_clean && ends_clean) {
      return true;
    }
  }
  return false;
}

std::string trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \n");
  if (first == std::string_view::npos) {
    return {};
  }
  return std::string(text.substr(first, text.find_last_not_of(" \n") - first + 1));
}

// A trace entry: the name of one of the tool's operations, in lowerCamelCase.
bool isOperationName(std::string_view text) {
  auto lower = [](char c) { return std::islower(static_cast<unsigned char>(c)) != 0; };
  auto upper = [](char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; };
  auto letter_or_digit = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  return text == "main" ||
         (!text.empty() && lower(text.front()) && std::all_of(text.begin(), text.end(), letter_or_digit) &&
          std::any_of(text.begin(), text.end(), upper));
}

// Every literal in source/ that can reach a user is part of a message in the
// table; the literals that never do are listed with their reasons.
TEST(Documentation, EveryMessageTextInTheSourceIsInTheTable) {
  const std::vector<Literal> literals = sourceLiterals();
  ASSERT_GT(literals.size(), 50u) << "the sources were not found in " << kProjectDir;
  std::set<std::string, std::less<>> not_printed_seen;
  for (const Literal& literal : literals) {
    const std::string text = trimmed(literal.text);
    const bool has_letter = std::any_of(text.begin(), text.end(),
                                        [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
    if (!has_letter || text.front() == '/' || isOperationName(text)) {
      continue;  // punctuation and format pieces, files the tool opens, trace entries
    }
    if (kNotPrinted.count(text) != 0) {
      not_printed_seen.insert(text);
      continue;
    }
    const bool in_table =
        std::any_of(kMessages.begin(), kMessages.end(),
                    [&text](const Message& message) { return containsAsWhole(message.text, text); }) ||
        std::any_of(kQvrReaderMessages.begin(), kQvrReaderMessages.end(),
                    [&text](std::string_view message) { return containsAsWhole(message, text); });
    EXPECT_TRUE(in_table) << "source/" << literal.file << ":" << literal.line << ": \""
                          << visible(literal.text)
                          << "\" is in no message of kMessages or kQvrReaderMessages: add the message there, "
                             "to the manual page (doc/obj2qvr.1, or doc/qvr.1 for the QVR reader) and to the "
                             "README, or list the text in kNotPrinted";
  }
  for (const auto& [text, reason] : kNotPrinted) {
    EXPECT_EQ(not_printed_seen.count(text), 1u)
        << "\"" << text << "\" (" << reason << ") is no longer in source/: take it out of kNotPrinted";
  }
}

// The lexer itself, on the cases that would hide a literal or invent one.
TEST(Documentation, SourceScanFindsEveryStringLiteralAndNothingElse) {
  std::vector<Literal> literals;
  scanSource(R"code(#include "skipped.hpp"
#define LONG_MACRO(x) \
  "skipped too"
// "a comment"
/* "another
   comment" */
int a = 1'000'000;  char q = '"';  char e = '\'';
void f() { report("first", 'x', "sec\"ond"); }
static_assert(sizeof(int) == 4, "a compile-time check");
[[gnu::target("ssse3")]] void g() { assert(a && "a debug check"); call(R"raw(third "raw")raw"); }
const char* h = "fourth" "fifth";
)code",
             "sample.cpp", literals);
  std::vector<std::string> texts;
  std::vector<int> lines;
  for (const Literal& literal : literals) {
    texts.push_back(literal.text);
    lines.push_back(literal.line);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"first", "sec\"ond", "third \"raw\"", "fourth", "fifth"}));
  EXPECT_EQ(lines, (std::vector<int>{8, 8, 10, 11, 11}));
}

// ---------------------------------------------------------------------------
// What runs of the tool print

bool accepts(Stands what, std::string_view part) {
  auto all = [part](auto test) {
    return !part.empty() && std::all_of(part.begin(), part.end(), [test](char c) { return test(c); });
  };
  switch (what) {
    case Stands::Text: return !part.empty();
    case Stands::MaybeEmpty: return true;
    case Stands::Digits: return all([](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
    case Stands::Reason: return all([](char c) { return c != '(' && c != ')'; });
    case Stands::Name: return all([](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; });
  }
  return false;
}

// Whether `line` is a line that `text`, a message of the table, stands for.
// `word_before` tells whether the character before `text` in its message is
// part of a word, where a run of capitals is no placeholder. "... <- " stands
// for any further trace entries, none included.
bool matches(std::string_view text, std::string_view line, bool word_before = false) {
  if (text.empty()) {
    return line.empty();
  }
  constexpr std::string_view kMoreEntries = "... <- ";
  if (text.substr(0, kMoreEntries.size()) == kMoreEntries) {
    const std::string_view rest = text.substr(kMoreEntries.size());
    for (std::size_t at = 0; at != std::string_view::npos; at = line.find(" <- ", at + 1)) {
      if (matches(rest, at == 0 ? line : line.substr(at + 4))) {
        return true;
      }
    }
    return false;
  }
  std::size_t end = 0;
  while (end < text.size() && std::isupper(static_cast<unsigned char>(text[end])) != 0) {
    ++end;
  }
  const auto placeholder = kPlaceholders.find(text.substr(0, end));
  if (!word_before && end > 0 && (end == text.size() || !isIdentifierChar(text[end])) &&
      placeholder != kPlaceholders.end()) {
    for (std::size_t length = 0; length <= line.size(); ++length) {
      if (accepts(placeholder->second, line.substr(0, length)) &&
          matches(text.substr(end), line.substr(length), true)) {
        return true;
      }
    }
    return false;
  }
  return !line.empty() && line.front() == text.front() &&
         matches(text.substr(1), line.substr(1), isIdentifierChar(text.front()));
}

struct MessageRun {
  const char* name;
  std::vector<std::string> args;
  std::string input;  // written to in.obj
  std::optional<std::string> stdout_file = std::nullopt;
};

// Runs that make the tool print every message that a test can bring about.
std::vector<MessageRun> messageRuns() {
  const std::string big_mesh = [] {
    std::string obj;
    for (int i = 0; i < 200'000; ++i) {
      obj += "v 1 2 3\n";
    }
    return obj;
  }();
  std::vector<MessageRun> runs = {
      {"no arguments", {}, ""},
      {"missing input", {"missing.obj", "out.qvr"}, ""},
      {"output folder missing", {"in.obj", "no/such/folder/out.qvr"}, "v 1 2 3\n"},
      {"success with warnings", {"in.obj", "out.qvr"}, "# cube\nvt 0 0\nv 1 2 3 1\nf 1 1 1\n"},
      {"four corners", {"in.obj", "out.qvr"}, "f 1 2 3 4\n"},
      {"two corners", {"in.obj", "out.qvr"}, "f 1 2\n"},
      {"two coordinates", {"in.obj", "out.qvr"}, "v 1 2\n"},
      {"bad UTF-8", {"in.obj", "out.qvr"}, "# caf\xE9\n"},
      {"empty corner", {"in.obj", "out.qvr"}, "f /1 2 3\n"},
      {"relative index", {"in.obj", "out.qvr"}, "f -1 2 3\n"},
      {"index overflow", {"in.obj", "out.qvr"}, "f 4294967296 2 3\n"},
      {"close fails", {"in.obj", "/dev/full"}, "v 1 2 3\n"},
      {"write fails", {"in.obj", "/dev/full"}, big_mesh},
      {"flush fails", {"in.obj", "out.qvr"}, "v 1 2 3\n", "/dev/full"},
  };
  for (const char* number : {"-", "inx", "x", "0x1", "1e", "1e+", "1e39"}) {
    runs.push_back({number, {"in.obj", "out.qvr"}, std::string("v 0 0 ") + number + "\n"});
  }
  return runs;
}

// How much of a message is fixed text, not placeholders.
std::size_t fixedLength(std::string_view text) {
  std::size_t length = text.size();
  for (const auto& [name, stands] : kPlaceholders) {
    if (containsAsWhole(text, name)) {
      length -= name.size();
    }
  }
  return length;
}

// Which message of the table a printed line is, by where it stands: of the
// messages that match it, the one with the most fixed text.
std::optional<std::size_t> messageOf(const std::string& line, Where where) {
  std::optional<std::size_t> best;
  for (std::size_t k = 0; k < kMessages.size(); ++k) {
    if (kMessages[k].where == where && matches(kMessages[k].text, line) &&
        (!best || fixedLength(kMessages[k].text) > fixedLength(kMessages[*best].text))) {
      best = k;
    }
  }
  return best;
}

// Every line the runs print is a message of the table (or the input line that
// a rejected line's message shows), and every message the runs can bring
// about is printed by one of them, as the table writes it.
TEST(Documentation, TheTableMatchesWhatTheToolPrints) {
#ifdef _WIN32
  GTEST_SKIP() << "the runs that print the output's failures write to /dev/full, which Windows has not";
#endif
  std::vector<bool> seen(kMessages.size(), false);
  const std::string report_prefix = "obj2qvr: error: ";
  for (const MessageRun& run : messageRuns()) {
    SCOPED_TRACE(run.name);
    TempDir dir;
    writeFile(dir / "in.obj", run.input);
    RunOptions options;
    options.working_dir = dir.path.string();
    if (run.stdout_file) {
      options.out = Stream::toFile(*run.stdout_file);
    }
    const RunResult result = runTool(run.args, options);
    EXPECT_EQ(result.signal, 0);
    auto match = [&](const std::string& line, Where where) -> std::optional<std::size_t> {
      std::optional<std::size_t> k = messageOf(line, where);
      if (k) {
        seen[*k] = true;
      }
      return k;
    };
    std::istringstream out(result.out);
    for (std::string line; std::getline(out, line);) {
      EXPECT_TRUE(match(line, Where::Output)) << "standard output: " << visible(line);
    }
    std::istringstream err(result.err);
    for (std::string line; std::getline(err, line);) {
      if (line.empty() || run.input.find(line + "\n") != std::string::npos) {
        continue;  // a rejected input line, shown after its message
      }
      std::optional<std::size_t> k;
      if (line.rfind("  ", 0) == 0) {
        k = match(line.substr(2), Where::Detail);
      } else {
        k = match(line, Where::Line);
        // The first line of a failure report holds one of the failures' messages.
        if (k && kMessages[*k].text == report_prefix + "MESSAGE") {
          k = match(line.substr(report_prefix.size()), Where::Report);
        }
      }
      EXPECT_TRUE(k) << "standard error: " << visible(line);
    }
  }
  for (std::size_t k = 0; k < kMessages.size(); ++k) {
    EXPECT_EQ(seen[k], kMessages[k].shown_by_runs)
        << "\"" << kMessages[k].text << "\" "
        << (seen[k] ? "was printed: mark it as shown by the runs" : "was printed by none of the runs");
  }
}

// ---------------------------------------------------------------------------
// The manual page and the README

// The text of a manual page as it reads: control lines left out, font changes
// and escapes resolved, runs of white space as one blank. Messages stand on
// text lines, so that they read and copy exactly as the tool prints them.
std::string manPageText(const std::string& roff) {
  static const std::vector<std::pair<std::string_view, std::string_view>> kEscapes = {
      {"\\(ga", "`"}, {"\\(aq", "'"}, {"\\(dq", "\""}, {"\\(mu", "x"}, {"\\-", "-"},
      {"\\e", "\\"},  {"\\&", ""},    {"\\%", ""},     {"\\ ", " "},   {"\\fB", ""},
      {"\\fI", ""},   {"\\fR", ""},   {"\\fP", ""},
  };
  std::string text;
  std::istringstream lines(roff);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && (line.front() == '.' || line.front() == '\'')) {
      continue;
    }
    for (std::size_t i = 0; i < line.size(); ++i) {
      auto escape = std::find_if(kEscapes.begin(), kEscapes.end(), [&](const auto& entry) {
        return line.compare(i, entry.first.size(), entry.first) == 0;
      });
      if (escape != kEscapes.end()) {
        text += escape->second;
        i += escape->first.size() - 1;
      } else {
        text += line[i];
      }
    }
    text += ' ';
  }
  std::string collapsed;
  for (char c : text) {
    const bool blank = c == ' ' || c == '\t';
    if (!blank || collapsed.empty() || collapsed.back() != ' ') {
      collapsed += blank ? ' ' : c;
    }
  }
  return collapsed;
}

TEST(Documentation, ManPageNamesEveryMessage) {
  const std::string page = manPageText(readFile(kProjectDir / "doc" / "obj2qvr.1"));
  for (const Message& message : kMessages) {
    EXPECT_NE(page.find(message.text), std::string::npos)
        << "doc/obj2qvr.1 lacks the message \"" << message.text << "\" on a text line";
  }
}

TEST(Documentation, QvrManPageNamesEveryMessageOfTheQvrReaderAndTheTool) {
  const std::string page = manPageText(readFile(kProjectDir / "doc" / "qvr.1"));
  for (const auto* table : {&kQvrReaderMessages, &kQvrToolMessages}) {
    for (std::string_view message : *table) {
      EXPECT_NE(page.find(message), std::string::npos)
          << "doc/qvr.1 lacks the message \"" << message << "\" on a text line";
    }
  }
}

// The README's code spans (`...` and ``...``), each as it reads.
std::vector<std::string> codeSpans(const std::string& markdown) {
  std::string prose;  // without the fenced code blocks
  bool fenced = false;
  std::istringstream lines(markdown);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("```", 0) == 0) {
      fenced = !fenced;
    } else if (!fenced) {
      prose += line + "\n";
    }
  }
  // A run of backticks opens a span that the next run of as many closes.
  auto run_at = [&prose](std::size_t at) {
    std::size_t end = at;
    while (end < prose.size() && prose[end] == '`') {
      ++end;
    }
    return end - at;
  };
  std::vector<std::string> spans;
  for (std::size_t at = prose.find('`'); at != std::string::npos;) {
    const std::size_t opening = run_at(at);
    std::size_t close = prose.find('`', at + opening);
    while (close != std::string::npos && run_at(close) != opening) {
      close = prose.find('`', close + run_at(close));
    }
    if (close == std::string::npos) {
      at = prose.find('`', at + opening);
      continue;
    }
    std::string span = prose.substr(at + opening, close - at - opening);
    std::replace(span.begin(), span.end(), '\n', ' ');
    if (span.size() >= 2 && span.front() == ' ' && span.back() == ' ') {
      span = span.substr(1, span.size() - 2);
    }
    spans.push_back(span);
    at = prose.find('`', close + opening);
  }
  return spans;
}

TEST(Documentation, ReadmeNamesEveryMessage) {
  const std::vector<std::string> spans = codeSpans(readFile(kProjectDir / "README.md"));
  for (const Message& message : kMessages) {
    EXPECT_TRUE(
        std::any_of(spans.begin(), spans.end(),
                    [&](const std::string& span) { return span.find(message.text) != std::string::npos; }))
        << "README.md lacks the message `" << message.text << "` in a code span";
  }
}

}  // namespace
