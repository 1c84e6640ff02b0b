// End-to-end runs of the built obj2qvr: real files in a fresh folder per case,
// with the exact bytes of the output file, standard output, standard error and
// the exit status compared against what each run must produce. Every case runs
// with every build of the tool (toolVariants()), each held to the same bytes.

#include <gtest/gtest.h>
#ifndef _WIN32
#include <elf.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "parallel_conversion.hpp"
#include "test_support.hpp"
#include "utf8_sequences.hpp"

namespace {

using obj2qvr::testing::cannotRunHere;
using obj2qvr::testing::readFile;
using obj2qvr::testing::RunOptions;
using obj2qvr::testing::RunResult;
using obj2qvr::testing::runTool;
using obj2qvr::testing::Stream;
using obj2qvr::testing::TempDir;
using obj2qvr::testing::ToolVariant;
using obj2qvr::testing::toolVariants;
using obj2qvr::testing::underEmulation;
using obj2qvr::testing::utf8;
using obj2qvr::testing::visible;
using obj2qvr::testing::writeFile;
namespace fs = std::filesystem;
using namespace obj2qvr::testing::expected;

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kBlock = kBlockBytes;

// ---------------------------------------------------------------------------
// Expected bytes

// "51 56 52 00" -> the four bytes.
std::string hex(std::string_view text) {
  std::string bytes;
  std::istringstream in{std::string(text)};
  std::string pair;
  while (in >> pair) {
    bytes.push_back(static_cast<char>(std::stoul(pair, nullptr, 16)));
  }
  return bytes;
}

// A vertex record as bit patterns, so that -0, NaN payloads and subnormals are exact.
struct Vertex {
  std::uint32_t x, y, z;
};
Vertex vtx(float x, float y, float z) {
  return {std::bit_cast<std::uint32_t>(x), std::bit_cast<std::uint32_t>(y), std::bit_cast<std::uint32_t>(z)};
}

// A face record in the order the QVR file holds its indices: an OBJ face
// 'f 1 2 3' is stored as {0, 2, 1}.
struct Stored {
  std::uint32_t first, second, third;
};

std::string qvr(const std::vector<Vertex>& vertices, const std::vector<Stored>& faces) {
  Qvr file;
  for (const Vertex& v : vertices) {
    file.vertex(v.x, v.y, v.z);
  }
  for (const Stored& f : faces) {
    file.face(f.first, f.third, f.second);  // back to OBJ corner order
  }
  return file.bytes();
}

const std::string kEmptyQvr = qvr({}, {});

// Every file and folder below `root` with its content, to show that a run left
// the folder exactly as it was (nothing created, nothing changed).
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> entries;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    std::string name = fs::relative(entry.path(), root).string();
    entries[name] = entry.is_directory() ? std::string("<folder>") : readFile(entry.path());
  }
  return entries;
}

std::string describeChanges(const std::map<std::string, std::string>& before,
                            const std::map<std::string, std::string>& after) {
  std::string changes;
  for (const auto& [name, content] : after) {
    auto old = before.find(name);
    if (old == before.end()) {
      changes += " created:" + name;
    } else if (old->second != content) {
      changes += " changed:" + name;
    }
  }
  for (const auto& [name, content] : before) {
    if (after.find(name) == after.end()) {
      changes += " removed:" + name;
    }
  }
  return changes;
}

// ---------------------------------------------------------------------------
// The table

enum class Output {
  Bytes,      // the file at output_path holds exactly output_bytes
  Untouched,  // the whole folder is byte for byte as before the run
  Unchecked,  // a device such as /dev/full
};

struct Case {
  std::string name{};
  std::string input{};  // written to in.obj
  std::vector<std::string> args = {"in.obj", "out.qvr"};
  std::optional<std::string> existing_output{};  // written to output_path before the run
  std::vector<std::string> folders{};            // created before the run
  std::optional<std::string> stdin_bytes{};
  std::optional<std::string> argv0{};
  bool empty_argv = false;
  Stream out_stream = Stream::capture();  // a relative file lies in the case's folder
  Stream err_stream = Stream::capture();
  std::string out{};
  std::string err{};
  int status = 0;
  Output output = Output::Bytes;
  std::string output_bytes{};
  std::string output_path = "out.qvr";
  std::optional<std::uint64_t> address_space_limit{};  // of the tool's process, in bytes
  bool one_processor = false;
};

// A row of the table: its name, known when the tests are listed, and its case,
// made only when that test runs. Some cases hold megabytes of input and
// expected bytes, and every test process runs a single case.
struct CaseEntry {
  std::string name;
  std::function<Case()> make;
};

void PrintTo(const CaseEntry& entry, std::ostream* os) { *os << entry.name; }

// Rows for cases that cost nothing to hold.
std::vector<CaseEntry> eager(std::vector<Case> cases) {
  std::vector<CaseEntry> entries;
  for (Case& c : cases) {
    auto held = std::make_shared<const Case>(std::move(c));
    entries.push_back({held->name, [held] { return *held; }});
  }
  return entries;
}

const std::string kPrevious = "previous content of the output file\n";
const std::string kExample = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";
const std::string kExampleQvr =
    hex("51 56 52 00 03 00 00 00 01 00 00 00"
        " 00 00 00 00 00 00 00 00 00 00 00 00"
        " 00 00 80 3F 00 00 00 00 00 00 00 00"
        " 00 00 00 00 00 00 80 3F 00 00 00 00"
        " 00 00 00 00 02 00 00 00 01 00 00 00 00 00 00");

std::string usage(std::string_view program) {
  return "Expected parameters: " + std::string(program) + " <file.obj> <file.qvr>\n";
}

std::string moreThanThree(std::string_view line) {
  return "More than 3 vertices per face not supported\n" + std::string(line) + "\n";
}

std::vector<CaseEntry> runEndingCases() {
  std::vector<CaseEntry> entries = eager({
      {.name = "NoArguments",
       .args = {},
       .existing_output = kPrevious,
       .argv0 = "obj2qvr",
       .err = usage("obj2qvr"),
       .status = 1,
       .output = Output::Untouched},
      {.name = "OneArgumentShowsProgramAsInvoked",
       .args = {"in.obj"},
       .existing_output = kPrevious,
       .argv0 = "/opt/my tools/obj2qvr",
       .err = usage("/opt/my tools/obj2qvr"),
       .status = 1,
       .output = Output::Untouched},
      {.name = "ThreeArguments",
       .input = kExample,
       .args = {"in.obj", "out.qvr", "extra.qvr"},
       .existing_output = kPrevious,
       .argv0 = "./obj2qvr",
       .err = usage("./obj2qvr"),
       .status = 1,
       .output = Output::Untouched},
      {.name = "EmptyArgumentVector",
       .args = {},
       .existing_output = kPrevious,
       .empty_argv = true,
       .err = usage("obj2qvr"),
       .status = 1,
       .output = Output::Untouched},

      {.name = "MissingInput",
       .args = {"missing.obj", "out.qvr"},
       .existing_output = kPrevious,
       .err = report("Cannot open file `missing.obj' in mode `r' (No such file or directory)", "input",
                     "missing.obj", kOpenInputTrace),
       .status = 1,
       .output = Output::Untouched},
      {.name = "InputIsAFolder",
       .args = {"folder.obj", "out.qvr"},
       .existing_output = kPrevious,
       .folders = {"folder.obj"},
#ifdef _WIN32
       // Windows refuses to open a folder as a file at all.
       .err = report("Cannot open file `folder.obj' in mode `r' (Permission denied)", "input", "folder.obj",
                     kOpenInputTrace),
#else
       .err = report("Is a directory", "input", "folder.obj", kReadTrace),
#endif
       .status = 1,
       .output = Output::Untouched},
      {.name = "InputPathThroughAFile",
       .args = {"in.obj/x", "out.qvr"},
       .existing_output = kPrevious,
       .err = report("Cannot open file `in.obj/x' in mode `r' (" + std::string(kNotAFolder) + ")", "input",
                     "in.obj/x", kOpenInputTrace),
       .status = 1,
       .output = Output::Untouched},
      {.name = "EmptyInputPath",
       .args = {"", "out.qvr"},
       .existing_output = kPrevious,
       .err = report("Cannot open file `' in mode `r' (No such file or directory)", "input", "",
                     kOpenInputTrace),
       .status = 1,
       .output = Output::Untouched},

      {.name = "OutputInMissingFolder",
       .input = kExample,
       .args = {"in.obj", "missing/out.qvr"},
       .err = report("Cannot open file `missing/out.qvr' in mode `wb' (No such file or directory)", "output",
                     "missing/out.qvr", kOpenOutputTrace),
       .status = 1,
       .output = Output::Untouched},
      {.name = "OutputIsAFolder",
       .input = kExample,
       .args = {"in.obj", "folder"},
       .folders = {"folder"},
       .err = report("Cannot open file `folder' in mode `wb' (" + std::string(kIsAFolder) + ")", "output",
                     "folder", kOpenOutputTrace),
       .status = 1,
       .output = Output::Untouched},
      {.name = "EmptyOutputPath",
       .input = kExample,
       .args = {"in.obj", ""},
       .err = report("Cannot open file `' in mode `wb' (No such file or directory)", "output", "",
                     kOpenOutputTrace),
       .status = 1,
       .output = Output::Untouched},
      {.name = "FailedCloseOnDevFull",
       .input = kExample,
       .args = {"in.obj", "/dev/full"},
       .err = report("Could not close file `/dev/full' (No space left on device)", "output", "/dev/full",
                     kCloseTrace),
       .status = 1,
       .output = Output::Unchecked},

      // Both streams into one file: standard error is written at once, while the
      // success line waits in standard output's buffer until the final flush.
      {.name = "SharedConsoleFileWithWarnings",
       .input = "v 1 2 3 1\n# c\n",
       .out_stream = Stream::toFile("console.txt"),
       .err_stream = Stream::toFile("console.txt"),
       .output_bytes = "Warning: vertices 0 uses W value\nUnsupported command: '#'\nSaved to out.qvr\n",
       .output_path = "console.txt"},
      {.name = "SharedConsoleFileOnCloseFailure",
       .input = kExample,
       .args = {"in.obj", "/dev/full"},
       .out_stream = Stream::toFile("console.txt"),
       .err_stream = Stream::toFile("console.txt"),
       .status = 1,
       .output_bytes = report("Could not close file `/dev/full' (No space left on device)", "output",
                              "/dev/full", kCloseTrace),
       .output_path = "console.txt"},
      {.name = "StdoutOnDevFull",
       .input = kExample,
       .out_stream = Stream::toFile("/dev/full"),
       .err = "Failed to flush stdout: No space left on device\n",
       .status = 1,
       .output_bytes = kExampleQvr},
      {.name = "StdoutClosed",
       .input = kExample,
       .out_stream = Stream::closed(),
       .err = "Failed to flush stdout: Bad file descriptor\n",
       .status = 1,
       .output_bytes = kExampleQvr},
      // A warning that cannot be shown ends the run before the output file is opened.
      {.name = "StderrOnDevFullWithWarning",
       .input = "v 1 2 3 1\n",
       .existing_output = kPrevious,
       .err_stream = Stream::toFile("/dev/full"),
       .status = 1,
       .output = Output::Untouched},
      {.name = "StderrClosedWithWarning",
       .input = "v 1 2 3 1\n",
       .existing_output = kPrevious,
       .err_stream = Stream::closed(),
       .status = 1,
       .output = Output::Untouched},
      {.name = "StderrOnDevFullWithoutMessages",
       .input = kExample,
       .err_stream = Stream::toFile("/dev/full"),
       .out = "Saved to out.qvr\n",
       .status = 0,
       .output_bytes = kExampleQvr},

      {.name = "SuccessWithWarningsAndUnsupportedCommands",
       .input = "# exported by a modeller\n"
                "mtllib scene.mtl\n"
                "o Cube\n"
                "v 1 2 3 1\n"
                "vn 0 0 1\n"
                "vt 0.5 0.5\n"
                "v 4 5 6\n"
                "v 7 8 9 1.0\n"
                "usemtl red\n"
                "s off\n"
                "f 1//1 2//1 3//1\n"
                "l 1 2\n",
       .out = "Saved to out.qvr\n",
       .err = "Unsupported command: '#'\n"
              "Unsupported command: 'mtllib'\n"
              "Unsupported command: 'o'\n"
              "Warning: vertices 0 uses W value\n"
              "Unsupported command: 'vn'\n"
              "Unsupported command: 'vt'\n"
              "Warning: vertices 2 uses W value\n"
              "Unsupported command: 'usemtl'\n"
              "Unsupported command: 's'\n"
              "Unsupported command: 'l'\n",
       .output_bytes = qvr({vtx(1, 2, 3), vtx(4, 5, 6), vtx(7, 8, 9)}, {{0, 2, 1}})},
  });
  // More output than one write block, so that a full block is handed to the file
  // before the close.
  entries.push_back({"FailedWriteToDevFull", [] {
                       return Case{.input = repeat("v 0 0 0\n", 90000),
                                   .args = {"in.obj", "/dev/full"},
                                   .err = report("Wrote 0 instead of " + std::to_string(kBlockBytes) +
                                                     " objects of type ubyte to file `/dev/full' "
                                                     "(No space left on device)",
                                                 "output", "/dev/full", kWriteTrace),
                                   .status = 1,
                                   .output = Output::Unchecked};
                     }});
  return entries;
}

// Enough vertices and faces to fill several writer blocks, and more records
// than one piece of the mesh lists holds.
struct LargeMesh {
  std::string input;
  std::string qvr;
};

LargeMesh largeMesh() {
  LargeMesh mesh;
  std::vector<Vertex> vertices;
  std::vector<Stored> faces;
  for (std::uint32_t i = 0; i < 200000; ++i) {
    mesh.input +=
        "v " + std::to_string(i) + " -" + std::to_string(i % 977) + " " + std::to_string(i % 13) + ".5\n";
    vertices.push_back(
        vtx(static_cast<float>(i), -static_cast<float>(i % 977), static_cast<float>(i % 13) + 0.5f));
  }
  for (std::uint32_t i = 0; i < 150000; ++i) {
    mesh.input +=
        "f " + std::to_string(i + 1) + " " + std::to_string(i + 2) + " " + std::to_string(i * 7 + 3) + "\n";
    faces.push_back({i, i * 7 + 2, i + 1});
  }
  mesh.qvr = qvr(vertices, faces);
  return mesh;
}

std::vector<CaseEntry> fileContentCases() {
  std::vector<CaseEntry> entries = eager({
      {.name = "EmptyInput",
       .out = "Saved to out.qvr\n",
       .output_bytes = hex("51 56 52 00 00 00 00 00 00 00 00 00")},
      {.name = "FourLineExample",
       .input = kExample,
       .out = "Saved to out.qvr\n",
       .output_bytes = kExampleQvr},
      {.name = "FaceThreeOneTwo",
       .input = "f 3 1 2\n",
       .out = "Saved to out.qvr\n",
       .output_bytes = qvr({}, {{2, 1, 0}})},
      {.name = "NegativeZero",
       .input = "v -0 0 -0.0\n",
       .out = "Saved to out.qvr\n",
       .output_bytes = hex("51 56 52 00 01 00 00 00 00 00 00 00 00 00 00 80 00 00 00 00 00 00 00 80")},
      {.name = "FaceIndexZeroWraps",
       .input = "f 0 1 2\n",
       .out = "Saved to out.qvr\n",
       .output_bytes =
           hex("51 56 52 00 00 00 00 00 01 00 00 00 FF FF FF FF 01 00 00 00 00 00 00 00 00 00 00")},
      {.name = "SpecialValuesKeepTheirBits",
       .input = "v nan -inf 0x1p-149\nv -nan inf 3.4028235e38\n",
       .out = "Saved to out.qvr\n",
       .output_bytes =
           qvr({{0x7FC00000u, 0xFF800000u, 0x00000001u}, {0x7FC00000u, 0x7F800000u, 0x7F7FFFFFu}}, {})},
      {.name = "FacesNeedNoVertices",
       .input = "f 5 9 4000000000\n",
       .out = "Saved to out.qvr\n",
       .output_bytes = qvr({}, {{4, 3999999999u, 8}})},
      {.name = "LongerOutputTruncated",
       .input = kExample,
       .existing_output = std::string(5000, 'Z'),
       .out = "Saved to out.qvr\n",
       .output_bytes = kExampleQvr},

      {.name = "SamePathReplaced",
       .input = kExample,
       .args = {"in.obj", "in.obj"},
       .out = "Saved to in.obj\n",
       .output_bytes = kExampleQvr,
       .output_path = "in.obj"},
      {.name = "SamePathFourCornerStop",
       .input = "v 0 0 0\nf 1 2 3 4\n",
       .args = {"in.obj", "in.obj"},
       .err = moreThanThree("f 1 2 3 4\n"),
       .status = 1,
       .output = Output::Untouched},
      {.name = "SamePathBadUtf8",
       .input = "v 0 0 0\n# caf\xE9\n",
       .args = {"in.obj", "in.obj"},
       .err = badUtf8("in.obj:2:6"),
       .status = 1,
       .output = Output::Untouched},

      {.name = "DevStdinFromPipe",
       .args = {"/dev/stdin", "out.qvr"},
       .stdin_bytes = kExample,
       .out = "Saved to out.qvr\n",
       .output_bytes = kExampleQvr},
      {.name = "DevStdinBadLine",
       .args = {"/dev/stdin", "out.qvr"},
       .existing_output = kPrevious,
       .stdin_bytes = "v 1 2 3\nv 1 2 y\n",
       .err = report("no digits seen for input \"y\".", "conversion", "/dev/stdin:2:7", kVertexTrace),
       .status = 1,
       .output = Output::Untouched},
      // The output file is standard output's own file: no success line, so that
      // the file holds the QVR bytes alone.
      {.name = "DevStdoutAsOutput",
       .input = kExample,
       .args = {"in.obj", "/dev/stdout"},
       .out_stream = Stream::toFile("out.qvr"),
       .output_bytes = kExampleQvr},
  });
  entries.push_back({"LargeMeshAcrossWriterBlocks", [] {
                       LargeMesh mesh = largeMesh();
                       return Case{.input = std::move(mesh.input),
                                   .out = "Saved to out.qvr\n",
                                   .output_bytes = std::move(mesh.qvr)};
                     }});
  // A pipe hands over the data in small pieces; lines must be put together across them.
  entries.push_back({"DevStdinLargePipe", [] {
                       LargeMesh mesh = largeMesh();
                       return Case{.args = {"/dev/stdin", "out.qvr"},
                                   .stdin_bytes = std::move(mesh.input),
                                   .out = "Saved to out.qvr\n",
                                   .output_bytes = std::move(mesh.qvr)};
                     }});
  return entries;
}

// Each separator between the tokens of otherwise plain lines, and the
// characters that look like separators but are token text.
std::vector<Case> whiteSpaceCases() {
  std::vector<Case> cases;
  std::vector<char32_t> spaces = {0x09,   0x0B,   0x0C,   0x0D,   0x20,   0x85,  0xA0,
                                  0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c = 0x2000; c <= 0x200A; ++c) {
    spaces.push_back(c);
  }
  for (char32_t c : spaces) {
    char name[32];
    std::snprintf(name, sizeof name, "WhiteSpaceU%04X", static_cast<unsigned>(c));
    const std::string s = utf8(c);
    cases.push_back({.name = name,
                     .input = s + "v" + s + "1" + s + s + "2" + s + "3" + s + "\n" + "v 4 5" + s + "6\n",
                     .out = "Saved to out.qvr\n",
                     .output_bytes = qvr({vtx(1, 2, 3), vtx(4, 5, 6)}, {})});
  }
  // Characters that look like separators but are token text.
  for (char32_t c : {char32_t{0xFEFF}, char32_t{0x200B}, char32_t{0x180E}, char32_t{0x1C}, char32_t{0x1D},
                     char32_t{0x1E}, char32_t{0x1F}}) {
    char name[32];
    std::snprintf(name, sizeof name, "TokenTextU%04X", static_cast<unsigned>(c));
    const std::string s = utf8(c);
    cases.push_back({.name = name,
                     .input = "v" + s + "1 2 3\nv 1 2" + s + "3 4\n",
                     .out = "Saved to out.qvr\n",
                     .err = "Unsupported command: 'v" + s + "1'\n",
                     .output_bytes = qvr({vtx(1, 2, 4)}, {})});
  }
  return cases;
}

// A comment line holding one byte sequence, after a good line: the run ends at
// the first byte of a bad sequence, even in a comment.
std::vector<Case> utf8Cases() {
  std::vector<Case> cases;
  for (const obj2qvr::testing::Utf8Sequence& s : obj2qvr::testing::utf8Sequences()) {
    const std::string bytes(s.bytes);
    Case c{.name = std::string("Utf8") + s.name, .input = "v 1 2 3\n#" + bytes + "\n"};
    if (s.valid) {
      c.out = "Saved to out.qvr\n";
      c.err = "Unsupported command: '#" + bytes + "'\n";
      c.output_bytes = qvr({vtx(1, 2, 3)}, {});
    } else {
      c.err = badUtf8("in.obj:2:" + std::to_string(2 + s.bad_at));
      c.status = 1;
      c.existing_output = kPrevious;
      c.output = Output::Untouched;
    }
    cases.push_back(std::move(c));
  }
  auto bad = [](std::string name, std::string input, std::string place) {
    return Case{.name = std::move(name),
                .input = std::move(input),
                .existing_output = kPrevious,
                .err = badUtf8(place),
                .status = 1,
                .output = Output::Untouched};
  };
  cases.push_back(bad("Utf8CutShortAtEndOfFile", "v 1 2 3\n# \xE2\x82", "in.obj:2:3"));
  // The column counts bytes, not characters: 'é' takes two.
  cases.push_back(bad("Utf8ColumnCountsBytes", "v 1 2 3\n# \xC3\xA9\xFF\n", "in.obj:2:5"));
  // Lines that look like plain vertex and face lines apart from one byte.
  cases.push_back(bad("Utf8AtEndOfPlainVertexLine", "v 1 2 3\xFF\n", "in.obj:1:8"));
  cases.push_back(bad("Utf8InPlainFaceLine", "f 1 2\xC3 3\n", "in.obj:1:6"));
  return cases;
}

std::vector<Case> readerCases() {
  return {
      {.name = "CrLfLineEnds",
       .input = "v 1 2 3\r\nv 4 5 6\r\n# note\r\nf 1 2 3\r\n\r\n",
       .out = "Saved to out.qvr\n",
       .err = "Unsupported command: '#'\n",
       .output_bytes = qvr({vtx(1, 2, 3), vtx(4, 5, 6)}, {{0, 2, 1}})},
      // Only the line feed ends a line: a file of lone CRs is one long 'v' line.
      {.name = "CrOnlyVertexLines",
       .input = "v 1 2 3\rv 4 5 6\rv 7 8 9\r",
       .out = "Saved to out.qvr\n",
       .err = "Warning: vertices 0 uses W value\n",
       .output_bytes = qvr({vtx(1, 2, 3)}, {})},
      {.name = "CrOnlyFaceLines",
       .input = "f 1 2 3\rf 2 3 4\r",
       .existing_output = kPrevious,
       .err = moreThanThree("f 1 2 3\rf 2 3 4\r"),
       .status = 1,
       .output = Output::Untouched},
      // A NUL byte is token text: the token '1\0002' reads as 1.
      {.name = "NulByteInToken",
       .input = std::string("v 1\0"
                            "2 3 4\n",
                            10),
       .out = "Saved to out.qvr\n",
       .output_bytes = qvr({vtx(1, 3, 4)}, {})},
      {.name = "ByteOrderMarkJoinsFirstToken",
       .input = "\xEF\xBB\xBFv 1 2 3\nv 4 5 6\n",
       .out = "Saved to out.qvr\n",
       .err = "Unsupported command: '\xEF\xBB\xBFv'\n",
       .output_bytes = qvr({vtx(4, 5, 6)}, {})},
      {.name = "CornersWithTextureAndNormal",
       .input = "f 1/4/7 2//8 3\nf 7/2 8/ 9//\nf 1/x/y 2/-1 3//z\n",
       .out = "Saved to out.qvr\n",
       .output_bytes = qvr({}, {{0, 2, 1}, {6, 8, 7}, {0, 2, 1}})},
      {.name = "CornerWithoutVertexReference",
       .input = "v 0 0 0\nf /5 1 2\n",
       .existing_output = kPrevious,
       .err = report("Unexpected end of input when converting from type string to type uint", "conversion",
                     "in.obj:2:3", kFaceTrace),
       .status = 1,
       .output = Output::Untouched},
      {.name = "NegativeIndices",
       .input = "f -1 -2 -3\n",
       .existing_output = kPrevious,
       .err = report("Unexpected '-' when converting from type string to type uint", "conversion",
                     "in.obj:1:3", kFaceTrace),
       .status = 1,
       .output = Output::Untouched},
      {.name = "CornerStartingWithMultiByteCharacter",
       .input = "f 1 2 \xC3\xA9\n",
       .existing_output = kPrevious,
       .err = report("Unexpected '\xC3\xA9' when converting from type string to type uint", "conversion",
                     "in.obj:1:7", kFaceTrace),
       .status = 1,
       .output = Output::Untouched},
      {.name = "CornerIndexOverflow",
       .input = "f 1 4294967296 3\n",
       .existing_output = kPrevious,
       .err = report("Overflow in integral conversion", "conversion", "in.obj:1:5", kFaceTrace),
       .status = 1,
       .output = Output::Untouched},
      {.name = "WValueOnSecondVertex",
       .input = "v 1 2 3\nv 4 5 6 7\n",
       .out = "Saved to out.qvr\n",
       .err = "Warning: vertices 1 uses W value\n",
       .output_bytes = qvr({vtx(1, 2, 3), vtx(4, 5, 6)}, {})},
      // The tokens after z are never converted.
      {.name = "JunkAfterCoordinates",
       .input = "v 1 2 3 junk\n",
       .out = "Saved to out.qvr\n",
       .err = "Warning: vertices 0 uses W value\n",
       .output_bytes = qvr({vtx(1, 2, 3)}, {})},
      {.name = "TextAfterNumberInToken",
       .input = "v 1.5abc 2 3\n",
       .out = "Saved to out.qvr\n",
       .output_bytes = qvr({vtx(1.5f, 2, 3)}, {})},
      {.name = "CommandsAreCaseSensitive",
       .input = "V 1 2 3\nF 1 2 3\nvn 0 0 1\n#comment\n\n \t \n",
       .out = "Saved to out.qvr\n",
       .err = "Unsupported command: 'V'\nUnsupported command: 'F'\nUnsupported command: 'vn'\n"
              "Unsupported command: '#comment'\n",
       .output_bytes = kEmptyQvr},
      {.name = "SpacesAndTabsAroundTokens",
       .input = "  v\t1   2 3  \n",
       .out = "Saved to out.qvr\n",
       .output_bytes = qvr({vtx(1, 2, 3)}, {})},
      {.name = "CoordinateNotANumber",
       .input = "v 1 2 3\nv 0 abc 0\n",
       .existing_output = kPrevious,
       .err = report("no digits seen for input \"abc\".", "conversion", "in.obj:2:5", kVertexTrace),
       .status = 1,
       .output = Output::Untouched},
      {.name = "CoordinateEndsAfterExponentMarker",
       .input = "v 1 2 1e\n",
       .existing_output = kPrevious,
       .err = report("Unexpected end of input", "conversion", "in.obj:1:7", kVertexTrace),
       .status = 1,
       .output = Output::Untouched},
      {.name = "CoordinateOutOfRange",
       .input = "v 3.4028236e38 0 0\n",
       .existing_output = kPrevious,
       .err = report("Range error", "conversion", "in.obj:1:3", kVertexTrace),
       .status = 1,
       .output = Output::Untouched},

      {.name = "FewerThanThreeCoordinates",
       .input = "v 0 0 0\nv 1 2\nv 3 4 5\n",
       .existing_output = kPrevious,
       .err = "Fewer than 3 coordinates per vertex not supported\nv 1 2\n\n",
       .status = 1,
       .output = Output::Untouched},
      {.name = "FewerThanThreeCornersOnLastLine",
       .input = "v 0 0 0\nf 1 2",
       .existing_output = kPrevious,
       .err = "Fewer than 3 vertices per face not supported\nf 1 2\n",
       .status = 1,
       .output = Output::Untouched},
      // Nothing after the stop is read: neither the comment nor the bad byte is reported.
      {.name = "FourCornerFaceStopsReading",
       .input = "v 0 0 0\n# a\nf 1 2 3 4 5\n# b\n\xFF\n",
       .existing_output = kPrevious,
       .err = "Unsupported command: '#'\n" + moreThanThree("f 1 2 3 4 5\n"),
       .status = 1,
       .output = Output::Untouched},
      {.name = "FourCornerFaceOnLastLineWithoutFeed",
       .input = "v 0 0 0\nf 1 2 3 4",
       .err = moreThanThree("f 1 2 3 4"),
       .status = 1,
       .output = Output::Untouched},
      {.name = "LastLineWithoutLineFeed",
       .input = "v 1 2 3\nv 4 5 6\nf 1 2 3",
       .out = "Saved to out.qvr\n",
       .output_bytes = qvr({vtx(1, 2, 3), vtx(4, 5, 6)}, {{0, 2, 1}})},
  };
}

// Lines longer than the reader's block, and bad lines deep in a file of many blocks.
std::vector<CaseEntry> blockBoundaryCases() {
  std::vector<CaseEntry> entries;
  entries.push_back({"CommentLineOfThreeMiB", [] {
                       return Case{.input = "# " + std::string(3 * kMiB, 'x') + "\nv 1 2 3\n",
                                   .out = "Saved to out.qvr\n",
                                   .err = "Unsupported command: '#'\n",
                                   .output_bytes = qvr({vtx(1, 2, 3)}, {})};
                     }});
  entries.push_back({"VertexLineOfThreeMiB", [] {
                       return Case{.input = "v" + std::string(3 * kMiB, ' ') + "1 2 3\nf 1 1 1\n",
                                   .out = "Saved to out.qvr\n",
                                   .output_bytes = qvr({vtx(1, 2, 3)}, {{0, 0, 0}})};
                     }});

  // Deep in a file of several blocks, mixing lines that every path of the reader
  // handles, the place still names the right line. 60000 rounds of 29 bytes are
  // read on one thread, 150000 (4.35 MB) on several.
  auto deep = [](std::string name, std::string bad_line, std::string err, std::size_t rounds = 60000) {
    return CaseEntry{std::move(name), [bad_line = std::move(bad_line), err = std::move(err), rounds] {
                       const std::string mixed =
                           repeat("v 1 2 3\n\n v 4 5 6\r\nf 1 2 3\n\t\n", rounds);  // 5 lines each
                       return Case{.input = mixed + bad_line + "v 7 8 9\n",
                                   .existing_output = kPrevious,
                                   .err = err,
                                   .status = 1,
                                   .output = Output::Untouched};
                     }};
  };
  entries.push_back(
      deep("DeepBadCoordinate", "v 1 2 x\n",
           report("no digits seen for input \"x\".", "conversion", "in.obj:300001:7", kVertexTrace)));
  entries.push_back(deep("DeepBadCorner", "f 1 x 2\n",
                         report("Unexpected 'x' when converting from type string to type uint", "conversion",
                                "in.obj:300001:5", kFaceTrace)));
  entries.push_back(deep("DeepBadUtf8", "# \xC0\xAF\n", badUtf8("in.obj:300001:3")));
  entries.push_back(deep("DeepFourCornerFace", "f 1 2 3 1\n", moreThanThree("f 1 2 3 1\n")));
  entries.push_back(
      deep("DeepBadCoordinateOnSeveralThreads", "v 1 2 x\n",
           report("no digits seen for input \"x\".", "conversion", "in.obj:750001:7", kVertexTrace), 150000));
  entries.push_back(
      deep("DeepFourCornerFaceOnSeveralThreads", "f 1 2 3 1\n", moreThanThree("f 1 2 3 1\n"), 150000));
  // A standard error that refuses the messages of an input read on several
  // threads ends the run there, with the output path as it was.
  entries.push_back({"StandardErrorRefusesTheMessagesOnSeveralThreads", [] {
                       return Case{.input = repeat("vn 0 0 1\nv 1 2 3\nf 1 1 1\n", 200000),  // 5 MB
                                   .existing_output = kPrevious,
                                   .err_stream = Stream::toFile("/dev/full"),
                                   .status = 1,
                                   .output = Output::Untouched};
                     }});
  return entries;
}

std::vector<CaseEntry> allCases() {
  std::vector<CaseEntry> entries;
  for (auto&& group : {runEndingCases(), fileContentCases(), eager(readerCases()), blockBoundaryCases()}) {
    entries.insert(entries.end(), group.begin(), group.end());
  }
  return entries;
}

const std::vector<CaseEntry>& cases() {
  static const std::vector<CaseEntry> all = allCases();
  return all;
}

[[maybe_unused]] Case caseNamed(std::string_view name) {
  for (const CaseEntry& entry : cases()) {
    if (entry.name == name) {
      return entry.make();
    }
  }
  throw std::runtime_error("no case named " + std::string(name));
}

Stream inFolder(Stream stream, const TempDir& dir) {
  if (stream.kind == Stream::Kind::File && !fs::path(stream.file).is_absolute()) {
    stream.file = (dir / stream.file).string();
  }
  return stream;
}

// Runs one case with the program `binary`; `prefix` goes before the arguments
// (for a wrapper such as valgrind: its options and the tool's path).
void runCase(const Case& c, const std::string& binary, const std::vector<std::string>& prefix = {}) {
  TempDir dir;
  writeFile(dir / "in.obj", c.input);
  for (const std::string& folder : c.folders) {
    fs::create_directories(dir / folder);
  }
  if (c.existing_output) {
    writeFile(dir / c.output_path, *c.existing_output);
  }
  const auto before = snapshot(dir.path);

  RunOptions options;
  options.binary = binary;
  options.working_dir = dir.path.string();
  options.stdin_bytes = c.stdin_bytes;
  options.argv0 = c.argv0;
  options.empty_argv = c.empty_argv;
  options.out = inFolder(c.out_stream, dir);
  options.err = inFolder(c.err_stream, dir);
  options.address_space_limit = c.address_space_limit;
  options.one_processor = c.one_processor;
  if (const std::optional<std::string> reason = cannotRunHere(options)) {
    GTEST_SKIP() << *reason;
  }
  std::vector<std::string> args = prefix;
  args.insert(args.end(), c.args.begin(), c.args.end());
  const RunResult result = runTool(args, options);

  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exit_status, c.status);
  EXPECT_TRUE(sameBytes(result.out, c.out)) << "standard output";
  EXPECT_TRUE(sameBytes(result.err, c.err)) << "standard error";
  switch (c.output) {
    case Output::Bytes:
      ASSERT_TRUE(fs::is_regular_file(dir / c.output_path)) << c.output_path << " was not written";
      EXPECT_TRUE(sameBytes(readFile(dir / c.output_path), c.output_bytes)) << "output file";
      break;
    case Output::Untouched: {
      const auto after = snapshot(dir.path);
      EXPECT_TRUE(before == after) << "the folder changed:" << describeChanges(before, after);
      break;
    }
    case Output::Unchecked: break;
  }
}

// Runs one case with every build of the tool; a failure names the build.
void runWithEveryVariant(const Case& c) {
  for (const ToolVariant& variant : toolVariants()) {
    SCOPED_TRACE(describe(variant));
    runCase(c, variant.path);
  }
}

// Runs each case of a family, named in any failure, with every build of the tool.
void runFamily(const std::vector<Case>& family) {
  for (const Case& c : family) {
    SCOPED_TRACE(c.name);
    runWithEveryVariant(c);
  }
}

class EndToEnd : public ::testing::TestWithParam<CaseEntry> {};

TEST_P(EndToEnd, Run) {
  const Case c = GetParam().make();
  if (c.empty_argv && underEmulation()) {
    GTEST_SKIP() << "qemu always hands the emulated tool at least its name in argv: "
                    "an empty argument vector cannot reach it";
  }
#ifdef _WIN32
  // Devices of POSIX systems, named by their paths: Windows has none of them.
  for (const std::string& path : c.args) {
    if (path.starts_with("/dev/")) GTEST_SKIP() << "Windows has no " << path;
  }
  for (const Stream& stream : {c.out_stream, c.err_stream}) {
    if (stream.file.starts_with("/dev/")) GTEST_SKIP() << "Windows has no " << stream.file;
  }
#endif
  runWithEveryVariant(c);
}

INSTANTIATE_TEST_SUITE_P(Cases, EndToEnd, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<CaseEntry>& param_info) {
                           return param_info.param.name;
                         });

TEST(EndToEndTokens, WhiteSpaceAndItsLookAlikes) { runFamily(whiteSpaceCases()); }

TEST(EndToEndTokens, StrictUtf8) { runFamily(utf8Cases()); }

// A vertex line cut at each of its offsets by the end of a block: the first
// block, and a block grown to hold a long line.
TEST(EndToEndBlocks, VertexLineCutByTheEndOfABlock) {
  const std::string vertex_line = "v 1.25 -2.5 3.75\n";
  const std::string expected = qvr({vtx(1.25f, -2.5f, 3.75f)}, {{0, 0, 0}});
  for (const std::size_t block_end : {kBlock, kMiB}) {
    // The vertex line starts `shift` bytes before the end of the block.
    for (std::size_t shift = 0; shift <= vertex_line.size(); ++shift) {
      SCOPED_TRACE("block end " + std::to_string(block_end) + ", cut " + std::to_string(shift) + " bytes in");
      const std::string comment = "# " + std::string(block_end - shift - 3, 'x') + "\n";
      runWithEveryVariant({.input = comment + vertex_line + "f 1 1 1\n",
                           .out = "Saved to out.qvr\n",
                           .err = "Unsupported command: '#'\n",
                           .output_bytes = expected});
    }
  }
}

// Lines that each give a message or a record, exactly `size` bytes of them
// (at least 3), with the messages they give and their number.
struct Filler {
  std::string input;
  std::string err;
  std::uint64_t lines = 0;
};

Filler filler(std::size_t size) {
  assert(size >= 3);
  const std::string group = "v 1 2 3\nf 1 2 3\n# note\n";
  const std::size_t groups = (size - 3) / group.size();
  const std::size_t padding = size - 3 - groups * group.size();
  return {repeat(group, groups) + "# " + std::string(padding, 'p') + "\n",
          repeat("Unsupported command: '#'\n", groups + 1), 3 * groups + 1};
}

// A stop or a failure in one block, followed by blocks full of lines that would
// each leave a trace (a warning, an unsupported command, a record, a stop or a
// failure of their own): the run ends at that line, and nothing after it is
// converted, reported or written.
TEST(EndToEndBlocks, NothingAfterAStopOrAFailureIsRead) {
  struct Ending {
    const char* name;
    std::string line;
    std::function<std::string(const std::string& place)> err;  // place: "in.obj:<line>"
  };
  const std::vector<Ending> endings = {
      {"four corners", "f 1 2 3 4\n", [](const std::string&) { return moreThanThree("f 1 2 3 4\n"); }},
      {"two coordinates", "v 1 2\n",
       [](const std::string&) {
         return std::string("Fewer than 3 coordinates per vertex not supported\nv 1 2\n\n");
       }},
      {"bad coordinate", "v 1 x 3\n",
       [](const std::string& place) {
         return report("no digits seen for input \"x\".", "conversion", place + ":5", kVertexTrace);
       }},
      {"bad corner", "f 1 2 -3\n",
       [](const std::string& place) {
         return report("Unexpected '-' when converting from type string to type uint", "conversion",
                       place + ":7", kFaceTrace);
       }},
      {"invalid UTF-8", "v 1 2 3\xFF\n", [](const std::string& place) { return badUtf8(place + ":8"); }},
  };
  const std::string after =
      repeat("v 1 2 3 4\nvt 1 2\nf 1 2 3\n# more\n", 2 * kBlock / 32) + "f 1 2 3 4\nv 1 x 3\n\xFF\n";
  for (const Ending& ending : endings) {
    // Where the line starts: it ends the first block, is cut by its end, starts
    // the second block, or lies in the middle of it.
    for (const std::size_t start : {kBlock - ending.line.size(), kBlock - 3, kBlock, kBlock + kBlock / 2}) {
      SCOPED_TRACE(std::string(ending.name) + " at byte " + std::to_string(start));
      const Filler before = filler(start);
      runWithEveryVariant({.input = before.input + ending.line + after,
                           .existing_output = kPrevious,
                           .err = before.err + ending.err("in.obj:" + std::to_string(before.lines + 1)),
                           .status = 1,
                           .output = Output::Untouched});
    }
  }
}

// Lines of every kind, `copies` times over, with the messages and the file they give.
struct EveryKind {
  std::string input;
  std::string err;
  Qvr qvr;
  std::uint64_t lines = 0;
};

EveryKind everyKindOfLine(std::size_t copies) {
  EveryKind lines;
  for (std::size_t i = 0; i < copies; ++i) {
    lines.input += "v 1 2 3\n";
    lines.qvr.vertex(bits(1), bits(2), bits(3));
    lines.input += "v 4 5 6 7\n";
    lines.err += "Warning: vertices " + std::to_string(lines.qvr.vertex_count) + " uses W value\n";
    lines.qvr.vertex(bits(4), bits(5), bits(6));
    lines.input += "f 1 2 3\n";
    lines.qvr.face(0, 1, 2);
    lines.input += "f 3/1 2//2 1/1/1\n";
    lines.qvr.face(2, 1, 0);
    lines.input += "# comment\nvn 0 0 1\n";
    lines.err += "Unsupported command: '#'\nUnsupported command: 'vn'\n";
    lines.input += "\n \t\r\n";
    lines.input += "v\t-1.5 2.25e1 0x1p-2\r\n";
    lines.qvr.vertex(bits(-1.5f), bits(22.5f), bits(0.25f));
    lines.input += "f 10 20 30\r\n";
    lines.qvr.face(9, 19, 29);
    lines.lines += 10;
  }
  return lines;
}

// A last line of one or two bytes without a line feed, after lines of every
// kind, in the first block and in a later one.
TEST(EndToEndReader, LastLineOfOneOrTwoBytesWithoutALineFeed) {
  enum class Then { GoesOn, Stops, BadUtf8 };
  struct Ending {
    std::string bytes;
    Then then;
    std::string err{};
  };
  const std::vector<Ending> endings = {
      {"v", Then::Stops, "Fewer than 3 coordinates per vertex not supported\nv\n"},
      {"f", Then::Stops, "Fewer than 3 vertices per face not supported\nf\n"},
      {"v ", Then::Stops, "Fewer than 3 coordinates per vertex not supported\nv \n"},
      {"f\t", Then::Stops, "Fewer than 3 vertices per face not supported\nf\t\n"},
      {"#", Then::GoesOn, "Unsupported command: '#'\n"},
      {"x", Then::GoesOn, "Unsupported command: 'x'\n"},
      {"1", Then::GoesOn, "Unsupported command: '1'\n"},
      {"vv", Then::GoesOn, "Unsupported command: 'vv'\n"},
      {"f1", Then::GoesOn, "Unsupported command: 'f1'\n"},
      {"#x", Then::GoesOn, "Unsupported command: '#x'\n"},
      {std::string(1, '\0'), Then::GoesOn, std::string("Unsupported command: '\0'\n", 25)},
      {"\xC3\xA9", Then::GoesOn, "Unsupported command: '\xC3\xA9'\n"},
      {" ", Then::GoesOn},
      {"\r", Then::GoesOn},
      {"\t\r", Then::GoesOn},
      {"\xC3", Then::BadUtf8},
  };
  const std::size_t one_copy = everyKindOfLine(1).input.size();
  for (const std::size_t copies : {std::size_t{1}, kBlock / one_copy + 100}) {
    const EveryKind before = everyKindOfLine(copies);
    for (const Ending& ending : endings) {
      SCOPED_TRACE(std::to_string(before.input.size()) + " bytes, then \"" + visible(ending.bytes) + "\"");
      Case c{.input = before.input + ending.bytes, .err = before.err + ending.err};
      switch (ending.then) {
        case Then::GoesOn:
          c.out = "Saved to out.qvr\n";
          c.output_bytes = before.qvr.bytes();
          break;
        case Then::BadUtf8:
          c.err = before.err + badUtf8("in.obj:" + std::to_string(before.lines + 1) + ":1");
          [[fallthrough]];
        case Then::Stops:
          c.existing_output = kPrevious;
          c.status = 1;
          c.output = Output::Untouched;
          break;
      }
      runWithEveryVariant(c);
    }
  }
}

// Corners whose vertex reference is empty, deep in a long file of the lines
// that the quick paths take, and right after lines of either kind: the text
// before the '/' is empty, and its conversion fails.
TEST(EndToEndReader, CornerThatBeginsWithASlashDeepInALongFile) {
  const std::string group =
      "v 1.5 -2.25 3.125\nv 0.5 0.25 -8\nf 1 2 3\nf 4/5/6 7/8/9 10/11/12\nf 3//1 2//1 1//1\n";
  const std::size_t copies = kBlock / group.size() + 1000;  // well into the second block
  const std::string lines = repeat(group, copies);
  struct Corner {
    std::string line;
    int column;
  };
  const std::vector<Corner> corners = {{"f /1 2 3\n", 3},
                                       {"f 1 /2 3\n", 5},
                                       {"f 1 2 /\n", 7},
                                       {"f 12 34 //5\n", 9},
                                       {"f 1/1 /2/2 3/3\r\n", 7}};
  for (const std::string before : {"", "f 1 2 3\n", "v 1 2 3\n"}) {
    for (const Corner& corner : corners) {
      SCOPED_TRACE("\"" + visible(before + corner.line) + "\"");
      const std::uint64_t line = 5 * copies + (before.empty() ? 0 : 1) + 1;
      runWithEveryVariant(
          {.input = lines + before + corner.line + "# after\n" + lines,
           .existing_output = kPrevious,
           .err =
               report("Unexpected end of input when converting from type string to type uint", "conversion",
                      "in.obj:" + std::to_string(line) + ":" + std::to_string(corner.column), kFaceTrace),
           .status = 1,
           .output = Output::Untouched});
    }
  }
}

// Numbers followed right away by ':' or '/', the bytes just above and below '0'
// to '9', deep in a long file of the lines that the quick paths take and right
// after lines of either kind: each number ends before that byte.
TEST(EndToEndReader, NumbersFollowedByTheBytesNextToTheDigits) {
  std::string input;
  Qvr expected;
  auto plainLines = [&](std::size_t copies) {
    for (std::size_t i = 0; i < copies; ++i) {
      input += "v 1.5 -2.25 3.125\nf 1 2 3\nf 4 5 6\nv 0.5 0.25 -8\n";
      expected.vertex(bits(1.5f), bits(-2.25f), bits(3.125f));
      expected.face(0, 1, 2);
      expected.face(3, 4, 5);
      expected.vertex(bits(0.5f), bits(0.25f), bits(-8));
    }
  };
  // One such byte per line, so that no scanner turns a line down for another
  // one, and each after a line of its kind in the exact shape, which every
  // quick path takes.
  auto neighbourLines = [&] {
    for (const std::string b : {":", "/"}) {
      const std::pair<std::string, std::array<std::uint32_t, 3>> faces[] = {
          {"f 12" + b + " 3 4\n", {11, 2, 3}},
          {"f 1 23" + b + " 4\n", {0, 22, 3}},
          {"f 1 2 34" + b + "\n", {0, 1, 33}}};
      for (const auto& [line, abc] : faces) {
        input += "f 1 2 3\n" + line;
        expected.face(0, 1, 2);
        expected.face(abc[0], abc[1], abc[2]);
      }
      const std::pair<std::string, std::array<float, 3>> vertices[] = {
          {"v 1.5" + b + " 2 3\n", {1.5f, 2, 3}},
          {"v 1 -2.25" + b + " 3\n", {1, -2.25f, 3}},
          {"v 1 2 3.125" + b + "\n", {1, 2, 3.125f}},
          {"v 7" + b + " 8. -9.0" + b + "\n", {7, 8, -9}}};
      for (const auto& [line, xyz] : vertices) {
        input += "v 0.5 0.25 -8\n" + line;
        expected.vertex(bits(0.5f), bits(0.25f), bits(-8));
        expected.vertex(bits(xyz[0]), bits(xyz[1]), bits(xyz[2]));
      }
    }
  };
  plainLines(kBlock / 50 + 1000);  // well into the second block
  neighbourLines();
  plainLines(1001);
  neighbourLines();
  plainLines(1000);
  runWithEveryVariant({.input = input, .out = "Saved to out.qvr\n", .output_bytes = expected.bytes()});
}

// Under a limit on its address space the tool still converts a small mesh,
// and reports one whose lists need more than the limit: status 1, no crash,
// and the file already at the output path keeps its content.
TEST(EndToEndResources, OutOfMemoryIsReported) {
#ifdef OBJ2QVR_SANITIZED
  GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space: no limit would let the tool start";
#else
  RunOptions limited;
  limited.address_space_limit = 1;
  if (const std::optional<std::string> reason = cannotRunHere(limited)) {
    GTEST_SKIP() << *reason;
  }
  if (underEmulation()) {
    // An emulated test's setrlimit(RLIMIT_AS) never reaches the host, and a
    // limit this small set on the host would stop qemu itself from starting.
    GTEST_SKIP() << "under qemu no address-space limit can bind the emulated tool alone";
  }
  constexpr std::uint64_t kLimit = std::uint64_t{16} << 20;
  runWithEveryVariant({.input = kExample,
                       .out = "Saved to out.qvr\n",
                       .output_bytes = kExampleQvr,
                       .address_space_limit = kLimit});
  // Two million faces need at least 24 MB for their records, held whole on
  // one thread (on several they stream to the file, and whether the threads'
  // memory fits under the limit depends on how many the machine starts).
  runWithEveryVariant(
      {.input = repeat("f 1 2 3\n", 2'000'000),
       .existing_output = kPrevious,
       .err = "obj2qvr: error: Out of memory: the mesh does not fit in this machine's memory\n",
       .status = 1,
       .output = Output::Untouched,
       .address_space_limit = kLimit,
       .one_processor = true});
#endif
}

// A 9 MB scan that one thread converts under a limit on the address space
// converts under it on several too: the threads' memory is small, and where
// the limit leaves no room for it, the input is read on one thread.
TEST(EndToEndResources, LimitThatOneThreadFitsInHoldsOnSeveral) {
#ifdef OBJ2QVR_SANITIZED
  GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space: no limit would let the tool start";
#else
  RunOptions limited;
  limited.address_space_limit = 1;
  if (const std::optional<std::string> reason = cannotRunHere(limited)) {
    GTEST_SKIP() << *reason;
  }
  if (underEmulation()) {
    GTEST_SKIP() << "under qemu no address-space limit can bind the emulated tool alone";
  }
  constexpr std::size_t kRounds = 180000;  // 50 bytes each
  Qvr expected;
  for (std::size_t i = 0; i < kRounds; ++i) {
    expected.vertex(bits(0.25f), bits(-1.5f), bits(3.125f));
    expected.face(12344, 23455, 34566);
  }
  const std::string input = repeat("v 0.250000 -1.500000 3.125000\nf 12345 23456 34567\n", kRounds);
  runWithEveryVariant({.input = input,
                       .out = "Saved to out.qvr\n",
                       .output_bytes = expected.bytes(),
                       .address_space_limit = std::uint64_t{24000} << 10});  // ulimit -v 24000
#endif
}

// A new output file gets the usual permissions: 0666 less the file-creation mask.
TEST(EndToEndFiles, CreatedOutputHasDefaultPermissions) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no permission bits or file-creation mask";
#else
  const mode_t mask = ::umask(0);
  ::umask(mask);
  for (const ToolVariant& variant : toolVariants()) {
    SCOPED_TRACE(describe(variant));
    TempDir dir;
    writeFile(dir / "in.obj", kExample);
    RunOptions options;
    options.binary = variant.path;
    options.working_dir = dir.path.string();
    RunResult result = runTool({"in.obj", "out.qvr"}, options);
    ASSERT_EQ(result.exit_status, 0);
    struct stat info {};
    ASSERT_EQ(::stat((dir / "out.qvr").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
  }
#endif
}

// No permission stops root, so as root the tool runs as the user nobody.
TEST(EndToEndFiles, UnreadableInputAndUnwritableOutput) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has access control lists, not the permission bits this test takes away";
#else
  RunOptions options;
  if (::geteuid() == 0) {
    if (::getpwnam("nobody") == nullptr) {
      GTEST_SKIP() << "running as root, and there is no user nobody to run the tool as";
    }
    options.user = "nobody";
  }
  TempDir dir;
  // Whoever runs the tool may enter the folder and read in.obj, whatever the file-creation mask.
  constexpr fs::perms kReadable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(dir.path, kReadable);
  writeFile(dir / "in.obj", kExample);
  fs::permissions(dir / "in.obj", kReadable);
  writeFile(dir / "locked.obj", kExample);
  fs::permissions(dir / "locked.obj", fs::perms::none);
  fs::create_directory(dir / "locked");
  fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  options.working_dir = dir.path.string();

  for (const ToolVariant& variant : toolVariants()) {
    SCOPED_TRACE(describe(variant));
    options.binary = variant.path;
    RunResult unreadable = runTool({"locked.obj", "out.qvr"}, options);
    EXPECT_EQ(unreadable.exit_status, 1);
    EXPECT_EQ(unreadable.err, report("Cannot open file `locked.obj' in mode `r' (Permission denied)", "input",
                                     "locked.obj", kOpenInputTrace));
    EXPECT_FALSE(fs::exists(dir / "out.qvr"));

    RunResult unwritable = runTool({"in.obj", "locked/out.qvr"}, options);
    EXPECT_EQ(unwritable.exit_status, 1);
    EXPECT_EQ(unwritable.err, report("Cannot open file `locked/out.qvr' in mode `wb' (Permission denied)",
                                     "output", "locked/out.qvr", kOpenOutputTrace));
    EXPECT_EQ(unwritable.out, "");
    EXPECT_FALSE(fs::exists(dir / "locked" / "out.qvr"));
  }
#endif
}

// ---------------------------------------------------------------------------
// Real meshes

struct Model {
  const char* file;
  std::uint32_t vertices;
  std::uint32_t faces;
  std::map<std::string, std::size_t> unsupported;  // command -> number of lines
};

struct Conversion {
  std::string qvr;
  std::string err;
};

// Reads a well-formed mesh file the plain way, as the reference for the
// tool's output: coordinates through strtof, corners as the number before '/',
// any other command reported.
Conversion referenceConversion(const std::string& obj) {
  std::vector<Vertex> vertices;
  std::vector<Stored> faces;
  std::string err;
  std::istringstream lines(obj);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream tokens(line);
    std::string command;
    tokens >> command;
    if (!command.empty() && command != "v" && command != "f") {
      err += "Unsupported command: '" + command + "'\n";
    } else if (command == "v") {
      std::string x, y, z;
      tokens >> x >> y >> z;
      vertices.push_back(vtx(std::strtof(x.c_str(), nullptr), std::strtof(y.c_str(), nullptr),
                             std::strtof(z.c_str(), nullptr)));
    } else if (command == "f") {
      std::uint32_t index[3];
      for (std::uint32_t& i : index) {
        std::string corner;
        tokens >> corner;
        i = static_cast<std::uint32_t>(std::stoul(corner.substr(0, corner.find('/')))) - 1u;
      }
      faces.push_back({index[0], index[2], index[1]});
    }
  }
  return {qvr(vertices, faces), err};
}

TEST(EndToEndModels, RealMeshesConvert) {
  const auto models = obj2qvr::testing::modelsDir();
  if (!models) {
    GTEST_SKIP() << "the folder of real meshes is absent (OBJ2QVR_MODELS_DIR)";
  }
  const std::vector<Model> table = {
      {"teapot.obj", 3644, 6320, {}},
      {"spot.obj", 2930, 5856, {{"vt", 3225}}},
      {"beetle.obj", 1148, 2053, {{"#", 2}, {"mtllib", 1}, {"o", 1}, {"s", 1}, {"usemtl", 1}, {"vn", 1212}}},
      {"fandisk.obj", 6475, 12946, {}},
      {"bunny.obj", 34817, 69630, {{"#", 11}, {"####", 3}}},
      {"armadillo.obj", 49990, 99976, {{"#", 11}, {"####", 3}}},
  };
  for (const Model& model : table) {
    SCOPED_TRACE(model.file);
    const fs::path source = *models / model.file;
    if (!fs::exists(source)) {
      ADD_FAILURE() << source << " is missing from the models folder";
      continue;
    }
    const Conversion reference = referenceConversion(readFile(source));
    for (const ToolVariant& variant : toolVariants()) {
      SCOPED_TRACE(describe(variant));
      TempDir dir;
      RunOptions options;
      options.binary = variant.path;
      options.working_dir = dir.path.string();
      const RunResult result = runTool({source.string(), "out.qvr"}, options);
      EXPECT_EQ(result.signal, 0);
      EXPECT_EQ(result.exit_status, 0);
      EXPECT_EQ(result.out, "Saved to out.qvr\n");
      EXPECT_TRUE(sameBytes(result.err, reference.err)) << "standard error";
      const std::string output = readFile(dir / "out.qvr");
      EXPECT_TRUE(sameBytes(output, reference.qvr)) << "output file";
    }

    // The reference itself, against the counts the models folder lists.
    std::map<std::string, std::size_t> unsupported;
    std::size_t lines = 0;
    std::istringstream err(reference.err);
    const std::string prefix = "Unsupported command: '";
    for (std::string line; std::getline(err, line); ++lines) {
      if (line.rfind(prefix, 0) == 0 && line.size() > prefix.size() && line.back() == '\'') {
        ++unsupported[line.substr(prefix.size(), line.size() - prefix.size() - 1)];
      } else {
        ADD_FAILURE() << "unexpected line on standard error: " << line;
      }
    }
    std::size_t expected_lines = 0;
    for (const auto& [command, count] : model.unsupported) {
      expected_lines += count;
    }
    EXPECT_EQ(lines, expected_lines);
    EXPECT_EQ(unsupported, model.unsupported);

    EXPECT_EQ(reference.qvr.size(), 12 + 12 * std::size_t{model.vertices} + 15 * std::size_t{model.faces});
    EXPECT_EQ(reference.qvr.substr(0, 12),
              std::string("QVR\0", 4) + le32(model.vertices) + le32(model.faces));
  }
}

// ---------------------------------------------------------------------------
// Memory errors and leaks on the main ways a run ends

#ifndef _WIN32
[[maybe_unused]] std::optional<std::string> findOnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) {
    return std::nullopt;
  }
  std::istringstream folders(path);
  for (std::string folder; std::getline(folders, folder, ':');) {
    fs::path candidate = fs::path(folder.empty() ? "." : folder) / program;
    if (::access(candidate.c_str(), X_OK) == 0) {
      return candidate.string();
    }
  }
  return std::nullopt;
}

// Whether the executable at `path` is loaded through a dynamic loader. Memcheck
// watches the heap by replacing the C library's allocator when the program is
// loaded; a statically linked program keeps its own, and memcheck then reports
// only noise from the C library's start-up.
[[maybe_unused]] bool isDynamicallyLinked(const std::string& path) {
  const std::string image = readFile(path);
  Elf64_Ehdr header{};
  if (image.size() < sizeof header) {
    return false;
  }
  std::memcpy(&header, image.data(), sizeof header);
  for (std::size_t i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr program_header{};
    const std::size_t at = header.e_phoff + i * header.e_phentsize;
    if (at + sizeof program_header > image.size()) {
      return false;
    }
    std::memcpy(&program_header, image.data() + at, sizeof program_header);
    if (program_header.p_type == PT_INTERP) {
      return true;
    }
  }
  return false;
}
#endif

// Why a build has no dynamically linked tool.
[[maybe_unused]] constexpr const char* kNoDynamicTool =
#ifdef _WIN32
    "the Windows build has no LD_PRELOAD, and no dynamically linked tool";
#else
    "the sanitizer builds have no dynamically linked tool";
#endif

// A read error from byte X of a large input on: the messages of exactly the
// lines that end at or before X, then the failure (or the stop of a line
// before X), whether the input is read on one thread or on several, in pieces
// of whichever size, and also where the census of the pieces could still read
// X and only their conversion cannot. The tool's dynamically linked build runs
// with a preloaded library that makes the reads of the input fail from X on.
TEST(EndToEndFaults, ReadErrorReportsTheLinesThatEndBeforeIt) {
#ifndef OBJ2QVR_DYNAMIC_BINARY
  GTEST_SKIP() << kNoDynamicTool << " to preload the read faults into";
#else
  if (underEmulation()) {
    GTEST_SKIP() << "the read faults are preloaded into a tool that runs directly, not under qemu";
  }
  // Lines whose messages tell them apart, a line longer than a piece halfway,
  // and a last line without a line feed: 5 MB; or the same with a line that
  // stops the reading at 4.5 MB.
  struct Line {
    std::size_t end;       // just after its line feed; the last line only with the read that finds the end
    std::size_t messages;  // the messages up to and including this line's
    bool stops = false;
  };
  struct Input {
    std::string bytes;
    std::string messages;
    std::vector<Line> lines;
    std::size_t long_line = 0;
    std::size_t stop_line = 0;
  };
  auto makeInput = [](bool with_stop) {
    Input input;
    auto add = [&](const std::string& line, const std::string& message, bool stops = false) {
      input.bytes += line;
      input.messages += message;
      input.lines.push_back({input.bytes.size(), input.messages.size(), stops});
    };
    std::uint64_t vertices = 0;
    auto addLines = [&](std::size_t until) {
      while (input.bytes.size() < until) {
        add("v 1 2 3 4\n", "Warning: vertices " + std::to_string(vertices) + " uses W value\n");
        add("vn 0 0 1\n", "Unsupported command: 'vn'\n");
        add("f 1 2 3\n", "");
        add("v 4 5 6\n", "");
        vertices += 2;
      }
    };
    addLines(2'500'000);
    input.long_line = input.bytes.size();
    add("# " + std::string(700'000, 'x') + "\n", "Unsupported command: '#'\n");
    if (with_stop) {
      addLines(4'500'000);
      input.stop_line = input.bytes.size();
      add("f 1 2 3 4\n", "More than 3 vertices per face not supported\nf 1 2 3 4\n\n", true);
    }
    addLines(5'000'000);
    add("vt 1 2", "Unsupported command: 'vt'\n");
    input.lines.back().end = input.bytes.size() + 1;
    return input;
  };
  const Input plain = makeInput(false);
  const Input stopping = makeInput(true);
  const std::size_t size = plain.bytes.size();

  struct Layout {
    std::string name;
    RunOptions options;
    std::size_t piece_bytes = 0;  // 0: one thread
  };
  std::vector<Layout> layouts = {{"one thread", {}, 0}};
  layouts.back().options.one_processor = true;
  const unsigned available = obj2qvr::usableProcessorCount();
  for (const unsigned processors : {2u, 3u, available}) {
    const obj2qvr::ParallelPlan plan = obj2qvr::planParallelReading(size, std::min(processors, available));
    if (plan.threads < 2 || layouts.back().piece_bytes == plan.piece_bytes) {
      continue;  // one thread, or the layout before it again
    }
    layouts.push_back(
        {std::to_string(plan.threads) + " threads, pieces of " + std::to_string(plan.piece_bytes),
         {},
         plan.piece_bytes});
    layouts.back().options.processors = processors;
  }
  TempDir dir;
  const std::string path = (dir / "in.obj").string();
  auto check = [&](Layout& layout, const Input& input, std::size_t x, int from_read) {
    SCOPED_TRACE(
        layout.name + ", reads failing from byte " + std::to_string(x) +
        (from_read > 1 ? " from the read " + std::to_string(from_read) + " that reaches it on" : "") +
        (input.stop_line != 0 ? ", a stop at byte " + std::to_string(input.stop_line) : ""));
    // The lines that end at or before X, up to a line that stops the reading.
    auto after = std::partition_point(input.lines.begin(), input.lines.end(),
                                      [x](const Line& line) { return line.end <= x; });
    const bool stopped = std::any_of(input.lines.begin(), after, [](const Line& line) { return line.stops; });
    if (stopped) {
      after = std::find_if(input.lines.begin(), after, [](const Line& line) { return line.stops; }) + 1;
    }
    std::string expected = input.messages.substr(0, after == input.lines.begin() ? 0 : after[-1].messages);
    if (!stopped) {
      expected += report("Input/output error", "input", "in.obj", kReadTrace);
    }
    writeFile(dir / "out.qvr", kPrevious);
    RunOptions& options = layout.options;
    options.binary = OBJ2QVR_DYNAMIC_BINARY;
    options.working_dir = dir.path.string();
    options.environment = {std::string("LD_PRELOAD=") + OBJ2QVR_FAULT_SHIM, "FAULT_SHIM_READ_FILE=" + path,
                           "FAULT_SHIM_READ_ERROR_AT=" + std::to_string(x),
                           "FAULT_SHIM_READ_ERROR_FROM_READ=" + std::to_string(from_read)};
    const RunResult result = runTool({"in.obj", "out.qvr"}, options);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(sameBytes(result.err, expected));
    EXPECT_TRUE(sameBytes(readFile(dir / "out.qvr"), kPrevious));
  };
  writeFile(path, plain.bytes);
  for (Layout& layout : layouts) {
    std::vector<std::size_t> error_at = {0, 1000, size / 2 + 7, plain.long_line + 350'000, size - 100, size};
    if (layout.piece_bytes != 0) {
      // Around a piece boundary a third of the way in, and a little past the
      // line that ends the piece before it, which that piece's census reads.
      const std::size_t boundary = size / layout.piece_bytes / 3 * layout.piece_bytes;
      error_at.insert(error_at.end(),
                      {boundary - 1, boundary, boundary + 1, plain.bytes.find('\n', boundary - 1) + 100});
    }
    for (const std::size_t x : error_at) {
      check(layout, plain, x, 1);
    }
    if (layout.piece_bytes != 0) {
      // A byte in the middle of a piece of short lines that its census reads,
      // and its conversion cannot.
      check(layout, plain, size / layout.piece_bytes / 4 * layout.piece_bytes + layout.piece_bytes / 2, 2);
    }
  }
  writeFile(path, stopping.bytes);
  for (Layout& layout : layouts) {
    for (const std::size_t x : {stopping.stop_line - 20, stopping.stop_line + 50}) {
      check(layout, stopping, x, 1);
    }
  }
  EXPECT_GT(layouts.size(), available >= 2 ? 1u : 0u);
#endif
}

// A write that fails once, at byte X of the output of a large input read on
// several threads, whose writes go out of order: the file is written again in
// order from the block that holds X, and comes out whole, byte for byte, with
// its header, whether X lies in the first block, among the vertices, among
// the faces or in the last, shorter block.
TEST(EndToEndFaults, AWriteThatFailsOnceIsWrittenAgainInOrder) {
#ifndef OBJ2QVR_DYNAMIC_BINARY
  GTEST_SKIP() << kNoDynamicTool << " to preload the write faults into";
#else
  if (underEmulation()) {
    GTEST_SKIP() << "the write faults are preloaded into a tool that runs directly, not under qemu";
  }
  std::string input;
  std::string err;
  Qvr expected;
  for (std::uint32_t i = 0; input.size() < 5'000'000; ++i) {
    input += "v " + std::to_string(i) + " 0.5 -" + std::to_string(i % 97) + "\n";
    expected.vertex(bits(static_cast<float>(i)), bits(0.5f), bits(-static_cast<float>(i % 97)));
    input += "f " + std::to_string(i + 1) + " " + std::to_string(i % 1000 + 1) + " 7\n";
    expected.face(i, i % 1000, 6);
    if (i % 10'000 == 0) {
      input += "vn 0 0 1\n";
      err += "Unsupported command: 'vn'\n";
    }
  }
  const std::string output = expected.bytes();
  const std::size_t last_block = output.size() / kBlockBytes * kBlockBytes;
  TempDir dir;
  writeFile(dir / "in.obj", input);
  for (const std::size_t x : {std::size_t{100}, std::size_t{1'500'007}, output.size() - 2'000'000, last_block,
                              output.size() - 10}) {
    SCOPED_TRACE("a write that reaches byte " + std::to_string(x) + " of " + std::to_string(output.size()) +
                 " fails once");
    writeFile(dir / "out.qvr", kPrevious);
    RunOptions options;
    options.binary = OBJ2QVR_DYNAMIC_BINARY;
    options.working_dir = dir.path.string();
    options.environment = {std::string("LD_PRELOAD=") + OBJ2QVR_FAULT_SHIM,
                           "FAULT_SHIM_WRITE_FAILS_ONCE_AT=" + std::to_string(x)};
    const RunResult result = runTool({"in.obj", "out.qvr"}, options);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, "Saved to out.qvr\n");
    EXPECT_TRUE(sameBytes(result.err, err));
    EXPECT_TRUE(sameBytes(readFile(dir / "out.qvr"), output));
  }
#endif
}

// A write that fails in the header, which the reading on several threads
// writes last: the same report as on one thread, which writes it first, for
// an output of many blocks and for one shorter than a block.
TEST(EndToEndFaults, AWriteThatFailsInTheHeader) {
#ifndef OBJ2QVR_DYNAMIC_BINARY
  GTEST_SKIP() << kNoDynamicTool << " to preload the write faults into";
#else
  if (underEmulation()) {
    GTEST_SKIP() << "the write faults are preloaded into a tool that runs directly, not under qemu";
  }
  const std::string many_blocks = repeat("v 1 2 3\nf 1 2 3\n", 300'000);  // 4.8 MB, 8 MB of output
  const std::string one_block = repeat(" \n", 2'200'000) + "v 1 2 3\n";   // 4.4 MB, 24 bytes of output
  TempDir dir;
  for (const auto& [input, err] :
       {std::pair{many_blocks,
                  report("Wrote 5 instead of " + std::to_string(kBlockBytes) +
                             " objects of type ubyte to file `out.qvr' (No space left on device)",
                         "output", "out.qvr", kWriteTrace)},
        std::pair{one_block, report("Could not close file `out.qvr' (No space left on device)", "output",
                                    "out.qvr", kCloseTrace)}}) {
    writeFile(dir / "in.obj", input);
    for (const bool one_processor : {false, true}) {
      SCOPED_TRACE(std::to_string(input.size()) + " bytes of input" + (one_processor ? ", one thread" : ""));
      writeFile(dir / "out.qvr", kPrevious);
      RunOptions options;
      options.binary = OBJ2QVR_DYNAMIC_BINARY;
      options.working_dir = dir.path.string();
      options.one_processor = one_processor;
      options.environment = {std::string("LD_PRELOAD=") + OBJ2QVR_FAULT_SHIM,
                             "FAULT_SHIM_WRITE_FAILS_ONCE_AT=5"};
      const RunResult result = runTool({"in.obj", "out.qvr"}, options);
      EXPECT_EQ(result.exit_status, 1);
      EXPECT_EQ(result.out, "");
      EXPECT_TRUE(sameBytes(result.err, err));
      EXPECT_TRUE(sameBytes(readFile(dir / "out.qvr"), kPrevious));
    }
  }
#endif
}

TEST(EndToEndValgrind, MainRunEndingsAreClean) {
#ifdef OBJ2QVR_SANITIZED
  GTEST_SKIP() << "the tool is built with sanitizers, which valgrind cannot run";
#elif defined(_WIN32)
  GTEST_SKIP() << "valgrind runs no Windows program";
#else
  if (underEmulation()) {
    GTEST_SKIP() << "the tool is built for another processor, which valgrind cannot run";
  }
  const std::optional<std::string> valgrind = findOnPath("valgrind");
  if (!valgrind) {
    GTEST_SKIP() << "valgrind is not on PATH";
  }
  // The release binary is linked statically; its dynamically linked twin is
  // built from the same objects for this test.
  const std::string tool = OBJ2QVR_DYNAMIC_BINARY;
  ASSERT_TRUE(isDynamicallyLinked(tool)) << tool << " is statically linked: memcheck cannot follow its heap";
  for (const char* name :
       {"FourLineExample", "SuccessWithWarningsAndUnsupportedCommands", "CoordinateNotANumber",
        "FourCornerFaceStopsReading", "FailedCloseOnDevFull", "MissingInput"}) {
    SCOPED_TRACE(name);
    runCase(caseNamed(name), *valgrind, {"--error-exitcode=99", "--leak-check=full", "-q", tool});
  }
#endif
}

}  // namespace
