// The lists that collect the mesh records (Vertices and Face, in the public
// header) as the OBJ reader appends them, and hand them on a chunk at a time:
// to a store that keeps them for the writer, or straight to the output file.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include "failure.hpp"

namespace obj2qvr {

// A stretch of memory that a list fills with records.
template <class T>
struct Chunk {
  T* start = nullptr;
  std::size_t room = 0;  // records that fit
};

// Where a list's records go. `take` receives the `count` records at
// `records` (the chunk the list was filling; nullptr and 0 on the first call)
// and answers the chunk to fill next, with room for at least one record.
template <class T>
struct ChunkSink {
  Chunk<T> (*take)(void* context, T* records, std::size_t count);
  void* context;
};

// An append-only list of records. It fills the chunk that its sink gave it and
// hands the chunk back whenever it is full, or when asked to (handOn), taking
// the next one from the sink: so what becomes of the records (kept in chunks
// that never move, or written to a file from a buffer that is used again) is
// the sink's alone, and the reader's loop pays a call only once per chunk.
template <class T>
class ChunkedList {
 public:
  explicit ChunkedList(ChunkSink<T> sink) : sink_(sink) {}
  ChunkedList(const ChunkedList&) = delete;
  ChunkedList& operator=(const ChunkedList&) = delete;

  // The place where the next record goes; push() then keeps what was written
  // there. Lets a record be filled in place and kept only once it is complete.
  T* nextSlot() {
    if (cursor_ == end_) [[unlikely]] {
      takeChunk();
    }
    return cursor_;
  }
  void push() {
    assert(cursor_ != end_);
    ++cursor_;
  }
  // Keeps the `count` records written from nextSlot() on, in one step: for a
  // kernel that fills the chunk's slots through a cursor of its own.
  void pushMany(std::size_t count) {
    assert(count <= room());
    cursor_ += count;
  }

  void push_back(const T& record) {
    *nextSlot() = record;
    push();
  }

  // The slots left in the chunk being filled, the one that nextSlot() answers
  // included: a kernel that fills two records at once asks first.
  std::size_t room() const { return static_cast<std::size_t>(end_ - cursor_); }

  // The records appended since the list was made or its count restarted,
  // those handed on included.
  std::size_t size() const { return handed_ + static_cast<std::size_t>(cursor_ - start_); }
  bool empty() const { return size() == 0; }

  // Hands the records of the chunk being filled to the sink now.
  void handOn() {
    if (cursor_ != start_) {
      takeChunk();
    }
  }

  // Counts from zero again, for a list that reads one piece of a file after
  // another; everything appended is handed on by then.
  void restartCount() {
    assert(cursor_ == start_);
    handed_ = 0;
  }

 private:
  void takeChunk() {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
    const auto count = static_cast<std::size_t>(cursor_ - start_);
    handed_ += count;
    const Chunk<T> next = sink_.take(sink_.context, start_, count);
    assert(next.start != nullptr && next.room != 0);
    start_ = cursor_ = next.start;
    end_ = next.start + next.room;
  }

  ChunkSink<T> sink_;
  T* start_ = nullptr;   // of the chunk being filled
  T* cursor_ = nullptr;  // the next free record in it
  T* end_ = nullptr;     // one past its last record
  std::size_t handed_ = 0;
};

using VertexList = ChunkedList<Vertices>;
using FaceList = ChunkedList<Face>;

// Memory for one chunk of kept records: kChunkBytes, aligned so that the
// system can back it with one huge page instead of 512 small ones (far fewer
// page faults while a large mesh is read). Its pages are untouched until
// written. `huge` asks for a huge page; small meshes do better without one, as
// clearing a whole huge page costs more than the few small pages they touch.
inline constexpr std::size_t kChunkBytes = std::size_t{2} << 20;
void* allocateChunk(bool huge);
// A smaller first chunk of `bytes` (less than kChunkBytes) from the heap, for
// a small mesh: a chunk of its own would cost a mapping of twice its size
// (for the alignment) and its removal, more than reading the mesh.
void* allocateSmallChunk(std::size_t bytes);
void releaseChunk(void* chunk) noexcept;
struct ChunkRelease {
  void operator()(void* chunk) const noexcept { releaseChunk(chunk); }
};

// A sink that keeps every record, in chunks of kChunkBytes. A chunk never
// moves once filled, so a mesh of several gigabytes never needs a second copy
// of itself while it grows, and the memory held stays within one chunk of what
// the records need.
template <class T>
class KeptRecords {
 public:
  static constexpr std::size_t kChunkRecords = kChunkBytes / sizeof(T);

  // `large`: the chunks ask for huge pages from the first one on, as suits a
  // large mesh; otherwise from the third. `first_chunk_bytes` (0: kChunkBytes)
  // sizes the first chunk for a mesh known to be small.
  explicit KeptRecords(bool large = false, std::size_t first_chunk_bytes = 0)
      : huge_pages_from_(large ? 0 : 2),
        first_chunk_records_(first_chunk_bytes == 0 || first_chunk_bytes >= kChunkBytes
                                 ? 0
                                 : std::max<std::size_t>(first_chunk_bytes / sizeof(T), 1)) {}
  KeptRecords(const KeptRecords&) = delete;
  KeptRecords& operator=(const KeptRecords&) = delete;

  ChunkSink<T> sink() { return {&KeptRecords::take, this}; }

  // The records handed over so far (a list's last ones only after its handOn).
  std::size_t size() const { return size_; }

  // Calls `visit` with each stretch of records, in the order they came.
  template <class Visit>
  void forEachSpan(Visit&& visit) const {
    for (const std::span<const T>& span : spans_) {
      visit(span);
    }
  }

  std::vector<T> toVector() const {
    std::vector<T> records;
    records.reserve(size_);
    forEachSpan([&](std::span<const T> span) { records.insert(records.end(), span.begin(), span.end()); });
    return records;
  }

 private:
  static Chunk<T> take(void* context, T* records, std::size_t count) {
    auto& self = *static_cast<KeptRecords*>(context);
    if (count != 0) {
      if (!self.spans_.empty() && self.spans_.back().data() + self.spans_.back().size() == records) {
        self.spans_.back() = std::span<const T>(self.spans_.back().data(), self.spans_.back().size() + count);
      } else {
        self.spans_.emplace_back(records, count);
      }
      self.size_ += count;
    }
    T* const next = records + count;
    if (records != nullptr && next != self.chunk_end_) {
      return {next, static_cast<std::size_t>(self.chunk_end_ - next)};  // handed on before it was full
    }
    self.chunks_.reserve(self.chunks_.size() + 1);  // so that the new chunk cannot leak
    // Left uninitialised on purpose: pages are only touched when records land.
    const bool small = self.chunks_.empty() && self.first_chunk_records_ != 0;
    const std::size_t room = small ? self.first_chunk_records_ : kChunkRecords;
    self.chunks_.emplace_back(
        static_cast<T*>(small ? allocateSmallChunk(room * sizeof(T))
                              : allocateChunk(self.chunks_.size() >= self.huge_pages_from_)));
    T* const start = self.chunks_.back().get();
    self.chunk_end_ = start + room;
    return {start, room};
  }

  std::vector<std::unique_ptr<T[], ChunkRelease>> chunks_;
  std::vector<std::span<const T>> spans_;
  T* chunk_end_ = nullptr;  // of the last chunk
  std::size_t size_ = 0;
  std::size_t huge_pages_from_;      // chunks from this index on ask for huge pages
  std::size_t first_chunk_records_;  // of a smaller first chunk; 0: none
};

// A mesh kept whole as it is read: what the writer needs on one thread. The
// first chunks of a mesh read from `text_bytes` of text (0: not known), where
// that is small, hold what half as many bytes of records would: as much as a
// small mesh needs, as a rule.
struct KeptMesh {
  explicit KeptMesh(bool large = false, std::uint64_t text_bytes = 0)
      : vertices(large, firstChunkBytes(text_bytes)), faces(large, firstChunkBytes(text_bytes)) {}
  static std::size_t firstChunkBytes(std::uint64_t text_bytes) {
    return text_bytes == 0 || text_bytes >= 2 * kChunkBytes ? 0
                                                            : static_cast<std::size_t>(text_bytes / 2 + 4096);
  }
  KeptRecords<Vertices> vertices;
  KeptRecords<Face> faces;
};

}  // namespace obj2qvr
