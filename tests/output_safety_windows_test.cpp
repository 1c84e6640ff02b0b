// The output's safety on Windows, through the built tool: a replaced file
// changes only once the new one is complete, a failing run leaves the old file
// as it was, a run ended from outside mid-write leaves no new file behind (its
// deletion mark), devices are written in place, and the output's folder holds
// nothing afterwards but the output.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "test_support.hpp"

namespace {

using obj2qvr::testing::namesIn;
using obj2qvr::testing::readFile;
using obj2qvr::testing::RunOptions;
using obj2qvr::testing::RunResult;
using obj2qvr::testing::runTool;
using obj2qvr::testing::startTool;
using obj2qvr::testing::TempDir;
using obj2qvr::testing::waitUntil;
using obj2qvr::testing::writeFile;
using namespace obj2qvr::testing::expected;
namespace fs = std::filesystem;

const std::set<std::string> kInAndOut = {"in.obj", "out.qvr"};

RunOptions inFolder(const TempDir& dir) {
  RunOptions options;
  options.working_dir = dir.path.string();
  return options;
}

TEST(WindowsOutputSafety, AnOlderFileIsReplaced) {
  TempDir dir;
  writeFile(dir / "in.obj", vertexLines(3) + faceLines(2));
  writeFile(dir / "out.qvr", kOlderOutput + std::string(1 << 20, 'x'));  // longer than the new file
  const RunResult result = runTool({"in.obj", "out.qvr"}, inFolder(dir));
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, "Saved to out.qvr\n");
  EXPECT_EQ(result.err, "");
  Qvr expected;
  for (int i = 0; i < 3; ++i) expected.vertex(bits(1), bits(2), bits(3));
  for (int i = 0; i < 2; ++i) expected.face(0, 1, 2);
  EXPECT_TRUE(sameBytes(readFile(dir / "out.qvr"), expected.bytes()));
  EXPECT_EQ(namesIn(dir.path), kInAndOut);
}

// A run that fails once it has written most of the output, and a read-only
// output that cannot be opened: the older file stays, nothing is added.
TEST(WindowsOutputSafety, AFailureKeepsTheOlderFile) {
  TempDir dir;
  // 16 MB of faces, then a line that fails: the new file is well under way.
  writeFile(dir / "late.obj", faceLines(2'000'000) + "f 1 2 x\n");
  writeFile(dir / "in.obj", vertexLines(3));
  writeFile(dir / "out.qvr", kOlderOutput);
  const RunResult late = runTool({"late.obj", "out.qvr"}, inFolder(dir));
  EXPECT_EQ(late.exit_status, 1);
  EXPECT_EQ(late.out, "");
  EXPECT_NE(late.err.find("late.obj:2000001:"), std::string::npos) << late.err;
  EXPECT_EQ(readFile(dir / "out.qvr"), kOlderOutput);
  EXPECT_EQ(namesIn(dir.path), (std::set<std::string>{"in.obj", "late.obj", "out.qvr"}));

  fs::permissions(dir / "out.qvr", fs::perms::owner_write, fs::perm_options::remove);
  // wine run as root opens a read-only file for writing all the same, as root may.
  HANDLE probe = ::CreateFileW((dir / "out.qvr").c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (probe != INVALID_HANDLE_VALUE) {
    ::CloseHandle(probe);
    GTEST_SKIP() << "the late failure passed; this system lets the test's user write a read-only file "
                    "(wine run as root), so the read-only half cannot show";
  }
  const RunResult read_only = runTool({"in.obj", "out.qvr"}, inFolder(dir));
  fs::permissions(dir / "out.qvr", fs::perms::owner_write, fs::perm_options::add);
  EXPECT_EQ(read_only.exit_status, 1);
  EXPECT_EQ(read_only.out, "");
  EXPECT_EQ(read_only.err, report("Cannot open file `out.qvr' in mode `wb' (Permission denied)", "output",
                                  "out.qvr", kOpenOutputTrace));
  EXPECT_EQ(readFile(dir / "out.qvr"), kOlderOutput);
  EXPECT_EQ(namesIn(dir.path), (std::set<std::string>{"in.obj", "late.obj", "out.qvr"}));
}

// Ended from outside while the new file is written: the system removes the
// new file (it was marked for deletion from its creation), the older one stays.
TEST(WindowsOutputSafety, ARunEndedMidWriteLeavesNoNewFile) {
  TempDir dir;
  writeFile(dir / "in.obj", faceLines(4'000'000));  // 32 MB in, 60 MB out
  writeFile(dir / "out.qvr", kOlderOutput);
  obj2qvr::testing::RunningTool run = startTool({"in.obj", "out.qvr"}, inFolder(dir));
  const bool appeared = waitUntil(
      run, [&] { return namesIn(dir.path).size() > kInAndOut.size(); }, std::chrono::milliseconds(0));
  ASSERT_TRUE(appeared) << "the run ended before its new file showed";
  // The file shows as soon as it is made, a moment before its deletion mark is
  // set: ending the run in that moment is not ending it mid-write.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  HANDLE process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(run.pid()));
  ASSERT_NE(process, nullptr);
  EXPECT_TRUE(::TerminateProcess(process, 99));
  ::CloseHandle(process);
  const RunResult result = run.finish();
  EXPECT_EQ(result.exit_status, 99) << "the run was not ended mid-write";
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(readFile(dir / "out.qvr"), kOlderOutput);
  EXPECT_EQ(namesIn(dir.path), kInAndOut);
}

// NUL takes the bytes in place: the success line names it, and nothing is
// made beside it or in the working folder.
TEST(WindowsOutputSafety, NulIsWrittenInPlace) {
  TempDir dir;
  writeFile(dir / "in.obj", vertexLines(3) + faceLines(2));
  const RunResult result = runTool({"in.obj", "NUL"}, inFolder(dir));
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, "Saved to NUL\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(namesIn(dir.path), (std::set<std::string>{"in.obj"}));
}

}  // namespace
