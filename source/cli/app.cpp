// obj2qvr: converts a Wavefront OBJ triangle mesh into a QVR mesh file.
//
// The whole run: check the command line, read every line of the input into the
// vertex and face lists, close the input, and only then create the output file
// and write it. Nothing that goes wrong while reading touches the output path,
// and the input and output may be the same file. A regular output file is
// replaced only once its successor is complete (output_file.hpp).
//
// A large input is read on several threads instead (parallel_conversion.hpp),
// into a new output file that takes the records while the input is still
// read; it reaches the output path only at the end, as in the usual run, and
// everything the run prints is what the usual run prints.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console.hpp"
#include "failure.hpp"
#include "input_file.hpp"
#include "mesh.hpp"
#include "obj_reader.hpp"
#include "output_file.hpp"
#include "parallel_conversion.hpp"
#include "processor_count.hpp"
#include "qvr_writer.hpp"

namespace obj2qvr {

namespace {

constexpr std::string_view kProgramName = "obj2qvr";

// From this input size on, the mesh lists are backed by huge pages from their
// first chunk: a few large page faults then cost less than many small ones.
constexpr std::uint64_t kLargeInputBytes = std::uint64_t{2} << 20;

// How this build reads lines: the fastest way there is. Test builds of the
// tool pin each of the other ways, so that the end-to-end tests hold every one
// of them to the same expected bytes.
#if defined(OBJ2QVR_READER_PATHS)
constexpr ReaderPaths kReaderPaths = ReaderPaths::OBJ2QVR_READER_PATHS;
#else
constexpr ReaderPaths kReaderPaths = ReaderPaths::Best;
#endif

// Closes the written output, which is then complete at the output path, and
// only then says so. When the output is standard output's own file, the QVR
// bytes stay alone in it.
void closeAndReport(QvrFile& output) {
  closeQvrFile(output);
  if (!output.file.is_standard_output) {
    printLine("Saved to ", output.path);
  }
}

// A failure without a file of its own happened in the input.
void placeInInput(FailurePlace& place, const InputFile& input) {
  if (place.path.empty()) {
    place.path = input.path;
  }
}

// Hands every line of the input to the reader, and the reader's messages to
// the console after each block, also those that came before a failure.
// Answers Stop when the reader stopped.
LineVerdict readObjFile(InputFile& input, ReadOutput& mesh) {
  LineVerdict verdict = LineVerdict::GoOn;
  std::uint64_t lines_read = 0;
  traced(
      "readObjFile",
      [&] {
        readLineBlocks(input, kInputBlockSize, [&](std::string_view block) {
          verdict = readObjLines(block, kReaderPaths, mesh, lines_read);
          reportLines(mesh.messages);
          mesh.messages.clear();
          return verdict == LineVerdict::GoOn;
        });
      },
      [&](FailurePlace& place) {
        placeInInput(place, input);
        reportLines(mesh.messages);
        mesh.messages.clear();
      });
  return verdict;
}

// Converts a large input on several threads into `output`, a new file made
// before the reading. What goes wrong with the file while the input is read is
// held back and reported where the usual run would meet it: after the whole
// input is read and its messages are out, and not at all when the reading
// stops or fails first. Answers the exit status, or nothing where the reading
// could not get its memory or its threads and nothing was read.
std::optional<int> convertInParallel(InputFile& input, const ParallelPlan& plan, QvrFile& output) {
  RecordFile records;
  records.fd = output.file.fd;
  const ParallelReading reading = traced(
      "readObjFile",
      [&] {
        return readObjFileInParallel(input, plan, kReaderPaths, records,
                                     [](std::string_view lines) { reportLines(lines); });
      },
      [&](FailurePlace& place) { placeInInput(place, input); });
  if (!reading.started) {
    return std::nullopt;
  }
  if (reading.verdict == LineVerdict::Stop) {
    return 1;  // the new file goes with `output`
  }
  flushReports();  // every message is out before anything about the output file
  if (records.failure.failed) {
    // The records went out of order, so which write met a full disk first,
    // and with how many bytes, depends on the threads: the file is written
    // again in order from the first byte that was not written, which meets
    // what writing it on one thread meets.
    rewriteRecordsInOrder(input, reading, kReaderPaths, output, records.failure.unwritten);
  } else {
    completeQvrFile(output, reading.vertices, reading.faces);
  }
  input.close();
  closeAndReport(output);
  return 0;
}

}  // namespace

// The whole run, from the argument list to the exit status. It lives in the
// tool's namespace under the name of the program's entry point; the real
// ::main at the end of this file only builds `args` and reports what escapes.
int main(const std::vector<std::string>& args) {
  if (args.size() != 3) {
    std::string_view program = args.empty() || args[0].empty() ? kProgramName : std::string_view(args[0]);
    reportLine("Expected parameters: ", program, " <file.obj> <file.qvr>");
    return 1;
  }
  const std::string& input_path = args[1];
  const std::string& output_path = args[2];
  return traced("main", [&] {
    // The output's folder is fixed before the input is even opened: whatever is
    // renamed while the input is read, the new file lands where the old one is.
    const OutputTarget output_target = prepareOutputTarget(output_path);
    InputFile input(input_path);
    if (input.size >= kParallelReadingFrom) {
      const ParallelPlan plan = planParallelReading(input.size, usableProcessorCount());
      QvrFile output;
      if (plan.threads >= 2 && openNewQvrFile(output_target, output)) {
        if (const std::optional<int> status = convertInParallel(input, plan, output)) {
          return *status;
        }
        abandonQvrFile(output);
      }
    }
    ReadOutput mesh;
    if (input.size >= kLargeInputBytes) {
      mesh.vertices.huge_pages_from = 0;
      mesh.faces.huge_pages_from = 0;
    }
    const LineVerdict verdict = readObjFile(input, mesh);
    input.close();  // before anything else; a failure closes it through the destructor
    IoBuffer io_buffer = std::move(input.buffer);
    if (verdict == LineVerdict::Stop) {
      return 1;
    }
    flushReports();  // every message is out before the output file is touched
    QvrFile output = writeQvrFile(output_target, mesh.vertices, mesh.faces, std::move(io_buffer));
    closeAndReport(output);
    return 0;
  });
}

namespace {

// One report on standard error: the message on the first line, for people and
// scripts alike, then the details indented below it.
void reportFailure(const Failure& failure) {
  reportLine("obj2qvr: error: ", failure.message, "");
  reportLine("  kind: ", describeKind(failure.kind), "");
  std::string place = failure.place.path;
  if (failure.place.line != 0) {
    place += ":" + std::to_string(failure.place.line);
    if (failure.place.column != 0) {
      place += ":" + std::to_string(failure.place.column);
    }
  }
  if (!place.empty()) {
    reportLine("  place: ", place, "");
  }
  std::string trace;
  for (const char* operation : failure.trace) {
    if (!trace.empty()) {
      trace += " <- ";
    }
    trace += operation;
  }
  reportLine("  trace: ", trace, "");
}

// Writes what is queued for standard error; a stream that refuses it leaves
// nothing else to tell, only the exit status.
bool flushQuietly() {
  try {
    flushReports();
    return true;
  } catch (const Failure&) {
    return false;
  }
}

// Gives each of standard input, output and error that is closed /dev/null,
// opened read-only, so that no file of the run can take its number (the status
// line would land in the output file), while writing to a closed standard
// output or error still fails with "Bad file descriptor".
void fillClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
      continue;
    }
    // The lowest free number is `fd`: the ones below it are open by now.
    if (::open("/dev/null", O_RDONLY) < 0) {
      ::open("/", O_RDONLY | O_DIRECTORY);  // no /dev in this root: a folder cannot be written either
    }
  }
}

int runEntryLayer(int argc, char** argv) {
  fillClosedStandardDescriptors();
  // A file size limit (ulimit -f) then makes the write fail with "File too
  // large", which is reported, instead of ending the process without a word.
  ::signal(SIGXFSZ, SIG_IGN);
#ifdef OBJ2QVR_NAMED_TEMPORARY_ONLY
  useUnnamedTemporaryFiles(false);  // a test build: the fallback for file systems without unnamed files
#endif
  int exit_status = 1;
  try {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) {
      args.emplace_back(argv[i] != nullptr ? argv[i] : "");
    }
    exit_status = obj2qvr::main(args);
  } catch (const Failure& failure) {
    exit_status = 1;
    reportFailure(failure);
  } catch (const std::bad_alloc&) {
    exit_status = 1;
    reportLine("obj2qvr: error: Out of memory: the mesh does not fit in this machine's memory");
  } catch (const std::exception& unexpected) {
    exit_status = 1;
    reportLine("obj2qvr: error: ", unexpected.what(), "");
  }
  if (!flushQuietly()) {
    exit_status = 1;
  }
  if (std::fflush(stdout) != 0) {
    int error_number = errno;
    reportLine("Failed to flush stdout: ", systemErrorText(error_number), "");
    flushQuietly();
    exit_status = 1;
  }
  return exit_status;
}

}  // namespace

}  // namespace obj2qvr

int main(int argc, char** argv) { return obj2qvr::runEntryLayer(argc, argv); }
