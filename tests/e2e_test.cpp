// End-to-end runs of the built obj2qvr: real files in a fresh folder per case,
// with the exact bytes of the output file, standard output, standard error and
// the exit status compared against what each run must produce.

#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "qvr_writer.hpp"
#include "test_support.hpp"

namespace {

using obj2qvr::testing::readFile;
using obj2qvr::testing::RunOptions;
using obj2qvr::testing::RunResult;
using obj2qvr::testing::runTool;
using obj2qvr::testing::Stream;
using obj2qvr::testing::TempDir;
using obj2qvr::testing::writeFile;
namespace fs = std::filesystem;
using namespace obj2qvr::testing::expected;

constexpr std::size_t kMiB = std::size_t{1} << 20;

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
  return {std::bit_cast<std::uint32_t>(x), std::bit_cast<std::uint32_t>(y),
          std::bit_cast<std::uint32_t>(z)};
}

// A face record in the order the QVR file holds its indices: an OBJ face
// 'f 1 2 3' is stored as {0, 2, 1}.
struct Stored {
  std::uint32_t first, second, third;
};

std::string qvr(const std::vector<Vertex>& vertices, const std::vector<Stored>& faces) {
  std::string bytes("QVR", 3);
  bytes.push_back('\0');
  bytes += le32(static_cast<std::uint32_t>(vertices.size()));
  bytes += le32(static_cast<std::uint32_t>(faces.size()));
  for (const Vertex& v : vertices) {
    bytes += le32(v.x) + le32(v.y) + le32(v.z);
  }
  for (const Stored& f : faces) {
    bytes += le32(f.first) + le32(f.second) + le32(f.third);
    bytes.append(3, '\0');
  }
  return bytes;
}

const std::string kEmptyQvr = qvr({}, {});



std::string utf8(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    s.push_back(static_cast<char>(0xC0 | (c >> 6)));
    s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    s.push_back(static_cast<char>(0xE0 | (c >> 12)));
    s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    s.push_back(static_cast<char>(0xF0 | (c >> 18)));
    s.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return s;
}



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
  std::vector<std::string> folders{};  // created before the run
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
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const std::string kPrevious = "previous content of the output file\n";
const std::string kExample = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";
const std::string kExampleQvr = hex(
    "51 56 52 00 03 00 00 00 01 00 00 00"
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

std::vector<Case> runEndingCases() {
  // More output than one write block, so that a full block is handed to the file
  // before the close.
  const std::string big_input = repeat("v 0 0 0\n", 90000);
  return {
      {.name = "NoArguments", .args = {}, .existing_output = kPrevious, .argv0 = "obj2qvr",
       .err = usage("obj2qvr"), .status = 1, .output = Output::Untouched},
      {.name = "OneArgumentShowsProgramAsInvoked", .args = {"in.obj"}, .existing_output = kPrevious,
       .argv0 = "/opt/my tools/obj2qvr", .err = usage("/opt/my tools/obj2qvr"), .status = 1,
       .output = Output::Untouched},
      {.name = "ThreeArguments", .input = kExample, .args = {"in.obj", "out.qvr", "extra.qvr"},
       .existing_output = kPrevious, .argv0 = "./obj2qvr", .err = usage("./obj2qvr"), .status = 1,
       .output = Output::Untouched},
      {.name = "EmptyArgumentVector", .args = {}, .existing_output = kPrevious, .empty_argv = true,
       .err = usage("obj2qvr"), .status = 1, .output = Output::Untouched},

      {.name = "MissingInput", .args = {"missing.obj", "out.qvr"}, .existing_output = kPrevious,
       .err = report("Cannot open file `missing.obj' in mode `r' (No such file or directory)", "input",
                     "missing.obj", kOpenInputTrace),
       .status = 1, .output = Output::Untouched},
      {.name = "InputIsAFolder", .args = {"folder.obj", "out.qvr"}, .existing_output = kPrevious,
       .folders = {"folder.obj"},
       .err = report("Is a directory", "input", "folder.obj", kReadTrace), .status = 1,
       .output = Output::Untouched},
      {.name = "InputPathThroughAFile", .args = {"in.obj/x", "out.qvr"}, .existing_output = kPrevious,
       .err = report("Cannot open file `in.obj/x' in mode `r' (Not a directory)", "input", "in.obj/x",
                     kOpenInputTrace),
       .status = 1, .output = Output::Untouched},
      {.name = "EmptyInputPath", .args = {"", "out.qvr"}, .existing_output = kPrevious,
       .err = report("Cannot open file `' in mode `r' (No such file or directory)", "input", "",
                     kOpenInputTrace),
       .status = 1, .output = Output::Untouched},

      {.name = "OutputInMissingFolder", .input = kExample, .args = {"in.obj", "missing/out.qvr"},
       .err = report("Cannot open file `missing/out.qvr' in mode `wb' (No such file or directory)",
                     "output", "missing/out.qvr", kOpenOutputTrace),
       .status = 1, .output = Output::Untouched},
      {.name = "OutputIsAFolder", .input = kExample, .args = {"in.obj", "folder"}, .folders = {"folder"},
       .err = report("Cannot open file `folder' in mode `wb' (Is a directory)", "output", "folder",
                     kOpenOutputTrace),
       .status = 1, .output = Output::Untouched},
      {.name = "EmptyOutputPath", .input = kExample, .args = {"in.obj", ""},
       .err = report("Cannot open file `' in mode `wb' (No such file or directory)", "output", "",
                     kOpenOutputTrace),
       .status = 1, .output = Output::Untouched},
      {.name = "FailedWriteToDevFull", .input = big_input, .args = {"in.obj", "/dev/full"},
       .err = report("Wrote 0 instead of " + std::to_string(obj2qvr::kQvrBlockSize) +
                         " objects of type ubyte to file `/dev/full' "
                     "(No space left on device)",
                     "output", "/dev/full", kWriteTrace),
       .status = 1, .output = Output::Unchecked},
      {.name = "FailedCloseOnDevFull", .input = kExample, .args = {"in.obj", "/dev/full"},
       .err = report("Could not close file `/dev/full' (No space left on device)", "output", "/dev/full",
                     kCloseTrace),
       .status = 1, .output = Output::Unchecked},

      // Both streams into one file: standard error is written at once, while the
      // success line waits in standard output's buffer until the final flush.
      {.name = "SharedConsoleFileWithWarnings", .input = "v 1 2 3 1\n# c\n",
       .out_stream = Stream::toFile("console.txt"), .err_stream = Stream::toFile("console.txt"),
       .output_bytes = "Warning: vertices 0 uses W value\nUnsupported command: '#'\nSaved to out.qvr\n",
       .output_path = "console.txt"},
      {.name = "SharedConsoleFileOnCloseFailure", .input = kExample, .args = {"in.obj", "/dev/full"},
       .out_stream = Stream::toFile("console.txt"), .err_stream = Stream::toFile("console.txt"), .status = 1,
       .output_bytes = report("Could not close file `/dev/full' (No space left on device)", "output",
                              "/dev/full", kCloseTrace),
       .output_path = "console.txt"},
      {.name = "StdoutOnDevFull", .input = kExample, .out_stream = Stream::toFile("/dev/full"),
       .err = "Failed to flush stdout: No space left on device\n", .status = 1,
       .output_bytes = kExampleQvr},
      {.name = "StdoutClosed", .input = kExample, .out_stream = Stream::closed(),
       .err = "Failed to flush stdout: Bad file descriptor\n", .status = 1, .output_bytes = kExampleQvr},
      // A warning that cannot be shown ends the run before the output file is opened.
      {.name = "StderrOnDevFullWithWarning", .input = "v 1 2 3 1\n", .existing_output = kPrevious,
       .err_stream = Stream::toFile("/dev/full"), .status = 1, .output = Output::Untouched},
      {.name = "StderrClosedWithWarning", .input = "v 1 2 3 1\n", .existing_output = kPrevious,
       .err_stream = Stream::closed(), .status = 1, .output = Output::Untouched},
      {.name = "StderrOnDevFullWithoutMessages", .input = kExample,
       .err_stream = Stream::toFile("/dev/full"), .out = "Saved to out.qvr\n", .status = 0,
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
  };
}

std::vector<Case> fileContentCases() {
  // Enough vertices and faces to fill several writer blocks, and more records
  // than one piece of the mesh lists holds.
  std::string large_input;
  std::vector<Vertex> large_vertices;
  std::vector<Stored> large_faces;
  for (std::uint32_t i = 0; i < 200000; ++i) {
    large_input += "v " + std::to_string(i) + " -" + std::to_string(i % 977) + " " + std::to_string(i % 13) + ".5\n";
    large_vertices.push_back(vtx(static_cast<float>(i), -static_cast<float>(i % 977),
                                 static_cast<float>(i % 13) + 0.5f));
  }
  for (std::uint32_t i = 0; i < 150000; ++i) {
    large_input += "f " + std::to_string(i + 1) + " " + std::to_string(i + 2) + " " + std::to_string(i * 7 + 3) + "\n";
    large_faces.push_back({i, i * 7 + 2, i + 1});
  }

  return {
      {.name = "EmptyInput", .out = "Saved to out.qvr\n",
       .output_bytes = hex("51 56 52 00 00 00 00 00 00 00 00 00")},
      {.name = "FourLineExample", .input = kExample, .out = "Saved to out.qvr\n", .output_bytes = kExampleQvr},
      {.name = "FaceThreeOneTwo", .input = "f 3 1 2\n", .out = "Saved to out.qvr\n",
       .output_bytes = qvr({}, {{2, 1, 0}})},
      {.name = "NegativeZero", .input = "v -0 0 -0.0\n", .out = "Saved to out.qvr\n",
       .output_bytes = hex("51 56 52 00 01 00 00 00 00 00 00 00 00 00 00 80 00 00 00 00 00 00 00 80")},
      {.name = "FaceIndexZeroWraps", .input = "f 0 1 2\n", .out = "Saved to out.qvr\n",
       .output_bytes = hex("51 56 52 00 00 00 00 00 01 00 00 00 FF FF FF FF 01 00 00 00 00 00 00 00 00 00 00")},
      {.name = "SpecialValuesKeepTheirBits", .input = "v nan -inf 0x1p-149\nv -nan inf 3.4028235e38\n",
       .out = "Saved to out.qvr\n",
       .output_bytes = qvr({{0x7FC00000u, 0xFF800000u, 0x00000001u}, {0x7FC00000u, 0x7F800000u, 0x7F7FFFFFu}},
                           {})},
      {.name = "FacesNeedNoVertices", .input = "f 5 9 4000000000\n", .out = "Saved to out.qvr\n",
       .output_bytes = qvr({}, {{4, 3999999999u, 8}})},
      {.name = "LongerOutputTruncated", .input = kExample, .existing_output = std::string(5000, 'Z'),
       .out = "Saved to out.qvr\n", .output_bytes = kExampleQvr},
      {.name = "LargeMeshAcrossWriterBlocks", .input = large_input, .out = "Saved to out.qvr\n",
       .output_bytes = qvr(large_vertices, large_faces)},

      {.name = "SamePathReplaced", .input = kExample, .args = {"in.obj", "in.obj"},
       .out = "Saved to in.obj\n", .output_bytes = kExampleQvr, .output_path = "in.obj"},
      {.name = "SamePathFourCornerStop", .input = "v 0 0 0\nf 1 2 3 4\n", .args = {"in.obj", "in.obj"},
       .err = moreThanThree("f 1 2 3 4\n"), .status = 1, .output = Output::Untouched},
      {.name = "SamePathBadUtf8", .input = "v 0 0 0\n# caf\xE9\n", .args = {"in.obj", "in.obj"},
       .err = badUtf8("in.obj:2:6"), .status = 1, .output = Output::Untouched},

      {.name = "DevStdinFromPipe", .args = {"/dev/stdin", "out.qvr"}, .stdin_bytes = kExample,
       .out = "Saved to out.qvr\n", .output_bytes = kExampleQvr},
      // A pipe hands over the data in small pieces; lines must be put together across them.
      {.name = "DevStdinLargePipe", .args = {"/dev/stdin", "out.qvr"}, .stdin_bytes = large_input,
       .out = "Saved to out.qvr\n", .output_bytes = qvr(large_vertices, large_faces)},
      {.name = "DevStdinBadLine", .args = {"/dev/stdin", "out.qvr"}, .existing_output = kPrevious,
       .stdin_bytes = "v 1 2 3\nv 1 2 y\n",
       .err = report("no digits seen for input \"y\".", "conversion", "/dev/stdin:2:7", kVertexTrace),
       .status = 1, .output = Output::Untouched},
      // The output file is standard output's own file: no success line, so that
      // the file holds the QVR bytes alone.
      {.name = "DevStdoutAsOutput", .input = kExample, .args = {"in.obj", "/dev/stdout"},
       .out_stream = Stream::toFile("out.qvr"),
       .output_bytes = kExampleQvr},
  };
}

// Each separator between the tokens of otherwise plain lines.
std::vector<Case> whiteSpaceCases() {
  std::vector<Case> cases;
  std::vector<char32_t> spaces = {0x09, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2028, 0x2029,
                                  0x202F, 0x205F, 0x3000};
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
  struct Sequence {
    const char* name;
    std::string bytes;
    bool valid;
  };
  const std::vector<Sequence> sequences = {
      {"OverlongC080", "\xC0\x80", false},
      {"OverlongC1BF", "\xC1\xBF", false},
      {"OverlongE08080", "\xE0\x80\x80", false},
      {"OverlongE09FBF", "\xE0\x9F\xBF", false},
      {"SurrogateEDA080", "\xED\xA0\x80", false},
      {"SurrogateEDBFBF", "\xED\xBF\xBF", false},
      {"OverlongF08FBFBF", "\xF0\x8F\xBF\xBF", false},
      {"AboveU10FFFF", "\xF4\x90\x80\x80", false},
      {"LeadF5", "\xF5\x80\x80\x80", false},
      {"FiveByteForm", "\xF8\x88\x80\x80\x80", false},
      {"SixByteForm", "\xFC\x84\x80\x80\x80\x80", false},
      {"LeadFE", "\xFE", false},
      {"LeadFF", "\xFF", false},
      {"StrayContinuation80", "\x80", false},
      {"StrayContinuationBF", "a\xBF", false},
      {"Latin1NoBreakSpace", "\xA0", false},
      {"BadSecondByte", "\xE2\x28\xA1", false},
      {"CutShortBeforeLineFeed", "\xE2\x82", false},
      {"CutShortBeforeBlank", "\xF0\x9F\x98 x", false},
      {"NoncharacterUFFFE", "\xEF\xBF\xBE", true},
      {"LargestU10FFFF", "\xF4\x8F\xBF\xBF", true},
      {"BeforeSurrogatesUD7FF", "\xED\x9F\xBF", true},
      {"AfterSurrogatesUE000", "\xEE\x80\x80", true},
      {"SmallestThreeByteU0800", "\xE0\xA0\x80", true},
      {"SmallestFourByteU10000", "\xF0\x90\x80\x80", true},
      {"ControlU0080", "\xC2\x80", true},
  };
  std::vector<Case> cases;
  for (const Sequence& s : sequences) {
    Case c{.name = std::string("Utf8") + s.name, .input = "v 1 2 3\n#" + s.bytes + "\n"};
    if (s.valid) {
      c.out = "Saved to out.qvr\n";
      c.err = "Unsupported command: '#" + s.bytes + "'\n";
      c.output_bytes = qvr({vtx(1, 2, 3)}, {});
    } else {
      std::size_t column = s.bytes[0] == 'a' ? 3 : 2;
      c.err = badUtf8("in.obj:2:" + std::to_string(column));
      c.status = 1;
      c.existing_output = kPrevious;
      c.output = Output::Untouched;
    }
    cases.push_back(std::move(c));
  }
  auto bad = [](std::string name, std::string input, std::string place) {
    return Case{.name = std::move(name), .input = std::move(input), .existing_output = kPrevious,
                .err = badUtf8(place), .status = 1, .output = Output::Untouched};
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
      {.name = "CrLfLineEnds", .input = "v 1 2 3\r\nv 4 5 6\r\n# note\r\nf 1 2 3\r\n\r\n",
       .out = "Saved to out.qvr\n", .err = "Unsupported command: '#'\n",
       .output_bytes = qvr({vtx(1, 2, 3), vtx(4, 5, 6)}, {{0, 2, 1}})},
      // Only the line feed ends a line: a file of lone CRs is one long 'v' line.
      {.name = "CrOnlyVertexLines", .input = "v 1 2 3\rv 4 5 6\rv 7 8 9\r", .out = "Saved to out.qvr\n",
       .err = "Warning: vertices 0 uses W value\n", .output_bytes = qvr({vtx(1, 2, 3)}, {})},
      {.name = "CrOnlyFaceLines", .input = "f 1 2 3\rf 2 3 4\r", .existing_output = kPrevious,
       .err = moreThanThree("f 1 2 3\rf 2 3 4\r"), .status = 1, .output = Output::Untouched},
      // A NUL byte is token text: the token '1\0002' reads as 1.
      {.name = "NulByteInToken", .input = std::string("v 1\0" "2 3 4\n", 10), .out = "Saved to out.qvr\n",
       .output_bytes = qvr({vtx(1, 3, 4)}, {})},
      {.name = "ByteOrderMarkJoinsFirstToken", .input = "\xEF\xBB\xBFv 1 2 3\nv 4 5 6\n",
       .out = "Saved to out.qvr\n", .err = "Unsupported command: '\xEF\xBB\xBFv'\n",
       .output_bytes = qvr({vtx(4, 5, 6)}, {})},
      {.name = "CornersWithTextureAndNormal", .input = "f 1/4/7 2//8 3\nf 7/2 8/ 9//\nf 1/x/y 2/-1 3//z\n",
       .out = "Saved to out.qvr\n", .output_bytes = qvr({}, {{0, 2, 1}, {6, 8, 7}, {0, 2, 1}})},
      {.name = "CornerWithoutVertexReference", .input = "v 0 0 0\nf /5 1 2\n", .existing_output = kPrevious,
       .err = report("Unexpected end of input when converting from type string to type uint", "conversion",
                     "in.obj:2:3", kFaceTrace),
       .status = 1, .output = Output::Untouched},
      {.name = "NegativeIndices", .input = "f -1 -2 -3\n", .existing_output = kPrevious,
       .err = report("Unexpected '-' when converting from type string to type uint", "conversion",
                     "in.obj:1:3", kFaceTrace),
       .status = 1, .output = Output::Untouched},
      {.name = "CornerStartingWithMultiByteCharacter", .input = "f 1 2 \xC3\xA9\n", .existing_output = kPrevious,
       .err = report("Unexpected '\xC3\xA9' when converting from type string to type uint", "conversion",
                     "in.obj:1:7", kFaceTrace),
       .status = 1, .output = Output::Untouched},
      {.name = "CornerIndexOverflow", .input = "f 1 4294967296 3\n", .existing_output = kPrevious,
       .err = report("Overflow in integral conversion", "conversion", "in.obj:1:5", kFaceTrace), .status = 1,
       .output = Output::Untouched},
      {.name = "WValueOnSecondVertex", .input = "v 1 2 3\nv 4 5 6 7\n", .out = "Saved to out.qvr\n",
       .err = "Warning: vertices 1 uses W value\n", .output_bytes = qvr({vtx(1, 2, 3), vtx(4, 5, 6)}, {})},
      // The tokens after z are never converted.
      {.name = "JunkAfterCoordinates", .input = "v 1 2 3 junk\n", .out = "Saved to out.qvr\n",
       .err = "Warning: vertices 0 uses W value\n", .output_bytes = qvr({vtx(1, 2, 3)}, {})},
      {.name = "TextAfterNumberInToken", .input = "v 1.5abc 2 3\n", .out = "Saved to out.qvr\n",
       .output_bytes = qvr({vtx(1.5f, 2, 3)}, {})},
      {.name = "CommandsAreCaseSensitive", .input = "V 1 2 3\nF 1 2 3\nvn 0 0 1\n#comment\n\n \t \n",
       .out = "Saved to out.qvr\n",
       .err = "Unsupported command: 'V'\nUnsupported command: 'F'\nUnsupported command: 'vn'\n"
              "Unsupported command: '#comment'\n",
       .output_bytes = kEmptyQvr},
      {.name = "SpacesAndTabsAroundTokens", .input = "  v\t1   2 3  \n", .out = "Saved to out.qvr\n",
       .output_bytes = qvr({vtx(1, 2, 3)}, {})},
      {.name = "CoordinateNotANumber", .input = "v 1 2 3\nv 0 abc 0\n", .existing_output = kPrevious,
       .err = report("no digits seen for input \"abc\".", "conversion", "in.obj:2:5", kVertexTrace), .status = 1,
       .output = Output::Untouched},
      {.name = "CoordinateEndsAfterExponentMarker", .input = "v 1 2 1e\n", .existing_output = kPrevious,
       .err = report("Unexpected end of input", "conversion", "in.obj:1:7", kVertexTrace), .status = 1,
       .output = Output::Untouched},
      {.name = "CoordinateOutOfRange", .input = "v 3.4028236e38 0 0\n", .existing_output = kPrevious,
       .err = report("Range error", "conversion", "in.obj:1:3", kVertexTrace), .status = 1,
       .output = Output::Untouched},

      {.name = "FewerThanThreeCoordinates", .input = "v 0 0 0\nv 1 2\nv 3 4 5\n", .existing_output = kPrevious,
       .err = "Fewer than 3 coordinates per vertex not supported\nv 1 2\n\n", .status = 1,
       .output = Output::Untouched},
      {.name = "FewerThanThreeCornersOnLastLine", .input = "v 0 0 0\nf 1 2", .existing_output = kPrevious,
       .err = "Fewer than 3 vertices per face not supported\nf 1 2\n", .status = 1, .output = Output::Untouched},
      // Nothing after the stop is read: neither the comment nor the bad byte is reported.
      {.name = "FourCornerFaceStopsReading",
       .input = "v 0 0 0\n# a\nf 1 2 3 4 5\n# b\n\xFF\n", .existing_output = kPrevious,
       .err = "Unsupported command: '#'\n" + moreThanThree("f 1 2 3 4 5\n"), .status = 1,
       .output = Output::Untouched},
      {.name = "FourCornerFaceOnLastLineWithoutFeed", .input = "v 0 0 0\nf 1 2 3 4",
       .err = moreThanThree("f 1 2 3 4"), .status = 1, .output = Output::Untouched},
      {.name = "LastLineWithoutLineFeed", .input = "v 1 2 3\nv 4 5 6\nf 1 2 3", .out = "Saved to out.qvr\n",
       .output_bytes = qvr({vtx(1, 2, 3), vtx(4, 5, 6)}, {{0, 2, 1}})},
  };
}

// Lines longer than the reader's block, and lines cut by a block boundary.
std::vector<Case> blockBoundaryCases() {
  std::vector<Case> cases;
  cases.push_back({.name = "CommentLineOfThreeMiB",
                   .input = "# " + std::string(3 * kMiB, 'x') + "\nv 1 2 3\n",
                   .out = "Saved to out.qvr\n",
                   .err = "Unsupported command: '#'\n",
                   .output_bytes = qvr({vtx(1, 2, 3)}, {})});
  cases.push_back({.name = "VertexLineOfThreeMiB",
                   .input = "v" + std::string(3 * kMiB, ' ') + "1 2 3\nf 1 1 1\n",
                   .out = "Saved to out.qvr\n",
                   .output_bytes = qvr({vtx(1, 2, 3)}, {{0, 0, 0}})});
  // The vertex line starts `shift` bytes before the end of the first block.
  const std::string vertex_line = "v 1.25 -2.5 3.75\n";
  for (std::size_t shift = 0; shift <= vertex_line.size(); ++shift) {
    std::string comment = "# " + std::string(kMiB - shift - 3, 'x') + "\n";
    cases.push_back({.name = "VertexLineCutByBlockAt" + std::to_string(shift),
                     .input = comment + vertex_line + "f 1 1 1\n",
                     .out = "Saved to out.qvr\n",
                     .err = "Unsupported command: '#'\n",
                     .output_bytes = qvr({vtx(1.25f, -2.5f, 3.75f)}, {{0, 0, 0}})});
  }

  // Deep in a file of several blocks, mixing lines that every path of the reader
  // handles, the place still names the right line.
  const std::string mixed = repeat("v 1 2 3\n\n v 4 5 6\r\nf 1 2 3\n\t\n", 60000);  // 300000 lines
  auto deep = [&](std::string name, std::string bad_line, std::string err) {
    return Case{.name = std::move(name), .input = mixed + bad_line + "v 7 8 9\n", .existing_output = kPrevious,
                .err = std::move(err), .status = 1, .output = Output::Untouched};
  };
  cases.push_back(deep("DeepBadCoordinate", "v 1 2 x\n",
                       report("no digits seen for input \"x\".", "conversion", "in.obj:300001:7", kVertexTrace)));
  cases.push_back(deep("DeepBadCorner", "f 1 x 2\n",
                       report("Unexpected 'x' when converting from type string to type uint", "conversion",
                              "in.obj:300001:5", kFaceTrace)));
  cases.push_back(deep("DeepBadUtf8", "# \xC0\xAF\n", badUtf8("in.obj:300001:3")));
  cases.push_back(deep("DeepFourCornerFace", "f 1 2 3 1\n", moreThanThree("f 1 2 3 1\n")));
  return cases;
}

std::vector<Case> allCases() {
  std::vector<Case> cases;
  for (auto&& group : {runEndingCases(), fileContentCases(), whiteSpaceCases(), utf8Cases(), readerCases(),
                       blockBoundaryCases()}) {
    cases.insert(cases.end(), group.begin(), group.end());
  }
  return cases;
}

const std::vector<Case>& cases() {
  static const std::vector<Case> all = allCases();
  return all;
}

[[maybe_unused]] const Case& caseNamed(std::string_view name) {
  for (const Case& c : cases()) {
    if (c.name == name) {
      return c;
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

// Runs one case; `prefix` goes before the arguments (a wrapper such as valgrind
// and the tool's path).
void runCase(const Case& c, const std::vector<std::string>& prefix = {}) {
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
  options.working_dir = dir.path.string();
  options.stdin_bytes = c.stdin_bytes;
  options.argv0 = c.argv0;
  options.empty_argv = c.empty_argv;
  options.out = inFolder(c.out_stream, dir);
  options.err = inFolder(c.err_stream, dir);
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
    case Output::Unchecked:
      break;
  }
}

class EndToEnd : public ::testing::TestWithParam<Case> {};

TEST_P(EndToEnd, Run) { runCase(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Cases, EndToEnd, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& param_info) { return param_info.param.name; });

// A new output file gets the usual permissions: 0666 less the file-creation mask.
TEST(EndToEndFiles, CreatedOutputHasDefaultPermissions) {
  TempDir dir;
  writeFile(dir / "in.obj", kExample);
  RunOptions options;
  options.working_dir = dir.path.string();
  RunResult result = runTool({"in.obj", "out.qvr"}, options);
  ASSERT_EQ(result.exit_status, 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat info {};
  ASSERT_EQ(::stat((dir / "out.qvr").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
}

TEST(EndToEndFiles, UnreadableInputAndUnwritableOutput) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "running as root: permissions do not stop this process";
  }
  TempDir dir;
  writeFile(dir / "in.obj", kExample);
  writeFile(dir / "locked.obj", kExample);
  fs::permissions(dir / "locked.obj", fs::perms::none);
  fs::create_directory(dir / "locked");
  fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  RunOptions options;
  options.working_dir = dir.path.string();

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
}

// ---------------------------------------------------------------------------
// Real meshes

struct Model {
  const char* file;
  std::uint32_t vertices;
  std::uint32_t faces;
  std::map<std::string, std::size_t> unsupported;  // command -> number of lines
};

// Reads a well-formed mesh file the plain way, as the reference for the
// tool's output: coordinates through strtof, corners as the number before '/'.
std::string referenceQvr(const std::string& obj) {
  std::vector<Vertex> vertices;
  std::vector<Stored> faces;
  std::istringstream lines(obj);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream tokens(line);
    std::string command;
    tokens >> command;
    if (command == "v") {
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
  return qvr(vertices, faces);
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
    TempDir dir;
    RunOptions options;
    options.working_dir = dir.path.string();
    const RunResult result = runTool({source.string(), "out.qvr"}, options);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, "Saved to out.qvr\n");

    std::map<std::string, std::size_t> unsupported;
    std::size_t lines = 0;
    std::istringstream err(result.err);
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

    const std::string output = readFile(dir / "out.qvr");
    EXPECT_EQ(output.size(), 12 + 12 * std::size_t{model.vertices} + 15 * std::size_t{model.faces});
    EXPECT_EQ(output.substr(0, 12), std::string("QVR\0", 4) + le32(model.vertices) + le32(model.faces));
    EXPECT_TRUE(sameBytes(output, referenceQvr(readFile(source))));
  }
}

// ---------------------------------------------------------------------------
// Memory errors and leaks on the main ways a run ends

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

// Points the run helper at another program for the lifetime of this object.
class BinaryOverride {
 public:
  explicit BinaryOverride(const std::string& binary) {
    if (const char* old = std::getenv("OBJ2QVR_BINARY")) {
      previous_ = old;
    }
    ::setenv("OBJ2QVR_BINARY", binary.c_str(), 1);
  }
  BinaryOverride(const BinaryOverride&) = delete;
  BinaryOverride& operator=(const BinaryOverride&) = delete;
  ~BinaryOverride() {
    if (previous_) {
      ::setenv("OBJ2QVR_BINARY", previous_->c_str(), 1);
    } else {
      ::unsetenv("OBJ2QVR_BINARY");
    }
  }

 private:
  std::optional<std::string> previous_;
};

TEST(EndToEndValgrind, MainRunEndingsAreClean) {
#ifdef OBJ2QVR_SANITIZED
  GTEST_SKIP() << "the tool is built with sanitizers, which valgrind cannot run";
#else
  const std::optional<std::string> valgrind = findOnPath("valgrind");
  if (!valgrind) {
    GTEST_SKIP() << "valgrind is not on PATH";
  }
  // The release binary is linked statically; its dynamically linked twin is
  // built from the same objects for this test.
  const std::string tool = OBJ2QVR_DYNAMIC_BINARY;
  ASSERT_TRUE(isDynamicallyLinked(tool)) << tool << " is statically linked: memcheck cannot follow its heap";
  BinaryOverride override_binary(*valgrind);
  for (const char* name : {"FourLineExample", "SuccessWithWarningsAndUnsupportedCommands", "CoordinateNotANumber",
                           "FourCornerFaceStopsReading", "FailedCloseOnDevFull", "MissingInput"}) {
    SCOPED_TRACE(name);
    runCase(caseNamed(name), {"--error-exitcode=99", "--leak-check=full", "-q", tool});
  }
#endif
}

}  // namespace
