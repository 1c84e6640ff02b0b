// The faces that went out placed ahead of the census, among vertices that it
// found after them, written again at their places (reading_state.hpp tells
// why they went out early, and why writing them again makes the file right).

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <span>
#include <vector>

#include "reading_state.hpp"
#include "thread_group.hpp"

namespace obj2qvr {

namespace {

// What the threads that place faces again share.
struct Placing {
  Placing(Shared& reading, std::span<const PieceCensus> placed, const PlacedFile& output_file,
          HeldBackWriteFailure& refused)
      : shared(reading), pieces(placed), file(output_file), write_failure(refused) {}

  // Fixed before any thread starts.
  Shared& shared;  // the reading's, done: its memory is free for the threads here
  std::span<const PieceCensus> pieces;
  const PlacedFile& file;
  // Atomic: the next piece that no thread has taken, and the next thread's
  // share of the reading's memory.
  std::atomic<std::size_t> next{0};
  std::atomic<unsigned> next_thread{0};
  // Under the mutex.
  std::mutex mutex;
  HeldBackWriteFailure& write_failure;  // the caller's, joined by the writes here
  std::exception_ptr failure;           // of the first piece, in file order, that failed
  std::size_t failed_piece = SIZE_MAX;
};

// A thread's lists: the faces straight to their places, each chunk in one
// write; the vertices dropped (they are in the file already). Their buffers
// are two write buffers of the reading's arena (it has more than two per
// worker), whose size is a whole number of records of either kind.
struct PlacingStream {
  PlacingStream(Placing& shared, unsigned thread)
      : placing(&shared),
        vertices(reinterpret_cast<Vertices*>(shared.shared.writeBuffer(2 * std::size_t{thread}))),
        vertex_records(shared.shared.buffer_bytes / sizeof(Vertices)),
        faces(reinterpret_cast<Face*>(shared.shared.writeBuffer(2 * std::size_t{thread} + 1))),
        face_records(shared.shared.buffer_bytes / sizeof(Face)) {}

  Placing* placing;
  Vertices* vertices;
  std::size_t vertex_records;
  Face* faces;
  std::size_t face_records;
  std::uint64_t next = 0;  // index in the file of the next face
};

Chunk<Vertices> dropVertices(void* context, Vertices*, std::size_t) {
  auto& stream = *static_cast<PlacingStream*>(context);
  return {stream.vertices, stream.vertex_records};
}

Chunk<Face> placeFaces(void* context, Face* records, std::size_t count) {
  auto& stream = *static_cast<PlacingStream*>(context);
  if (count != 0) {
    Placing& placing = *stream.placing;
    const std::uint8_t* bytes = faceRecordsInPlace(records, count);
    const std::uint64_t offset = qvrFaceOffset(placing.shared.passed.vertex_lines, stream.next);
    std::size_t accepted = 0;
    if (int error_number = writeOutputAt(placing.file, bytes, count * kQvrFaceBytes, offset, accepted);
        error_number != 0) {
      std::lock_guard lock(placing.mutex);
      placing.write_failure.add(offset, accepted, count * kQvrFaceBytes, error_number);
    }
    stream.next += count;
  }
  return {stream.faces, stream.face_records};
}

// Places the faces of the pieces that no other thread has taken, one after
// another, until there are none left.
void placePieces(Placing& placing) {
  const unsigned thread = placing.next_thread.fetch_add(1);
  PlacingStream stream(placing, thread);
  ReadOutput output(ChunkSink<Vertices>{dropVertices, &stream}, ChunkSink<Face>{placeFaces, &stream});
  PieceBuffer buffer(placing.shared.pieceSlot(thread, 0), placing.shared.piece_slot_bytes);
  for (std::size_t index = placing.next.fetch_add(1); index < placing.pieces.size();
       index = placing.next.fetch_add(1)) {
    const PieceCensus& piece = placing.pieces[index];
    stream.next = piece.faces_before;
    output.vertices.restartCount();
    output.faces.restartCount();
    std::exception_ptr failure;
    try {
      const InputFile& input = placing.shared.input;
      if (readPieceLines(input, piece, 0, placing.shared.paths, buffer, output) == LineVerdict::Stop) {
        raiseInputChanged(input);
      }
    } catch (const Failure& raised) {
      // Lines that went through before and now fail: the file changed.
      failure = raised.kind == FailureKind::Input
                    ? std::current_exception()
                    : std::make_exception_ptr(inputChangedFailure(placing.shared.input));
    } catch (...) {
      failure = std::current_exception();
    }
    output.messages.clear();  // out already, from the reading
    if (failure) {
      std::lock_guard lock(placing.mutex);
      if (index < placing.failed_piece) {
        placing.failure = failure;
        placing.failed_piece = index;
      }
    }
  }
}

void* runPlacing(void* argument) {
  placePieces(*static_cast<Placing*>(argument));
  return nullptr;
}

}  // namespace

void placeFacesAgain(Shared& shared, std::span<const PieceCensus> pieces, const PlacedFile& file,
                     ThreadGroup& threads, HeldBackWriteFailure& failure) {
  Placing placing(shared, pieces, file, failure);
  // The calling thread places faces too, with the memory of the last worker;
  // threads that do not start leave more to it.
  for (unsigned i = 0; i + 1 < shared.plan.threads && i + 1 < pieces.size(); ++i) {
    if (!threads.start(runPlacing, &placing)) {
      break;
    }
  }
  try {
    placePieces(placing);
  } catch (...) {
    threads.joinAll();
    throw;
  }
  threads.joinAll();
  if (placing.failure) {
    std::rethrow_exception(placing.failure);
  }
}

}  // namespace obj2qvr
