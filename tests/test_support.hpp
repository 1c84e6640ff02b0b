// Helpers shared by the tests: temporary folders, files and runs of the built tool.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "utf8_reference.hpp"

namespace obj2qvr::testing {

#ifdef _WIN32
using gid_t = unsigned;  // Windows has no groups of this kind: RunOptions::groups stays empty there
#endif

// A fresh folder under the system's temporary folder, removed with everything in it.
struct TempDir {
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  std::filesystem::path path;
  std::filesystem::path operator/(const std::string& name) const { return path / name; }
};

void writeFile(const std::filesystem::path& path, const std::string& bytes);
std::string readFile(const std::filesystem::path& path);

// The names in a folder, to show that a run or a write left no temporary file behind.
std::set<std::string> namesIn(const std::filesystem::path& folder);

// How one of the tool's standard streams is set up for a run.
struct Stream {
  enum class Kind {
    Capture,    // a file in memory that the run's result holds
    File,       // `file`: opened read-only for stdin, write-only (append) for stdout/stderr
    Truncated,  // `file`, opened as the shell's '>' opens it
    ReadWrite,  // `file`, opened for reading and writing as the shell's '1<>' opens it
    Pipe,       // a pipe that finish() reads to its end, into the run's result
    Closed,
  };
  Kind kind = Kind::Capture;
  std::string file;
  static Stream capture() { return {}; }
  static Stream toFile(std::string path) { return {Kind::File, std::move(path)}; }
  static Stream truncated(std::string path) { return {Kind::Truncated, std::move(path)}; }
  static Stream readWrite(std::string path) { return {Kind::ReadWrite, std::move(path)}; }
  static Stream pipe() { return {Kind::Pipe, {}}; }
  static Stream closed() { return {Kind::Closed, {}}; }
};

struct RunOptions {
  std::string binary;                      // the program to run; empty: toolPath()
  std::string working_dir;                 // empty: the current folder
  std::optional<std::string> stdin_bytes;  // fed through a pipe (from finish()); otherwise stdin is /dev/null
  Stream out = Stream::capture();
  Stream err = Stream::capture();
  // Every pipe of the run (Stream::pipe()) holds all it can when the run
  // starts, so that the run's first write to it waits until finish() reads: a
  // point that the run cannot pass before the test lets it.
  bool pipes_start_full = false;
  std::optional<std::string> argv0;                  // defaults to the binary's path
  bool empty_argv = false;                           // run with no argument vector at all
  std::optional<std::uint64_t> address_space_limit;  // RLIMIT_AS of the run, in bytes
  std::optional<std::uint64_t> file_size_limit;      // RLIMIT_FSIZE of the run, in bytes ('ulimit -f')
  std::optional<mode_t> umask;                       // the run's file-creation mask; otherwise the test's
  std::vector<int> ignored_signals;                  // ignored from the start, as nohup does
  std::optional<std::string> user;                   // run as this user (needs root): its uid and gid
  std::vector<gid_t> groups;                   // with `user`: its supplementary groups (none by default)
  bool without_file_owner_capability = false;  // as root without CAP_FOWNER (out of the bounding set)
  bool without_proc = false;                   // in a mount namespace of its own without /proc (needs root)
  // Opened for writing (truncated) as descriptor 3, as '3>FILE' does, and
  // then removed when `fd3_removed`, so that only the descriptor holds it.
  std::string fd3_file;
  bool fd3_removed = false;
  // The whole environment of the run ("NAME=value" entries); otherwise the test's own.
  std::optional<std::vector<std::string>> environment;
  bool one_processor = false;  // run on the first processor of the test's affinity mask alone
  // Run on the first this many processors of the test's affinity mask (all of
  // them where it has fewer).
  std::optional<unsigned> processors;
  // A program of this machine (a shell, cat), never started through the
  // emulator that a cross build's tool needs.
  bool host_program = false;
};

struct RunResult {
  int exit_status = -1;  // -1 when the process did not exit normally
  int signal = 0;
  std::string out;  // captured or piped standard output
  std::string err;  // captured or piped standard error
};

// A run of the tool that goes on while the test watches it, signals it or
// changes its files. Nothing of the test process but its three standard
// streams' replacements reaches the run: every other descriptor is closed.
class RunningTool {
 public:
  RunningTool(const RunningTool&) = delete;
  RunningTool& operator=(const RunningTool&) = delete;
  RunningTool(RunningTool&& other) noexcept;
  RunningTool& operator=(RunningTool&&) = delete;
  // A run that was never finished (a failed assertion) is killed and reaped.
  ~RunningTool();

  pid_t pid() const { return pid_; }

  // Whether the run has ended (it is not reaped: finish() still answers how).
  bool ended() const;

  // Feeds standard input, reads the run's pipes to their ends (dropping what
  // the test put into them before the run), waits for the run to end and
  // answers what it did. Once only.
  RunResult finish();

 private:
  friend RunningTool startTool(const std::vector<std::string>& args, const RunOptions& options);
  RunningTool();
  struct Captures;
  pid_t pid_ = -1;
  std::unique_ptr<Captures> captures_;
};

// Why this system cannot start a run with these options (another user, a
// resource limit, ignored signals, descriptor 3, ...), or nothing when it can.
// A test that needs such a run skips with this reason; startTool refuses it.
std::optional<std::string> cannotRunHere(const RunOptions& options);

// Starts the built obj2qvr (or options.binary) with `args` (not including
// argv[0]) and answers at once. In a cross build the program runs through the
// emulator (see emulatorCommand), unless options.host_program says otherwise.
RunningTool startTool(const std::vector<std::string>& args, const RunOptions& options = {});

// Waits until `ready` holds, trying again after each `pause`, and answers
// true; false when the run ended first (or after two minutes, which only a
// run that hangs takes).
bool waitUntil(const RunningTool& run, const std::function<bool()>& ready,
               std::chrono::milliseconds pause = std::chrono::milliseconds(1));

// Waits until the run holds a file open in `folder` (directly or below it)
// other than `except`, and answers true; false when the run ended first.
// Checked without a pause: the file may be open only for milliseconds.
bool waitForFileOpenIn(const RunningTool& run, const std::filesystem::path& folder,
                       const std::filesystem::path& except);

// Whether the process waits in a write to its descriptor `fd`, as /proc tells
// it (natively only: an emulated run's system calls have the host's numbers).
bool waitsWritingTo(pid_t pid, int fd);

// Whether `signal_number` waits to be delivered to the process, as /proc tells it.
bool signalPending(pid_t pid, int signal_number);

// Runs the built obj2qvr (or options.binary) with `args` (not including
// argv[0]) to its end: startTool, then finish.
RunResult runTool(const std::vector<std::string>& args, const RunOptions& options = {});

// The command that the tests start the tool through when it is built for
// another processor: a qemu user-mode emulator and its options, from the
// compile definition OBJ2QVR_TEST_EMULATOR (words separated by '|'). Empty for
// a native build, where the tool runs directly.
const std::vector<std::string>& emulatorCommand();

// Whether runs of the tool go through an emulator.
bool underEmulation();

// Path of the built obj2qvr binary (the environment variable OBJ2QVR_BINARY overrides it).
std::string toolPath();

// One build of the tool that the end-to-end tests run.
struct ToolVariant {
  std::string name;
  std::string path;
};

// The builds every end-to-end case runs with, each held to the same expected
// bytes: first the product binary, named "best", then the test-only builds
// named in the compile definition OBJ2QVR_READER_VARIANTS ("name=path" pairs
// separated by ';' or by '|', which CMake does not take for a list
// separator), each forced onto one of the reader's paths.
std::vector<ToolVariant> toolVariants();

// The text that names a variant in a failure message.
std::string describe(const ToolVariant& variant);

// The folder of real meshes, or nothing when it is absent.
std::optional<std::filesystem::path> modelsDir();

// The UTF-8 encoding of a scalar value.
std::string utf8(char32_t code_point);

// The bytes with everything outside printable ASCII (and the backslash) shown
// as \xNN, for failure messages.
std::string visible(std::string_view bytes);

// The offset of the first byte of the first sequence in `bytes` that is not
// well-formed UTF-8, by the reference decoder; npos when all of it is.
std::size_t firstInvalidUtf8(std::string_view bytes);

// The bytes and texts that runs of the tool are expected to produce.
namespace expected {

// The system's own texts where Windows words the same fault otherwise: a
// folder opened as a file, and a path that goes on through a file.
#ifdef _WIN32
inline constexpr std::string_view kIsAFolder = "Permission denied";
inline constexpr std::string_view kNotAFolder = "No such file or directory";
#else
inline constexpr std::string_view kIsAFolder = "Is a directory";
inline constexpr std::string_view kNotAFolder = "Not a directory";
#endif

// The blocks in which the tool reads its input and hands its output to the
// system: 256 KiB, as its messages show ("Wrote N instead of 262144 ...").
inline constexpr std::size_t kBlockBytes = std::size_t{256} << 10;

// `value` as four little-endian bytes.
std::string le32(std::uint32_t value);

// A QVR file built record by record, straight from the layout of the format.
struct Qvr {
  std::string vertex_records;
  std::string face_records;
  std::uint32_t vertex_count = 0;
  std::uint32_t face_count = 0;

  // Coordinates as bit patterns, so that -0, NaN payloads and subnormals are exact.
  void vertex(std::uint32_t x, std::uint32_t y, std::uint32_t z);
  // Zero-based indices in OBJ corner order; the file holds them as a, c, b.
  void face(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::array<std::uint8_t, 3> colour = {});
  std::string bytes() const;
};

// `count` lines 'f 1 2 3' (8 bytes each) and their QVR file (15 bytes per face).
std::string faceLines(std::size_t count);
std::string faceQvr(std::size_t count);

// `count` lines 'v 1 2 3' and their QVR file (12 bytes per vertex).
std::string vertexLines(std::size_t count);
std::string vertexQvr(std::size_t count);

// What the output path held before a run or a write that must leave it as it was.
inline const std::string kOlderOutput = "the older output, which must survive\n";

// The bit pattern of a float.
std::uint32_t bits(float value);

// `piece` `times` times over.
std::string repeat(std::string_view piece, std::size_t times);

// Equal bytes; on a mismatch tells where, without dumping megabytes.
::testing::AssertionResult sameBytes(const std::string& actual, const std::string& expected);

// The failure report of the entry layer. The place line is left out when the
// failure has no place (an empty path).
std::string report(std::string_view message, std::string_view kind, std::string_view place,
                   std::string_view trace);

// The report of an invalid UTF-8 line at `place` ("in.obj:3:7").
std::string badUtf8(std::string_view place);

// The operations a failure passes through, innermost first.
inline constexpr std::string_view kVertexTrace =
    "convertFloat <- readVertex <- readObjLine <- readObjLines <- readObjFile <- main";
inline constexpr std::string_view kFaceTrace =
    "convertUnsigned <- readFace <- readObjLine <- readObjLines <- readObjFile <- main";
inline constexpr std::string_view kUtf8Trace =
    "splitTokens <- readObjLine <- readObjLines <- readObjFile <- main";
inline constexpr std::string_view kOpenInputTrace = "openInputFile <- main";
inline constexpr std::string_view kReadTrace = "readInputBlock <- readObjFile <- main";
inline constexpr std::string_view kOpenOutputTrace = "openQvrFile <- writeQvrFile <- main";
inline constexpr std::string_view kWriteTrace = "writeQvrBlock <- writeQvrFile <- main";
inline constexpr std::string_view kCloseTrace = "closeQvrFile <- main";

}  // namespace expected

}  // namespace obj2qvr::testing
