// End-to-end tests of the qvr tool: the built program run on files in a fresh
// folder, with the exact bytes of its standard output, standard error and exit
// status. The QVR files are made by running obj2qvr on small OBJ texts, as a
// user would come by them, or built byte by byte where obj2qvr cannot write
// them (a wrong magic, colour bytes).

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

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

// Converts to a header of 12 bytes, 3 vertices of 12 bytes and 1 face of 15, so 63 bytes. The
// tests that cut or lengthen the converted file (60, 62, 64 and 65 bytes) count from that size, so
// another vertex or face here changes their expected texts.
constexpr const char* kTriangle = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";

// Runs qvr with `args` in `dir`.
RunResult runQvr(const TempDir& dir, const std::vector<std::string>& args) {
  RunOptions options;
  // Without a binary of its own, runTool starts obj2qvr, as convert relies on below.
  options.binary = QVR_BINARY;
  // Relative names are resolved in the test's folder, so the tool's messages hold the plain name
  // and can be compared byte for byte.
  options.working_dir = dir.path.string();
  return runTool(args, options);
}

// Converts `obj` with obj2qvr into `name` in `dir`.
void convert(const TempDir& dir, const std::string& obj, const std::string& name) {
  // The OBJ text stays in the folder beside the result: for m.qvr it is m.qvr.obj.
  writeFile(dir / (name + ".obj"), obj);
  RunOptions options;
  options.working_dir = dir.path.string();
  const RunResult result = runTool({name + ".obj", name}, options);
  // A failed ASSERT leaves only this function. The calling test goes on and then fails on the QVR
  // file that was not made, so the first failure reported is the one to read.
  ASSERT_EQ(result.exit_status, 0) << result.err;
}

// A plain aggregate, so that a call can give status, standard output and standard error in braces,
// in this order.
struct Expected {
  int status;
  std::string out;
  std::string err;
};

// Uses EXPECT and not ASSERT throughout, so one failing run shows its status and both streams
// together. The signal comes first because a run ended by a signal has no exit status of its own
// to compare.
void expectRun(const RunResult& result, const Expected& expected) {
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exit_status, expected.status);
  EXPECT_EQ(result.out, expected.out);
  EXPECT_EQ(result.err, expected.err);
}

// The cases that obj2qvr converts with exit status 0 into a file that is wrong
// for its user, and what qvr check says of each.
TEST(QvrCheck, FindsEverySilentCaseOfTheConverter) {
  // One OBJ text and the exact lines that qvr check must print for it, one line for each kind of
  // problem found.
  struct Case {
    const char* name;
    std::string obj;  // converted with obj2qvr into m.qvr; empty: the bytes below
    std::string lines;
  };
  // Vertices without a face: the cases that start from them differ only in the faces they add.
  const std::string three = "v 0 0 0\nv 1 0 0\nv 0 1 0\n";
  // OBJ index n is stored as n - 1, so the 9 in "f 1 2 9" is reported as index 8. With the
  // byte-order mark the first vertex is lost: 2 remain, and the 3 in both faces becomes index 2,
  // exactly one too far. A stored 0 wraps to 4294967295 and counts only as index 0, not as past
  // the end. In the last case the one face "f 0 1 5" therefore counts once under each heading.
  const Case cases[] = {
      {"byte-order mark", "\xEF\xBB\xBF" + three + "f 1 2 3\nf 3 2 1\n",
       "m.qvr: faces refer past the last vertex (2, first at face 0 corner 2: index 2; 2 vertices): one "
       "vertex "
       "too few, usually a byte-order mark before the first v line, which made that line an unsupported "
       "command "
       "and every index point one vertex too far\n"},
      {"index 0", three + "f 1 2 3\nf 0 1 2\n",
       "m.qvr: faces with index 0 (1, first at face 1 corner 0: index 4294967295; 3 vertices): OBJ indices "
       "count "
       "from 1, so an exporter wrote zero-based indices; obj2qvr stores a 0 as 4294967295\n"},
      {"index past the end", three + "f 1 2 3\nf 1 2 9\nf 7 1 2\n",
       "m.qvr: faces refer past the last vertex (2, first at face 1 corner 2: index 8; 3 vertices): usually "
       "indices counted in a larger mesh, such as an object cut out of a bigger file\n"},
      {"NaN and infinite coordinates", "v 0 0 0\nv 1 -inf 0\nv nan 1 inf\nf 1 2 3\n",
       "m.qvr: NaN coordinates (1, first at vertex 2 coordinate x: nan): usually a nan in the OBJ text, from "
       "an "
       "exporter that divided by zero\n"
       "m.qvr: infinite coordinates (2, first at vertex 1 coordinate y: -inf): usually an inf in the OBJ "
       "text, "
       "from an exporter's overflow\n"},
      {"every problem at once", "v 0 0 0\nv 0 0 nan\nf 0 1 5\n",
       "m.qvr: faces refer past the last vertex (1, first at face 0 corner 2: index 4; 2 vertices): usually "
       "indices counted in a larger mesh, such as an object cut out of a bigger file\n"
       "m.qvr: faces with index 0 (1, first at face 0 corner 0: index 4294967295; 2 vertices): OBJ indices "
       "count "
       "from 1, so an exporter wrote zero-based indices; obj2qvr stores a 0 as 4294967295\n"
       "m.qvr: NaN coordinates (1, first at vertex 1 coordinate z: nan): usually a nan in the OBJ text, from "
       "an "
       "exporter that divided by zero\n"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // A new folder for each case, so that no case can pass on the m.qvr of the one before.
    TempDir dir;
    convert(dir, test.obj, "m.qvr");
    // Problems found in a readable file are the command's result: they go to standard output with
    // status 1, and standard error stays empty.
    expectRun(runQvr(dir, {"check", "m.qvr"}), {1, test.lines, ""});
  }
}

// One run gets all seven files, which shows that a bad file does not stop the check of those after
// it. The sound m.qvr in second place must add no line, and only the file that cannot be opened is
// reported on standard error.
TEST(QvrCheck, FindsFilesOfTheWrongSizeOrKind) {
  TempDir dir;
  convert(dir, kTriangle, "m.qvr");
  const std::string good = readFile(dir / "m.qvr");
  // One byte less than the 63 that the header's counts call for.
  writeFile(dir / "truncated.qvr", good.substr(0, 62));
  writeFile(dir / "trailing.qvr", good + "\n\n");
  // The magic is right but the 12-byte header is not complete, so there are no counts to compare
  // the size with.
  writeFile(dir / "short.qvr", "QVR");
  // OBJ text under its own name: its first three bytes, "v 0", are the 76 20 30 of the message.
  writeFile(dir / "mesh.obj", kTriangle);
  std::string version = good;
  // The version is the byte right after the three of the magic. The size stays right, so the
  // version is the only thing wrong.
  version[3] = 1;
  writeFile(dir / "version.qvr", version);
  expectRun(
      runQvr(dir, {"check", "truncated.qvr", "m.qvr", "trailing.qvr", "short.qvr", "mesh.obj", "version.qvr",
                   "missing.qvr"}),
      {1,
       "truncated.qvr: size does not match the header (62 bytes, where 3 vertices and 1 face take 63): cut "
       "short, usually by a conversion or a copy that did not finish\n"
       "trailing.qvr: size does not match the header (65 bytes, where 3 vertices and 1 face take 63): 2 "
       "bytes "
       "past the last record, usually something appended to the file\n"
       "short.qvr: too short for a QVR file (3 bytes, where the header alone takes 12): usually a conversion "
       "or a copy that did not finish\n"
       "mesh.obj: not a QVR file (its first bytes are 76 20 30, not 51 56 52 = QVR)\n"
       "version.qvr: unknown QVR format version 1 (only version 0 exists)\n",
       "qvr: error: Cannot open file `missing.qvr' (No such file or directory)\n"});
}

TEST(QvrCheck, PassesSoundFilesAndEveryRealMeshTheConverterWrites) {
  TempDir dir;
  convert(dir, kTriangle, "m.qvr");
  // An empty OBJ text gives a mesh with no vertices and no faces, which must count as sound.
  convert(dir, "", "empty.qvr");
  std::vector<std::string> args = {"check", "m.qvr", "empty.qvr"};
  if (const auto models = obj2qvr::testing::modelsDir()) {
    // Looks at the folder's own entries only, not into folders below it.
    for (const fs::directory_entry& entry : fs::directory_iterator(*models)) {
      if (entry.path().extension() == ".obj") {
        const std::string name = entry.path().stem().string() + ".qvr";
        RunOptions options;
        options.working_dir = dir.path.string();
        // An ASSERT in the test body ends the test here, so no mesh that failed to convert gets
        // into the list for qvr check.
        ASSERT_EQ(runTool({entry.path().string(), name}, options).exit_status, 0) << entry.path();
        args.push_back(name);
      }
    }
  }
  expectRun(runQvr(dir, args), {0, "", ""});
  // Three arguments are "check" and the two files made above, so no real mesh was added; a models
  // folder without OBJ files ends here too. The check has already run by then, and a failure in it
  // still counts.
  if (args.size() == 3) {
    GTEST_SKIP() << "no real meshes: the models folder is absent (set OBJ2QVR_MODELS)";
  }
}

// Degenerate faces and an unreferenced vertex are counted, yet the file is still sound with status
// 0.
TEST(QvrInfo, TableAndJsonOfAMesh) {
  TempDir dir;
  // Two degenerate faces (a repeated index, three corners on a line), an
  // unreferenced vertex, -0 and a coordinate of exponent form.
  convert(dir, "v 0 0 -0\nv 2.5 0 0\nv 0 1e-3 0\nv 5 0 0\nv 9 9 9\nf 1 2 3\nf 1 1 2\nf 1 2 4\n", "m.qvr");
  // The fifth vertex is used by no face but still sets the upper bounds to 9, while the indices
  // end at 3. Face "f 1 1 2" counts as a repeated index and not also as zero area; "f 1 2 4" has
  // its corners at x 0, 2.5 and 5 on one line, so the two kinds add up to 2. The lower z bound
  // keeps the sign of -0, though -0 and 0 compare equal.
  expectRun(runQvr(dir, {"info", "m.qvr"}),
            {0,
             "file          m.qvr\n"
             "size          117 bytes\n"
             "magic         QVR\n"
             "version       0\n"
             "vertices      5\n"
             "faces         3\n"
             "layout        12 + 12*5 + 15*3 = 117 bytes: as the file's size\n"
             "bounds        x 0 .. 9, y 0 .. 9, z -0 .. 9\n"
             "indices       0 .. 3\n"
             "past the end  0 faces\n"
             "index 0       0 faces (stored as 4294967295)\n"
             "unreferenced  1 vertex\n"
             "degenerate    2 faces: 1 with a repeated index, 1 with zero area\n"
             "not finite    0 coordinates: 0 nan, 0 inf, 0 -inf\n"
             "colour        0 faces with a colour byte that is not 0\n"
             "sound         yes\n",
             ""});
  // The same counts as in the table, except that the two kinds of degenerate faces stand apart
  // without their sum.
  expectRun(runQvr(dir, {"info", "--json", "m.qvr"}),
            {0,
             "{\"file\":\"m.qvr\",\"size\":117,\"magic\":\"QVR\",\"version\":0,\"vertices\":5,\"faces\":3,"
             "\"expected_size\":117,\"size_matches\":true,\"bounds\":{\"x\":[0,9],\"y\":[0,9],\"z\":[-0,9]},"
             "\"indices\":[0,3],\"faces_past_end\":0,\"faces_with_index_0\":0,\"unreferenced_vertices\":1,"
             "\"repeated_index_faces\":1,\"zero_area_faces\":1,\"nan_coordinates\":0,"
             "\"positive_infinite_coordinates\":0,\"negative_infinite_coordinates\":0,\"coloured_faces\":0,"
             "\"sound\":true}\n",
             ""});
}

TEST(QvrInfo, FilesThatAreNotSoundShowWhatTheirHeaderSays) {
  TempDir dir;
  convert(dir, kTriangle, "m.qvr");
  // Three bytes short of 63, with the header whole, so its counts can still be shown.
  writeFile(dir / "cut.qvr", readFile(dir / "m.qvr").substr(0, 60));
  // The length 8 takes exactly the signature, and 8 zero bytes bring the file to 16. That is
  // longer than a QVR header, so it is refused for its magic and not for being short.
  writeFile(dir / "other.bin", std::string("\x89PNG\r\n\x1A\n", 8) + std::string(8, '\0'));
  Qvr coloured;
  coloured.vertex(0, 0, 0);
  // All three corners are vertex 0, which makes the face degenerate by a repeated index. One
  // colour byte that is not 0 is enough to count the face as coloured.
  coloured.face(0, 0, 0, {0, 7, 0});
  writeFile(dir / "coloured.qvr", coloured.bytes());
  // The sound file comes last to show that the three before it do not end the run, though the
  // status stays 1. A file that cannot be opened gets no block at all, and blank lines stand only
  // between blocks.
  expectRun(
      runQvr(dir, {"info", "cut.qvr", "other.bin", "missing.qvr", "coloured.qvr"}),
      {1,
       "file          cut.qvr\n"
       "size          60 bytes\n"
       "magic         QVR\n"
       "version       0\n"
       "vertices      3\n"
       "faces         1\n"
       "layout        12 + 12*3 + 15*1 = 63 bytes: the file has 3 bytes fewer\n"
       "\n"
       "file          other.bin\n"
       "size          16 bytes\n"
       "magic         89 50 4E (not QVR)\n"
       "\n"
       "file          coloured.qvr\n"
       "size          39 bytes\n"
       "magic         QVR\n"
       "version       0\n"
       "vertices      1\n"
       "faces         1\n"
       "layout        12 + 12*1 + 15*1 = 39 bytes: as the file's size\n"
       "bounds        x 0 .. 0, y 0 .. 0, z 0 .. 0\n"
       "indices       0 .. 0\n"
       "past the end  0 faces\n"
       "index 0       0 faces (stored as 4294967295)\n"
       "unreferenced  0 vertices\n"
       "degenerate    1 face: 1 with a repeated index, 0 with zero area\n"
       "not finite    0 coordinates: 0 nan, 0 inf, 0 -inf\n"
       "colour        1 face with a colour byte that is not 0\n"
       "sound         yes\n",
       "qvr: error: File `cut.qvr' has 60 bytes, but a QVR file of 3 vertices and 1 faces has 63\n"
       "qvr: error: File `other.bin' is not a QVR file: its first bytes are 89 50 4E, not 51 56 52 (QVR)\n"
       "qvr: error: Cannot open file `missing.qvr' (No such file or directory)\n"});
  // The error stands both in the JSON object and on standard error. Bounds and the other values
  // taken from the records are left out, as the records do not fit the header.
  expectRun(
      runQvr(dir, {"info", "--json", "cut.qvr"}),
      {1,
       "{\"file\":\"cut.qvr\",\"size\":60,\"magic\":\"QVR\",\"version\":0,\"vertices\":3,\"faces\":1,"
       "\"expected_size\":63,\"size_matches\":false,\"sound\":false,\"error\":\"File `cut.qvr' has 60 bytes, "
       "but a QVR file of 3 vertices and 1 faces has 63\"}\n",
       "qvr: error: File `cut.qvr' has 60 bytes, but a QVR file of 3 vertices and 1 faces has 63\n"});
}

// Every command that reads a QVR file refuses one that is not sound, with the
// reader's message, and writes nothing.
TEST(QvrCommands, RefuseUnsoundInputsAndLeaveTheOutputAlone) {
  TempDir dir;
  convert(dir, kTriangle, "m.qvr");
  writeFile(dir / "long.qvr", readFile(dir / "m.qvr") + "x");
  fs::create_directory(dir / "folder.qvr");
  // Content known beforehand, so that the loop can see an output that was emptied or replaced
  // before the input was refused.
  writeFile(dir / "out", "before");
  struct Input {
    const char* path;
    const char* message;
  };
  const Input inputs[] = {
      {"long.qvr",
       "qvr: error: File `long.qvr' has 64 bytes, but a QVR file of 3 vertices and 1 faces has 63\n"},
#ifdef _WIN32
      // Windows refuses to open a folder as a file at all.
      {"folder.qvr", "qvr: error: Cannot open file `folder.qvr' (Permission denied)\n"},
#else
      {"folder.qvr", "qvr: error: Cannot read file `folder.qvr' (Is a directory)\n"},
#endif
      {"missing.qvr", "qvr: error: Cannot open file `missing.qvr' (No such file or directory)\n"},
  };
  for (const Input& input : inputs) {
    SCOPED_TRACE(input.path);
    expectRun(runQvr(dir, {"to-obj", input.path, "out"}), {1, "", input.message});
    expectRun(runQvr(dir, {"render", input.path, "out"}), {1, "", input.message});
    expectRun(runQvr(dir, {"diff", input.path, "m.qvr"}), {1, "", input.message});
    // The unsound file is given on either side of diff, since both inputs have to be checked.
    expectRun(runQvr(dir, {"diff", "m.qvr", input.path}), {1, "", input.message});
    EXPECT_EQ(readFile(dir / "out"), "before");
  }
}

TEST(QvrCommands, OutputsThatCannotBeWritten) {
  TempDir dir;
  convert(dir, kTriangle, "m.qvr");
  expectRun(runQvr(dir, {"to-obj", "m.qvr", "no/such/folder/out.obj"}),
            {1, "", "qvr: error: Cannot create file `no/such/folder/out.obj' (No such file or directory)\n"});
  // On Linux this device can be opened but fails every write for lack of space, which tests the
  // error after a successful open.
  expectRun(runQvr(dir, {"render", "m.qvr", "/dev/full"}),
            {1, "", "qvr: error: Cannot write file `/dev/full' (No space left on device)\n"});
  // The folders missing on the way to the output must not be created.
  EXPECT_FALSE(fs::exists(dir / "no"));
}

// An output that exists is replaced by a new file, not written over: another
// name of the old file keeps the old content.
TEST(QvrCommands, OutputsAreNewFilesPutInPlace) {
  TempDir dir;
  convert(dir, kTriangle, "m.qvr");
  for (const char* command : {"to-obj", "render"}) {
    SCOPED_TRACE(command);
    writeFile(dir / "out", "before");
    // A hard link cannot be made under a name that exists, so the second round has to remove the
    // first one's link. In the first round there is nothing to remove, which is no error.
    fs::remove(dir / "other-name");
    // Both names now mean one file: writing into "out" in place would change "other-name" as well.
    fs::create_hard_link(dir / "out", dir / "other-name");
    expectRun(runQvr(dir, {command, "m.qvr", "out"}), {0, "", ""});
    EXPECT_EQ(readFile(dir / "other-name"), "before");
    EXPECT_NE(readFile(dir / "out"), "before");
  }
}

TEST(QvrCommands, StandardOutputThatRefusesWhatIsPrinted) {
  TempDir dir;
  convert(dir, kTriangle, "m.qvr");
  // Built by hand because runQvr has no way to redirect a stream.
  RunOptions options;
  options.binary = QVR_BINARY;
  options.working_dir = dir.path.string();
  options.out = obj2qvr::testing::Stream::toFile("/dev/full");
  // Text this short may wait in a buffer, so the failure may show only when it is flushed. The
  // tool must still end with 1 and not report success for output that was lost.
  expectRun(runTool({"info", "m.qvr"}, options),
            {1, "", "qvr: error: Cannot write to standard output (No space left on device)\n"});
}

TEST(QvrToObj, WritesTheMeshBackInTheOriginalWinding) {
  TempDir dir;
  // Values at the edges of a float: the largest finite one, the infinities, -0 and the smallest
  // positive one, written both as 1e-45 and as 0x1p-149. The index 0 is stored as 4294967295, and
  // adding 1 in 32 bits brings it back to 0.
  convert(dir, "v 0.1 -0 1e-45\nv 3.4028235e38 inf -inf\nv 0x1p-149 2 3\nf 1 2 3\nf 3 1 0\n", "m.qvr");
  expectRun(runQvr(dir, {"to-obj", "m.qvr", "back.obj"}), {0, "", ""});
  // Numbers come back in a short form that reads as the same float, not as they were typed:
  // 0x1p-149 returns as 1e-45.
  EXPECT_EQ(readFile(dir / "back.obj"),
            "v 0.1 -0 1e-45\nv 3.4028235e+38 inf -inf\nv 1e-45 2 3\nf 1 2 3\nf 3 1 0\n");
}

TEST(QvrToObj, WarnsOfWhatObjTextCannotCarry) {
  TempDir dir;
  Qvr file;
  // The arguments are the bit patterns of the coordinates, as floats could not tell these NaNs
  // apart reliably. Only the first is the pattern that obj2qvr writes for nan, so the warning
  // counts 2 and names y as the first.
  file.vertex(0x7FC00000, 0xFFC00000, 0x7F800001);
  file.face(0, 0, 0, {1, 2, 3});
  // Without colours given, the bytes are 0, so only the face above counts in the warning.
  file.face(0, 0, 0);
  writeFile(dir / "m.qvr", file.bytes());
  // What is lost is only a warning: the file is written and the status is 0.
  expectRun(runQvr(dir, {"to-obj", "m.qvr", "back.obj"}),
            {0, "",
             "qvr: warning: m.qvr: 2 NaN coordinates are not 0x7FC00000 (first at vertex 0 coordinate y: "
             "0xFFC00000); OBJ text cannot carry them, and obj2qvr reads nan back as 0x7FC00000\n"
             "qvr: warning: m.qvr: 1 face has colour bytes that are not 0; OBJ text cannot carry them, and "
             "obj2qvr writes 0\n"});
  EXPECT_EQ(readFile(dir / "back.obj"), "v nan nan nan\nf 1 1 1\nf 1 1 1\n");
}

TEST(QvrDiff, SameMeshesAndHowOthersDiffer) {
  TempDir dir;
  convert(dir, kTriangle, "a.qvr");
  convert(dir, kTriangle, "same.qvr");
  // 1.0000001 reads as the next float after 1, hence the difference of 1 unit in the last place.
  // The fourth vertex and the second face have no partner in a.qvr: they show in the totals, while
  // the records compared are only the 3 vertices and 1 face that both have.
  convert(dir, "v 0 0 0\nv 1.0000001 0 0\nv 0 1 0\nv -0 0 0\nf 1 2 3\nf 3 2 1\n", "b.qvr");
  expectRun(runQvr(dir, {"diff", "a.qvr", "same.qvr"}), {0, "", ""});
  expectRun(runQvr(dir, {"diff", "a.qvr", "b.qvr"}),
            {1,
             "a.qvr and b.qvr differ\n"
             "vertices: 3 in a.qvr, 4 in b.qvr\n"
             "faces: 1 in a.qvr, 2 in b.qvr\n"
             "vertex records that differ: 1 of the 3 both have\n"
             "first differing vertex: 1, (1, 0, 0) in a.qvr, (1.0000001, 0, 0) in b.qvr\n"
             "face records that differ: 0 of the 1 both have\n"
             "largest coordinate difference: 1 unit in the last place, at vertex 1 x\n",
             ""});
}

TEST(QvrCommandLine, HelpVersionAndMistakes) {
  TempDir dir;
  const RunResult help = runQvr(dir, {"--help"});
  EXPECT_EQ(help.exit_status, 0);
  // A search backwards from position 0 can match only at the start, so this asks whether the text
  // begins with the usage line.
  EXPECT_EQ(help.out.rfind("Usage: qvr COMMAND [ARGUMENT...]\n", 0), 0u) << help.out;
  for (const char* command : {"info", "check", "to-obj", "diff", "render"}) {
    // No file x exists, so --help must be honoured before any argument is opened, even when it
    // comes last.
    const RunResult result = runQvr(dir, {command, "x", "--help"});
    EXPECT_EQ(result.exit_status, 0) << command;
    EXPECT_EQ(result.out.rfind(std::string("Usage: qvr ") + command + " ", 0), 0u) << result.out;
    EXPECT_EQ(result.err, "");
  }
  expectRun(runQvr(dir, {"--version"}), {0, "qvr " OBJ2QVR_PROJECT_VERSION "\n", ""});
  // Arguments that are wrong in themselves, and the message that names the help to read: that of
  // qvr, or of the command once it is known.
  struct Mistake {
    std::vector<std::string> args;
    const char* message;
  };
  const Mistake mistakes[] = {
      {{}, "qvr: no command given (see qvr --help)\n"},
      {{"inf", "m.qvr"}, "qvr: unknown command 'inf' (see qvr --help)\n"},
      {{"info"}, "qvr: info: no file given (see qvr info --help)\n"},
      {{"check", "--json", "m.qvr"}, "qvr: check: unknown option '--json' (see qvr check --help)\n"},
      {{"to-obj", "m.qvr"}, "qvr: to-obj: expected IN.qvr and OUT.obj (see qvr to-obj --help)\n"},
      {{"diff", "a", "b", "c"}, "qvr: diff: expected A.qvr and B.qvr (see qvr diff --help)\n"},
      {{"render", "m.qvr", "m.png", "--size"}, "qvr: render: --size needs a value (see qvr render --help)\n"},
      {{"render", "m.qvr", "m.png", "--size", "0"},
       "qvr: render: --size takes a number of pixels from 1 to 16384, not '0' (see qvr render --help)\n"},
      {{"render", "m.qvr", "m.png", "--view", "back"},
       "qvr: render: --view is front, side, top or iso, not 'back' (see qvr render --help)\n"},
  };
  for (const Mistake& mistake : mistakes) {
    // The folder is empty, so each of these must be refused before m.qvr is looked for. Status 2
    // sets a mistake on the command line apart from the 1 of a file that is unsound or cannot be
    // opened.
    expectRun(runQvr(dir, mistake.args), {2, "", mistake.message});
  }
  // After "--", a name that starts with a dash is a file.
  expectRun(runQvr(dir, {"check", "--", "-m.qvr"}),
            {1, "", "qvr: error: Cannot open file `-m.qvr' (No such file or directory)\n"});
}

}  // namespace
