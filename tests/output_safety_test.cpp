// The output appears whole or not at all: end-to-end runs of the built tool that
// fill a disk, hit a file size limit, are interrupted while writing, race each
// other for one output path, or write to standard output, a symbolic link or a
// file in a folder they may not write. Every check runs twice: with the tool as
// built, which writes an unnamed new file, and with its test build that writes a
// named temporary file, as on a file system without unnamed files.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <obj2qvr/obj2qvr.hpp>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using obj2qvr::testing::namesIn;
using obj2qvr::testing::readFile;
using obj2qvr::testing::RunningTool;
using obj2qvr::testing::RunResult;
using obj2qvr::testing::signalPending;
using obj2qvr::testing::Stream;
using obj2qvr::testing::TempDir;
using obj2qvr::testing::waitsWritingTo;
using obj2qvr::testing::waitUntil;
using obj2qvr::testing::writeFile;
using namespace obj2qvr::testing::expected;

// What the output path holds before a run; a failed run leaves it whole.
const std::string& kOld = kOlderOutput;

// ---------------------------------------------------------------------------
// Running the tool

// The two builds of the tool that every test runs.
struct Tool {
  const char* name;
  std::string path;
};

void PrintTo(const Tool& tool, std::ostream* os) { *os << tool.name; }

std::vector<Tool> tools() {
  return {{"UnnamedFile", obj2qvr::testing::toolPath()}, {"NamedTemporary", OBJ2QVR_NAMED_TEMPORARY_BINARY}};
}

// A run of the tool: its arguments after the program name, and how it runs.
struct Launch : obj2qvr::testing::RunOptions {
  std::vector<std::string> args;
};

bool isRoot() { return ::geteuid() == 0; }

RunningTool start(const Launch& launch) { return obj2qvr::testing::startTool(launch.args, launch); }
RunResult run(const Launch& launch) { return obj2qvr::testing::runTool(launch.args, launch); }

ino_t inodeOf(const fs::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// A small tmpfs mounted on a new folder, unmounted at the end. Needs root.
class SmallDisk {
 public:
  SmallDisk(const fs::path& folder, const std::string& options) : folder_(folder) {
    fs::create_directory(folder_);
    if (::mount("tmpfs", folder_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      error_ = std::strerror(errno);
    }
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  ~SmallDisk() {
    if (mounted()) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  void makeReadOnly() {
    if (::mount("tmpfs", folder_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      throw std::runtime_error(std::string("cannot remount read-only: ") + std::strerror(errno));
    }
  }

 private:
  fs::path folder_;
  std::string error_;
};

#define SKIP_UNLESS_MOUNTED(disk)                                                                   \
  if (!isRoot() || !(disk).mounted()) {                                                             \
    GTEST_SKIP() << "needs root to mount a small tmpfs" << (isRoot() ? ": " + (disk).error() : ""); \
  }

// Fills the rest of a disk with one file.
void fillDisk(const fs::path& filler) {
  int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  const std::string block(65536, 'x');
  std::size_t size = block.size();
  while (size != 0) {
    ssize_t written = ::write(fd, block.data(), size);
    if (written < 0) {
      ASSERT_EQ(errno, ENOSPC);
      size /= 2;  // down to the last bytes that fit
    }
  }
  ::close(fd);
}

// The whole failure report, with the count of bytes accepted left open: how
// much of a block fits on a nearly full disk depends on the file system.
::testing::AssertionResult isWriteFailure(const std::string& err, const std::string& path,
                                          const std::string& reason) {
  const std::string expected = report("Wrote # instead of " + std::to_string(kBlockBytes) +
                                          " objects of type ubyte to file `" + path + "' (" + reason + ")",
                                      "output", path, kWriteTrace);
  const std::size_t hole = expected.find('#');
  const std::string_view before = std::string_view(expected).substr(0, hole);
  const std::string_view after = std::string_view(expected).substr(hole + 1);
  std::size_t digits = 0;
  while (hole + digits < err.size() && err[hole + digits] >= '0' && err[hole + digits] <= '9') ++digits;
  if (err.size() == before.size() + digits + after.size() && digits > 0 && err.starts_with(before) &&
      err.ends_with(after)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "standard error is:\n" << err;
}

class OutputSafety : public ::testing::TestWithParam<Tool> {
 protected:
  Launch launch(std::vector<std::string> args, const fs::path& working_dir) const {
    Launch l;
    l.binary = GetParam().path;
    l.args = std::move(args);
    l.working_dir = working_dir.string();
    return l;
  }

  // Converts `faces` faces on a tmpfs of `disk_size`, in the ways a full disk
  // could lose data (DiskFullDuringTheWrite).
  void diskFullDuringTheWrite(const char* disk_size, std::size_t faces) const;

  // Converts in.obj into out.qvr in `dir` under a file size limit of `limit`
  // bytes, on several threads and on one: each run fails with `err` and leaves
  // the older out.qvr whole, and nothing else, in the folder.
  void expectLimitKeepsTheOldFile(const TempDir& dir, rlim_t limit, const std::string& err) const {
    for (const bool one_processor : {false, true}) {
      SCOPED_TRACE("limit " + std::to_string(limit) + (one_processor ? ", one thread" : ", several threads"));
      writeFile(dir / "out.qvr", kOld);
      Launch l = launch({"in.obj", "out.qvr"}, dir.path);
      l.file_size_limit = limit;
      l.one_processor = one_processor;
      const RunResult outcome = run(l);
      EXPECT_EQ(outcome.exit_status, 1);
      EXPECT_EQ(outcome.out, "");
      EXPECT_EQ(outcome.err, err);
      EXPECT_EQ(namesIn(dir.path), (std::set<std::string>{"in.obj", "out.qvr"}));
      EXPECT_TRUE(sameBytes(readFile(dir / "out.qvr"), kOld));
    }
  }
};

// ---------------------------------------------------------------------------
// A disk that fills during the write

// Three ways to lose data on a full disk: a new output, an existing older
// output, and the input replaced by its own conversion; and a dangling link,
// whose target is never created. The input and the
// older output come out byte for byte as they were, and no temporary file stays.
// On the larger disk, the output is large enough to have its space asked for
// ahead of the writes, which the disk refuses part of the way.
TEST_P(OutputSafety, DiskFullDuringTheWrite) {
  // On the larger disk, 12 MB of input leave 20 MB for the output of 22.5 MB.
  for (const auto& [disk_size, faces] : {std::pair{"size=1m", 60000}, std::pair{"size=32m", 1500000}}) {
    SCOPED_TRACE(disk_size);
    diskFullDuringTheWrite(disk_size, static_cast<std::size_t>(faces));
  }
}

void OutputSafety::diskFullDuringTheWrite(const char* disk_size, std::size_t faces) const {
  TempDir dir;
  SmallDisk disk(dir / "disk", disk_size);
  SKIP_UNLESS_MOUNTED(disk);
  // 8 bytes of input a face become 15 of output, more than the disk has left.
  const std::string input = faceLines(faces);
  struct Case {
    const char* name;
    std::string output;
    bool older_output;
  };
  fs::create_symlink("new.qvr", dir / "disk" / "link.qvr");
  for (const Case& c : {Case{"new output", "out.qvr", false}, Case{"older output", "out.qvr", true},
                        Case{"input as output", "in.obj", false}, Case{"dangling link", "link.qvr", false}}) {
    SCOPED_TRACE(c.name);
    writeFile(dir / "disk" / "in.obj", input);
    if (c.older_output) writeFile(dir / "disk" / "out.qvr", kOld);
    const auto names = namesIn(dir / "disk");
    const RunResult outcome = run(launch({"in.obj", c.output}, dir / "disk"));
    EXPECT_EQ(outcome.signal, 0);
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_TRUE(isWriteFailure(outcome.err, c.output, "No space left on device"));
    EXPECT_EQ(namesIn(dir / "disk"), names);
    EXPECT_TRUE(readFile(dir / "disk" / "in.obj") == input) << "the input changed";
    if (c.older_output) {
      EXPECT_TRUE(sameBytes(readFile(dir / "disk" / "out.qvr"), kOld));
    }
    fs::remove(dir / "disk" / "out.qvr");
  }
}

// An output that fits the disk is written whole, even where the disk refuses
// the space asked for ahead of the writes (16 MiB more than the output).
TEST_P(OutputSafety, AnOutputThatFitsANearlyFullDiskIsWritten) {
  TempDir dir;
  SmallDisk disk(dir / "disk", "size=27900k");
  SKIP_UNLESS_MOUNTED(disk);
  // 9.6 MB of input become 18 MB of output, with 0.9 MB to spare.
  writeFile(dir / "disk" / "in.obj", faceLines(1200000));
  const RunResult outcome = run(launch({"in.obj", "out.qvr"}, dir / "disk"));
  EXPECT_EQ(outcome.exit_status, 0);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.out, "Saved to out.qvr\n");
  EXPECT_TRUE(sameBytes(readFile(dir / "disk" / "out.qvr"), faceQvr(1200000)));
}

// A mesh smaller than one write block meets the full disk only when the file is
// finished: that is a failure like any other, with nothing on standard output.
TEST_P(OutputSafety, DiskFullWhenTheFileIsFinished) {
  TempDir dir;
  SmallDisk disk(dir / "disk", "size=256k");
  SKIP_UNLESS_MOUNTED(disk);
  writeFile(dir / "in.obj", faceLines(1000));
  writeFile(dir / "disk" / "out.qvr", kOld);
  fillDisk(dir / "disk" / "filler");
  const RunResult outcome = run(launch({"in.obj", "disk/out.qvr"}, dir.path));
  EXPECT_EQ(outcome.exit_status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, report("Could not close file `disk/out.qvr' (No space left on device)", "output",
                                "disk/out.qvr", kCloseTrace));
  EXPECT_TRUE(sameBytes(readFile(dir / "disk" / "out.qvr"), kOld));
  EXPECT_EQ(namesIn(dir / "disk"), (std::set<std::string>{"filler", "out.qvr"}));
}

// ---------------------------------------------------------------------------
// A file size limit (ulimit -f)

// The limit's signal would end the process without a word and leave a partial
// file; the tool ignores it, so the write fails with "File too large" instead.
TEST_P(OutputSafety, FileSizeLimit) {
  TempDir dir;
  constexpr std::uint64_t kLimit = 100000;
  struct Case {
    const char* name;
    std::size_t faces;
    std::string output;
    bool older_output;
    std::string err;
  };
  const std::string in_block = "Wrote " + std::to_string(kLimit) + " instead of " +
                               std::to_string(kBlockBytes) + " objects of type ubyte to file ";
  const Case cases[] = {
      {"new output", 60000, "out.qvr", false,
       report(in_block + "`out.qvr' (File too large)", "output", "out.qvr", kWriteTrace)},
      {"older output", 60000, "out.qvr", true,
       report(in_block + "`out.qvr' (File too large)", "output", "out.qvr", kWriteTrace)},
      {"input as output", 60000, "in.obj", false,
       report(in_block + "`in.obj' (File too large)", "output", "in.obj", kWriteTrace)},
      // Less than one block: the limit is met when the file is finished.
      {"small mesh", 10000, "out.qvr", true,
       report("Could not close file `out.qvr' (File too large)", "output", "out.qvr", kCloseTrace)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = faceLines(c.faces);
    writeFile(dir / "in.obj", input);
    if (c.older_output) writeFile(dir / "out.qvr", kOld);
    const auto names = namesIn(dir.path);
    Launch l = launch({"in.obj", c.output}, dir.path);
    l.file_size_limit = kLimit;
    const RunResult outcome = run(l);
    EXPECT_EQ(outcome.signal, 0);
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(namesIn(dir.path), names);
    EXPECT_TRUE(readFile(dir / "in.obj") == input) << "the input changed";
    if (c.older_output) {
      EXPECT_TRUE(sameBytes(readFile(dir / "out.qvr"), kOld));
    }
    fs::remove(dir / "out.qvr");
  }
}

// ---------------------------------------------------------------------------
// Failures of the new file while a large input is still being read

// A large input is read on several threads into a new file that takes the
// records as they come. Whatever goes wrong with that file is held back: it is
// reported as the run that reads first and writes after reports it, after the
// input's messages, and not at all when the reading itself stops or fails.
TEST_P(OutputSafety, HeldBackFailuresOfALargeInput) {
  TempDir dir;
  constexpr std::size_t kFaces = 600000;  // 4.8 MB of input, read on several threads
  constexpr std::uint64_t kLimit = 1000000;
  const std::string in_block = "Wrote " + std::to_string(kLimit % kBlockBytes) + " instead of " +
                               std::to_string(kBlockBytes) + " objects of type ubyte to file ";
  const std::string messages = "Unsupported command: 'vn'\nWarning: vertices 0 uses W value\n";
  const std::string late = faceLines(kFaces / 2) + "vn 0 0 1\nv 1 2 3 4\n" + faceLines(kFaces / 2);
  struct Case {
    const char* name;
    std::string input;
    std::string err;
  };
  const Case cases[] = {
      {"the limit, after the messages", late,
       messages + report(in_block + "`out.qvr' (File too large)", "output", "out.qvr", kWriteTrace)},
      {"a failing line first", late + "v 1 x 3\n" + faceLines(1000),
       messages + report("no digits seen for input \"x\".", "conversion", "in.obj:600003:5", kVertexTrace)},
      {"a stopping line first", late + "f 1 2 3 4\n" + faceLines(1000),
       messages + "More than 3 vertices per face not supported\nf 1 2 3 4\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir / "in.obj", c.input);
    writeFile(dir / "out.qvr", kOld);
    const auto names = namesIn(dir.path);
    Launch l = launch({"in.obj", "out.qvr"}, dir.path);
    l.file_size_limit = kLimit;
    const RunResult outcome = run(l);
    EXPECT_EQ(outcome.signal, 0);
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_TRUE(sameBytes(outcome.err, c.err));
    EXPECT_EQ(namesIn(dir.path), names);
    EXPECT_TRUE(sameBytes(readFile(dir / "out.qvr"), kOld));
  }
  // A full disk: the same, with the reason the disk gives. (9 MB of output on
  // a disk of 2 MB.) The threads write the records out of order, yet every run
  // reports exactly what the run on one thread reports, which writes the file
  // in order, and leaves the disk as that run leaves it.
  SmallDisk disk(dir / "disk", "size=2m");
  SKIP_UNLESS_MOUNTED(disk);
  writeFile(dir / "in.obj", late);
  writeFile(dir / "disk" / "out.qvr", kOld);
  Launch one_thread = launch({"in.obj", "disk/out.qvr"}, dir.path);
  one_thread.one_processor = true;
  const RunResult reference = run(one_thread);
  EXPECT_EQ(reference.exit_status, 1);
  EXPECT_TRUE(reference.err.starts_with(messages)) << reference.err;
  EXPECT_TRUE(
      isWriteFailure(reference.err.substr(messages.size()), "disk/out.qvr", "No space left on device"));
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    const RunResult outcome = run(launch({"in.obj", "disk/out.qvr"}, dir.path));
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, reference.err);
    EXPECT_EQ(namesIn(dir / "disk"), (std::set<std::string>{"out.qvr"}));
    EXPECT_TRUE(sameBytes(readFile(dir / "disk" / "out.qvr"), kOld));
  }
}

// A file size limit exactly where the output's last, shorter block starts, and
// a byte before and after: the run that writes the file in blocks from its
// start meets the limit at the close, or in the block before; so does the run
// on several threads, whose writes go out of order.
TEST_P(OutputSafety, LimitAtTheLastBlockOfALargeInput) {
  TempDir dir;
  constexpr std::size_t kFaces = 600000;  // 4.8 MB of input, 9 MB of output
  constexpr std::uint64_t kLastBlock = (12 + 15 * kFaces) / kBlockBytes * kBlockBytes;
  writeFile(dir / "in.obj", faceLines(kFaces));
  const std::string at_the_close =
      report("Could not close file `out.qvr' (File too large)", "output", "out.qvr", kCloseTrace);
  const std::string in_the_block_before =
      report("Wrote " + std::to_string(kBlockBytes - 1) + " instead of " + std::to_string(kBlockBytes) +
                 " objects of type ubyte to file `out.qvr' (File too large)",
             "output", "out.qvr", kWriteTrace);
  for (const auto& [limit, err] :
       {std::pair{kLastBlock, at_the_close}, std::pair{kLastBlock - 1, in_the_block_before},
        std::pair{kLastBlock + 1, at_the_close}}) {
    expectLimitKeepsTheOldFile(dir, limit, err);
  }
}

// A large input with vertices and faces: whether its records stream into the
// new file while it is read (on one thread or several) or wait until the
// end, a file size limit in the vertices, in the faces or in the last,
// shorter block is met where writing the file in blocks from its start meets
// it.
TEST_P(OutputSafety, LimitInEachPartOfALargeInput) {
  TempDir dir;
  constexpr std::size_t kVertices = 300000;  // 2.4 MB of vertex lines
  constexpr std::size_t kFaces = 100000;
  constexpr std::uint64_t kSize = 12 + 12 * kVertices + 15 * kFaces;
  writeFile(dir / "in.obj", repeat("v 1 2 3\n", kVertices) + faceLines(kFaces));
  const auto in_block = [](rlim_t limit) {
    return report("Wrote " + std::to_string(limit % kBlockBytes) + " instead of " +
                      std::to_string(kBlockBytes) +
                      " objects of type ubyte to file `out.qvr' (File too large)",
                  "output", "out.qvr", kWriteTrace);
  };
  const std::string at_the_close =
      report("Could not close file `out.qvr' (File too large)", "output", "out.qvr", kCloseTrace);
  constexpr rlim_t kInTheFaces = 12 + 12 * kVertices + 15 * 1000;
  constexpr rlim_t kLastBlock = kSize / kBlockBytes * kBlockBytes;
  for (const auto& [limit, err] :
       {std::pair{rlim_t{1000000}, in_block(1000000)}, std::pair{kInTheFaces, in_block(kInTheFaces)},
        std::pair{kLastBlock + 5, at_the_close}}) {
    expectLimitKeepsTheOldFile(dir, limit, err);
  }
}

// ---------------------------------------------------------------------------
// Interrupted while writing

// Waits until the run has its output file open (the input, read first, is
// closed by then) and answers true; false when the run ended first.
bool waitForTheWrite(const RunningTool& running, const fs::path& dir) {
  return obj2qvr::testing::waitForFileOpenIn(running, dir, dir / "in.obj");
}

// A signal while a 45 MB output is being written: the older file stays whole at
// the output path, and nothing else is left in the folder. Only SIGKILL, which
// nothing can catch, may leave the named temporary file behind (the unnamed
// file vanishes with the process).
TEST_P(OutputSafety, SignalWhileWriting) {
  TempDir dir;
  writeFile(dir / "in.obj", faceLines(3000000));
  const std::string converted = faceQvr(3000000);
  const bool named = std::string(GetParam().name) == "NamedTemporary";
#ifdef OBJ2QVR_PORTABLE_POSIX
  if (!named) {
    GTEST_SKIP() << "the portable POSIX build makes no unnamed files (O_TMPFILE is Linux's): "
                    "every run takes the named temporary file";
  }
#endif
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
    SCOPED_TRACE(strsignal(signal_number));
    // A test process held up long enough sends the signal only when the file
    // is complete, and the run then ends rightly with the new file: try again.
    for (int attempt = 0; attempt < 3; ++attempt) {
      writeFile(dir / "out.qvr", kOld);
      RunningTool running = start(launch({"in.obj", "out.qvr"}, dir.path));
      const bool writing = waitForTheWrite(running, dir.path);
      if (writing) ::kill(running.pid(), signal_number);
      const RunResult outcome = running.finish();
      ASSERT_TRUE(writing) << "the run ended before it could be interrupted: exit status "
                           << outcome.exit_status;
      EXPECT_EQ(outcome.signal, signal_number);
      EXPECT_EQ(outcome.out, "");
      const std::string after = readFile(dir / "out.qvr");
      if (after == converted && attempt < 2) {
        continue;
      }
      EXPECT_TRUE(sameBytes(after, kOld));
      std::set<std::string> names = namesIn(dir.path);
      if (named && signal_number == SIGKILL) {
        std::erase_if(names, [&dir](const std::string& name) {
          const bool temporary = name.rfind(".obj2qvr-", 0) == 0;
          if (temporary) fs::remove(dir / name);
          return temporary;
        });
      }
      EXPECT_EQ(names, (std::set<std::string>{"in.obj", "out.qvr"}));
      break;
    }
  }
}

// The rename is the commit: a signal after it, or one that came while it was
// held back for the rename, leaves the run as it was, a success. The run waits
// to write its success line into a full pipe, so the signal comes when the new
// file is in place and the run is not over: as soon as the file is there, and
// when the run waits in the write, which goes on waiting once the signal is
// taken (the pipe is read only then).
TEST_P(OutputSafety, SignalAfterTheCommitChangesNothing) {
  TempDir dir;
  writeFile(dir / "in.obj", faceLines(1000));
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    for (const bool in_the_write : {false, true}) {
      if (in_the_write && obj2qvr::testing::underEmulation()) continue;
      SCOPED_TRACE(std::string(strsignal(signal_number)) + (in_the_write ? ", in the write" : ""));
      writeFile(dir / "out.qvr", kOld);
      const ino_t old = inodeOf(dir / "out.qvr");
      Launch l = launch({"in.obj", "out.qvr"}, dir.path);
      l.out = Stream::pipe();
      l.pipes_start_full = true;
      RunningTool running = start(l);
      const bool committed = waitUntil(running, [&] {
        return inodeOf(dir / "out.qvr") != old &&
               namesIn(dir.path) == std::set<std::string>{"in.obj", "out.qvr"} &&
               (!in_the_write || waitsWritingTo(running.pid(), STDOUT_FILENO));
      });
      if (committed) ::kill(running.pid(), signal_number);
      if (committed && in_the_write) {
        waitUntil(running, [&] {
          return !signalPending(running.pid(), signal_number) && waitsWritingTo(running.pid(), STDOUT_FILENO);
        });
      }
      const RunResult outcome = running.finish();
      ASSERT_TRUE(committed) << "the run ended before its file was in place: " << outcome.err;
      EXPECT_EQ(outcome.signal, 0);
      EXPECT_EQ(outcome.exit_status, 0);
      EXPECT_EQ(outcome.out, "Saved to out.qvr\n");
      EXPECT_EQ(outcome.err, "");
      EXPECT_TRUE(sameBytes(readFile(dir / "out.qvr"), faceQvr(1000)));
    }
  }
}

// Runs the tool on a large input, read on several threads into a new file
// made before the reading, and sends `signal_number` while the run waits to
// write its messages into a full pipe: while the new file exists and before
// it is put in place. The output is in a folder of its own.
RunResult signalWhileTheNewFileWaits(Launch l, const fs::path& dir, int signal_number) {
  l.err = Stream::pipe();
  l.pipes_start_full = true;
  RunningTool running = start(l);
  const bool writing = waitForTheWrite(running, dir / "sub");
  if (writing) ::kill(running.pid(), signal_number);
  RunResult outcome = running.finish();
  EXPECT_TRUE(writing) << "the run ended before the signal could be sent: " << outcome.err;
  return outcome;
}

constexpr std::size_t kHeldFaces = 600000;  // 4.8 MB of input, read on several threads

#define SKIP_UNLESS_SEVERAL_PROCESSORS()                                                            \
  if (obj2qvr::usableProcessorCount() < 2) {                                                        \
    GTEST_SKIP() << "needs two processors, on which the new file is made before the input is read"; \
  }

// A signal that was ignored when the tool started (nohup) stays ignored, also
// while a named temporary file exists.
TEST_P(OutputSafety, IgnoredHangupLetsTheRunFinish) {
  SKIP_UNLESS_SEVERAL_PROCESSORS();
  TempDir dir;
  fs::create_directory(dir / "sub");
  writeFile(dir / "in.obj", "vn 0 0 1\n" + faceLines(kHeldFaces));
  Launch l = launch({"in.obj", "sub/out.qvr"}, dir.path);
  l.ignored_signals = {SIGHUP};
  const RunResult outcome = signalWhileTheNewFileWaits(l, dir.path, SIGHUP);
  EXPECT_EQ(outcome.signal, 0);
  EXPECT_EQ(outcome.exit_status, 0);
  EXPECT_EQ(outcome.out, "Saved to sub/out.qvr\n");
  EXPECT_EQ(outcome.err, "Unsupported command: 'vn'\n");
  EXPECT_TRUE(sameBytes(readFile(dir / "sub" / "out.qvr"), faceQvr(kHeldFaces)));
  EXPECT_EQ(namesIn(dir / "sub"), (std::set<std::string>{"out.qvr"}));
}

// Before the commit a signal ends the run, and takes a named temporary file
// with it from the output's folder, whichever folder the run started in.
TEST_P(OutputSafety, SignalBeforeTheCommitKeepsTheOldFile) {
  SKIP_UNLESS_SEVERAL_PROCESSORS();
  TempDir dir;
  fs::create_directory(dir / "sub");
  writeFile(dir / "in.obj", "vn 0 0 1\n" + faceLines(kHeldFaces));
  writeFile(dir / "sub" / "out.qvr", kOld);
  const RunResult outcome =
      signalWhileTheNewFileWaits(launch({"in.obj", "sub/out.qvr"}, dir.path), dir.path, SIGTERM);
  EXPECT_EQ(outcome.signal, SIGTERM);
  EXPECT_EQ(outcome.out, "");
  EXPECT_TRUE(sameBytes(readFile(dir / "sub" / "out.qvr"), kOld));
  EXPECT_EQ(namesIn(dir / "sub"), (std::set<std::string>{"out.qvr"}));
  EXPECT_EQ(namesIn(dir.path), (std::set<std::string>{"in.obj", "sub"}));
}

// ---------------------------------------------------------------------------
// Two runs, one output path

// Two runs write the same path at once, over and over, while the test reads the
// path: every read, and the final file, is one whole file, never a mix.
TEST_P(OutputSafety, ConcurrentRunsLeaveOneWholeFile) {
  TempDir dir;
  writeFile(dir / "a.obj", faceLines(30000));
  writeFile(dir / "b.obj", vertexLines(50000));
  writeFile(dir / "out.qvr", kOld);
  const std::string a = faceQvr(30000);
  const std::string b = vertexQvr(50000);
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::atomic<int> mixed{0};
  // Under an emulator the path is read only between the rounds: a process with
  // threads that forks may leave its child hanging there.
  std::thread reader;
  if (!obj2qvr::testing::underEmulation()) {
    reader = std::thread([&] {
      while (!stop) {
        const std::string seen = readFile(dir / "out.qvr");
        if (seen != kOld && seen != a && seen != b) ++mixed;
        ++reads;
      }
    });
  }
  for (int round = 0; round < 25; ++round) {
    RunningTool first = start(launch({"a.obj", "out.qvr"}, dir.path));
    RunningTool second = start(launch({"b.obj", "out.qvr"}, dir.path));
    const RunResult one = first.finish();
    const RunResult two = second.finish();
    EXPECT_EQ(one.exit_status, 0) << one.err;
    EXPECT_EQ(two.exit_status, 0) << two.err;
    EXPECT_EQ(one.out, "Saved to out.qvr\n");
    EXPECT_EQ(two.out, "Saved to out.qvr\n");
    const std::string result = readFile(dir / "out.qvr");
    EXPECT_TRUE(result == a || result == b) << "round " << round << ": " << result.size() << " bytes";
  }
  stop = true;
  if (reader.joinable()) {
    reader.join();
  }
  EXPECT_EQ(mixed, 0) << "of " << reads << " reads";
  EXPECT_EQ(namesIn(dir.path), (std::set<std::string>{"a.obj", "b.obj", "out.qvr"}));
}

// ---------------------------------------------------------------------------
// Standard output

// When the output is standard output's own file, the QVR bytes are all that
// goes into it: through a pipe, into a file opened with '>', and into a file
// that is both the output path and standard output.
TEST_P(OutputSafety, StandardOutputAsTheOutput) {
  TempDir dir;
  writeFile(dir / "in.obj", faceLines(20000));  // more than one write block
  const std::string expected = faceQvr(20000);

  Launch piped = launch({"in.obj", "/dev/stdout"}, dir.path);
  piped.out = Stream::pipe();
  RunResult outcome = run(piped);
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  EXPECT_TRUE(sameBytes(outcome.out, expected)) << "through a pipe";

  // Standard output opened by '>', and opened for reading and writing by
  // '1<>', on the output: either way the very file is written, not replaced.
  for (const auto& [path, mode] :
       {std::pair{"/dev/stdout", Stream::Kind::Truncated}, std::pair{"out.qvr", Stream::Kind::Truncated},
        std::pair{"out.qvr", Stream::Kind::ReadWrite}}) {
    SCOPED_TRACE(std::string(path) + (mode == Stream::Kind::ReadWrite ? " through 1<>" : " through >"));
    writeFile(dir / "out.qvr", kOld);
    const ino_t inode = inodeOf(dir / "out.qvr");
    Launch redirected = launch({"in.obj", path}, dir.path);
    redirected.out = Stream{mode, (dir / "out.qvr").string()};
    outcome = run(redirected);
    EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    EXPECT_TRUE(sameBytes(readFile(dir / "out.qvr"), expected));
    EXPECT_EQ(inodeOf(dir / "out.qvr"), inode) << "standard output's file was replaced, not written";
    EXPECT_EQ(namesIn(dir.path), (std::set<std::string>{"in.obj", "out.qvr"}));
  }
}

// A path through /proc/self/fd stands for an open file, not for the path that
// its link shows: the file is written in place, even when it has no name left.
TEST_P(OutputSafety, DescriptorPathIsWrittenInPlace) {
  TempDir dir;
  writeFile(dir / "in.obj", faceLines(20000));
  writeFile(dir / "out.qvr", kOld);
  const ino_t inode = inodeOf(dir / "out.qvr");
  Launch l = launch({"in.obj", "/dev/fd/3"}, dir.path);
  l.fd3_file = (dir / "out.qvr").string();
  RunResult outcome = run(l);
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "Saved to /dev/fd/3\n");
  EXPECT_TRUE(sameBytes(readFile(dir / "out.qvr"), faceQvr(20000)));
  EXPECT_EQ(inodeOf(dir / "out.qvr"), inode) << "the file was replaced, not written";

  l.args = {"in.obj", "/proc/self/fd/3"};
  l.fd3_file = (dir / "removed.qvr").string();
  l.fd3_removed = true;
  outcome = run(l);
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "Saved to /proc/self/fd/3\n");
  EXPECT_EQ(namesIn(dir.path), (std::set<std::string>{"in.obj", "out.qvr"}));
}

// Started with standard output closed, the output file must not take its
// number: the success line, longer than standard output's buffer here, would
// then be written into the file. It goes nowhere and fails as a write to a
// closed standard output does.
TEST_P(OutputSafety, StandardOutputClosedWithALongPath) {
  TempDir dir;
  writeFile(dir / "in.obj", faceLines(10));
  std::string output;
  for (int level = 0; level < 16; ++level) {
    output += std::string(250, 'd') + "/";
  }
  fs::create_directories(dir / output);
  output += std::string(70, 'q') + ".qvr";  // 4090 bytes
  Launch l = launch({"in.obj", output}, dir.path);
  l.out = Stream::closed();
  const RunResult outcome = run(l);
  EXPECT_EQ(outcome.exit_status, 1);
  EXPECT_EQ(outcome.err, report("Enforcement failed (Bad file descriptor)", "console", "standard output",
                                "printLine <- main"));
  // The whole path is longer than the system takes: read it a folder at a time.
  int folder = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
  for (std::size_t from = 0, slash; (slash = output.find('/', from)) != std::string::npos; from = slash + 1) {
    int inner = ::openat(folder, output.substr(from, slash - from).c_str(), O_RDONLY | O_DIRECTORY);
    ::close(folder);
    folder = inner;
  }
  ASSERT_GE(folder, 0);
  const fs::path previous = fs::current_path();
  ASSERT_EQ(::fchdir(folder), 0);
  ::close(folder);
  EXPECT_TRUE(sameBytes(readFile(output.substr(output.rfind('/') + 1)), faceQvr(10)));
  fs::current_path(previous);
}

// Without /proc an unnamed file could not be given a name: the named temporary
// file serves instead.
TEST_P(OutputSafety, WithoutProc) {
#ifdef OBJ2QVR_SANITIZED
  GTEST_SKIP() << "the sanitizers' leak checker cannot run without /proc";
#endif
  if (!isRoot()) GTEST_SKIP() << "needs root to run the tool without /proc";
  TempDir dir;
  writeFile(dir / "in.obj", faceLines(20000));
  writeFile(dir / "out.qvr", kOld);
  Launch l = launch({"in.obj", "out.qvr"}, dir.path);
  l.without_proc = true;
  const RunResult outcome = run(l);
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "Saved to out.qvr\n");
  EXPECT_TRUE(sameBytes(readFile(dir / "out.qvr"), faceQvr(20000)));
  EXPECT_EQ(namesIn(dir.path), (std::set<std::string>{"in.obj", "out.qvr"}));
}

// ---------------------------------------------------------------------------
// What the replaced file keeps

// A symbolic link at the output path stays a link; the file it leads to is
// replaced, or created when the link dangles.
TEST_P(OutputSafety, SymbolicLinksAreFollowed) {
  TempDir dir;
  writeFile(dir / "in.obj", faceLines(10));
  fs::create_directory(dir / "sub");
  writeFile(dir / "sub" / "target.qvr", kOld);
  fs::permissions(dir / "sub" / "target.qvr", fs::perms(0640));
  fs::create_symlink("sub/target.qvr", dir / "link.qvr");
  fs::create_symlink((dir / "link.qvr").string(), dir / "chain.qvr");  // absolute, to another link
  fs::create_symlink("sub/new.qvr", dir / "dangling.qvr");
  const std::string expected = faceQvr(10);
  for (const char* link : {"link.qvr", "chain.qvr", "dangling.qvr"}) {
    SCOPED_TRACE(link);
    const fs::path target = fs::read_symlink(dir / link);
    const ino_t old = inodeOf(dir / target);
    const RunResult outcome = run(launch({"in.obj", link}, dir.path));
    EXPECT_NE(inodeOf(dir / target), old) << "written in place, not replaced";
    EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "Saved to " + std::string(link) + "\n");
    ASSERT_TRUE(fs::is_symlink(dir / link));
    EXPECT_EQ(fs::read_symlink(dir / link), target);
    EXPECT_TRUE(sameBytes(readFile(dir / link), expected));
    writeFile(dir / "sub" / "target.qvr", kOld);
  }
  EXPECT_EQ(fs::status(dir / "sub" / "target.qvr").permissions(), fs::perms(0640));
  EXPECT_EQ(namesIn(dir.path),
            (std::set<std::string>{"chain.qvr", "dangling.qvr", "in.obj", "link.qvr", "sub"}));
  EXPECT_EQ(namesIn(dir / "sub"), (std::set<std::string>{"new.qvr", "target.qvr"}));
}

// A relative link leads from the folder it is in, wherever the run starts: a
// file of the target's name in the run's folder stays as it is, and so does
// another hard link to the old target.
TEST_P(OutputSafety, RelativeLinkFromAnotherFolder) {
  TempDir dir;
  writeFile(dir / "in.obj", faceLines(10));
  fs::create_directory(dir / "sub");
  writeFile(dir / "sub" / "target.qvr", kOld);
  fs::create_hard_link(dir / "sub" / "target.qvr", dir / "sub" / "other.qvr");
  fs::create_symlink("target.qvr", dir / "sub" / "link.qvr");
  writeFile(dir / "target.qvr", "not the link's target\n");
  const RunResult outcome = run(launch({"in.obj", "sub/link.qvr"}, dir.path));
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "Saved to sub/link.qvr\n");
  EXPECT_EQ(fs::read_symlink(dir / "sub" / "link.qvr"), "target.qvr");
  EXPECT_TRUE(sameBytes(readFile(dir / "sub" / "target.qvr"), faceQvr(10)));
  EXPECT_TRUE(sameBytes(readFile(dir / "sub" / "other.qvr"), kOld));
  EXPECT_TRUE(sameBytes(readFile(dir / "target.qvr"), "not the link's target\n"));
  EXPECT_EQ(namesIn(dir / "sub"), (std::set<std::string>{"link.qvr", "other.qvr", "target.qvr"}));
  EXPECT_EQ(namesIn(dir.path), (std::set<std::string>{"in.obj", "sub", "target.qvr"}));
}

// The output's folder is the one the path named when the run started: a
// folder renamed meanwhile, and a link to another folder put in its place (as
// anyone may in a folder that others can write), move nothing to that other
// folder, whose file of the same name keeps its content and attributes. The
// run is held at a point of its own while the folder is replaced: a small
// input comes through a FIFO, which the run opens after its output's folder
// and reads to its end before it makes the file; a large one, read on
// several threads into a file made before the reading, waits to write its
// messages into a full pipe before the file is put in place.
TEST_P(OutputSafety, FolderReplacedDuringTheRun) {
  for (const bool large : {false, true}) {
    SCOPED_TRACE(large ? "a large input" : "a small input through a FIFO");
    TempDir dir;
    fs::create_directory(dir / "work");
    fs::create_directory(dir / "elsewhere");
    writeFile(dir / "work" / "out.qvr", kOld);
    ASSERT_EQ(::chmod((dir / "work" / "out.qvr").c_str(), 0640), 0);
    writeFile(dir / "elsewhere" / "out.qvr", "private\n");
    ASSERT_EQ(::chmod((dir / "elsewhere" / "out.qvr").c_str(), 0600), 0);
    const ino_t private_inode = inodeOf(dir / "elsewhere" / "out.qvr");
    const std::size_t faces = large ? 600000 : 10;
    const std::string input = "vn 0 0 1\n" + faceLines(faces);
    auto replace_the_folder = [&] {
      fs::rename(dir / "work", dir / "moved");
      fs::create_directory_symlink("elsewhere", dir / "work");
    };
    Launch l = launch({"in.obj", "work/out.qvr"}, dir.path);
    RunResult outcome;
    if (large) {
      writeFile(dir / "in.obj", input);
      l.err = Stream::pipe();
      l.pipes_start_full = true;
      RunningTool running = start(l);
      const bool started = waitForTheWrite(running, dir.path);
      if (started) replace_the_folder();
      outcome = running.finish();
      ASSERT_TRUE(started) << outcome.err;
    } else {
      ASSERT_EQ(::mkfifo((dir / "in.obj").c_str(), 0644), 0);
      RunningTool running = start(l);
      int fifo = -1;
      const bool reading = waitUntil(running, [&] {
        fifo = ::open((dir / "in.obj").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return fifo >= 0;
      });
      if (reading) {
        replace_the_folder();
        ::fcntl(fifo, F_SETFL, 0);
        EXPECT_EQ(::write(fifo, input.data(), input.size()), static_cast<ssize_t>(input.size()));
        ::close(fifo);
      }
      outcome = running.finish();
      ASSERT_TRUE(reading) << outcome.err;
    }
    EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "Saved to work/out.qvr\n");
    EXPECT_EQ(outcome.err, "Unsupported command: 'vn'\n");
    EXPECT_TRUE(sameBytes(readFile(dir / "moved" / "out.qvr"), faceQvr(faces)));
    EXPECT_EQ(fs::status(dir / "moved" / "out.qvr").permissions(), fs::perms(0640));
    EXPECT_EQ(namesIn(dir / "moved"), (std::set<std::string>{"out.qvr"}));
    EXPECT_TRUE(sameBytes(readFile(dir / "elsewhere" / "out.qvr"), "private\n"));
    EXPECT_EQ(fs::status(dir / "elsewhere" / "out.qvr").permissions(), fs::perms(0600));
    EXPECT_EQ(inodeOf(dir / "elsewhere" / "out.qvr"), private_inode);
    EXPECT_EQ(namesIn(dir / "elsewhere"), (std::set<std::string>{"out.qvr"}));
  }
}

// Opens the folder `relative` below `base` a folder at a time, making the
// folders that are missing: a path longer than the system takes whole.
int openDeepFolder(const fs::path& base, const std::string& relative) {
  int folder = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (std::size_t from = 0, slash; folder >= 0 && (slash = relative.find('/', from)) != std::string::npos;
       from = slash + 1) {
    const std::string name = relative.substr(from, slash - from);
    ::mkdirat(folder, name.c_str(), 0755);
    const int inner = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(folder);
    folder = inner;
  }
  return folder;
}

// An output path of nearly the longest length the system opens, with a short
// name in a deep folder: the temporary names are relative to the folder, so
// the run works wherever writing the path would, and fails where it would.
TEST_P(OutputSafety, LongOutputPath) {
  TempDir dir;
  writeFile(dir / "in.obj", faceLines(10));
  std::string folder_path;
  for (int level = 0; level < 16; ++level) folder_path += std::string(250, 'd') + "/";
  folder_path += std::string(56, 'e') + "/";
  const std::string output = folder_path + "o.qvr";
  ASSERT_EQ(output.size(), 4078u);
  const int folder = openDeepFolder(dir.path, folder_path);
  ASSERT_GE(folder, 0) << std::strerror(errno);
  auto contents = [folder] {
    std::set<std::string> names;
    DIR* listing = ::fdopendir(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    while (const dirent* entry = ::readdir(listing)) {
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
        names.insert(entry->d_name);
      }
    }
    ::closedir(listing);
    return names;
  };
  auto read_output = [folder] {
    std::string bytes;
    const int fd = ::openat(folder, "o.qvr", O_RDONLY | O_CLOEXEC);
    char buffer[4096];
    for (ssize_t got; fd >= 0 && (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
      bytes.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return bytes;
  };
  for (const bool older_output : {false, true}) {
    SCOPED_TRACE(older_output ? "replacing a file" : "a new file");
    const RunResult outcome = run(launch({"in.obj", output}, dir.path));
    EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "Saved to " + output + "\n");
    EXPECT_EQ(outcome.err, "");
    EXPECT_TRUE(sameBytes(read_output(), faceQvr(10)));
    EXPECT_EQ(contents(), (std::set<std::string>{"o.qvr"}));
    const int old = ::openat(folder, "o.qvr", O_WRONLY | O_TRUNC | O_CLOEXEC);
    EXPECT_EQ(::write(old, kOld.data(), kOld.size()), static_cast<ssize_t>(kOld.size()));
    ::close(old);
  }
  // One byte more than the system takes, with a name that the folder could hold.
  const std::string too_long = folder_path + std::string(PATH_MAX - folder_path.size(), 'o');
  ASSERT_EQ(too_long.size(), std::size_t{PATH_MAX});
  const RunResult outcome = run(launch({"in.obj", too_long}, dir.path));
  EXPECT_EQ(outcome.exit_status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, report("Cannot open file `" + too_long + "' in mode `wb' (File name too long)",
                                "output", too_long, kOpenOutputTrace));
  EXPECT_EQ(contents(), (std::set<std::string>{"o.qvr"}));
  ::close(folder);
}

// The new file gets the permission bits of the file it replaces, whatever the
// file-creation mask; a file that did not exist gets 0666 less the mask. As root
// the owner and group are kept too.
TEST_P(OutputSafety, ModeAndOwnerAreKept) {
  TempDir dir;
  writeFile(dir / "in.obj", faceLines(10));
  struct Case {
    std::optional<mode_t> existing;
    mode_t mask;
    mode_t expected;
  };
  // Root may replace a read-only file, as it may write it in place.
  const Case cases[] = {{0600, 022, 0600}, {0755, 077, 0755},         {0606, 0, 0606},
                        {0444, 022, 0444}, {std::nullopt, 027, 0640}, {std::nullopt, 0, 0666}};
  for (const Case& c : cases) {
    if (c.existing == 0444 && !isRoot()) continue;
    SCOPED_TRACE(c.existing ? "existing " + std::to_string(*c.existing) : std::string("new"));
    fs::remove(dir / "out.qvr");
    if (c.existing) {
      writeFile(dir / "out.qvr", kOld);
      ASSERT_EQ(::chmod((dir / "out.qvr").c_str(), *c.existing), 0);
    }
    Launch l = launch({"in.obj", "out.qvr"}, dir.path);
    l.umask = c.mask;
    const RunResult outcome = run(l);
    ASSERT_EQ(outcome.exit_status, 0) << outcome.err;
    struct stat status {};
    ASSERT_EQ(::stat((dir / "out.qvr").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, c.expected);
    EXPECT_TRUE(sameBytes(readFile(dir / "out.qvr"), faceQvr(10)));
  }
  if (isRoot()) {
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(::chown((dir / "out.qvr").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_EQ(run(launch({"in.obj", "out.qvr"}, dir.path)).exit_status, 0);
    struct stat status {};
    ASSERT_EQ(::stat((dir / "out.qvr").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, nobody->pw_uid);
    EXPECT_EQ(status.st_gid, nobody->pw_gid);
  }
}

// A replaced file of another owner or group: the new file keeps the group
// wherever the user belongs to it, also as a supplementary group, and else
// gets the user's own. (As root the owner is kept too: see above.)
TEST_P(OutputSafety, GroupIsKeptWhereTheUserBelongsToIt) {
  const passwd* nobody = ::getpwnam("nobody");
  if (!isRoot() || nobody == nullptr) GTEST_SKIP() << "needs root and the user nobody";
  constexpr gid_t kShared = 4242;  // a group that the run gets as a supplementary one
  constexpr uid_t kOtherOwner = 4243;
  struct Case {
    const char* name;
    uid_t owner;
    std::vector<gid_t> groups;
    gid_t expected_group;
  };
  const Case cases[] = {
      {"another owner's file in a group of the user", kOtherOwner, {kShared}, kShared},
      {"the user's own file in another group of the user", nobody->pw_uid, {kShared}, kShared},
      {"the user's own file in a group the user is not in", nobody->pw_uid, {}, nobody->pw_gid},
  };
  TempDir dir;
  fs::permissions(dir.path, fs::perms(0777));
  writeFile(dir / "in.obj", faceLines(10));
  fs::permissions(dir / "in.obj", fs::perms(0644));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir / "out.qvr", kOld);
    ASSERT_EQ(::chown((dir / "out.qvr").c_str(), c.owner, kShared), 0);
    ASSERT_EQ(::chmod((dir / "out.qvr").c_str(), 0666), 0);
    const ino_t old = inodeOf(dir / "out.qvr");
    obj2qvr::testing::RunOptions options;
    options.binary = GetParam().path;
    options.working_dir = dir.path.string();
    options.user = "nobody";
    options.groups = c.groups;
    const obj2qvr::testing::RunResult result = obj2qvr::testing::runTool({"in.obj", "out.qvr"}, options);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, "Saved to out.qvr\n");
    struct stat status {};
    ASSERT_EQ(::stat((dir / "out.qvr").c_str(), &status), 0);
    EXPECT_NE(status.st_ino, old) << "written in place, not replaced";
    EXPECT_EQ(status.st_uid, nobody->pw_uid);
    EXPECT_EQ(status.st_gid, c.expected_group);
    EXPECT_EQ(status.st_mode & 07777, 0666u);
    EXPECT_TRUE(sameBytes(readFile(dir / "out.qvr"), faceQvr(10)));
  }
}

// A shell command's standard output, or nothing when it fails.
std::optional<std::string> commandOutput(const std::string& command) {
  obj2qvr::testing::RunOptions options;
  options.binary = "/bin/sh";
  options.host_program = true;
  const RunResult result = obj2qvr::testing::runTool({"-c", command}, options);
  return result.exit_status == 0 ? std::optional(result.out) : std::nullopt;
}

bool haveAclTools() { return commandOutput("command -v setfacl && command -v getfacl").has_value(); }

// The access control list of a file, as getfacl shows it.
std::string aclOf(const fs::path& path) {
  return commandOutput("getfacl --omit-header '" + path.string() + "'").value_or("<getfacl failed>");
}

// Whether the user nobody may open `path` for reading, tried by a program
// that runs as that user and opens the file (reading none of it).
bool nobodyCanRead(const fs::path& path) {
  obj2qvr::testing::RunOptions options;
  options.binary = "/usr/bin/head";
  options.host_program = true;
  options.user = "nobody";
  const RunResult result = obj2qvr::testing::runTool({"-c", "0", "--", path.string()}, options);
  if (result.exit_status != 0 && result.exit_status != 1) throw std::runtime_error("cannot run as nobody");
  return result.exit_status == 0;
}

std::optional<std::string> attributeOf(const fs::path& path, const char* name) {
  char value[256];
  const ssize_t size = ::getxattr(path.c_str(), name, value, sizeof value);
  return size >= 0 ? std::optional(std::string(value, static_cast<std::size_t>(size))) : std::nullopt;
}

// A file capability (CAP_NET_BIND_SERVICE, permitted and effective) as the
// kernel stores it: struct vfs_cap_data, revision 2.
const std::string kCapability = le32(0x02000001) + le32(1u << 10) + le32(0) + le32(0) + le32(0);

#define SKIP_UNLESS_ACLS(folder)                                                             \
  if (!isRoot() || ::getpwnam("nobody") == nullptr) {                                        \
    GTEST_SKIP() << "needs root and the user nobody, to see what nobody may read";           \
  }                                                                                          \
  if (!haveAclTools()) {                                                                     \
    GTEST_SKIP() << "needs setfacl and getfacl (the package acl)";                           \
  }                                                                                          \
  writeFile((folder) / "probe", "");                                                         \
  if (!commandOutput("setfacl -m u:nobody:r '" + ((folder) / "probe").string() + "'")) {     \
    GTEST_SKIP() << "the file system of " << (folder) << " has no ACLs";                     \
  }                                                                                          \
  if (::setxattr(((folder) / "probe").c_str(), "user.probe", "1", 1, 0) != 0) {              \
    GTEST_SKIP() << "the file system of " << (folder) << " has no user extended attributes"; \
  }                                                                                          \
  fs::remove((folder) / "probe");

// The access rules of a replaced file hold for its successor, as they do
// after 'sed -i' or 'cp -a': its ACL (here one that denies a user a file that
// all others may read), and its other extended attributes. A folder's default
// ACL, which gives every new file its entries, gives the new file none that
// the old one lacked. File capabilities are not carried over, as the
// set-user-ID bit is not.
TEST_P(OutputSafety, AccessRulesAndAttributesAreKept) {
  TempDir dir;
  fs::permissions(dir.path, fs::perms(0755));
  SKIP_UNLESS_ACLS(dir.path);
  writeFile(dir / "in.obj", faceLines(10));
  struct Case {
    const char* name;
    mode_t mode;
    std::string setfacl_file;    // setfacl options for the old file
    std::string setfacl_folder;  // for its folder, once the old file is there
    uid_t owner = 0;
    bool without_file_owner_capability =
        false;  // the run's: root, who may then set only its own files' attributes
  };
  const Case cases[] = {
      {"an ACL entry that denies a user", 0644, "-m u:nobody:---", ""},
      {"a default ACL of the folder that would grant a user", 0640, "", "-d -m u:nobody:rw"},
      {"both", 0644, "-m u:nobody:---", "-d -m u:nobody:rw"},
      {"another user's file, replaced by root without CAP_FOWNER", 0644, "-m u:nobody:---", "", 4243, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir / "folder";
    fs::remove_all(folder);
    fs::create_directory(folder);
    const fs::path out = folder / "out.qvr";
    writeFile(out, kOld);
    ASSERT_EQ(::chown(out.c_str(), c.owner, 0), 0);
    ASSERT_EQ(::chmod(out.c_str(), c.mode), 0);
    if (!c.setfacl_file.empty()) {
      ASSERT_TRUE(commandOutput("setfacl " + c.setfacl_file + " '" + out.string() + "'"));
    }
    if (!c.setfacl_folder.empty()) {
      ASSERT_TRUE(commandOutput("setfacl " + c.setfacl_folder + " '" + folder.string() + "'"));
    }
    ASSERT_EQ(::setxattr(out.c_str(), "user.origin", "scanner 7", 9, 0), 0);
    ASSERT_EQ(::setxattr(out.c_str(), "security.capability", kCapability.data(), kCapability.size(), 0), 0);
    const std::string acl = aclOf(out);
    ASSERT_FALSE(nobodyCanRead(out));
    const ino_t old = inodeOf(out);
    Launch l = launch({"in.obj", "folder/out.qvr"}, dir.path);
    l.without_file_owner_capability = c.without_file_owner_capability;
    const RunResult outcome = run(l);
    EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "Saved to folder/out.qvr\n");
    EXPECT_EQ(outcome.err, "");
    EXPECT_TRUE(sameBytes(readFile(out), faceQvr(10)));
    EXPECT_NE(inodeOf(out), old) << "written in place, not replaced";
    EXPECT_EQ(aclOf(out), acl);
    EXPECT_FALSE(nobodyCanRead(out));
    EXPECT_EQ(fs::status(out).permissions(), fs::perms(c.mode));
    struct stat status {};
    ASSERT_EQ(::stat(out.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, c.owner);
    EXPECT_EQ(attributeOf(out, "user.origin"), "scanner 7");
    EXPECT_EQ(attributeOf(out, "security.capability"), std::nullopt);
  }
}

// While a named temporary file is written, it is no more open than the file
// it replaces: it never has what the folder's default ACL would give it. (An
// unnamed file cannot be opened by name at all.)
TEST_P(OutputSafety, NamedTemporaryFileIsNoMoreOpenThanTheOldOne) {
  if (std::string(GetParam().name) != "NamedTemporary") GTEST_SKIP() << "for the named temporary file";
  SKIP_UNLESS_SEVERAL_PROCESSORS();
  TempDir dir;
  fs::permissions(dir.path, fs::perms(0755));
  SKIP_UNLESS_ACLS(dir.path);
  fs::create_directory(dir / "sub");
  writeFile(dir / "in.obj", "vn 0 0 1\n" + faceLines(kHeldFaces));
  writeFile(dir / "sub" / "out.qvr", kOld);
  ASSERT_EQ(::chmod((dir / "sub" / "out.qvr").c_str(), 0640), 0);
  ASSERT_TRUE(commandOutput("setfacl -d -m u:nobody:rw '" + (dir / "sub").string() + "'"));
  Launch l = launch({"in.obj", "sub/out.qvr"}, dir.path);
  l.err = Stream::pipe();
  l.pipes_start_full = true;
  RunningTool running = start(l);
  EXPECT_TRUE(waitForTheWrite(running, dir / "sub"));
  // Seen as soon as it is open: its bits may still be on their way from the
  // creation's 0600 to the old file's 0640, but never beyond those.
  for (const std::string& name : namesIn(dir / "sub")) {
    if (name == "out.qvr") continue;
    SCOPED_TRACE(name);
    EXPECT_EQ(fs::status(dir / "sub" / name).permissions() & ~fs::perms(0640), fs::perms::none);
    EXPECT_FALSE(nobodyCanRead(dir / "sub" / name));
  }
  const RunResult outcome = running.finish();
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  EXPECT_EQ(fs::status(dir / "sub" / "out.qvr").permissions(), fs::perms(0640));
  EXPECT_FALSE(nobodyCanRead(dir / "sub" / "out.qvr"));
}

// The attributes of a file that the user may write but not read cannot be
// read: the new file goes without them, after a warning, which comes where
// the run on one thread gives it also when the input is read on several.
TEST_P(OutputSafety, AttributesThatCannotBeReadAreWarnedOf) {
  TempDir dir;
  fs::permissions(dir.path, fs::perms(0755));
  SKIP_UNLESS_ACLS(dir.path);
  fs::create_directory(dir / "open");
  fs::permissions(dir / "open", fs::perms(0777));
  for (const std::size_t faces : {std::size_t{10}, std::size_t{600000}}) {
    SCOPED_TRACE(std::to_string(faces) + " faces");
    writeFile(dir / "in.obj", "vn 0 0 1\n" + faceLines(faces));
    fs::permissions(dir / "in.obj", fs::perms(0644));
    fs::remove(dir / "open" / "out.qvr");  // root's, not the successor that the user owns
    writeFile(dir / "open" / "out.qvr", kOld);
    ASSERT_EQ(::chmod((dir / "open" / "out.qvr").c_str(), 0622), 0);
    ASSERT_EQ(::setxattr((dir / "open" / "out.qvr").c_str(), "user.note", "n", 1, 0), 0);
    // Readable, but not the user's to set: not carried over, and not warned of.
    ASSERT_EQ(::setxattr((dir / "open" / "out.qvr").c_str(), "security.capability", kCapability.data(),
                         kCapability.size(), 0),
              0);
    Launch l = launch({"in.obj", "open/out.qvr"}, dir.path);
    l.user = "nobody";
    const RunResult outcome = run(l);
    EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "Saved to open/out.qvr\n");
    EXPECT_EQ(outcome.err,
              "Unsupported command: 'vn'\nWarning: could not copy the extended attribute user.note of "
              "`open/out.qvr' to the new file (Permission denied)\n");
    EXPECT_TRUE(sameBytes(readFile(dir / "open" / "out.qvr"), faceQvr(faces)));
    EXPECT_EQ(attributeOf(dir / "open" / "out.qvr", "user.note"), std::nullopt);
  }
}

// The output path gets a new file: another hard link to the old file keeps the
// old content.
TEST_P(OutputSafety, HardLinkKeepsTheOldContent) {
  TempDir dir;
  writeFile(dir / "in.obj", faceLines(10));
  writeFile(dir / "out.qvr", kOld);
  fs::create_hard_link(dir / "out.qvr", dir / "other.qvr");
  const RunResult outcome = run(launch({"in.obj", "out.qvr"}, dir.path));
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  EXPECT_TRUE(sameBytes(readFile(dir / "out.qvr"), faceQvr(10)));
  EXPECT_TRUE(sameBytes(readFile(dir / "other.qvr"), kOld));
}

// ---------------------------------------------------------------------------
// Folders and files that may not be written, and paths that are not files

// As the user nobody when the test runs as root, since root may write anything.
TEST_P(OutputSafety, PermissionDenied) {
  if (isRoot() && ::getpwnam("nobody") == nullptr)
    GTEST_SKIP() << "running as root, and there is no user nobody";
  TempDir dir;
  writeFile(dir / "in.obj", faceLines(10));
  fs::create_directory(dir / "locked");
  writeFile(dir / "locked" / "writable.qvr", kOld);
  writeFile(dir / "read-only.qvr", kOld);
  fs::permissions(dir / "locked" / "writable.qvr", fs::perms(0666));
  fs::permissions(dir / "read-only.qvr", fs::perms(0444));
  fs::permissions(dir / "locked", fs::perms(0555));
  fs::permissions(dir.path, fs::perms(0777));
  fs::permissions(dir / "in.obj", fs::perms(0644));
  auto as_user = [&](std::vector<std::string> args) {
    Launch l = launch(std::move(args), dir.path);
    if (isRoot()) l.user = "nobody";
    return run(l);
  };
  for (const std::string path : {"locked/out.qvr", "read-only.qvr"}) {
    SCOPED_TRACE(path);
    const RunResult outcome = as_user({"in.obj", path});
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, report("Cannot open file `" + path + "' in mode `wb' (Permission denied)",
                                  "output", path, kOpenOutputTrace));
  }
  EXPECT_TRUE(sameBytes(readFile(dir / "read-only.qvr"), kOld));
  EXPECT_EQ(namesIn(dir.path), (std::set<std::string>{"in.obj", "locked", "read-only.qvr"}));
  EXPECT_EQ(namesIn(dir / "locked"), (std::set<std::string>{"writable.qvr"}));

  // A writable file in a folder that refuses new files is written in place.
  const ino_t inode = inodeOf(dir / "locked" / "writable.qvr");
  const RunResult outcome = as_user({"in.obj", "locked/writable.qvr"});
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "Saved to locked/writable.qvr\n");
  EXPECT_TRUE(sameBytes(readFile(dir / "locked" / "writable.qvr"), faceQvr(10)));
  EXPECT_EQ(inodeOf(dir / "locked" / "writable.qvr"), inode);
  EXPECT_EQ(namesIn(dir / "locked"), (std::set<std::string>{"writable.qvr"}));
  fs::permissions(dir / "locked", fs::perms(0755));  // so that the folder can be removed
}

// In a sticky folder (such as /tmp) only a file's owner, the folder's owner
// and root (with CAP_FOWNER) may replace a file. A file that the user may write but not replace
// is written in place, as in a folder that refuses new files; this is known
// before the input is read, so a large input read on several threads is
// written in place too. Everyone else's file is replaced.
TEST_P(OutputSafety, StickyFolder) {
  const passwd* nobody = ::getpwnam("nobody");
  if (!isRoot() || nobody == nullptr) GTEST_SKIP() << "needs root and the user nobody";
  TempDir dir;
  fs::permissions(dir.path, fs::perms(0755));
  fs::create_directory(dir / "sticky");
  const uid_t user = nobody->pw_uid;
  struct Case {
    const char* name;
    bool as_nobody;
    bool without_file_owner_capability;
    uid_t file_owner;
    uid_t folder_owner;
    std::size_t faces;
    bool in_place;
  };
  const Case cases[] = {
      {"root's file in root's folder", true, false, 0, 0, 10, true},
      {"the same, with an input read on several threads", true, false, 0, 0, 600000, true},
      {"the user's own file", true, false, user, 0, 10, false},
      {"root's file in the user's own folder", true, false, 0, user, 10, false},
      {"the user's file in the user's folder, replaced by root", false, false, user, user, 10, false},
      {"the same by root without CAP_FOWNER", false, true, user, user, 10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir / "in.obj", faceLines(c.faces));
    fs::permissions(dir / "in.obj", fs::perms(0644));
    ASSERT_EQ(::chown((dir / "sticky").c_str(), c.folder_owner, 0), 0);
    ASSERT_EQ(::chmod((dir / "sticky").c_str(), 01777), 0);
    writeFile(dir / "sticky" / "out.qvr", kOld);
    ASSERT_EQ(::chown((dir / "sticky" / "out.qvr").c_str(), c.file_owner, 0), 0);
    ASSERT_EQ(::chmod((dir / "sticky" / "out.qvr").c_str(), 0666), 0);
    const ino_t inode = inodeOf(dir / "sticky" / "out.qvr");
    Launch l = launch({"in.obj", "sticky/out.qvr"}, dir.path);
    if (c.as_nobody) l.user = "nobody";
    l.without_file_owner_capability = c.without_file_owner_capability;
    const RunResult outcome = run(l);
    EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "Saved to sticky/out.qvr\n");
    EXPECT_EQ(outcome.err, "");
    EXPECT_TRUE(sameBytes(readFile(dir / "sticky" / "out.qvr"), faceQvr(c.faces)));
    EXPECT_EQ(inodeOf(dir / "sticky" / "out.qvr") == inode, c.in_place);
    EXPECT_EQ(namesIn(dir / "sticky"), (std::set<std::string>{"out.qvr"}));
    fs::remove(dir / "sticky" / "out.qvr");
  }
}

TEST_P(OutputSafety, ReadOnlyFileSystem) {
  TempDir dir;
  SmallDisk disk(dir / "disk", "size=64k");
  SKIP_UNLESS_MOUNTED(disk);
  writeFile(dir / "in.obj", faceLines(10));
  writeFile(dir / "disk" / "old.qvr", kOld);
  writeFile(dir / "disk" / "mounted.qvr", "");  // where a file is mounted below
  disk.makeReadOnly();
  for (const std::string path : {"disk/new.qvr", "disk/old.qvr"}) {
    SCOPED_TRACE(path);
    const RunResult outcome = run(launch({"in.obj", path}, dir.path));
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, report("Cannot open file `" + path + "' in mode `wb' (Read-only file system)",
                                  "output", path, kOpenOutputTrace));
  }
  EXPECT_TRUE(sameBytes(readFile(dir / "disk" / "old.qvr"), kOld));
  EXPECT_EQ(namesIn(dir / "disk"), (std::set<std::string>{"mounted.qvr", "old.qvr"}));

  // A writable file mounted there from a writable file system: the folder
  // refuses the new file, and the file is written in place.
  writeFile(dir / "writable.qvr", kOld);
  const ino_t inode = inodeOf(dir / "writable.qvr");
  ASSERT_EQ(::mount((dir / "writable.qvr").c_str(), (dir / "disk" / "mounted.qvr").c_str(), nullptr, MS_BIND,
                    nullptr),
            0)
      << std::strerror(errno);
  const RunResult outcome = run(launch({"in.obj", "disk/mounted.qvr"}, dir.path));
  ::umount2((dir / "disk" / "mounted.qvr").c_str(), MNT_DETACH);
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "Saved to disk/mounted.qvr\n");
  EXPECT_TRUE(sameBytes(readFile(dir / "writable.qvr"), faceQvr(10)));
  EXPECT_EQ(inodeOf(dir / "writable.qvr"), inode);
}

// The open failures name the output path, never a temporary file, with the
// system's reason.
TEST_P(OutputSafety, OpenFailuresNameTheOutputPath) {
  TempDir dir;
  writeFile(dir / "in.obj", faceLines(10));
  fs::create_directory(dir / "folder");
  struct Case {
    std::string path;
    std::string reason;
  };
  fs::create_directory_symlink("folder/", dir / "to-folder");
  const Case cases[] = {{"missing/out.qvr", "No such file or directory"},
                        {"folder", "Is a directory"},
                        {"to-folder", "Is a directory"},
                        {"folder/", "Is a directory"},
                        {"missing/", "Is a directory"},
                        {"in.obj/out.qvr", "Not a directory"},
                        {"", "No such file or directory"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const RunResult outcome = run(launch({"in.obj", c.path}, dir.path));
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, report("Cannot open file `" + c.path + "' in mode `wb' (" + c.reason + ")",
                                  "output", c.path, kOpenOutputTrace));
  }
  EXPECT_EQ(namesIn(dir.path), (std::set<std::string>{"folder", "in.obj", "to-folder"}));
  EXPECT_TRUE(fs::is_empty(dir / "folder"));
}

// A FIFO is written in place, to whoever reads it.
TEST_P(OutputSafety, FifoIsWrittenInPlace) {
  TempDir dir;
  writeFile(dir / "in.obj", faceLines(20000));
  ASSERT_EQ(::mkfifo((dir / "pipe.qvr").c_str(), 0644), 0);
  // The FIFO's reader is a process (cat), not a thread of the test: a process
  // with threads that forks may leave its child hanging under an emulator.
  Launch reading;
  reading.binary = "/bin/cat";
  reading.host_program = true;
  reading.args = {"pipe.qvr"};
  reading.working_dir = dir.path.string();
  RunningTool reader = start(reading);
  const RunResult outcome = run(launch({"in.obj", "pipe.qvr"}, dir.path));
  // Had the run not opened the FIFO, this lets the reader go.
  ::close(::open((dir / "pipe.qvr").c_str(), O_WRONLY | O_NONBLOCK));
  const RunResult received = reader.finish();
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "Saved to pipe.qvr\n");
  EXPECT_EQ(received.exit_status, 0);
  EXPECT_TRUE(sameBytes(received.out, faceQvr(20000)));
  EXPECT_EQ(namesIn(dir.path), (std::set<std::string>{"in.obj", "pipe.qvr"}));
}

INSTANTIATE_TEST_SUITE_P(Builds, OutputSafety, ::testing::ValuesIn(tools()),
                         [](const ::testing::TestParamInfo<Tool>& param_info) {
                           return std::string(param_info.param.name);
                         });

// ---------------------------------------------------------------------------
// Failures that only a preloaded library brings about (tests/fault_shim.cpp)

// Runs the dynamically linked build of the tool with the fault library
// preloaded and `faults` in its environment; nothing when there is none.
std::optional<obj2qvr::testing::RunResult> runWithFaults(const std::vector<std::string>& faults,
                                                         const fs::path& working_dir) {
#ifdef OBJ2QVR_DYNAMIC_BINARY
  if (obj2qvr::testing::underEmulation()) return std::nullopt;
  obj2qvr::testing::RunOptions options;
  options.binary = OBJ2QVR_DYNAMIC_BINARY;
  options.working_dir = working_dir.string();
  options.environment = faults;
  options.environment->push_back(std::string("LD_PRELOAD=") + OBJ2QVR_FAULT_SHIM);
  return obj2qvr::testing::runTool({"in.obj", "out.qvr"}, options);
#else
  (void)faults;
  (void)working_dir;
  return std::nullopt;
#endif
}

#define SKIP_WITHOUT_FAULTS(result)                                                                      \
  if (!(result)) {                                                                                       \
    GTEST_SKIP() << "needs the dynamically linked build, run natively (builds without sanitizers only)"; \
  }

// The close of the new file fails: nothing is put in place and nothing is
// said on standard output.
TEST(PreloadedFaults, FailedCloseKeepsTheOldFile) {
  TempDir dir;
  writeFile(dir / "in.obj", faceLines(10));
  writeFile(dir / "out.qvr", kOld);
  const auto result = runWithFaults({"FAULT_SHIM_FAIL_CLOSE=5"}, dir.path);
  SKIP_WITHOUT_FAULTS(result);
  EXPECT_EQ(result->exit_status, 1);
  EXPECT_EQ(result->out, "");
  EXPECT_EQ(result->err,
            report("Could not close file `out.qvr' (Input/output error)", "output", "out.qvr", kCloseTrace));
  EXPECT_TRUE(sameBytes(readFile(dir / "out.qvr"), kOld));
  EXPECT_EQ(namesIn(dir.path), (std::set<std::string>{"in.obj", "out.qvr"}));
}

// An ACL that cannot be given to the new file would leave it more open than
// the old one: the run fails and keeps the old file, its ACL and all. Any
// other extended attribute is a warning, and the run goes on.
TEST(PreloadedFaults, AttributesThatCannotBeSet) {
  TempDir dir;
  fs::permissions(dir.path, fs::perms(0755));
  SKIP_UNLESS_ACLS(dir.path);
  writeFile(dir / "in.obj", faceLines(10));
  struct Case {
    const char* attribute;
    int exit_status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"system.posix_acl_access", 1, "",
       report("Could not copy the access control list of `out.qvr' to the new file (Permission denied)",
              "output", "out.qvr", "keepAccessRules <- openQvrFile <- writeQvrFile <- main")},
      {"user.origin", 0, "Saved to out.qvr\n",
       "Warning: could not copy the extended attribute user.origin of `out.qvr' to the new file "
       "(Input/output error)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attribute);
    writeFile(dir / "out.qvr", kOld);
    ASSERT_TRUE(commandOutput("setfacl -m u:nobody:--- '" + (dir / "out.qvr").string() + "'"));
    ASSERT_EQ(::setxattr((dir / "out.qvr").c_str(), "user.origin", "scanner 7", 9, 0), 0);
    const std::string acl = aclOf(dir / "out.qvr");
    // Permission denied for the ACL: which must not make the run write the
    // old file in place, as a folder that refuses new files for want of
    // permission does.
    const std::string error = c.exit_status == 0 ? "5" : "13";
    const auto result =
        runWithFaults({std::string("FAULT_SHIM_FAIL_SETXATTR=") + c.attribute + "=" + error}, dir.path);
    SKIP_WITHOUT_FAULTS(result);
    EXPECT_EQ(result->exit_status, c.exit_status);
    EXPECT_EQ(result->out, c.out);
    EXPECT_EQ(result->err, c.err);
    EXPECT_TRUE(sameBytes(readFile(dir / "out.qvr"), c.exit_status == 0 ? faceQvr(10) : kOld));
    EXPECT_EQ(aclOf(dir / "out.qvr"), acl);
    EXPECT_FALSE(nobodyCanRead(dir / "out.qvr"));
    EXPECT_EQ(namesIn(dir.path), (std::set<std::string>{"in.obj", "out.qvr"}));
  }
}

// A file system without extended attributes has nothing to carry over; one
// that cannot list them may hide an ACL, and the run keeps the old file.
TEST(PreloadedFaults, AttributesThatCannotBeListed) {
  TempDir dir;
  writeFile(dir / "in.obj", faceLines(10));
  struct Case {
    const char* error;
    int exit_status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"95", 0, "Saved to out.qvr\n", ""},  // EOPNOTSUPP
      {"5", 1, "",
       report("Could not copy the access control list of `out.qvr' to the new file (Input/output error)",
              "output", "out.qvr", "keepAccessRules <- openQvrFile <- writeQvrFile <- main")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    writeFile(dir / "out.qvr", kOld);
    const auto result = runWithFaults({std::string("FAULT_SHIM_FAIL_LISTXATTR=") + c.error}, dir.path);
    SKIP_WITHOUT_FAULTS(result);
    EXPECT_EQ(result->exit_status, c.exit_status);
    EXPECT_EQ(result->out, c.out);
    EXPECT_EQ(result->err, c.err);
    EXPECT_TRUE(sameBytes(readFile(dir / "out.qvr"), c.exit_status == 0 ? faceQvr(10) : kOld));
    EXPECT_EQ(namesIn(dir.path), (std::set<std::string>{"in.obj", "out.qvr"}));
  }
}

}  // namespace
