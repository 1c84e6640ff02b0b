// obj2qvr: converts Wavefront OBJ triangle meshes into QVR mesh files.
//
// The library behind the obj2qvr tool, for programs that convert meshes
// without starting a process (engines, asset servers, build tools): the whole
// conversion of a file with the tool's exact behaviour, the OBJ reader and the
// QVR format on memory, and the pieces a companion tool needs. Link
// obj2qvr::obj2qvr (CMake) or `pkg-config --libs obj2qvr`; nothing else but
// the C++ and C libraries and the threads library is needed.
//
// The QVR format: a 12-byte header ("QVR", a version byte 0, then the vertex
// count V and the face count F as unsigned 32-bit little-endian numbers), then
// V vertex records of 12 bytes (x, y, z as IEEE-754 single-precision bit
// patterns) and F face records of 15 bytes (the zero-based indices A, C, B of
// a face listed as A, B, C: the winding is reversed; then three colour bytes,
// 0). Every field is little-endian, without padding: 12 + 12·V + 15·F bytes.
//
// Failures. A function that fails raises obj2qvr::Failure, which carries the
// message, the kind, the place and the trace that the tool's failure report
// prints; the message texts are the tool's (its manual page lists them).
// std::bad_alloc stands for memory that the system refused. Nothing else is
// raised, unless a message sink raises (see MessageSink).
//
// Threads. Every function may be called on any thread, and calls on
// different threads at once are safe, conversions included: each works on its
// own files and memory. What is process-wide:
//   - A named temporary file (written where a file system has no unnamed
//     files, or when the options ask for one) is removed when SIGINT, SIGTERM
//     or SIGHUP ends the process. For that, the first such file installs a
//     handler for each of these signals whose action is still the default
//     one; the handler removes every temporary file of the process that is
//     being written, then ends the process by the signal as its default action
//     would. A signal whose action the program set itself, or that is
//     ignored, is left alone: the program then answers for such files.
//   - The commit point: while a new file takes its output path, the thread
//     that puts it there holds those signals back (pthread_sigmask), so that
//     the signal cannot land between the two steps of the rename on that
//     thread. With OutputOptions::ignore_signals_after_commit (the tool's
//     setting), the commit also makes those signals do nothing from then on,
//     for the whole process: the tool's run has succeeded once its file is in
//     place. A library's caller normally leaves it off.
//   - Nothing else: no environment variable, no locale, no global buffer.
//   - Nothing is ever written to standard output or standard error: messages
//     go to the caller's MessageSink.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace obj2qvr {

// ---------------------------------------------------------------------------
// Failures

enum class FailureKind {
  Conversion,  // a numeric token that is not a number or is out of range
  Encoding,    // a line that is not well-formed UTF-8
  Input,       // the input file cannot be opened or read, or changed while it was read
  Output,      // the output file cannot be opened, written, closed or put in place
  Console,     // a message sink refused a message (the tool's standard streams)
  Limit,       // the mesh does not fit the QVR format
  Format,      // bytes read back that are not a sound QVR file
};

// The kind's name as the failure report shows it ("conversion", "input", ...).
// Never raises.
const char* describeKind(FailureKind kind) noexcept;

// Where a failure was raised.
struct FailurePlace {
  std::string path;          // the file or stream concerned, as it was given; empty when none
  std::uint64_t line = 0;    // 1-based input line; 0 when no line is concerned
  std::uint64_t column = 0;  // 1-based byte column in that line; 0 when unknown
};

// The one failure type of the library. `message` is the whole text that the
// tool prints after "obj2qvr: error: "; `trace` names the operations that
// were active, innermost first (for bug reports: the names may change from one
// version to the next).
struct Failure : std::exception {
  Failure(FailureKind failure_kind, std::string failure_message, const char* operation);

  const char* what() const noexcept override { return message.c_str(); }

  FailureKind kind;
  std::string message;
  FailurePlace place;
  std::vector<const char*> trace;  // static strings
};

// The system's text for an error number ("No such file or directory"), as
// the messages show it in parentheses. Never fails: an unknown number gives
// "Unknown error".
std::string systemErrorText(int error_number);

// ---------------------------------------------------------------------------
// Meshes

// One vertex position: x, y, z exactly as the float conversion produced them.
// (The record is one vertex; its name, like that of its one field, is the one
// that the QVR tools have always used for it.)
struct Vertices {
  std::array<float, 3> vertices;
};

// One triangle: zero-based vertex indices in the order in which the OBJ face
// lists its corners (the QVR file stores them as A, C, B), and three colour
// bytes, which the reader always leaves at 0.
struct Face {
  std::array<std::uint32_t, 3> indices;
  std::array<std::uint8_t, 3> colour;
};

struct Mesh {
  std::vector<Vertices> vertices;
  std::vector<Face> faces;
};

// ---------------------------------------------------------------------------
// Messages

// Where a conversion's messages go: the lines that the tool prints on
// standard error ("Warning: vertices N uses W value", "Unsupported command:
// 'WORD'", a stopping line's message followed by the line itself, the
// warnings about a replaced file's extended attributes). A failure is not a
// message: it is raised.
//
// `write` receives whole lines, each ending in a line feed, in the order the
// tool prints them, a block's worth or less at a time. `flush` asks that
// everything written so far reach its destination now: a conversion calls it
// once its input is read and before the output file is touched, as the tool
// shows every message before it writes. Either may be empty: the messages are
// then dropped, or nothing is flushed.
//
// Calling rules: the sink is called on the thread that called the
// conversion, or, while a large input is read on several threads, on one of
// the conversion's own threads; never by two threads at once, and each call
// happens after the one before it returns (a mutex orders them). So a sink
// that is not thread-safe serves, as long as the caller's other threads leave
// it alone while the conversion runs. A sink may raise (an obj2qvr::Failure
// of kind Console, as the tool's console does when a stream refuses its
// messages): the conversion then stops, leaves the output path as it was, and
// raises it on the calling thread (its trace gains the names of the
// conversion's operations that it passed through, if any).
struct MessageSink {
  std::function<void(std::string_view lines)> write;
  std::function<void()> flush;
};

// ---------------------------------------------------------------------------
// Reading OBJ text

// Which ways of reading a line the reader may use. Every one gives exactly what
// the per-line rules give, messages and failures included; they differ only in
// speed. The test builds of the tool pin each, so that its tests hold all of
// them to the same bytes.
enum class ReaderPaths {
  Best,       // the vector kernels where the build and the processor have them, else as Scalar
  Scalar,     // the exact-shape scanners, then the quick scanners, then the rules
  QuickOnly,  // the quick scanners, then the rules
  RulesOnly,  // every line through the per-line rules
};

// What reading OBJ text gave.
struct ObjReading {
  Mesh mesh;
  // A line asked for something the QVR format cannot hold (a face with more
  // than three corners, a vertex or a face with fewer than three); its message
  // and the line were the last messages, and nothing after it was read. The
  // tool ends with status 1 then and writes nothing.
  bool stopped = false;
};

// Reads OBJ text in memory with the tool's rules: `v` lines give vertices,
// `f` lines faces (the vertex reference of each corner, less one), every
// other command "Unsupported command: 'WORD'", lines end at a line feed only.
// Messages go to `messages`, in order. Raises the tool's reading failures
// (invalid UTF-8, a number that is not one; kind Encoding or Conversion), with
// the line and the byte column in their place (and `name` as its path), after
// the messages of the lines before. Does not flush the sink.
ObjReading readObjText(std::string_view text, const MessageSink& messages,
                       ReaderPaths paths = ReaderPaths::Best, const std::string& name = {});

// ---------------------------------------------------------------------------
// QVR bytes in memory

// The QVR file of `mesh`, as the tool writes it. Raises a Limit failure ("Too
// many vertices for a QVR file: N (at most 4294967295)", or faces) when a
// count does not fit the header.
std::vector<std::uint8_t> encodeQvr(const Mesh& mesh);

// The mesh of the QVR file `bytes`, checked whole before a record is decoded.
// `name` stands for the bytes in the messages. Raises a Format failure, with
// `name` as its place, for the first thing wrong, looked at in this order:
//   "File `NAME' is too short for a QVR file: N bytes, where the header alone takes 12"
//   "File `NAME' is not a QVR file: its first bytes are 7F 45 4C, not 51 56 52 (QVR)"
//   "File `NAME' has QVR format version N, where only version 0 exists"
//   "File `NAME' has N bytes, but a QVR file of V vertices and F faces has M"
// (a file cut short and one with bytes past its records both fail the last
// check). Indices are not checked against the vertex count, as the tool does
// not check them either.
Mesh decodeQvr(std::span<const std::uint8_t> bytes, const std::string& name = {});

// The whole file at `path`, then decodeQvr with the path as the name. Raises an
// Input failure, with the path as its place, where the file cannot be had
// whole ("Cannot open file `PATH' (REASON)", "Cannot read file `PATH'
// (REASON)", a folder included: "Is a directory"), and decodeQvr's.
Mesh readQvrFile(const std::string& path);

// ---------------------------------------------------------------------------
// Writing output files whole or not at all

// How an output file is made.
struct OutputOptions {
  // A new file is unnamed (O_TMPFILE) where the file system allows it, so that
  // nothing is left behind even by SIGKILL; false: always a named temporary
  // file, as on a file system without unnamed files (for tests).
  bool unnamed_temporary_files = true;
  // Once the new file is in place, SIGINT, SIGTERM and SIGHUP do nothing for
  // the rest of the process (see "Threads" above). The tool's setting.
  bool ignore_signals_after_commit = false;
};

// The step of making, writing or putting in place an output that failed.
enum class OutputStep {
  Open,         // creating or opening the file
  AccessRules,  // giving the new file the access control list of the file it replaces
  Write,
  Close,
  Link,    // giving an unnamed file a name in the output's folder
  Rename,  // putting the new file at the output path
};

struct OutputError {
  int error_number = 0;  // the system's error number; 0 when the step went through
  OutputStep step = OutputStep::Open;
  std::size_t written = 0;  // for Write: how many of the bytes the system took

  explicit operator bool() const noexcept { return error_number != 0; }
};

// An extended attribute of a replaced file that the new file could not be given.
struct UncopiedAttribute {
  std::string name;
  int error_number = 0;
};

// An output that takes its path whole or not at all, as the tool writes its
// QVR files. Where the path names a regular file or nothing yet, the bytes go
// into a new file in the path's folder (fixed at create(), after the symbolic
// links at the end of the path), which takes the path only in finish(), by a
// rename: until then the path holds what it held, whatever fails or ends the
// process. The new file gets the replaced file's permission bits, owner and
// group where the system allows, and extended attributes (its access control
// list among them, or create() fails). Everything else (a device, a FIFO, a
// socket, standard output's own file, a file that may be written but not
// replaced, a path through /proc/self/fd) is opened and written in place, and
// keeps what was written when something fails.
//
// The functions raise nothing: they answer the error number and the step, and
// the caller words its messages (systemErrorText gives the reason's text). An
// object is used by one thread at a time; separate objects on separate
// threads are independent.
class OutputFile {
 public:
  OutputFile() noexcept;
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();  // abandon()

  // Creates the file that is to take `path`. An error leaves nothing created
  // or changed (step Open, or AccessRules where the replaced file's access
  // control list cannot be carried over); a file already created is
  // abandoned first.
  OutputError create(const std::string& path, const OutputOptions& options = {});

  // Hands all `size` bytes to the file, after those written before. An error
  // (step Write) tells how many were taken; the file stays open for abandon().
  OutputError write(const void* data, std::size_t size);

  // Closes the file, checking the close, and puts a new file at its path (a
  // symbolic link there keeps pointing to it). An error (Close, Link or
  // Rename) leaves the path as it was, unless the file was written in place;
  // either way the object is closed afterwards.
  OutputError finish();

  // Gives the file up: removes a new file, and leaves a file written in place
  // as far as it was written. Does nothing when no file is open.
  void abandon() noexcept;

  bool isOpen() const noexcept;

  // Whether the output is the very file that standard output writes to: the
  // caller should then print nothing on standard output, or it would land in
  // the file.
  bool isStandardOutput() const noexcept;

  // The replaced file's extended attributes that the new file could not be
  // given (the tool warns of each).
  const std::vector<UncopiedAttribute>& uncopiedAttributes() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// ---------------------------------------------------------------------------
// Converting files

struct ConversionOptions {
  ReaderPaths reader_paths = ReaderPaths::Best;
  // The processors that a large input may be read on; 0: as many as the
  // process may use (usableProcessorCount(), as the tool does).
  unsigned processors = 0;
  OutputOptions output;
};

struct ConversionResult {
  // The reading stopped at a line that the QVR format cannot hold (see
  // ObjReading::stopped): the output path was not touched.
  bool stopped = false;
  // The output is standard output's own file (see OutputFile): the tool then
  // prints no "Saved to" line.
  bool output_is_standard_output = false;
  std::uint64_t vertices = 0;
  std::uint64_t faces = 0;
};

// Converts the OBJ file at `input_path` into the QVR file at `output_path`,
// exactly as the tool does, for every input and every reading path: the
// output's folder is fixed before the input is opened, the whole input is
// read (an input of 4 MiB or more on several threads, giving exactly what one
// thread gives) before the output path is touched, the output is written as
// OutputFile writes it, and the messages go to `messages` in the tool's order
// (flushed once the input is read). Answers when the QVR file is complete at
// its path, or when the reading stopped. Raises every failure the tool
// reports (the input, a line, the limits of the format, the output), after the
// messages that come before it; the output path then holds what it held
// (unless it was written in place).
ConversionResult convertObjFile(const std::string& input_path, const std::string& output_path,
                                const MessageSink& messages, const ConversionOptions& options = {});

// ---------------------------------------------------------------------------
// Pieces of the converter for tools built on it

// The bit pattern that the converter stores for a coordinate written as
// `text` (decimal or hexadecimal, inf, nan, converted exactly), or nothing
// when the converter would refuse the text or leave part of it unread. Never
// raises, never allocates.
std::optional<std::uint32_t> floatBitsOf(std::string_view text) noexcept;

// The processors this process may keep busy: those of its affinity mask, and
// no more than a CPU quota of its control group allows. At least 1.
unsigned usableProcessorCount();

}  // namespace obj2qvr
