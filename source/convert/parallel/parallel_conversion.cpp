#include "parallel_conversion.hpp"

#include <link.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cassert>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "failure.hpp"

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

  // The pool: `buffers` buffers of `buffer_bytes` from `memory` on. Every
  // buffer is in the pool, queued or being filled, so the queues never hold
  // more jobs than there are buffers: their memory is taken here, once.
  WriteQueue(RecordFile& record_file, std::uint8_t* memory, std::size_t buffers, std::size_t buffer_bytes)
      : file(record_file) {
    free_buffers.reserve(buffers);
    jobs.reserve(buffers);
    taken.reserve(buffers);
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
  std::vector<Job> jobs;
  std::vector<Job> taken;               // the writer's alone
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

// A reading's thread stacks: a thread converts lines of at most a few kilobytes
// of stack, far less than the megabytes the system gives a thread by default.
constexpr std::size_t kThreadStackBytes = std::size_t{512} << 10;

// The thread-local storage of the program and its libraries, which the C
// library places at the top of a stack that it is given (a ThreadSanitizer
// build holds most of a megabyte there).
std::size_t threadLocalBytes() {
  std::size_t bytes = 0;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* total) {
        for (std::size_t i = 0; i < info->dlpi_phnum; ++i) {
          if (info->dlpi_phdr[i].p_type == PT_TLS) {
            *static_cast<std::size_t*>(total) += info->dlpi_phdr[i].p_memsz + info->dlpi_phdr[i].p_align;
          }
        }
        return 0;
      },
      &bytes);
  return bytes;
}

// Threads whose stacks lie in one mapping that the threads own, each stack
// above a guard page. The C library keeps the stacks that it maps itself for
// later threads, also after the threads end; under a limit on the address
// space, that memory would be missing for the reading on one thread that
// takes over when the threads cannot all start. These stacks go with the
// threads, and a reading that cannot have them knows before a thread starts.
class Threads {
 public:
  // Room for `most` threads; raises std::bad_alloc when the stacks cannot be mapped.
  explicit Threads(std::size_t most) : page_(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))) {
    ids_.reserve(most);  // first: nothing to give back when it fails
    stack_bytes_ = (kThreadStackBytes + threadLocalBytes() + page_ - 1) / page_ * page_;
    slot_bytes_ = stack_bytes_ + page_;
    bytes_ = most * slot_bytes_;
    void* memory = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) {
      throw std::bad_alloc();
    }
    memory_ = static_cast<std::uint8_t*>(memory);
    for (std::size_t i = 0; i < most; ++i) {
      ::mprotect(memory_ + i * slot_bytes_, page_, PROT_NONE);  // stacks grow down, into their guard
    }
  }
  Threads(const Threads&) = delete;
  Threads& operator=(const Threads&) = delete;
  ~Threads() {
    joinAll();
    ::munmap(memory_, bytes_);
  }

  // Runs `entry(argument)` on a thread of its own; false when the system
  // refuses the thread, or every stack is taken.
  bool start(void* (*entry)(void*), void* argument) {
    if (ids_.size() == ids_.capacity()) {
      return false;
    }
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0) {
      return false;
    }
    pthread_t id{};
    const bool started = ::pthread_attr_setstack(&attributes, memory_ + ids_.size() * slot_bytes_ + page_,
                                                 stack_bytes_) == 0 &&
                         ::pthread_create(&id, &attributes, entry, argument) == 0;
    ::pthread_attr_destroy(&attributes);
    if (started) {
      ids_.push_back(id);  // within the capacity reserved: cannot fail
    }
    return started;
  }

  std::size_t count() const { return ids_.size(); }

  void joinAll() {
    for (pthread_t id : ids_) {
      ::pthread_join(id, nullptr);
    }
    ids_.clear();
  }

 private:
  std::size_t page_;
  std::size_t stack_bytes_ = 0;
  std::size_t slot_bytes_ = 0;
  std::size_t bytes_ = 0;
  std::uint8_t* memory_ = nullptr;
  std::vector<pthread_t> ids_;
};

struct Shared {
  Shared(InputFile& input_file, const ParallelPlan& reading_plan, ReaderPaths reader_paths,
         RecordFile& record_file, const std::function<void(std::string_view)>& report_lines)
      : input(input_file),
        plan(reading_plan),
        paths(reader_paths),
        output(record_file),
        report(report_lines),
        pieces(static_cast<std::size_t>((input_file.size + reading_plan.piece_bytes - 1) /
                                        reading_plan.piece_bytes)),
        window(std::size_t{4} * reading_plan.threads),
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

  // Fixed for the whole reading:
  InputFile& input;
  const ParallelPlan& plan;
  const ReaderPaths paths;
  RecordFile& output;
  const std::function<void(std::string_view)>& report;
  // A piece's census belongs to the worker that takes it, its conversion to
  // the worker that converts it, and its join to the one joining; the mutex
  // hands each piece from one to the next.
  std::vector<Piece> pieces;
  const std::size_t window;  // pieces that may be converted ahead of the join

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
  // The memory, fixed for the whole reading:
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
// read up to its end, and counts them. Where a read fails at byte X, the piece
// keeps the lines that end at or before X and the failure (see
// readLineBlocks); where a read finds less than the file held when it was
// opened, or more at its end, the file changed and the census fails.
void takeCensus(Shared& shared, std::size_t index, PieceBuffer& buffer) {
  Piece& piece = shared.pieces[index];
  const InputFile& input = shared.input;
  const std::uint64_t size = input.size;
  const std::uint64_t share_start = std::uint64_t{index} * shared.plan.piece_bytes;
  const std::uint64_t share_end = std::min<std::uint64_t>(share_start + shared.plan.piece_bytes, size);
  // From the byte before the share: a line starts at the share's first byte
  // when that byte is a line feed.
  const std::uint64_t from = index == 0 ? 0 : share_start - 1;
  const auto share_bytes = static_cast<std::size_t>(share_end - from);
  char* bytes = buffer.reserve(share_bytes);
  InputRead read = readInputAt(input, from, bytes, share_bytes);
  if (read.error_number == 0 && read.bytes != share_bytes) {
    raiseInputChanged(input);
  }
  int error_number = read.error_number;  // of the read that ended at from + held
  std::size_t held = read.bytes;
  std::size_t first = 0;  // in the buffer
  if (index != 0) {
    // A line starts in the share after each line feed before the share's last byte.
    const std::size_t looked_at = std::min(held, share_bytes - 1);
    const void* feed = looked_at != 0 ? std::memchr(bytes, '\n', looked_at) : nullptr;
    if (feed == nullptr) {
      // One line runs through the whole share, or through all of it that could be read.
      piece.where.start = piece.where.end = error_number != 0 ? from + held : share_end;
      piece.read_error = error_number;
      return;
    }
    first = static_cast<std::size_t>(static_cast<const char*>(feed) - bytes) + 1;
  }
  // The last line that starts in the share ends at the first line feed from
  // the share's last byte on, which may lie far beyond the share.
  std::size_t last_feed_search = share_bytes - 1;
  for (;;) {
    if (last_feed_search < held) {
      if (const void* feed = std::memchr(bytes + last_feed_search, '\n', held - last_feed_search)) {
        held = static_cast<std::size_t>(static_cast<const char*>(feed) - bytes) + 1;
        error_number = 0;  // a byte past the piece's lines could not be read: the next piece's concern
        break;
      }
      last_feed_search = held;
    }
    if (error_number != 0) {
      held = first + wholeLinesOf(std::string_view(bytes + first, held - first));
      break;
    }
    if (from + held >= size) {
      break;  // the file's last line, without a line feed
    }
    // The last line runs past the share: read on, first as far as the slot
    // goes (a line is short, as a rule), then in steps as large as what is held.
    const std::size_t step = held + kOverhangStep <= buffer.slot_bytes
                                 ? kOverhangStep
                                 : std::max<std::size_t>(held, shared.plan.piece_bytes);
    const auto more = static_cast<std::size_t>(std::min<std::uint64_t>(step, size - (from + held)));
    bytes = buffer.grow(bytes, held, held + more);
    read = readInputAt(input, from + held, bytes + held, more);
    if (read.error_number == 0 && read.bytes != more) {
      raiseInputChanged(input);
    }
    held += read.bytes;
    error_number = read.error_number;
  }
  if (error_number == 0 && from + held == size) {
    // On one thread the end of the file is known from a read at it, which may
    // fail; here it also tells whether the file has grown.
    char probe = 0;
    const InputRead at_end = readInputAt(input, size, &probe, 1);
    if (at_end.error_number != 0) {
      error_number = at_end.error_number;
      held = first + wholeLinesOf(std::string_view(bytes + first, held - first));
    } else if (at_end.bytes != 0) {
      raiseInputChanged(input);
    }
  }
  piece.where.start = from + first;
  piece.where.end = from + held;
  piece.where.counts = countRecordLines(std::string_view(bytes + first, held - first));
  piece.read_error = error_number;
}

// Marks the census of piece `index` done and gives every piece that the
// census has now passed its place in the file.
void passCensus(Shared& shared, std::size_t index) {
  std::lock_guard lock(shared.mutex);
  shared.pieces[index].censused = true;
  const std::size_t count = shared.pieces.size();
  const std::size_t passed_before = shared.census_passed;
  while (shared.census_passed < count && shared.pieces[shared.census_passed].censused) {
    PieceCensus& piece = shared.pieces[shared.census_passed].where;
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

// Reads the lines of one piece into `output`, whose lists stream their
// records, and holds them to what the piece's census found: the same bytes
// still there, the same number of lines, vertices and faces. Answers the
// verdict of its lines. Raises the first failure of its lines; then, when
// they go through, a read failure (the census's, `census_error`, included):
// the lines before the byte that could not be read are read first, as on one
// thread; then "The input file changed while it was read" when the piece
// gave other lines than its census counted.
LineVerdict readPieceLines(const InputFile& input, const PieceCensus& piece, int census_error,
                           ReaderPaths paths, PieceBuffer& buffer, ReadOutput& output) {
  const auto size = static_cast<std::size_t>(piece.end - piece.start);
  int error_number = census_error;
  std::string_view lines;
  if (size != 0) {
    char* bytes = buffer.reserve(size);
    const InputRead read = readInputAt(input, piece.start, bytes, size);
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
  output.vertices.flushStream();
  output.faces.flushStream();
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
  if (piece.failure || (piece.where.start == piece.where.end && piece.read_error == 0)) {
    return;  // its census failed, or no line starts in it
  }
  vertices.next = piece.where.vertices_before;
  faces.next = piece.where.faces_before;
  output.vertices.streamed = 0;
  output.faces.streamed = 0;
  try {
    piece.verdict = readPieceLines(shared.input, piece.where, piece.read_error, shared.paths, buffer, output);
  } catch (...) {
    piece.failure = std::current_exception();
    // The records of the lines before the failure go out, at their places, so
    // that the lists are empty for the next piece.
    output.vertices.flushStream();
    output.faces.flushStream();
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
  Stopping(Shared& state, Threads& writer_thread, Threads& worker_threads)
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
  Threads& writer;
  Threads& workers;
};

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
  InOrderWriter(QvrFile& file, std::uint64_t from) : file_(file), next_(from) {
    assert(from % kQvrBlockSize == 0);
    ::ftruncate(file_.file.fd, static_cast<off_t>(from));  // at worst the blocks are written over
    ::lseek(file_.file.fd, static_cast<off_t>(from), SEEK_SET);
    file_.buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kQvrBlockSize);
  }

  // The file's bytes from `offset` on, in order: those before where the
  // writing goes on are left out.
  void put(std::uint64_t offset, const std::uint8_t* data, std::size_t size) {
    if (failure_ || offset + size <= next_) {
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
      std::memcpy(file_.buffer.get() + filled_, data, taken);
      filled_ += taken;
      data += taken;
      size -= taken;
      if (filled_ == kQvrBlockSize) {
        try {
          writeQvrBlock(file_, file_.buffer.get(), kQvrBlockSize);
        } catch (...) {
          failure_ = std::current_exception();
          return;
        }
        filled_ = 0;
      }
    }
  }

  // Raises the failure of a block, if one was refused.
  void raiseHeldFailure() const {
    if (failure_) {
      std::rethrow_exception(failure_);
    }
  }

  // Leaves the last block for closeQvrFile.
  void finish() {
    raiseHeldFailure();
    file_.pending = filled_;
  }

 private:
  QvrFile& file_;
  std::uint64_t next_;  // the offset of the next byte
  std::size_t filled_ = 0;
  std::exception_ptr failure_;
};

// Where the lists of a piece read again send their records: the file's bytes,
// in order, to an InOrderWriter, or nowhere (the other kind's pass).
struct InOrderStream {
  InOrderWriter* writer = nullptr;  // nullptr: the records are dropped
  std::uint8_t* buffer = nullptr;   // what the list fills, again and again
  std::uint64_t vertex_count = 0;   // of the whole file, where the faces start
  std::uint64_t next = 0;           // index in the file of the next record
};

Vertices* refillVerticesInOrder(void* context, Vertices* records, std::size_t count) {
  auto& stream = *static_cast<InOrderStream*>(context);
  if (stream.writer != nullptr && count != 0) {
    auto* bytes = reinterpret_cast<std::uint8_t*>(records);
    if constexpr (!kVerticesAsInFile) {
      encodeVertexRecords(std::span<const Vertices>(records, count), bytes);
    }
    stream.writer->put(qvrVertexOffset(stream.next), bytes, count * kQvrVertexBytes);
  }
  stream.next += count;
  return reinterpret_cast<Vertices*>(stream.buffer);
}

Face* refillFacesInOrder(void* context, Face* records, std::size_t count) {
  auto& stream = *static_cast<InOrderStream*>(context);
  if (stream.writer != nullptr && count != 0) {
    auto* bytes = reinterpret_cast<std::uint8_t*>(records);
    encodeFaceRecords(std::span<const Face>(records, count), bytes);
    stream.writer->put(qvrFaceOffset(stream.vertex_count, stream.next), bytes, count * kQvrFaceBytes);
  }
  stream.next += count;
  return reinterpret_cast<Face*>(stream.buffer);
}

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
    file.failure.add(offset + accepted, error_number);
  }
}

ParallelReading readObjFileInParallel(InputFile& input, const ParallelPlan& plan, ReaderPaths paths,
                                      RecordFile& output,
                                      const std::function<void(std::string_view)>& report) {
  assert(plan.threads >= 2 && plan.piece_bytes > 0 && input.size > 0);
  ParallelReading reading;
  // Everything the reading needs, before any thread starts: where the system
  // cannot give it, the caller reads on one thread, as if it had planned to.
  std::unique_ptr<Shared> state;
  std::unique_ptr<Threads> writer;
  std::unique_ptr<Threads> workers;
  std::vector<WorkerStart> starts;
  try {
    state = std::make_unique<Shared>(input, plan, paths, output, report);
    writer = std::make_unique<Threads>(1);
    workers = std::make_unique<Threads>(plan.threads);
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
  if (shared.failure) {
    std::rethrow_exception(shared.failure);
  }
  if (reading.verdict == LineVerdict::GoOn) {
    // A write into the file between its opening and now changes its times.
    if (!unchangedSinceOpened(input)) {
      raiseInputChanged(input);
    }
    if (output.failure.failed) {
      reading.pieces.reserve(shared.pieces.size());
      for (const Piece& piece : shared.pieces) {
        reading.pieces.push_back(piece.where);
      }
    }
  }
  return reading;
}

void rewriteRecordsInOrder(const InputFile& input, const ParallelReading& reading, ReaderPaths paths,
                           QvrFile& file, std::uint64_t unwritten) {
  traced("writeQvrFile", [&] {
    // In the order of writing the whole file: the count limit comes first,
    // then what making the new file had to warn of.
    checkQvrCounts(reading.vertices, reading.faces, file.path);
    reportUncopiedAttributes(file);
    const std::uint64_t from = unwritten / kQvrBlockSize * kQvrBlockSize;
    InOrderWriter writer(file, from);
    if (from == 0) {
      std::array<std::uint8_t, kQvrHeaderBytes> header{'Q', 'V', 'R', 0};
      std::memcpy(header.data() + 4, ToLittleEndian(static_cast<std::uint32_t>(reading.vertices)).data(), 4);
      std::memcpy(header.data() + 8, ToLittleEndian(static_cast<std::uint32_t>(reading.faces)).data(), 4);
      writer.put(0, header.data(), header.size());
    }
    // The lists fill one buffer each, again and again; a piece's vertices in
    // the first pass, its faces in the second.
    constexpr std::size_t kRecords = std::size_t{16} << 10;
    auto vertex_buffer = std::make_unique_for_overwrite<Vertices[]>(kRecords);
    auto face_buffer = std::make_unique_for_overwrite<Face[]>(kRecords);
    InOrderStream vertex_stream;
    vertex_stream.buffer = reinterpret_cast<std::uint8_t*>(vertex_buffer.get());
    InOrderStream face_stream;
    face_stream.buffer = reinterpret_cast<std::uint8_t*>(face_buffer.get());
    face_stream.vertex_count = reading.vertices;
    ReadOutput output;
    output.vertices.refill = refillVerticesInOrder;
    output.vertices.stream_context = &vertex_stream;
    output.vertices.stream_records = kRecords;
    output.faces.refill = refillFacesInOrder;
    output.faces.stream_context = &face_stream;
    output.faces.stream_records = kRecords;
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
        output.vertices.streamed = 0;
        output.faces.streamed = 0;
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
    if (!unchangedSinceOpened(input)) {
      raiseInputChanged(input);
    }
    writer.finish();
    if (from != 0) {
      completeQvrFile(file, reading.vertices, reading.faces);  // the header, in a block already written
    }
  });
}

}  // namespace obj2qvr
