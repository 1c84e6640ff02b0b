// Converting an OBJ file into a QVR file (the public convertObjFile): the one
// place that decides whether the input is read on one thread or on several.
//
// On one thread: read every line of the input into the kept vertex and face
// lists, close the input, and only then create the output file and write it.
// Nothing that goes wrong while reading touches the output path, and the input
// and output may be the same file. A regular output file is replaced only once
// its successor is complete (output_file.hpp). A regular input of some size
// whose output is a new file streams its vertex records into that file while
// it is read instead, keeping only the faces, which must wait for the last
// vertex: the mesh's lists never hold the vertices, whose memory costs more
// to map and clear than to fill.
//
// A large regular input is read on several threads instead
// (parallel_conversion.hpp), into a new output file that takes the records
// while the input is still read; it reaches the output path only at the end,
// as on one thread, and every message is what one thread gives. Where the
// output would be written in place, or the reading cannot get its threads or
// its memory, the input is read on one thread after all, as if it were small.

#include <algorithm>
#include <cassert>
#include <memory>
#include <optional>
#include <span>
#include <vector>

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

// Where a reading on one thread may read its input again, should the output
// have to be written again in order: pieces of whole lines of about this size.
constexpr std::uint64_t kRereadPieceBytes = std::uint64_t{4} << 20;

// What the messages of one block take, as a rule: a block of 64 KiB of
// texture coordinates gives about 80 KiB of them.
constexpr std::size_t kMessagesRoom = std::size_t{96} << 10;

constexpr std::size_t kSmallReadBytes = std::size_t{64} << 10;

// Answers the size of the blocks in which to read the input. A small regular
// file is read in blocks of kSmallReadBytes into a buffer sized as its output
// will want it (the whole file, or one write block), which then serves for
// that output too. Only the pages that a block fills and then those that the
// output fills are ever touched: in a run of a small mesh a fresh page costs
// more than the few read calls that the smaller block adds.
std::size_t prepareReadingBuffer(InputFile& input) {
  if (input.size == 0 || input.size >= kLargeInputBytes) {
    return kInputBlockSize;
  }
  const std::size_t buffer_bytes =
      input.size < kInputBlockSize ? static_cast<std::size_t>(input.size) + 1 : kInputBlockSize;
  if (input.buffer.size < buffer_bytes + kIoBufferSlack) {
    input.buffer = IoBuffer::allocate(buffer_bytes + kIoBufferSlack);
  }
  return std::min(buffer_bytes, kSmallReadBytes);
}

// Hands every line of the input to the reader, and the reader's messages to
// the sink after each block, also those that came before a failure.
// Answers Stop when the reader stopped. With `pieces`, also notes where the
// lines lie: pieces of whole lines with their counts and what comes before
// each, as the census of a reading on several threads finds them.
LineVerdict readObjFile(InputFile& input, ReaderPaths paths, ReadOutput& mesh, const MessageSink& messages,
                        std::vector<PieceCensus>* pieces = nullptr) {
  // Room for a block's messages from the start: a string that grows as they
  // come copies them into ever larger memory, and every page of each copy is
  // a fresh one. Memory that no message reaches is never touched.
  mesh.messages.reserve(kMessagesRoom);
  LineVerdict verdict = LineVerdict::GoOn;
  std::uint64_t lines_read = 0;
  std::uint64_t bytes_read = 0;
  traced(
      traces::kReadObjFile,
      [&] {
        readLineBlocks(input, prepareReadingBuffer(input), [&](std::string_view block) {
          verdict = readObjLines(block, paths, mesh, lines_read);
          sendMessages(messages, mesh.messages);
          mesh.messages.clear();
          if (pieces != nullptr) {
            if (pieces->empty() || pieces->back().end - pieces->back().start >= kRereadPieceBytes) {
              PieceCensus next;
              if (!pieces->empty()) {
                const PieceCensus& last = pieces->back();
                next.start = next.end = last.end;
                next.lines_before = last.lines_before + last.counts.lines;
                next.vertices_before = last.vertices_before + last.counts.vertex_lines;
                next.faces_before = last.faces_before + last.counts.face_lines;
              }
              pieces->push_back(next);
            }
            PieceCensus& piece = pieces->back();
            bytes_read += block.size();
            piece.end = bytes_read;
            piece.counts = {lines_read - piece.lines_before, mesh.vertices.size() - piece.vertices_before,
                            mesh.faces.size() - piece.faces_before};
          }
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

// Where the vertex list of a streamed reading sends its records: straight to
// their place in the new file, from one buffer that the list fills again and
// again. A write that fails is held back; nothing is written after it, since
// the file is then written again in order from there.
struct StreamedVertices {
  QvrFile* file = nullptr;
  HeldBackWriteFailure* failure = nullptr;
  Vertices* buffer = nullptr;
  std::size_t records = 0;  // that the buffer holds
  std::uint64_t next = 0;   // index in the file of the next vertex
};

void writeHeldBack(QvrFile& file, const std::uint8_t* bytes, std::size_t size, std::uint64_t offset,
                   HeldBackWriteFailure& failure) {
  std::size_t accepted = 0;
  if (failure.failed) {
    return;
  }
  if (int error_number = writeOutputAt(file.file, bytes, size, offset, accepted); error_number != 0) {
    failure.add(offset, accepted, size, error_number);
  }
}

Chunk<Vertices> streamVertices(void* context, Vertices* records, std::size_t count) {
  auto& stream = *static_cast<StreamedVertices*>(context);
  if (count != 0) {
    writeHeldBack(*stream.file, vertexRecordsInPlace(records, count), count * kQvrVertexBytes,
                  qvrVertexOffset(stream.next), *stream.failure);
    stream.next += count;
  }
  return {stream.buffer, stream.records};
}

// Reads the input on one thread into `output`, a new file made before the
// reading, with the vertices streamed to it and the faces kept until the
// last vertex is known; then writes the faces and completes the file. What
// goes wrong with the file is reported where the run that writes it after the
// reading would meet it: a write that failed has the file written again in
// order from there, the input read once more (see rewriteRecordsInOrder).
ConversionResult convertStreamedOnOneThread(InputFile& input, ReaderPaths paths, QvrFile& output,
                                            const MessageSink& messages) {
  KeptRecords<Face> faces(true);
  HeldBackWriteFailure failure;
  constexpr std::size_t kVertexRecords = kQvrBlockSize / sizeof(Vertices);
  auto vertex_buffer = std::make_unique_for_overwrite<Vertices[]>(kVertexRecords);
  StreamedVertices vertex_stream{&output, &failure, vertex_buffer.get(), kVertexRecords};
  ReadOutput mesh(ChunkSink<Vertices>{streamVertices, &vertex_stream}, faces.sink());
  ParallelReading reading;
  reading.verdict = readObjFile(input, paths, mesh, messages, &reading.pieces);
  mesh.handOnRecords();
  if (reading.verdict == LineVerdict::Stop) {
    return {.stopped = true};  // the new file goes with `output`
  }
  flushMessages(messages);  // every message is out before anything about the output file
  reading.vertices = mesh.vertices.size();
  reading.faces = faces.size();
  // The faces, encoded block by block into the input's buffer, which the
  // reading is done with.
  std::uint8_t* const block = input.buffer.bytes.get();
  assert(input.buffer.size >= kQvrBlockSize + kQvrFaceEncodingSlack);
  std::uint64_t next_face = 0;
  faces.forEachSpan([&](std::span<const Face> span) {
    while (!span.empty()) {
      const std::size_t count = std::min(span.size(), kQvrBlockSize / kQvrFaceBytes);
      encodeFaceRecords(span.first(count), block);
      writeHeldBack(output, block, count * kQvrFaceBytes, qvrFaceOffset(reading.vertices, next_face),
                    failure);
      next_face += count;
      span = span.subspan(count);
    }
  });
  if (failure.failed) {
    reading.write_failure = failure;
    rewriteRecordsInOrder(input, reading, paths, output, messages);
  } else {
    completeQvrFile(output, reading.vertices, reading.faces, messages);
  }
  input.close();
  closeQvrFile(output);
  return {.output_is_standard_output = output.file.is_standard_output,
          .vertices = reading.vertices,
          .faces = reading.faces};
}

ConversionResult convertOnOneThread(InputFile& input, const OutputTarget& target, ReaderPaths paths,
                                    const MessageSink& messages) {
  KeptMesh mesh(input.size >= kLargeInputBytes, input.size);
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
  if (input.size >= kLargeInputBytes) {
    QvrFile output;
    if (openNewQvrFile(target, output)) {
      return convertStreamedOnOneThread(input, options.reader_paths, output, messages);
    }
  }
  return convertOnOneThread(input, target, options.reader_paths, messages);
}

}  // namespace obj2qvr
