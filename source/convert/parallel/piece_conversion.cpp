#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "message_sink.hpp"
#include "reading_state.hpp"

namespace obj2qvr {

LineVerdict readPieceLines(const InputFile& input, const PieceCensus& piece, int census_error,
                           ReaderPaths paths, PieceBuffer& buffer, ReadOutput& output, const char* held) {
  const auto size = static_cast<std::size_t>(piece.end - piece.start);
  int error_number = census_error;
  std::string_view lines;
  if (held != nullptr) {
    lines = std::string_view(held, size);
  } else if (size != 0) {
    char* bytes = buffer.reserve(size);
    const InputRead read = readInputBlock(input, piece.start, bytes, size);
    if (read.error_number != 0) {
      error_number = read.error_number;
      lines = std::string_view(bytes, wholeLinesOf(std::string_view(bytes, read.bytes)));
    } else if (read.bytes != size || (bytes[size - 1] != '\n' && piece.end != input.size)) {
      raiseInputChanged(input);  // the census ended the piece after a line feed
    } else {
      lines = std::string_view(bytes, size);
    }
  }
  output.vertices_before = piece.vertices_before;
  std::uint64_t lines_read = piece.lines_before;
  const LineVerdict verdict = readObjLines(lines, paths, output, lines_read);
  output.handOnRecords();
  if (verdict == LineVerdict::Stop) {
    return verdict;
  }
  if (error_number != 0) {
    raiseReadFailure(input, error_number);
  }
  if (lines_read - piece.lines_before != piece.counts.lines ||
      output.vertices.size() != piece.counts.vertex_lines || output.faces.size() != piece.counts.face_lines) {
    raiseInputChanged(input);
  }
  return verdict;
}

namespace {

// Where a worker's lists send their records: to the writer, with their place
// in the output file.
struct VertexStream {
  WriteQueue* queue = nullptr;
  std::size_t chunk_records = 0;  // of each write buffer
  std::uint64_t next = 0;         // index in the file of the next vertex
};

struct FaceStream {
  WriteQueue* queue = nullptr;
  std::size_t chunk_records = 0;  // of each write buffer
  Shared* shared = nullptr;
  PieceBuffer* census_buffer = nullptr;  // for the census a worker takes while its faces wait
  std::size_t piece = 0;                 // being converted
  std::uint64_t next = 0;                // index in the file of the next face
};

Chunk<Vertices> takeVertices(void* context, Vertices* records, std::size_t count) {
  auto& stream = *static_cast<VertexStream*>(context);
  if (count != 0) {
    stream.queue->submit(
        {qvrVertexOffset(stream.next), count * kQvrVertexBytes, vertexRecordsInPlace(records, count)});
    stream.next += count;
  }
  return {reinterpret_cast<Vertices*>(stream.queue->takeBuffer()), stream.chunk_records};
}

Chunk<Face> takeFaces(void* context, Face* records, std::size_t count) {
  auto& stream = *static_cast<FaceStream*>(context);
  if (count != 0) {
    Shared& shared = *stream.shared;
    std::uint8_t* const bytes = faceRecordsInPlace(records, count);
    const std::size_t size = count * kQvrFaceBytes;
    bool placed = false;
    if (!shared.census_done.load(std::memory_order_acquire)) {
      // Placed ahead of the census (reading_state.hpp says why and how it is
      // made good): queued under the lock, so that the census cannot pass a
      // piece with vertices between the decision and the queueing.
      std::lock_guard lock(shared.mutex);
      if (!shared.census_done.load(std::memory_order_relaxed) && !shared.no_placing_ahead) {
        if (!shared.placing_ahead) {
          shared.placing_ahead = true;
          shared.placed_after_vertices = shared.passed.vertex_lines;
        }
        shared.pieces[stream.piece].faces_placed_ahead = true;
        stream.queue->enqueue({qvrFaceOffset(shared.placed_after_vertices, stream.next), size, bytes});
        placed = true;
      }
    }
    if (!placed) {
      // Until the census is complete, help with it, then wait for the pieces
      // that others count.
      while (!shared.census_done.load(std::memory_order_acquire)) {
        if (!takeNextCensus(shared, *stream.census_buffer, false).taken) {
          std::unique_lock lock(shared.mutex);
          shared.census_complete.wait(lock,
                                      [&] { return shared.census_done.load(std::memory_order_relaxed); });
        }
      }
      stream.queue->submit({qvrFaceOffset(shared.passed.vertex_lines, stream.next), size, bytes});
    }
    stream.next += count;
  }
  return {reinterpret_cast<Face*>(stream.queue->takeBuffer()), stream.chunk_records};
}

// Converts piece `index` into the file, keeping its messages and how it ended.
void convertPiece(Shared& shared, std::size_t index, PieceBuffer& buffer, ReadOutput& output,
                  VertexStream& vertices, FaceStream& faces, const char* held = nullptr) {
  Piece& piece = shared.pieces[index];
  if (piece.failure || (piece.where.start == piece.where.end && piece.read_error == 0)) {
    return;  // its census failed, or no line starts in it
  }
  vertices.next = piece.where.vertices_before;
  faces.next = piece.where.faces_before;
  faces.piece = index;
  output.vertices.restartCount();
  output.faces.restartCount();
  try {
    piece.verdict =
        readPieceLines(shared.input, piece.where, piece.read_error, shared.paths, buffer, output, held);
  } catch (...) {
    piece.failure = std::current_exception();
    // The records of the lines before the failure go out, at their places, so
    // that the lists are empty for the next piece.
    output.handOnRecords();
  }
  piece.messages.swap(output.messages);
  output.messages.clear();
}

// Marks piece `index` converted and, unless another worker is joining, joins
// every converted piece from the first one not yet joined on: its messages go
// to the sink, and a piece that stops or fails ends the reading there.
void joinPieces(Shared& shared, std::size_t index) {
  std::unique_lock lock(shared.mutex);
  shared.pieces[index].converted = true;
  if (shared.joining || shared.finished || index != shared.joined) {
    return;
  }
  shared.joining = true;
  const std::size_t count = shared.pieces.size();
  const std::size_t joined_before = shared.joined;
  while (!shared.finished && shared.joined < count && shared.pieces[shared.joined].converted) {
    Piece& piece = shared.pieces[shared.joined];
    lock.unlock();
    std::exception_ptr failure = piece.failure;
    try {
      sendMessages(shared.messages, piece.messages);
    } catch (...) {
      failure = std::current_exception();  // the sink refused the messages
    }
    std::string().swap(piece.messages);
    lock.lock();
    if (failure) {
      shared.failure = failure;
      shared.finished = true;
    } else if (piece.verdict == LineVerdict::Stop) {
      shared.verdict = LineVerdict::Stop;
      shared.finished = true;
    } else if (++shared.joined == count) {
      shared.finished = true;
    }
  }
  shared.joining = false;
  if (shared.finished) {
    shared.caller_wakes.notify_one();
    shared.workers_wake.notify_all();
  } else if (shared.joined != joined_before && shared.waiting_workers != 0) {
    shared.workers_wake.notify_all();  // the window moved
  }
}

}  // namespace

// A worker takes the census of the next piece while there is census work,
// since every face waits for the whole census, but converts the next piece
// instead when the census has passed it, the window allows and the writer is
// about to run out of work: so the first pieces' records reach the file while
// the census is still going on, and the census ends as early as it can.
void work(Shared& shared, unsigned worker) {
  PieceBuffer piece_buffer(shared.pieceSlot(worker, 0), shared.piece_slot_bytes);
  PieceBuffer census_buffer(shared.pieceSlot(worker, 1), shared.piece_slot_bytes);
  const std::size_t count = shared.pieces.size();

  VertexStream vertex_stream;
  vertex_stream.queue = &shared.writes;
  vertex_stream.chunk_records = shared.buffer_bytes / sizeof(Vertices);
  FaceStream face_stream;
  face_stream.queue = &shared.writes;
  face_stream.chunk_records = shared.buffer_bytes / sizeof(Face);
  face_stream.shared = &shared;
  face_stream.census_buffer = &census_buffer;
  ReadOutput output(ChunkSink<Vertices>{takeVertices, &vertex_stream},
                    ChunkSink<Face>{takeFaces, &face_stream});

  for (;;) {
    std::size_t index = 0;
    bool convert = false;
    {
      std::unique_lock lock(shared.mutex);
      for (;;) {
        if (shared.cancelled || shared.finished || shared.next_conversion >= count) {
          return;
        }
        const bool census_left = shared.next_census.load() < count;
        if (shared.next_conversion < shared.census_passed && !shared.pieces[shared.next_conversion].held &&
            shared.next_conversion < shared.joined + shared.window &&
            (!census_left || shared.writes.pendingHint() < kWriterReserve)) {
          index = shared.next_conversion;
          takeForConversion(shared, index);
          convert = true;
          break;
        }
        if (census_left) {
          break;  // take the census work outside the lock
        }
        ++shared.waiting_workers;
        shared.workers_wake.wait(lock);
        --shared.waiting_workers;
      }
    }
    if (convert) {
      convertPiece(shared, index, piece_buffer, output, vertex_stream, face_stream);
      joinPieces(shared, index);
    } else if (const CensusTaken census = takeNextCensus(shared, census_buffer, true);
               census.kept_index != SIZE_MAX) {
      // The census's buffer holds the piece now; the other one takes the
      // census that its faces may have to wait for.
      std::swap(piece_buffer, census_buffer);
      convertPiece(shared, census.kept_index, piece_buffer, output, vertex_stream, face_stream, census.bytes);
      joinPieces(shared, census.kept_index);
    }
  }
}

}  // namespace obj2qvr
