// The state that the threads of a reading on several threads share, with the
// rule of each part: what is fixed before any thread starts, what the mutex
// guards, what is atomic, and what belongs to one thread at a time
// (parallel_conversion.hpp tells the design).
#pragma once

#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "memory_pages.hpp"
#include "parallel_conversion.hpp"
#include "thread_group.hpp"
#include "write_queue.hpp"

namespace obj2qvr {

// While the census goes on, workers convert only to keep this many writes
// queued.
inline constexpr std::size_t kWriterReserve = 4;
// Room past a piece's share for the rest of its last line, in the buffers
// that hold a piece; a longer line takes memory of its own.
inline constexpr std::size_t kPieceOverhang = std::size_t{16} << 10;
inline constexpr std::size_t kOverhangStep = 512;
// A reading's thread stacks: a thread converts lines of at most a few kilobytes
// of stack, far less than the megabytes the system gives a thread by default.
inline constexpr std::size_t kThreadStackBytes = std::size_t{512} << 10;

// What the census and the conversion know of one piece of the file. Its
// census belongs to the worker that takes it, its conversion to the worker
// that converts it, and its join to the one joining: the mutex hands each
// piece from one to the next (`censused` and `converted` are set under it).
struct Piece {
  PieceCensus where;
  // A read of the census that failed at `where.end` or just after it: the
  // piece holds the lines before that byte, and the failure follows them.
  int read_error = 0;
  // What reading it gave.
  std::string messages;
  LineVerdict verdict = LineVerdict::GoOn;
  std::exception_ptr failure;  // also one of the census
  bool censused = false;
  bool converted = false;
  // Its census worker reads it, or holds its bytes and waits to convert them.
  bool held = false;
  // Some of its faces went out placed after Shared::placed_after_vertices
  // vertices, before the census was complete.
  bool faces_placed_ahead = false;
  bool claimed = false;  // for conversion
};

// The memory of a reading: the write buffers and each worker's two buffers for
// the bytes of a piece, in one allocation on huge pages where it is large
// enough for them. A few large page faults then take the place of thousands
// of small ones, which would cost more than the conversion of a mid-sized file.
struct Arena {
  explicit Arena(std::size_t bytes)
      : size((bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes),
        memory(static_cast<std::uint8_t*>(allocatePages(size, true))) {}
  std::size_t size;
  std::unique_ptr<std::uint8_t[], PagesRelease> memory;
};

// A worker's buffer for the bytes of a piece: its slot of the arena, or memory
// of its own for a piece too large for the slot. The worker's alone.
struct PieceBuffer {
  PieceBuffer(char* slot_memory, std::size_t slot_size) : slot(slot_memory), slot_bytes(slot_size) {}

  char* reserve(std::size_t size) {
    if (size <= slot_bytes) {
      return slot;
    }
    if (size > grown_bytes) {
      grown = std::make_unique_for_overwrite<char[]>(size);
      grown_bytes = size;
    }
    return grown.get();
  }

  // The same, keeping the first `kept` bytes of `held`, the memory that reserve
  // answered before.
  char* grow(char* held, std::size_t kept, std::size_t size) {
    if (size <= slot_bytes) {
      return held;
    }
    auto larger = std::make_unique_for_overwrite<char[]>(size);
    std::memcpy(larger.get(), held, kept);
    grown = std::move(larger);
    grown_bytes = size;
    return grown.get();
  }

  char* slot;
  std::size_t slot_bytes;
  std::unique_ptr<char[]> grown;
  std::size_t grown_bytes = 0;
};

struct Shared {
  Shared(InputFile& input_file, const ParallelPlan& reading_plan, ReaderPaths reader_paths,
         const PlacedFile& output_file, const MessageSink& message_sink);

  // The arena holds the write buffers first, then each worker's two piece
  // slots. Write buffer `which`: the write queue's, while the reading goes on.
  std::uint8_t* writeBuffer(std::size_t which) {
    assert(which < write_buffers);
    return arena.memory.get() + which * buffer_bytes;
  }

  // Worker `worker`'s buffers for the bytes of a piece, `which` 0 or 1.
  char* pieceSlot(unsigned worker, unsigned which) {
    return reinterpret_cast<char*>(arena.memory.get() + write_buffers * buffer_bytes +
                                   (2 * std::size_t{worker} + which) * piece_slot_bytes);
  }

  // Fixed for the whole reading, set before any thread starts: every thread
  // reads them without the lock.
  InputFile& input;
  const ParallelPlan& plan;
  const ReaderPaths paths;
  const MessageSink& messages;     // called by the thread joining, one join at a time
  const std::size_t window;        // pieces that may be converted ahead of the join
  const std::size_t buffer_bytes;  // of the write buffers
  const std::size_t write_buffers;
  const std::size_t piece_slot_bytes;  // of each worker's buffers for a piece
  Arena arena;

  // The pieces, in file order; each one's rule is stated at Piece.
  std::vector<Piece> pieces;

  // Under the mutex:
  std::mutex mutex;
  std::condition_variable workers_wake;  // the census moved on, the window moved, or the reading ends
  std::condition_variable caller_wakes;  // the join is over
  std::condition_variable census_complete;
  // The census of the pieces before this one is complete, and so is their
  // place: a piece can be converted as soon as the census has passed it. Its
  // faces can be written only once the census is complete, since they follow
  // every vertex of the file.
  std::size_t census_passed = 0;
  RecordLineCounts passed;          // of the pieces before census_passed; whole once census_done
  std::size_t next_conversion = 0;  // the first piece not yet taken for conversion
  std::size_t waiting_workers = 0;
  // The join: the worker that converts the piece after the last one joined
  // takes over joining, for as many pieces in a row as are converted. So the
  // pieces' messages go out in file order without waking the caller for each.
  std::size_t joined = 0;
  bool joining = false;
  bool finished = false;  // every piece is joined, or one ended the reading
  LineVerdict verdict = LineVerdict::GoOn;
  std::exception_ptr failure;  // the first in file order, raised on the caller's thread
  bool cancelled = false;
  // Faces placed ahead of the census. A face's place follows every vertex of
  // the file, which only the complete census knows; but in most files every
  // vertex comes before the faces. So the first faces converted while the
  // census is still going on go out placed after the vertices counted so far
  // (placed_after_vertices), rather than wait for the census (which would
  // then run ahead of the conversion and drop the bytes it read, to be read
  // again). Should the census then pass a piece with vertices, those places
  // were wrong: the faces converted after that wait for the complete census,
  // and the pieces whose faces went out early are converted once more at
  // the end and their faces written again at their true places
  // (placeFacesAgain). Every wrong write was queued before the census passed
  // that piece, so it reaches the file before any record of the piece or of
  // any later one, and before the faces written again: each byte it spoiled
  // is written once more, with its true value, later. Where the census has
  // passed vertices after faces before any face went out (a file of several
  // objects, one after another), no face is placed ahead.
  bool placing_ahead = false;
  std::uint64_t placed_after_vertices = 0;
  bool placed_wrongly = false;
  bool no_placing_ahead = false;
  bool faces_passed = false;  // the census has passed a piece with faces

  // Atomic, read without the lock:
  std::atomic<std::size_t> next_census{0};  // the next piece whose census no worker has taken
  std::atomic<bool> census_done{false};     // set under the mutex once `passed` is whole

  // The writer's queue and buffer pool; its own rules in write_queue.hpp.
  WriteQueue writes;
};

// What a worker's census step did: whether there was a piece to count, and
// the piece it then took for conversion, with its bytes, if any.
struct CensusTaken {
  bool taken = false;
  std::size_t kept_index = SIZE_MAX;  // SIZE_MAX: none
  const char* bytes = nullptr;        // of the kept piece, nullptr when no line starts in it
};

// Takes piece `index` for conversion, under the mutex.
inline void takeForConversion(Shared& shared, std::size_t index) {
  shared.pieces[index].claimed = true;
  while (shared.next_conversion < shared.pieces.size() && shared.pieces[shared.next_conversion].claimed) {
    ++shared.next_conversion;
  }
}

// The census (piece_census.cpp): takes the census of the next piece whose
// census no worker has taken yet, with `buffer`. With `may_keep`, the worker
// then converts that piece itself from the bytes it read when it can (the
// piece is next to convert and the census has passed it, soon, as a rule):
// so most pieces are read once. Otherwise, or when it cannot, the bytes are
// dropped, and the piece is read again when it is converted.
CensusTaken takeNextCensus(Shared& shared, PieceBuffer& buffer, bool may_keep);

// Reads the lines of one piece into `output`, whose lists stream their
// records, and holds them to what the piece's census found: the same bytes
// still there, the same number of lines, vertices and faces. Answers the
// verdict of its lines. Raises the first failure of its lines; then, when
// they go through, a read failure (the census's, `census_error`, included):
// the lines before the byte that could not be read are read first, as on one
// thread; then "The input file changed while it was read" when the piece
// gave other lines than its census counted. (piece_conversion.cpp)
// `held`: the piece's bytes, as its census read them, which then need no
// reading and are what the census counted.
LineVerdict readPieceLines(const InputFile& input, const PieceCensus& piece, int census_error,
                           ReaderPaths paths, PieceBuffer& buffer, ReadOutput& output,
                           const char* held = nullptr);

// A worker's whole life, on its own thread (piece_conversion.cpp).
void work(Shared& shared, unsigned worker);

// Converts each of `pieces` once more and writes its faces at their places
// in `file`, after every vertex that the complete census of `shared` counted,
// on the calling thread and on up to shared.plan.threads − 1 threads of
// `threads` (none of them running), with the memory of the reading, which is
// done; their vertices and messages are dropped (they are out already). A
// write that fails is added to `failure`, which keeps the lowest offset.
// Raises the failure of the first piece that no longer gives what its census
// found: "The input file changed while it was read". (faces_placed_again.cpp)
void placeFacesAgain(Shared& shared, std::span<const PieceCensus> pieces, const PlacedFile& file,
                     ThreadGroup& threads, HeldBackWriteFailure& failure);

}  // namespace obj2qvr
