#include "parallel_conversion.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "obj_record_count.hpp"
#include "qvr_writer.hpp"

namespace obj2qvr {

namespace {

// Each thread should have at least this much to read.
constexpr std::uint64_t kBytesPerThread = std::uint64_t{1024} << 10;
// Pieces: enough of them for the threads to share the work evenly, small
// enough that a piece's messages (an exporter's file yields one per line)
// stay small.
constexpr std::size_t kSmallestPiece = std::size_t{64} << 10;
// A piece's bytes stay in the processor's cache between their read and their
// conversion, and the copy of the read costs little. On the large benchmark
// grids, pieces of 512 KiB took 8 to 26 % less time than pieces of 256 KiB
// (half the census, join and queue steps); 1 MiB gained little more and
// doubled the memory that the queued messages of an exporter's file take.
constexpr std::size_t kLargestPiece = std::size_t{512} << 10;
constexpr std::uint64_t kPiecesPerThread = 8;
// Records that a worker's lists take before they go to the file: a quarter of
// a megabyte of each, which stays in the processor's cache.
constexpr std::size_t kStagedBytes = std::size_t{256} << 10;
// While the census goes on, workers convert only to keep this many writes
// queued.
constexpr std::size_t kWriterReserve = 4;
// Room past a piece's share for the rest of its last line, in the buffers
// that hold a piece; a longer line takes memory of its own.
constexpr std::size_t kPieceOverhang = std::size_t{16} << 10;
constexpr std::size_t kOverhangStep = 512;

// What the census and the conversion know of one piece of the file.
struct Piece {
  // The bytes of the lines that start in the piece's share of the file.
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  RecordLineCounts counts;
  // What comes before the piece in the file.
  std::uint64_t lines_before = 0;
  std::uint64_t vertices_before = 0;
  std::uint64_t faces_before = 0;
  // What reading it gave.
  std::string messages;
  LineVerdict verdict = LineVerdict::GoOn;
  std::exception_ptr failure;  // also a read error of the census
  bool censused = false;
  bool converted = false;
};

// One thread writes the output file. A file system takes one write to a file
// at a time, and workers waiting for their turn would spin instead of
// converting. The workers' lists fill buffers of a pool and queue them; the
// writer hands each to the file and returns it to the pool, so that the records
// stay in the processor's cache from their conversion to their write, and the
// pool's few pages are all the memory they take.
struct WriteQueue {
  struct Job {
    std::uint64_t offset = 0;
    std::size_t size = 0;
    std::uint8_t* bytes = nullptr;
  };

  // The pool: `buffers` buffers of `buffer_bytes` from `memory` on.
  WriteQueue(RecordFile& record_file, std::uint8_t* memory, std::size_t buffers, std::size_t buffer_bytes)
      : file(record_file) {
    for (std::size_t i = 0; i < buffers; ++i) {
      free_buffers.push_back(memory + (buffers - 1 - i) * buffer_bytes);  // the first ones first
    }
  }

  // A free buffer of the pool, once the writer has freed one.
  std::uint8_t* takeBuffer() {
    std::unique_lock lock(mutex);
    buffer_freed.wait(lock, [&] { return !free_buffers.empty(); });
    std::uint8_t* buffer = free_buffers.back();
    free_buffers.pop_back();
    return buffer;
  }

  void submit(const Job& job) {
    std::lock_guard lock(mutex);
    if (closed) {
      free_buffers.push_back(job.bytes);
      buffer_freed.notify_one();
      return;
    }
    jobs.push_back(job);
    pending.store(jobs.size(), std::memory_order_relaxed);
    jobs_ready.notify_one();
  }

  // The writer's loop: until the queue is closed and, unless its jobs are
  // dropped, empty. It takes every job queued at once and writes them with the
  // lock released, so that the workers that queue more and wait for buffers
  // meet it at the lock once per round rather than once per job.
  void run() {
    std::deque<Job> taken;
    for (;;) {
      {
        std::unique_lock lock(mutex);
        for (const Job& job : taken) {
          free_buffers.push_back(job.bytes);
        }
        if (!taken.empty()) {
          buffer_freed.notify_all();
        }
        taken.clear();
        jobs_ready.wait(lock, [&] { return !jobs.empty() || closed; });
        if (jobs.empty()) {
          return;
        }
        taken.swap(jobs);
        pending.store(0, std::memory_order_relaxed);
        if (drop) {
          continue;
        }
      }
      for (const Job& job : taken) {
        writeRecordsAt(file, job.offset, job.bytes, job.size);
      }
    }
  }

  // No more jobs; the writer finishes those queued, or drops them.
  void close(bool drop_jobs) {
    std::lock_guard lock(mutex);
    closed = true;
    drop = drop || drop_jobs;
    jobs_ready.notify_all();
  }

  RecordFile& file;
  std::mutex mutex;
  std::condition_variable jobs_ready;
  std::condition_variable buffer_freed;
  std::vector<std::uint8_t*> free_buffers;
  std::deque<Job> jobs;
  std::atomic<std::size_t> pending{0};  // jobs queued, as last seen: a hint for the workers
  bool closed = false;
  bool drop = false;
};

// The memory of a reading: the write buffers and each worker's two buffers for
// the bytes of a piece, in one allocation on huge pages where it is large
// enough for them. A few large page faults then take the place of thousands
// of small ones, which would cost more than the conversion of a mid-sized file.
struct Arena {
  explicit Arena(std::size_t bytes) : size((bytes + kChunkBytes - 1) / kChunkBytes * kChunkBytes) {
    memory.reset(static_cast<std::uint8_t*>(std::aligned_alloc(kChunkBytes, size)));
    if (memory == nullptr) {
      throw std::bad_alloc();
    }
#ifdef MADV_HUGEPAGE
    ::madvise(memory.get(), size, MADV_HUGEPAGE);  // only advice: small pages work too
#endif
  }
  std::size_t size;
  std::unique_ptr<std::uint8_t[], ChunkRelease> memory;
};

// The write buffers' size: about a piece's worth of records, which fits the
// processor's cache, and a whole number of records of either kind.
constexpr std::size_t writeBufferBytes(std::size_t piece_bytes) {
  constexpr std::size_t kRecordSizes = sizeof(Vertices) * sizeof(Face);  // a multiple of both
  return std::clamp(piece_bytes, kRecordSizes * 64, kStagedBytes) / kRecordSizes * kRecordSizes;
}

struct Shared {
  Shared(InputFile& input_file, const ParallelPlan& reading_plan, ReaderPaths reader_paths,
         RecordFile& record_file, const std::function<void(std::string_view)>& report_lines)
      : input(input_file),
        plan(reading_plan),
        paths(reader_paths),
        output(record_file),
        report(report_lines),
        buffer_bytes(writeBufferBytes(reading_plan.piece_bytes)),
        // Two buffers that each worker fills, and one more queued.
        write_buffers(3 * std::size_t{reading_plan.threads} + 2),
        piece_slot_bytes(reading_plan.piece_bytes + kPieceOverhang),
        arena(write_buffers * buffer_bytes + 2 * std::size_t{reading_plan.threads} * piece_slot_bytes),
        writes(record_file, arena.memory.get(), write_buffers, buffer_bytes) {}

  // Worker `worker`'s buffers for the bytes of a piece, `which` 0 or 1.
  char* pieceSlot(unsigned worker, unsigned which) {
    return reinterpret_cast<char*>(arena.memory.get() + write_buffers * buffer_bytes +
                                   (2 * std::size_t{worker} + which) * piece_slot_bytes);
  }

  InputFile& input;
  const ParallelPlan& plan;
  const ReaderPaths paths;
  RecordFile& output;
  const std::function<void(std::string_view)>& report;
  std::vector<Piece> pieces;
  std::size_t window = 0;  // pieces that may be converted ahead of the join

  std::atomic<std::size_t> next_census{0};
  std::mutex mutex;
  std::condition_variable workers_wake;  // the census moved on, the window moved, or the reading ends
  std::condition_variable caller_wakes;  // the join is over
  std::condition_variable census_complete;
  // Under the mutex:
  // The census of the pieces before this one is complete, and so is their
  // place: a piece can be converted as soon as the census has passed it. Its
  // faces can be written only once the census is complete, since they follow
  // every vertex of the file.
  std::size_t census_passed = 0;
  RecordLineCounts passed;  // of the pieces before census_passed
  std::atomic<bool> census_done{false};
  std::size_t next_conversion = 0;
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
  const std::size_t buffer_bytes;  // of the write buffers
  const std::size_t write_buffers;
  const std::size_t piece_slot_bytes;  // of each worker's buffers for a piece
  Arena arena;
  WriteQueue writes;
};

// A worker's buffer for the bytes of a piece: its slot of the arena, or memory
// of its own for a piece too large for the slot.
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

// The census of piece `index`: finds the lines that start in its share of
// the file, [index × piece_bytes, (index + 1) × piece_bytes), the last of them
// read up to its end, and counts them.
void takeCensus(Shared& shared, std::size_t index, PieceBuffer& buffer) {
  Piece& piece = shared.pieces[index];
  const std::uint64_t size = shared.input.size;
  const std::uint64_t share_start = std::uint64_t{index} * shared.plan.piece_bytes;
  const std::uint64_t share_end = std::min<std::uint64_t>(share_start + shared.plan.piece_bytes, size);
  // From the byte before the share: a line starts at the share's first byte
  // when that byte is a line feed.
  const std::uint64_t from = index == 0 ? 0 : share_start - 1;
  std::size_t held = static_cast<std::size_t>(share_end - from);
  char* bytes = buffer.reserve(held);
  held = readInputAt(shared.input, from, bytes, held);
  std::size_t first = 0;  // in the buffer
  if (index != 0) {
    const void* feed = held > 1 ? std::memchr(bytes, '\n', held - 1) : nullptr;
    if (feed == nullptr) {
      // One line runs through the whole share: no line starts in it.
      piece.start = piece.end = share_end;
      return;
    }
    first = static_cast<std::size_t>(static_cast<const char*>(feed) - bytes) + 1;
  }
  // The last line that starts in the share ends at the first line feed from
  // the share's last byte on, which may lie far beyond the share.
  std::size_t last_feed_search = held == 0 ? 0 : held - 1;
  for (;;) {
    if (last_feed_search < held) {
      if (const void* feed = std::memchr(bytes + last_feed_search, '\n', held - last_feed_search)) {
        held = static_cast<std::size_t>(static_cast<const char*>(feed) - bytes) + 1;
        break;
      }
    }
    last_feed_search = held;
    if (from + held >= size) {
      break;  // the file's last line, without a line feed
    }
    // The last line runs past the share: read on, first as far as the slot
    // goes (a line is short, as a rule), then in steps as large as what is held.
    const std::size_t more = held + kOverhangStep <= buffer.slot_bytes
                                 ? kOverhangStep
                                 : std::max<std::size_t>(held, shared.plan.piece_bytes);
    bytes = buffer.grow(bytes, held, held + more);
    const std::size_t got = readInputAt(shared.input, from + held, bytes + held, more);
    if (got == 0) {
      break;
    }
    held += got;
  }
  piece.start = from + first;
  piece.end = from + held;
  piece.counts = countRecordLines(std::string_view(bytes + first, held - first));
}

// Marks the census of piece `index` done and gives every piece that the
// census has now passed its place in the file.
void passCensus(Shared& shared, std::size_t index) {
  std::lock_guard lock(shared.mutex);
  shared.pieces[index].censused = true;
  const std::size_t count = shared.pieces.size();
  const std::size_t passed_before = shared.census_passed;
  while (shared.census_passed < count && shared.pieces[shared.census_passed].censused) {
    Piece& piece = shared.pieces[shared.census_passed];
    piece.lines_before = shared.passed.lines;
    piece.vertices_before = shared.passed.vertex_lines;
    piece.faces_before = shared.passed.face_lines;
    shared.passed.lines += piece.counts.lines;
    shared.passed.vertex_lines += piece.counts.vertex_lines;
    shared.passed.face_lines += piece.counts.face_lines;
    ++shared.census_passed;
  }
  if (shared.census_passed == count) {
    shared.census_done.store(true, std::memory_order_release);
    shared.census_complete.notify_all();
  }
  if (shared.census_passed != passed_before && shared.waiting_workers != 0) {
    shared.workers_wake.notify_all();
  }
}

// Takes the census of the next piece whose census no worker has taken yet;
// answers false when there is none.
bool takeNextCensus(Shared& shared, PieceBuffer& buffer) {
  const std::size_t index = shared.next_census.fetch_add(1);
  if (index >= shared.pieces.size()) {
    return false;
  }
  try {
    takeCensus(shared, index, buffer);
  } catch (...) {
    shared.pieces[index].failure = std::current_exception();
  }
  passCensus(shared, index);
  return true;
}

// Where a worker's lists send their records: to the writer, with their place
// in the output file.
struct VertexStream {
  WriteQueue* queue = nullptr;
  std::uint64_t next = 0;  // index in the file of the next vertex
};

struct FaceStream {
  WriteQueue* queue = nullptr;
  Shared* shared = nullptr;
  PieceBuffer* census_buffer = nullptr;  // for the census a worker takes while its faces wait
  std::uint64_t next = 0;                // index in the file of the next face
};

Vertices* refillVertices(void* context, Vertices* records, std::size_t count) {
  auto& stream = *static_cast<VertexStream*>(context);
  if (count != 0) {
    auto* bytes = reinterpret_cast<std::uint8_t*>(records);
    if constexpr (!kVerticesAsInFile) {
      encodeVertexRecords(std::span<const Vertices>(records, count), bytes);  // in place, record by record
    }
    stream.queue->submit({qvrVertexOffset(stream.next), count * kQvrVertexBytes, bytes});
    stream.next += count;
  }
  return reinterpret_cast<Vertices*>(stream.queue->takeBuffer());
}

Face* refillFaces(void* context, Face* records, std::size_t count) {
  auto& stream = *static_cast<FaceStream*>(context);
  if (count != 0) {
    Shared& shared = *stream.shared;
    // The faces' place depends on every vertex of the file: until the census
    // is complete, help with it, then wait for the pieces that others count.
    while (!shared.census_done.load(std::memory_order_acquire)) {
      if (!takeNextCensus(shared, *stream.census_buffer)) {
        std::unique_lock lock(shared.mutex);
        shared.census_complete.wait(lock, [&] { return shared.census_done.load(std::memory_order_relaxed); });
      }
    }
    // In place: each 15-byte record lands at or before the 16-byte one it
    // comes from, which has been read by then.
    auto* bytes = reinterpret_cast<std::uint8_t*>(records);
    encodeFaceRecords(std::span<const Face>(records, count), bytes);
    stream.queue->submit(
        {qvrFaceOffset(shared.passed.vertex_lines, stream.next), count * kQvrFaceBytes, bytes});
    stream.next += count;
  }
  return reinterpret_cast<Face*>(stream.queue->takeBuffer());
}

// Converts piece `index` into the file, keeping its messages and how it ended.
void convertPiece(Shared& shared, std::size_t index, PieceBuffer& buffer, ReadOutput& output,
                  VertexStream& vertices, FaceStream& faces) {
  Piece& piece = shared.pieces[index];
  if (piece.failure || piece.start == piece.end) {
    return;  // its census failed, or no line starts in it
  }
  const std::size_t size = static_cast<std::size_t>(piece.end - piece.start);
  char* bytes = buffer.reserve(size);
  try {
    const std::size_t got = readInputAt(shared.input, piece.start, bytes, size);
    vertices.next = piece.vertices_before;
    faces.next = piece.faces_before;
    output.vertices.streamed = 0;
    output.faces.streamed = 0;
    output.vertices_before = piece.vertices_before;
    std::uint64_t lines_read = piece.lines_before;
    piece.verdict = readObjLines(std::string_view(bytes, got), shared.paths, output, lines_read);
    output.vertices.flushStream();
    output.faces.flushStream();
  } catch (...) {
    piece.failure = std::current_exception();
  }
  piece.messages.swap(output.messages);
  output.messages.clear();
}

// Marks piece `index` converted and, unless another worker is joining, joins
// every converted piece from the first one not yet joined on: its messages go
// to the console, and a piece that stops or fails ends the reading there.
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
      shared.report(piece.messages);
    } catch (...) {
      failure = std::current_exception();  // the console refused the messages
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

// A worker takes the census of the next piece while there is census work,
// since every face waits for the whole census, but converts the next piece
// instead when the census has passed it, the window allows and the writer is
// about to run out of work: so the first pieces' records reach the file while
// the census is still going on, and the census ends as early as it can.
void work(Shared& shared, unsigned worker) {
  PieceBuffer piece_buffer(shared.pieceSlot(worker, 0), shared.piece_slot_bytes);
  PieceBuffer census_buffer(shared.pieceSlot(worker, 1), shared.piece_slot_bytes);
  const std::size_t count = shared.pieces.size();

  ReadOutput output;
  VertexStream vertex_stream;
  vertex_stream.queue = &shared.writes;
  FaceStream face_stream;
  face_stream.queue = &shared.writes;
  face_stream.shared = &shared;
  face_stream.census_buffer = &census_buffer;
  output.vertices.refill = refillVertices;
  output.vertices.stream_context = &vertex_stream;
  output.vertices.stream_records = shared.buffer_bytes / sizeof(Vertices);
  output.faces.refill = refillFaces;
  output.faces.stream_context = &face_stream;
  output.faces.stream_records = shared.buffer_bytes / sizeof(Face);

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
        if (shared.next_conversion < shared.census_passed &&
            shared.next_conversion < shared.joined + shared.window &&
            (!census_left || shared.writes.pending.load(std::memory_order_relaxed) < kWriterReserve)) {
          index = shared.next_conversion++;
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
    } else {
      takeNextCensus(shared, census_buffer);
    }
  }
}

// The workers, stopped and joined however the reading ends.
struct Workers {
  explicit Workers(Shared& state) : shared(state) {}
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers() {
    bool complete;
    {
      std::lock_guard lock(shared.mutex);
      shared.cancelled = true;
      complete = shared.finished && !shared.failure && shared.verdict == LineVerdict::GoOn;
    }
    shared.workers_wake.notify_all();
    for (std::thread& thread : threads) {
      thread.join();
    }
    // Every record is queued now; a reading that went through writes them all.
    shared.writes.close(!complete);
    if (writer.joinable()) {
      writer.join();
    }
  }
  Shared& shared;
  std::vector<std::thread> threads;
  std::thread writer;
};

}  // namespace

ParallelPlan planParallelReading(std::uint64_t input_bytes, unsigned processors) {
  if (input_bytes < kParallelReadingFrom || processors < 2) {
    return {};
  }
  const std::uint64_t threads = std::min<std::uint64_t>(processors, input_bytes / kBytesPerThread);
  if (threads < 2) {
    return {};
  }
  const std::uint64_t piece = input_bytes / (threads * kPiecesPerThread);
  return {static_cast<unsigned>(threads),
          std::clamp<std::size_t>(static_cast<std::size_t>(piece), kSmallestPiece, kLargestPiece)};
}

void writeRecordsAt(RecordFile& file, std::uint64_t offset, const void* data, std::size_t size) {
  std::size_t accepted = 0;
  if (int error_number = writeAllAt(file.fd, data, size, offset, accepted); error_number != 0) {
    std::lock_guard lock(file.mutex);
    if (!file.failed || offset + accepted < file.unwritten) {
      file.failed = true;
      file.unwritten = offset + accepted;
      file.error_number = error_number;
    }
  }
}

ParallelReading readObjFileInParallel(InputFile& input, const ParallelPlan& plan, ReaderPaths paths,
                                      RecordFile& output,
                                      const std::function<void(std::string_view)>& report) {
  assert(plan.threads >= 2 && plan.piece_bytes > 0);
  Shared shared(input, plan, paths, output, report);
  shared.pieces.resize(static_cast<std::size_t>((input.size + plan.piece_bytes - 1) / plan.piece_bytes));
  shared.window = std::size_t{4} * plan.threads;

  ParallelReading reading;
  {
    Workers workers(shared);
    // Threads take memory and the system may refuse them (a limit on the
    // address space, on processes): a reading with fewer workers gives the
    // same result, and without a writer or any worker the caller reads on its
    // own thread.
    try {
      workers.writer = std::thread([&shared] { shared.writes.run(); });
      for (unsigned i = 0; i < plan.threads; ++i) {
        workers.threads.emplace_back(work, std::ref(shared), i);
      }
    } catch (const std::system_error&) {
      if (!workers.writer.joinable() || workers.threads.empty()) {
        reading.started = false;
        return reading;
      }
    }
    std::unique_lock lock(shared.mutex);
    shared.caller_wakes.wait(lock, [&] { return shared.finished; });
    reading.verdict = shared.verdict;
    reading.vertices = shared.passed.vertex_lines;
    reading.faces = shared.passed.face_lines;
  }
  if (shared.failure) {
    std::rethrow_exception(shared.failure);
  }
  return reading;
}

}  // namespace obj2qvr
