// Writing the records of a reading on several threads once more, in order,
// after one of their writes failed (parallel_conversion.hpp tells why).

#include <algorithm>
#include <cassert>
#include <cstring>
#include <exception>
#include <memory>
#include <span>

#include "reading_state.hpp"

namespace obj2qvr {

namespace {

// The file's bytes from the start of a block on, handed to the file in order
// and in blocks of kQvrBlockSize, as writeQvrFile hands a whole file over; the
// last, shorter block is left in the file's buffer for closeQvrFile. A block
// that the file refuses is held back until the caller asks, so that it is
// reported outside the reading of the lines that produced it.
class InOrderWriter {
 public:
  // Cuts the file back to `from`, a multiple of kQvrBlockSize, where the
  // writing goes on: the file then holds what it held when writing it from
  // its start reached that block.
  InOrderWriter(QvrFile& file, std::uint64_t from)
      : file_(file), next_(from), block_start_(from), block_(newQvrBlockBuffer(file)) {
    assert(from % kQvrBlockSize == 0);
    cutOutputBackTo(file_.file, from);
  }

  // The file's bytes from `offset` on, in order: those before where the
  // writing goes on are left out.
  void put(std::uint64_t offset, const std::uint8_t* data, std::size_t size) {
    if (refused_.failed || offset + size <= next_) {
      return;
    }
    if (offset < next_) {
      const auto skipped = static_cast<std::size_t>(next_ - offset);
      data += skipped;
      size -= skipped;
      offset = next_;
    }
    assert(offset == next_);  // the records come in file order
    next_ += size;
    while (size != 0) {
      const std::size_t taken = std::min(size, kQvrBlockSize - filled_);
      std::memcpy(block_ + filled_, data, taken);
      filled_ += taken;
      data += taken;
      size -= taken;
      if (filled_ == kQvrBlockSize) {
        std::size_t accepted = 0;
        if (int error_number = writeOutput(file_.file, block_, kQvrBlockSize, accepted); error_number != 0) {
          refused_.add(block_start_, accepted, kQvrBlockSize, error_number);
          return;
        }
        block_start_ += kQvrBlockSize;
        filled_ = 0;
      }
    }
  }

  // Raises the failure of a block, if one was refused.
  void raiseHeldFailure() {
    if (refused_.failed) {
      raiseWriteFailure(file_, refused_);
    }
  }

  // Leaves the last block for closeQvrFile.
  void finish() {
    raiseHeldFailure();
    holdForClose(file_, filled_);
  }

 private:
  QvrFile& file_;
  std::uint64_t next_;         // the offset of the next byte
  std::uint64_t block_start_;  // the offset of the block being filled
  std::uint8_t* block_;
  std::size_t filled_ = 0;
  HeldBackWriteFailure refused_;
};

// Where the lists of a piece read again send their records: the file's bytes,
// in order, to an InOrderWriter, or nowhere (the other kind's pass).
struct InOrderStream {
  InOrderWriter* writer = nullptr;  // nullptr: the records are dropped
  std::uint8_t* buffer = nullptr;   // what the list fills, again and again
  std::size_t records = 0;          // that the buffer holds
  std::uint64_t vertex_count = 0;   // of the whole file, where the faces start
  std::uint64_t next = 0;           // index in the file of the next record
};

Chunk<Vertices> takeVerticesInOrder(void* context, Vertices* records, std::size_t count) {
  auto& stream = *static_cast<InOrderStream*>(context);
  if (stream.writer != nullptr && count != 0) {
    stream.writer->put(qvrVertexOffset(stream.next), vertexRecordsInPlace(records, count),
                       count * kQvrVertexBytes);
  }
  stream.next += count;
  return {reinterpret_cast<Vertices*>(stream.buffer), stream.records};
}

Chunk<Face> takeFacesInOrder(void* context, Face* records, std::size_t count) {
  auto& stream = *static_cast<InOrderStream*>(context);
  if (stream.writer != nullptr && count != 0) {
    stream.writer->put(qvrFaceOffset(stream.vertex_count, stream.next), faceRecordsInPlace(records, count),
                       count * kQvrFaceBytes);
  }
  stream.next += count;
  return {reinterpret_cast<Face*>(stream.buffer), stream.records};
}

}  // namespace

void rewriteRecordsInOrder(const InputFile& input, const ParallelReading& reading, ReaderPaths paths,
                           QvrFile& file, const MessageSink& messages) {
  traced(traces::kWriteQvrFile, [&] {
    // In the order of writing the whole file: the count limit comes first,
    // then what making the new file had to warn of.
    checkQvrCounts(reading.vertices, reading.faces, file.path);
    reportUncopiedAttributes(file, messages);
    const std::uint64_t from = reading.write_failure.offset / kQvrBlockSize * kQvrBlockSize;
    InOrderWriter writer(file, from);
    if (from == 0) {
      const auto header = encodeQvrHeader(reading.vertices, reading.faces);
      writer.put(0, header.data(), header.size());
    }
    // The lists fill one buffer each, again and again; a piece's vertices in
    // the first pass, its faces in the second.
    constexpr std::size_t kRecords = std::size_t{16} << 10;
    auto vertex_buffer = std::make_unique_for_overwrite<Vertices[]>(kRecords);
    auto face_buffer = std::make_unique_for_overwrite<Face[]>(kRecords);
    InOrderStream vertex_stream;
    vertex_stream.buffer = reinterpret_cast<std::uint8_t*>(vertex_buffer.get());
    vertex_stream.records = kRecords;
    InOrderStream face_stream;
    face_stream.buffer = reinterpret_cast<std::uint8_t*>(face_buffer.get());
    face_stream.records = kRecords;
    face_stream.vertex_count = reading.vertices;
    ReadOutput output(ChunkSink<Vertices>{takeVerticesInOrder, &vertex_stream},
                      ChunkSink<Face>{takeFacesInOrder, &face_stream});
    PieceBuffer buffer(nullptr, 0);
    for (const bool faces : {false, true}) {
      vertex_stream.writer = faces ? nullptr : &writer;
      face_stream.writer = faces ? &writer : nullptr;
      for (const PieceCensus& piece : reading.pieces) {
        const std::uint64_t records = faces ? piece.counts.face_lines : piece.counts.vertex_lines;
        const std::uint64_t end = faces ? qvrFaceOffset(reading.vertices, piece.faces_before + records)
                                        : qvrVertexOffset(piece.vertices_before + records);
        if (records == 0 || end <= from) {
          continue;  // none of its records lies where the writing goes on
        }
        vertex_stream.next = piece.vertices_before;
        face_stream.next = piece.faces_before;
        output.vertices.restartCount();
        output.faces.restartCount();
        std::exception_ptr failure;
        try {
          if (readPieceLines(input, piece, 0, paths, buffer, output) == LineVerdict::Stop) {
            raiseInputChanged(input);
          }
        } catch (const Failure& raised) {
          // Lines that went through before and now fail: the file changed.
          failure = raised.kind == FailureKind::Input ? std::current_exception()
                                                      : std::make_exception_ptr(inputChangedFailure(input));
        }
        output.messages.clear();  // out already, from the reading
        // A block that the file refused comes before anything the lines after it
        // could tell, as it does on one thread.
        writer.raiseHeldFailure();
        if (failure) {
          std::rethrow_exception(failure);
        }
      }
    }
    checkInputUnchanged(input);
    writer.finish();
    if (from != 0) {
      // The header, in a block already written.
      completeQvrFile(file, reading.vertices, reading.faces, messages);
    }
  });
}

}  // namespace obj2qvr
