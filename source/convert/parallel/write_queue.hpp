// The writer of a reading on several threads: one thread writes the output
// file, from buffers of a pool that the workers' lists fill and queue.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "output_file.hpp"

namespace obj2qvr {

// The write buffers' size for pieces of `piece_bytes`: about a piece's worth
// of records, which fits the processor's cache, and a whole number of records
// of either kind.
std::size_t writeBufferBytes(std::size_t piece_bytes);

class WriteQueue {
 public:
  struct Job {
    std::uint64_t offset = 0;
    std::size_t size = 0;
    std::uint8_t* bytes = nullptr;
  };

  // The pool: `buffers` buffers of `buffer_bytes` from `memory` on. Every
  // buffer is in the pool, queued or being filled, so the queues never hold
  // more jobs than there are buffers: their memory is taken here, once.
  WriteQueue(const PlacedFile& file, std::uint8_t* memory, std::size_t buffers, std::size_t buffer_bytes);

  // A free buffer of the pool, once the writer has freed one. Any thread.
  std::uint8_t* takeBuffer();

  // Writes the job on the calling thread when no one is writing and nothing
  // is queued, queues it otherwise, or gives its buffer back once the queue is
  // closed. Any thread.
  void submit(const Job& job);

  // Queues the job for the writer, never writing it on the calling thread:
  // it is written after every job queued or being written now, and before
  // any job submitted after this call. Any thread.
  void enqueue(const Job& job);

  // The writer's loop, on the writer's thread: until the queue is closed and,
  // unless its jobs are dropped, empty. It takes every job queued at once and
  // writes them with the lock released, so that the workers that queue more
  // and wait for buffers meet it at the lock once per round rather than once
  // per job.
  void run();

  // No more jobs; the writer finishes those queued, or drops them. Any thread.
  void close(bool drop_jobs);

  // Jobs queued, as last seen: a hint for the workers, read without the lock.
  std::size_t pendingHint() const { return pending_.load(std::memory_order_relaxed); }

  // The first write that failed, in file order. Read once the workers and
  // the writer are joined.
  const HeldBackWriteFailure& failure() const { return failure_; }

 private:
  // submit, or enqueue without `may_write_here`.
  void hand(const Job& job, bool may_write_here);

  // Fixed for the whole reading.
  const PlacedFile& file_;
  // Under the mutex:
  std::mutex mutex_;
  std::condition_variable jobs_ready_;
  std::condition_variable buffer_freed_;
  std::vector<std::uint8_t*> free_buffers_;
  std::vector<Job> jobs_;
  bool closed_ = false;
  bool drop_ = false;
  bool writing_ = false;  // a thread writes the file: one write at a time
  HeldBackWriteFailure failure_;
  // Atomic: written under the mutex, read without it.
  std::atomic<std::size_t> pending_{0};
  // The writer's alone:
  std::vector<Job> taken_;
};

}  // namespace obj2qvr
