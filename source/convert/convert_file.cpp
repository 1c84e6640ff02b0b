// Converting an OBJ file into a QVR file (the public convertObjFile): the one
// place that decides whether the input is read on one thread or on several.
//
// On one thread: read every line of the input into the kept vertex and face
// lists, close the input, and only then create the output file and write it.
// Nothing that goes wrong while reading touches the output path, and the input
// and output may be the same file. A regular output file is replaced only once
// its successor is complete (output_file.hpp).
//
// A large regular input is read on several threads instead
// (parallel_conversion.hpp), into a new output file that takes the records
// while the input is still read; it reaches the output path only at the end,
// as on one thread, and every message is what one thread gives. Where the
// output would be written in place, or the reading cannot get its threads or
// its memory, the input is read on one thread after all, as if it were small.

#include <optional>

#include "input_file.hpp"
#include "message_sink.hpp"
#include "obj_reader.hpp"
#include "output_target.hpp"
#include "parallel_conversion.hpp"
#include "qvr_writer.hpp"

namespace obj2qvr {

namespace {

// From this input size on, the mesh lists are backed by huge pages from their
// first chunk: a few large page faults then cost less than many small ones.
constexpr std::uint64_t kLargeInputBytes = std::uint64_t{2} << 20;

// A failure without a file of its own happened in the input.
void placeInInput(FailurePlace& place, const InputFile& input) {
  if (place.path.empty()) {
    place.path = input.path;
  }
}

// Hands every line of the input to the reader, and the reader's messages to
// the sink after each block, also those that came before a failure.
// Answers Stop when the reader stopped.
LineVerdict readObjFile(InputFile& input, ReaderPaths paths, ReadOutput& mesh, const MessageSink& messages) {
  LineVerdict verdict = LineVerdict::GoOn;
  std::uint64_t lines_read = 0;
  traced(
      traces::kReadObjFile,
      [&] {
        readLineBlocks(input, kInputBlockSize, [&](std::string_view block) {
          verdict = readObjLines(block, paths, mesh, lines_read);
          sendMessages(messages, mesh.messages);
          mesh.messages.clear();
          return verdict == LineVerdict::GoOn;
        });
      },
      [&](FailurePlace& place) {
        placeInInput(place, input);
        sendMessages(messages, mesh.messages);
        mesh.messages.clear();
      });
  return verdict;
}

ConversionResult convertOnOneThread(InputFile& input, const OutputTarget& target, ReaderPaths paths,
                                    const MessageSink& messages) {
  KeptMesh mesh(input.size >= kLargeInputBytes);
  ReadOutput output(mesh);
  const LineVerdict verdict = readObjFile(input, paths, output, messages);
  output.handOnRecords();
  input.close();  // before anything else; a failure closes it through the destructor
  IoBuffer io_buffer = std::move(input.buffer);
  if (verdict == LineVerdict::Stop) {
    return {.stopped = true};
  }
  flushMessages(messages);  // every message is out before the output file is touched
  QvrFile file = writeQvrFile(target, mesh, messages, std::move(io_buffer));
  closeQvrFile(file);
  return {.output_is_standard_output = file.file.is_standard_output,
          .vertices = mesh.vertices.size(),
          .faces = mesh.faces.size()};
}

// Converts a large input on several threads into `output`, a new file made
// before the reading. What goes wrong with the file while the input is read is
// held back and reported where the reading on one thread would meet it: after
// the whole input is read and its messages are out, and not at all when the
// reading stops or fails first. Answers nothing where the reading could not
// get its memory or its threads and nothing was read.
std::optional<ConversionResult> convertInParallel(InputFile& input, const ParallelPlan& plan,
                                                  ReaderPaths paths, QvrFile& output,
                                                  const MessageSink& messages) {
  const ParallelReading reading = traced(
      traces::kReadObjFile, [&] { return readObjFileInParallel(input, plan, paths, output, messages); },
      [&](FailurePlace& place) { placeInInput(place, input); });
  if (!reading.started) {
    return std::nullopt;
  }
  if (reading.verdict == LineVerdict::Stop) {
    return ConversionResult{.stopped = true};  // the new file goes with `output`
  }
  flushMessages(messages);  // every message is out before anything about the output file
  if (reading.write_failure.failed) {
    // The records went out of order, so which write met a full disk first,
    // and with how many bytes, depends on the threads: the file is written
    // again in order from the first byte that was not written, which meets
    // what writing it on one thread meets.
    rewriteRecordsInOrder(input, reading, paths, output, messages);
  } else {
    completeQvrFile(output, reading.vertices, reading.faces, messages);
  }
  input.close();
  closeQvrFile(output);
  return ConversionResult{.output_is_standard_output = output.file.is_standard_output,
                          .vertices = reading.vertices,
                          .faces = reading.faces};
}

}  // namespace

ConversionResult convertObjFile(const std::string& input_path, const std::string& output_path,
                                const MessageSink& messages, const ConversionOptions& options) {
  // The output's folder is fixed before the input is even opened: whatever is
  // renamed while the input is read, the new file lands where the old one is.
  const OutputTarget target = prepareOutputTarget(output_path, options.output);
  InputFile input(input_path);
  if (input.size >= kParallelReadingFrom) {
    const unsigned processors = options.processors != 0 ? options.processors : usableProcessorCount();
    const ParallelPlan plan = planParallelReading(input.size, processors);
    QvrFile output;
    if (plan.threads >= 2 && openNewQvrFile(target, output)) {
      if (const std::optional<ConversionResult> result =
              convertInParallel(input, plan, options.reader_paths, output, messages)) {
        return *result;
      }
      abandonQvrFile(output);
    }
  }
  return convertOnOneThread(input, target, options.reader_paths, messages);
}

}  // namespace obj2qvr
