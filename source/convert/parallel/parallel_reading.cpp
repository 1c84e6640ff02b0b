#include <algorithm>
#include <cassert>
#include <memory>
#include <new>
#include <vector>

#include "reading_state.hpp"
#include "thread_group.hpp"

namespace obj2qvr {

namespace {

// Each thread should have at least this much to read.
constexpr std::uint64_t kBytesPerThread = std::uint64_t{1024} << 10;
// Pieces: enough of them for the threads to share the work evenly, small
// enough that a piece's messages (an exporter's file yields one per line)
// stay small.
constexpr std::size_t kSmallestPiece = std::size_t{64} << 10;
// A piece's bytes stay in the processor's cache between their read and their
// conversion, and the copy of the read costs little; larger pieces halve the
// census, join and queue steps, but double the memory that the queued
// messages of an exporter's file take (the README's benchmark section has the
// measurements).
constexpr std::size_t kLargestPiece = std::size_t{512} << 10;
constexpr std::uint64_t kPiecesPerThread = 8;
// One writer takes the records of this many workers as fast as they convert
// a plain mesh: more workers only wait for it, and each one costs processor
// time of its own (its memory's page faults, its wakeups, the census work it
// takes from the others). A larger input gains from more of them all the same,
// since its census, which every face waits for, is shared among more threads:
// one more for each kBytesPerExtraThread (doc/benchmarks.md has the
// measurements).
constexpr std::uint64_t kWriterFedThreads = 4;
constexpr std::uint64_t kBytesPerExtraThread = std::uint64_t{32} << 20;

// What a worker thread starts with.
struct WorkerStart {
  Shared* shared;
  unsigned worker;
};

void* runWorker(void* argument) {
  const auto* start = static_cast<const WorkerStart*>(argument);
  work(*start->shared, start->worker);
  return nullptr;
}

void* runWriter(void* argument) {
  static_cast<Shared*>(argument)->writes.run();
  return nullptr;
}

// Stops and joins the workers and then the writer, however the reading ends.
struct Stopping {
  Stopping(Shared& state, ThreadGroup& writer_thread, ThreadGroup& worker_threads)
      : shared(state), writer(writer_thread), workers(worker_threads) {}
  Stopping(const Stopping&) = delete;
  Stopping& operator=(const Stopping&) = delete;
  ~Stopping() {
    bool complete;
    {
      std::lock_guard lock(shared.mutex);
      shared.cancelled = true;
      complete = shared.finished && !shared.failure && shared.verdict == LineVerdict::GoOn;
    }
    shared.workers_wake.notify_all();
    workers.joinAll();
    // Every record is queued now; a reading that went through writes them all.
    shared.writes.close(!complete);
    writer.joinAll();
  }
  Shared& shared;
  ThreadGroup& writer;
  ThreadGroup& workers;
};

}  // namespace

Shared::Shared(InputFile& input_file, const ParallelPlan& reading_plan, ReaderPaths reader_paths,
               const PlacedFile& output_file, const MessageSink& message_sink)
    : input(input_file),
      plan(reading_plan),
      paths(reader_paths),
      messages(message_sink),
      window(std::size_t{4} * reading_plan.threads),
      buffer_bytes(writeBufferBytes(reading_plan.piece_bytes)),
      // Two buffers that each worker fills, and one more queued.
      write_buffers(3 * std::size_t{reading_plan.threads} + 2),
      piece_slot_bytes(reading_plan.piece_bytes + kPieceOverhang),
      arena(write_buffers * buffer_bytes + 2 * std::size_t{reading_plan.threads} * piece_slot_bytes),
      pieces(static_cast<std::size_t>((input_file.size + reading_plan.piece_bytes - 1) /
                                      reading_plan.piece_bytes)),
      writes(output_file, writeBuffer(0), write_buffers, buffer_bytes) {}

ParallelPlan planParallelReading(std::uint64_t input_bytes, unsigned processors) {
  if (input_bytes < kParallelReadingFrom || processors < 2) {
    return {};
  }
  const std::uint64_t threads = std::min({std::uint64_t{processors}, input_bytes / kBytesPerThread,
                                          std::max(kWriterFedThreads, input_bytes / kBytesPerExtraThread)});
  if (threads < 2) {
    return {};
  }
  const std::uint64_t piece = input_bytes / (threads * kPiecesPerThread);
  return {static_cast<unsigned>(threads),
          std::clamp<std::size_t>(static_cast<std::size_t>(piece), kSmallestPiece, kLargestPiece)};
}

ParallelReading readObjFileInParallel(InputFile& input, const ParallelPlan& plan, ReaderPaths paths,
                                      QvrFile& output, const MessageSink& messages) {
  assert(plan.threads >= 2 && plan.piece_bytes > 0 && input.size > 0);
  ParallelReading reading;
  // Everything the reading needs, before any thread starts: where the system
  // cannot give it, the caller reads on one thread, as if it had planned to.
  std::unique_ptr<Shared> state;
  std::unique_ptr<ThreadGroup> writer;
  std::unique_ptr<ThreadGroup> workers;
  std::vector<WorkerStart> starts;
  try {
    state = std::make_unique<Shared>(input, plan, paths, output.file, messages);
    writer = std::make_unique<ThreadGroup>(1, kThreadStackBytes);
    workers = std::make_unique<ThreadGroup>(plan.threads, kThreadStackBytes);
    starts.reserve(plan.threads);
  } catch (const std::bad_alloc&) {
    reading.started = false;
    return reading;
  }
  Shared& shared = *state;
  {
    Stopping stopping(shared, *writer, *workers);
    // A process limit may refuse threads: fewer workers give the same result,
    // and without a writer or any worker the caller reads on its own thread.
    if (writer->start(runWriter, &shared)) {
      for (unsigned i = 0; i < plan.threads; ++i) {
        starts.push_back({&shared, i});
        if (!workers->start(runWorker, &starts.back())) {
          break;
        }
      }
    }
    if (workers->count() == 0) {
      reading.started = false;
      return reading;
    }
    std::unique_lock lock(shared.mutex);
    shared.caller_wakes.wait(lock, [&] { return shared.finished; });
    reading.verdict = shared.verdict;
    reading.vertices = shared.passed.vertex_lines;
    reading.faces = shared.passed.face_lines;
  }
  reading.write_failure = shared.writes.failure();  // the writer is joined by now
  if (shared.failure) {
    std::rethrow_exception(shared.failure);
  }
  if (reading.verdict == LineVerdict::GoOn && shared.placed_wrongly) {
    // Every other write is done: the faces written again come last.
    std::vector<PieceCensus> placed_ahead;
    for (const Piece& piece : shared.pieces) {
      if (piece.faces_placed_ahead) {
        placed_ahead.push_back(piece.where);
      }
    }
    placeFacesAgain(shared, placed_ahead, output.file, *workers, reading.write_failure);
    reading.faces_placed_again = placed_ahead.size();
  }
  if (reading.verdict == LineVerdict::GoOn) {
    // A write into the file between its opening and now changes its times.
    checkInputUnchanged(input);
    if (reading.write_failure.failed) {
      reading.pieces.reserve(shared.pieces.size());
      for (const Piece& piece : shared.pieces) {
        reading.pieces.push_back(piece.where);
      }
    }
  }
  return reading;
}

}  // namespace obj2qvr
