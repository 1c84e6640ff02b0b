// The mesh records that the OBJ reader collects and the QVR writer stores.
#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

namespace obj2qvr {

// One vertex position: x, y, z exactly as the float conversion produced them.
// (The record is one vertex; its name, like that of its one field, is the one
// that the QVR tools have always used for it, kept so that both read alike.)
struct Vertices {
  std::array<float, 3> vertices;
};

// One triangle: zero-based vertex indices in the order the OBJ face lists its
// corners, and three colour bytes that the reader always leaves at 0.
struct Face {
  std::array<std::uint32_t, 3> indices;
  std::array<std::uint8_t, 3> colour;
};

// Memory for one chunk of a mesh list: kChunkBytes, aligned so that the system
// can back it with one huge page instead of 512 small ones (far fewer page
// faults while a large mesh is read). Its pages are untouched until written.
inline constexpr std::size_t kChunkBytes = std::size_t{2} << 20;
// `huge` asks for a huge page; small meshes do better without one, as clearing
// a whole huge page costs more than the few small pages they touch.
void* allocateChunk(bool huge);
struct ChunkRelease {
  void operator()(void* chunk) const noexcept { std::free(chunk); }
};

// An append-only list that grows in fixed chunks of 2 MiB. Appending never moves
// what is already stored, so a mesh of several gigabytes never needs a second
// copy of itself during growth, and the memory held stays within one chunk of
// what the records need.
template <class T>
struct ChunkedList {
  static constexpr std::size_t kChunkRecords = kChunkBytes / sizeof(T);

  std::vector<std::unique_ptr<T[], ChunkRelease>> chunks;
  // Chunks from this index on ask for huge pages. A small mesh does better with
  // small pages; whoever expects a large one lowers it to 0.
  std::size_t huge_pages_from = 2;
  T* cursor = nullptr;     // next free record in the last chunk
  T* chunk_end = nullptr;  // one past the last chunk

  // Set, the list streams its records out instead of keeping them, through
  // buffers that are not its own: it fills the buffer that refill() gave it
  // (room for stream_records records) and, when that is full (and at
  // flushStream), hands the records back with refill(stream_context, records,
  // count), which takes them and answers the buffer to fill next. So a list
  // that is read piece by piece never holds more than one buffer, and its
  // records go out without being copied.
  T* (*refill)(void* context, T* records, std::size_t count) = nullptr;
  void* stream_context = nullptr;
  std::size_t stream_records = 0;
  std::size_t streamed = 0;    // records handed to refill
  T* stream_buffer = nullptr;  // the buffer being filled

  // The place where the next record goes; push() then keeps what was written
  // there. Lets a record be filled in place and kept only once it is complete.
  T* nextSlot() {
    if (cursor == chunk_end) [[unlikely]] {
      addChunk();
    }
    return cursor;
  }
  void push() { ++cursor; }

  void push_back(const T& record) {
    *nextSlot() = record;
    push();
  }

  // Every record appended, streamed ones included.
  std::size_t size() const {
    if (refill != nullptr) {
      return streamed + static_cast<std::size_t>(cursor - stream_buffer);
    }
    if (chunks.empty()) {
      return 0;
    }
    return (chunks.size() - 1) * kChunkRecords + static_cast<std::size_t>(cursor - chunks.back().get());
  }

  // Hands the records of the buffer being filled to refill; the list is then
  // empty but for the count.
  void flushStream() {
    assert(refill != nullptr);
    if (cursor != stream_buffer) {
      handOnStreamBuffer();
    }
  }

  bool empty() const { return size() == 0; }

  // Only for a list that keeps its records.
  const T& operator[](std::size_t index) const {
    assert(refill == nullptr);
    return chunks[index / kChunkRecords][index % kChunkRecords];
  }

  // Calls `visit` with each filled stretch of records, in list order.
  template <class Visit>
  void forEachSpan(Visit&& visit) const {
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      const T* first = chunks[i].get();
      const T* last = (i + 1 == chunks.size()) ? cursor : first + kChunkRecords;
      visit(std::span<const T>(first, static_cast<std::size_t>(last - first)));
    }
  }

 private:
  void addChunk() {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
    if (refill != nullptr) {
      handOnStreamBuffer();
      return;
    }
    chunks.reserve(chunks.size() + 1);  // so that the new chunk cannot leak
    // Left uninitialised on purpose: pages are only touched when records land.
    chunks.emplace_back(static_cast<T*>(allocateChunk(chunks.size() >= huge_pages_from)));
    cursor = chunks.back().get();
    chunk_end = cursor + kChunkRecords;
  }

  // Hands the records of the buffer being filled to refill and goes on in the
  // buffer it answers.
  void handOnStreamBuffer() {
    const std::size_t count = static_cast<std::size_t>(cursor - stream_buffer);
    streamed += count;
    T* buffer = refill(stream_context, stream_buffer, count);
    assert(buffer != nullptr);
    stream_buffer = cursor = buffer;
    chunk_end = buffer + stream_records;
  }
};

using VertexList = ChunkedList<Vertices>;
using FaceList = ChunkedList<Face>;

}  // namespace obj2qvr
