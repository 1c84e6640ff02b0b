// The output appears whole or not at all: end-to-end runs of the built tool that
// fill a disk, hit a file size limit, are interrupted while writing, race each
// other for one output path, or write to standard output, a symbolic link or a
// file in a folder they may not write. Every check runs twice: with the tool as
// built, which writes an unnamed new file, and with its test build that writes a
// named temporary file, as on a file system without unnamed files.

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "failure.hpp"
#include "qvr_writer.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using obj2qvr::testing::readFile;
using obj2qvr::testing::TempDir;
using obj2qvr::testing::writeFile;
using namespace obj2qvr::testing::expected;

// ---------------------------------------------------------------------------
// Meshes and the bytes they convert to, built from the file format alone

std::string header(std::uint32_t vertices, std::uint32_t faces) {
  return std::string("QVR\0", 4) + le32(vertices) + le32(faces);
}

// `count` lines 'f 1 2 3' (8 bytes each) and their QVR file (15 bytes per face).
std::string faceLines(std::size_t count) { return repeat("f 1 2 3\n", count); }
std::string faceQvr(std::size_t count) {
  return header(0, static_cast<std::uint32_t>(count)) +
         repeat(le32(0) + le32(2) + le32(1) + std::string(3, '\0'), count);
}

// `count` lines 'v 1 2 3' and their QVR file (12 bytes per vertex).
std::string vertexLines(std::size_t count) { return repeat("v 1 2 3\n", count); }
std::string vertexQvr(std::size_t count) {
  return header(static_cast<std::uint32_t>(count), 0) +
         repeat(le32(0x3F800000) + le32(0x40000000) + le32(0x40400000), count);
}

const std::string kOld = "the older output, which must survive\n";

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

struct Launch {
  std::string binary;
  std::vector<std::string> args;  // after the program name
  std::string working_dir;
  enum class Out { Capture, Truncated, Closed, Pipe };
  Out out = Out::Capture;
  std::string out_file;                   // for Truncated: opened as the shell's '>' opens it
  std::optional<rlim_t> file_size_limit;  // as 'ulimit -f', in bytes
  std::optional<mode_t> umask;
  bool as_nobody = false;      // run as the user nobody (when the test runs as root)
  std::vector<int> ignored;    // signals ignored from the start, as nohup does
  std::string fd3_file;        // opened for writing as descriptor 3, as '3>FILE' does
  bool fd3_removed = false;    // and then removed, so that only the descriptor holds it
  bool without_proc = false;   // in a mount namespace of its own without /proc (needs root)
  bool one_processor = false;  // on the first processor of the test's affinity mask alone: one thread
};

struct Outcome {
  int exit_status = -1;  // -1 when a signal ended the run
  int signal = 0;
  std::string out;  // standard output, when captured or piped
  std::string err;
};

struct Running {
  pid_t pid = -1;
  int pipe_fd = -1;
  std::unique_ptr<TempDir> capture;
};

bool isRoot() { return ::geteuid() == 0; }

Running start(const Launch& launch) {
  Running running;
  running.capture = std::make_unique<TempDir>();
  const std::string out_path = (running.capture->path / "stdout").string();
  const std::string err_path = (running.capture->path / "stderr").string();
  // In a cross build the tool runs through the emulator (see runTool).
  std::vector<std::string> storage = obj2qvr::testing::emulatorCommand();
  if (!storage.empty()) {
    storage.insert(storage.end(), {"-0", launch.binary});
  }
  storage.push_back(launch.binary);
  storage.insert(storage.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  for (std::string& arg : storage) argv.push_back(arg.data());
  argv.push_back(nullptr);
  uid_t nobody_uid = 0;
  gid_t nobody_gid = 0;
  if (launch.as_nobody) {
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) throw std::runtime_error("there is no user nobody");
    nobody_uid = nobody->pw_uid;
    nobody_gid = nobody->pw_gid;
  }
  int pipe_fds[2] = {-1, -1};
  if (launch.out == Launch::Out::Pipe && ::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  cpu_set_t first_processor;
  CPU_ZERO(&first_processor);
  if (launch.one_processor) {
    cpu_set_t allowed;
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0)
      throw std::runtime_error("sched_getaffinity failed");
    for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) {
        CPU_SET(cpu, &first_processor);
        break;
      }
    }
  }

  pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::signal(SIGPIPE, SIG_DFL);
    for (int signal_number : launch.ignored) ::signal(signal_number, SIG_IGN);
    int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    int out_fd = -1;
    switch (launch.out) {
      case Launch::Out::Capture: out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600); break;
      case Launch::Out::Truncated:
        out_fd = ::open(launch.out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        break;
      case Launch::Out::Pipe:
        out_fd = pipe_fds[1];
        ::close(pipe_fds[0]);
        break;
      case Launch::Out::Closed: break;
    }
    if (out_fd >= 0) {
      ::dup2(out_fd, 1);
      ::close(out_fd);
    } else {
      ::close(1);
    }
    int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(err_fd, 2);
    ::close(err_fd);
    ::close_range(3, ~0U, 0);  // nothing that the test process holds open
    if (!launch.fd3_file.empty()) {
      if (::open(launch.fd3_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644) != 3) ::_exit(126);
      if (launch.fd3_removed) ::unlink(launch.fd3_file.c_str());
    }
    if (!launch.working_dir.empty() && ::chdir(launch.working_dir.c_str()) != 0) ::_exit(126);
    if (launch.umask) ::umask(*launch.umask);
    if (launch.without_proc &&
        (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
         ::umount2("/proc", MNT_DETACH) != 0)) {
      ::_exit(124);
    }
    if (launch.file_size_limit) {
      rlimit limit{*launch.file_size_limit, *launch.file_size_limit};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (launch.one_processor && ::sched_setaffinity(0, sizeof first_processor, &first_processor) != 0) {
      ::_exit(124);
    }
    if (launch.as_nobody &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(nobody_gid, nobody_gid, nobody_gid) != 0 ||
         ::setresuid(nobody_uid, nobody_uid, nobody_uid) != 0)) {
      ::_exit(125);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (launch.out == Launch::Out::Pipe) {
    ::close(pipe_fds[1]);
    running.pipe_fd = pipe_fds[0];
  }
  running.pid = child;
  return running;
}

Outcome finish(Running& running) {
  Outcome outcome;
  if (running.pipe_fd >= 0) {
    char buffer[65536];
    for (;;) {
      ssize_t got = ::read(running.pipe_fd, buffer, sizeof buffer);
      if (got > 0) {
        outcome.out.append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        break;
      }
    }
    ::close(running.pipe_fd);
  }
  int status = 0;
  while (::waitpid(running.pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    outcome.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    outcome.signal = WTERMSIG(status);
  }
  const fs::path captured = running.capture->path;
  if (running.pipe_fd < 0 && fs::exists(captured / "stdout")) outcome.out = readFile(captured / "stdout");
  outcome.err = readFile(captured / "stderr");
  return outcome;
}

Outcome run(const Launch& launch) {
  Running running = start(launch);
  return finish(running);
}

// The names in a folder, to show that a run left no temporary file behind.
std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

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
  const std::string expected = report("Wrote # instead of " + std::to_string(obj2qvr::kQvrBlockSize) +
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
};

// ---------------------------------------------------------------------------
// A disk that fills during the write

// Three ways to lose data on a full disk: a new output, an existing older
// output, and the input replaced by its own conversion. The input and the
// older output come out byte for byte as they were, and no temporary file stays.
TEST_P(OutputSafety, DiskFullDuringTheWrite) {
  TempDir dir;
  SmallDisk disk(dir / "disk", "size=1m");
  SKIP_UNLESS_MOUNTED(disk);
  // 480 kB of input become 900 kB of output, more than the disk has left.
  const std::string input = faceLines(60000);
  struct Case {
    const char* name;
    std::string output;
    bool older_output;
  };
  for (const Case& c : {Case{"new output", "out.qvr", false}, Case{"older output", "out.qvr", true},
                        Case{"input as output", "in.obj", false}}) {
    SCOPED_TRACE(c.name);
    writeFile(dir / "disk" / "in.obj", input);
    if (c.older_output) writeFile(dir / "disk" / "out.qvr", kOld);
    const auto names = namesIn(dir / "disk");
    const Outcome outcome = run(launch({"in.obj", c.output}, dir / "disk"));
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

// A mesh smaller than one write block meets the full disk only when the file is
// finished: that is a failure like any other, with nothing on standard output.
TEST_P(OutputSafety, DiskFullWhenTheFileIsFinished) {
  TempDir dir;
  SmallDisk disk(dir / "disk", "size=256k");
  SKIP_UNLESS_MOUNTED(disk);
  writeFile(dir / "in.obj", faceLines(1000));
  writeFile(dir / "disk" / "out.qvr", kOld);
  fillDisk(dir / "disk" / "filler");
  const Outcome outcome = run(launch({"in.obj", "disk/out.qvr"}, dir.path));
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
  constexpr rlim_t kLimit = 100000;
  struct Case {
    const char* name;
    std::size_t faces;
    std::string output;
    bool older_output;
    std::string err;
  };
  const std::string in_block = "Wrote " + std::to_string(kLimit) + " instead of " +
                               std::to_string(obj2qvr::kQvrBlockSize) + " objects of type ubyte to file ";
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
    const Outcome outcome = run(l);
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
  constexpr rlim_t kLimit = 1000000;
  const std::string in_block = "Wrote " + std::to_string(kLimit % obj2qvr::kQvrBlockSize) + " instead of " +
                               std::to_string(obj2qvr::kQvrBlockSize) + " objects of type ubyte to file ";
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
    const Outcome outcome = run(l);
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
  const Outcome reference = run(one_thread);
  EXPECT_EQ(reference.exit_status, 1);
  EXPECT_TRUE(reference.err.starts_with(messages)) << reference.err;
  EXPECT_TRUE(
      isWriteFailure(reference.err.substr(messages.size()), "disk/out.qvr", "No space left on device"));
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    const Outcome outcome = run(launch({"in.obj", "disk/out.qvr"}, dir.path));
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
  constexpr rlim_t kLastBlock = (12 + 15 * kFaces) / obj2qvr::kQvrBlockSize * obj2qvr::kQvrBlockSize;
  writeFile(dir / "in.obj", faceLines(kFaces));
  const std::string at_the_close =
      report("Could not close file `out.qvr' (File too large)", "output", "out.qvr", kCloseTrace);
  const std::string in_the_block_before =
      report("Wrote " + std::to_string(obj2qvr::kQvrBlockSize - 1) + " instead of " +
                 std::to_string(obj2qvr::kQvrBlockSize) +
                 " objects of type ubyte to file `out.qvr' (File too large)",
             "output", "out.qvr", kWriteTrace);
  for (const auto& [limit, err] :
       {std::pair{kLastBlock, at_the_close}, std::pair{kLastBlock - 1, in_the_block_before},
        std::pair{kLastBlock + 1, at_the_close}}) {
    for (const bool one_processor : {false, true}) {
      SCOPED_TRACE("limit " + std::to_string(limit) + (one_processor ? ", one thread" : ", several threads"));
      writeFile(dir / "out.qvr", kOld);
      Launch l = launch({"in.obj", "out.qvr"}, dir.path);
      l.file_size_limit = limit;
      l.one_processor = one_processor;
      const Outcome outcome = run(l);
      EXPECT_EQ(outcome.exit_status, 1);
      EXPECT_EQ(outcome.out, "");
      EXPECT_EQ(outcome.err, err);
      EXPECT_EQ(namesIn(dir.path), (std::set<std::string>{"in.obj", "out.qvr"}));
      EXPECT_TRUE(sameBytes(readFile(dir / "out.qvr"), kOld));
    }
  }
}

// ---------------------------------------------------------------------------
// Interrupted while writing

// Waits until the run has its output file open (the input, read first, is
// closed by then) and answers true; false when the run ended first.
bool waitForTheWrite(pid_t pid, const fs::path& dir) {
  const std::string descriptors = "/proc/" + std::to_string(pid) + "/fd";
  const std::string input = (dir / "in.obj").string();
  const std::string inside = dir.string() + "/";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    if (DIR* listing = ::opendir(descriptors.c_str())) {
      bool found = false;
      while (const dirent* entry = ::readdir(listing)) {
        char link[4096];
        ssize_t size = ::readlinkat(::dirfd(listing), entry->d_name, link, sizeof link);
        const std::string target(link, size > 0 ? static_cast<std::size_t>(size) : 0);
        found = found || (target.rfind(inside, 0) == 0 && target != input);
      }
      ::closedir(listing);
      if (found) {
        return true;
      }
    }
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      return false;
    }
  }
  return false;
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
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
    SCOPED_TRACE(strsignal(signal_number));
    // A test process held up long enough sends the signal only when the file
    // is complete, and the run then ends rightly with the new file: try again.
    for (int attempt = 0; attempt < 3; ++attempt) {
      writeFile(dir / "out.qvr", kOld);
      Running running = start(launch({"in.obj", "out.qvr"}, dir.path));
      const bool writing = waitForTheWrite(running.pid, dir.path);
      if (writing) ::kill(running.pid, signal_number);
      const Outcome outcome = finish(running);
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

// A signal that was ignored when the tool started (nohup) stays ignored.
TEST_P(OutputSafety, IgnoredHangupLetsTheRunFinish) {
  TempDir dir;
  writeFile(dir / "in.obj", faceLines(3000000));
  Launch l = launch({"in.obj", "out.qvr"}, dir.path);
  l.ignored = {SIGHUP};
  Running running = start(l);
  const bool writing = waitForTheWrite(running.pid, dir.path);
  if (writing) ::kill(running.pid, SIGHUP);
  const Outcome outcome = finish(running);
  ASSERT_TRUE(writing) << "the run ended before the signal could be sent";
  EXPECT_EQ(outcome.signal, 0);
  EXPECT_EQ(outcome.exit_status, 0);
  EXPECT_EQ(outcome.out, "Saved to out.qvr\n");
  EXPECT_TRUE(sameBytes(readFile(dir / "out.qvr"), faceQvr(3000000)));
  EXPECT_EQ(namesIn(dir.path), (std::set<std::string>{"in.obj", "out.qvr"}));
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
  std::thread reader([&] {
    while (!stop) {
      const std::string seen = readFile(dir / "out.qvr");
      if (seen != kOld && seen != a && seen != b) ++mixed;
      ++reads;
    }
  });
  for (int round = 0; round < 25; ++round) {
    Running first = start(launch({"a.obj", "out.qvr"}, dir.path));
    Running second = start(launch({"b.obj", "out.qvr"}, dir.path));
    const Outcome one = finish(first);
    const Outcome two = finish(second);
    EXPECT_EQ(one.exit_status, 0) << one.err;
    EXPECT_EQ(two.exit_status, 0) << two.err;
    EXPECT_EQ(one.out, "Saved to out.qvr\n");
    EXPECT_EQ(two.out, "Saved to out.qvr\n");
    const std::string result = readFile(dir / "out.qvr");
    EXPECT_TRUE(result == a || result == b) << "round " << round << ": " << result.size() << " bytes";
  }
  stop = true;
  reader.join();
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
  piped.out = Launch::Out::Pipe;
  Outcome outcome = run(piped);
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  EXPECT_TRUE(sameBytes(outcome.out, expected)) << "through a pipe";

  for (const std::string& path : {std::string("/dev/stdout"), std::string("out.qvr")}) {
    SCOPED_TRACE(path);
    writeFile(dir / "out.qvr", kOld);
    Launch redirected = launch({"in.obj", path}, dir.path);
    redirected.out = Launch::Out::Truncated;
    redirected.out_file = (dir / "out.qvr").string();
    outcome = run(redirected);
    EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    EXPECT_TRUE(sameBytes(readFile(dir / "out.qvr"), expected));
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
  Outcome outcome = run(l);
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
  l.out = Launch::Out::Closed;
  const Outcome outcome = run(l);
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
  const Outcome outcome = run(l);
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
    const Outcome outcome = run(launch({"in.obj", link}, dir.path));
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
    const Outcome outcome = run(l);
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

// The output path gets a new file: another hard link to the old file keeps the
// old content.
TEST_P(OutputSafety, HardLinkKeepsTheOldContent) {
  TempDir dir;
  writeFile(dir / "in.obj", faceLines(10));
  writeFile(dir / "out.qvr", kOld);
  fs::create_hard_link(dir / "out.qvr", dir / "other.qvr");
  const Outcome outcome = run(launch({"in.obj", "out.qvr"}, dir.path));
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
    l.as_nobody = isRoot();
    return run(l);
  };
  for (const std::string path : {"locked/out.qvr", "read-only.qvr"}) {
    SCOPED_TRACE(path);
    const Outcome outcome = as_user({"in.obj", path});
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
  const Outcome outcome = as_user({"in.obj", "locked/writable.qvr"});
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "Saved to locked/writable.qvr\n");
  EXPECT_TRUE(sameBytes(readFile(dir / "locked" / "writable.qvr"), faceQvr(10)));
  EXPECT_EQ(inodeOf(dir / "locked" / "writable.qvr"), inode);
  EXPECT_EQ(namesIn(dir / "locked"), (std::set<std::string>{"writable.qvr"}));
  fs::permissions(dir / "locked", fs::perms(0755));  // so that the folder can be removed
}

TEST_P(OutputSafety, ReadOnlyFileSystem) {
  TempDir dir;
  SmallDisk disk(dir / "disk", "size=64k");
  SKIP_UNLESS_MOUNTED(disk);
  writeFile(dir / "in.obj", faceLines(10));
  writeFile(dir / "disk" / "old.qvr", kOld);
  disk.makeReadOnly();
  for (const std::string path : {"disk/new.qvr", "disk/old.qvr"}) {
    SCOPED_TRACE(path);
    const Outcome outcome = run(launch({"in.obj", path}, dir.path));
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, report("Cannot open file `" + path + "' in mode `wb' (Read-only file system)",
                                  "output", path, kOpenOutputTrace));
  }
  EXPECT_TRUE(sameBytes(readFile(dir / "disk" / "old.qvr"), kOld));
  EXPECT_EQ(namesIn(dir / "disk"), (std::set<std::string>{"old.qvr"}));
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
  const Case cases[] = {{"missing/out.qvr", "No such file or directory"},
                        {"folder", "Is a directory"},
                        {"folder/", "Is a directory"},
                        {"missing/", "Is a directory"},
                        {"in.obj/out.qvr", "Not a directory"},
                        {"", "No such file or directory"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Outcome outcome = run(launch({"in.obj", c.path}, dir.path));
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, report("Cannot open file `" + c.path + "' in mode `wb' (" + c.reason + ")",
                                  "output", c.path, kOpenOutputTrace));
  }
  EXPECT_EQ(namesIn(dir.path), (std::set<std::string>{"folder", "in.obj"}));
  EXPECT_TRUE(fs::is_empty(dir / "folder"));
}

// A FIFO is written in place, to whoever reads it.
TEST_P(OutputSafety, FifoIsWrittenInPlace) {
  TempDir dir;
  writeFile(dir / "in.obj", faceLines(20000));
  ASSERT_EQ(::mkfifo((dir / "pipe.qvr").c_str(), 0644), 0);
  std::string received;
  std::thread reader([&] { received = readFile(dir / "pipe.qvr"); });
  const Outcome outcome = run(launch({"in.obj", "pipe.qvr"}, dir.path));
  // Had the run not opened the FIFO, this lets the reader go.
  ::close(::open((dir / "pipe.qvr").c_str(), O_WRONLY | O_NONBLOCK));
  reader.join();
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "Saved to pipe.qvr\n");
  EXPECT_TRUE(sameBytes(received, faceQvr(20000)));
  EXPECT_EQ(namesIn(dir.path), (std::set<std::string>{"in.obj", "pipe.qvr"}));
}

INSTANTIATE_TEST_SUITE_P(Builds, OutputSafety, ::testing::ValuesIn(tools()),
                         [](const ::testing::TestParamInfo<Tool>& param_info) {
                           return std::string(param_info.param.name);
                         });

// ---------------------------------------------------------------------------
// The finishing steps that a run cannot be made to fail from outside

obj2qvr::Failure failureOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const obj2qvr::Failure& failure) {
    return failure;
  }
  return obj2qvr::Failure(obj2qvr::FailureKind::Output, "<nothing raised>", "test");
}

std::string traceOf(const obj2qvr::Failure& failure) {
  std::string trace;
  for (const char* operation : failure.trace) trace += (trace.empty() ? "" : " <- ") + std::string(operation);
  return trace;
}

// Switches the unnamed files off for one test.
class NamedTemporaryFiles {
 public:
  explicit NamedTemporaryFiles(bool named) { obj2qvr::useUnnamedTemporaryFiles(!named); }
  NamedTemporaryFiles(const NamedTemporaryFiles&) = delete;
  NamedTemporaryFiles& operator=(const NamedTemporaryFiles&) = delete;
  ~NamedTemporaryFiles() { obj2qvr::useUnnamedTemporaryFiles(true); }
};

// A folder took the output path while the file was written: the rename fails,
// the new file is removed, the folder stays where it is, and the message names
// the output path. Also when the output path held a file to replace at first.
TEST(OutputFinish, RenameFailureRemovesTheNewFile) {
  for (bool named : {false, true}) {
    for (bool replacing : {false, true}) {
      SCOPED_TRACE(std::string(named ? "named temporary file" : "unnamed file") +
                   (replacing ? ", replacing" : ""));
      NamedTemporaryFiles mode(named);
      TempDir dir;
      const std::string path = (dir / "out.qvr").string();
      if (replacing) writeFile(path, kOld);
      obj2qvr::QvrFile file = obj2qvr::writeQvrFile(path, {}, {});
      EXPECT_EQ(file.file.placement,
                named ? obj2qvr::OutputPlacement::Named : obj2qvr::OutputPlacement::Unnamed);
      EXPECT_EQ(namesIn(dir.path).size(), (named ? 1u : 0u) + (replacing ? 1u : 0u))
          << "only a named temporary file shows while it is written";
      fs::remove(path);
      fs::create_directories(dir / "out.qvr" / "taken");
      const obj2qvr::Failure failure = failureOf([&] { obj2qvr::closeQvrFile(file); });
      EXPECT_EQ(failure.message, "Could not rename the new file to `" + path + "' (Is a directory)");
      EXPECT_EQ(failure.kind, obj2qvr::FailureKind::Output);
      EXPECT_EQ(failure.place.path, path);
      EXPECT_EQ(traceOf(failure), "renameQvrFile <- closeQvrFile");
      EXPECT_EQ(namesIn(dir.path), (std::set<std::string>{"out.qvr"}));
      EXPECT_EQ(namesIn(dir / "out.qvr"), (std::set<std::string>{"taken"}));
    }
  }
}

// The output's folder went away while an unnamed file was written: it cannot be
// linked there, and the message names the output path.
TEST(OutputFinish, LinkFailureNamesTheOutputPath) {
  TempDir dir;
  fs::create_directory(dir / "gone");
  const std::string path = (dir / "gone" / "out.qvr").string();
  obj2qvr::QvrFile file = obj2qvr::writeQvrFile(path, {}, {});
  ASSERT_EQ(file.file.placement, obj2qvr::OutputPlacement::Unnamed);
  fs::remove(dir / "gone");
  const obj2qvr::Failure failure = failureOf([&] { obj2qvr::closeQvrFile(file); });
  EXPECT_EQ(failure.message,
            "Could not link the new file into the folder of `" + path + "' (No such file or directory)");
  EXPECT_EQ(traceOf(failure), "linkQvrFile <- closeQvrFile");
  EXPECT_TRUE(fs::is_empty(dir.path));
}

// A file that is given up, or whose write failed, leaves nothing behind.
TEST(OutputFinish, AbandonedFileLeavesNothing) {
  NamedTemporaryFiles mode(true);
  TempDir dir;
  writeFile(dir / "out.qvr", kOld);
  {
    obj2qvr::QvrFile file = obj2qvr::openQvrFile((dir / "out.qvr").string());
    EXPECT_EQ(namesIn(dir.path).size(), 2u);
    obj2qvr::abandonQvrFile(file);
    EXPECT_EQ(namesIn(dir.path), (std::set<std::string>{"out.qvr"}));
  }
  {
    obj2qvr::QvrFile file = obj2qvr::openQvrFile((dir / "out.qvr").string());
    EXPECT_EQ(namesIn(dir.path).size(), 2u);
  }  // the destructor abandons it
  EXPECT_EQ(namesIn(dir.path), (std::set<std::string>{"out.qvr"}));
  EXPECT_TRUE(sameBytes(readFile(dir / "out.qvr"), kOld));
}

}  // namespace
