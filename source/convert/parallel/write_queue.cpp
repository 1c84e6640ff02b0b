#include "write_queue.hpp"

#include <algorithm>

#include "mesh.hpp"

namespace obj2qvr {

namespace {

// Records that a worker's lists take before they go to the file: a quarter of
// a megabyte of each, which stays in the processor's cache.
constexpr std::size_t kStagedBytes = std::size_t{256} << 10;

}  // namespace

std::size_t writeBufferBytes(std::size_t piece_bytes) {
  constexpr std::size_t kRecordSizes = sizeof(Vertices) * sizeof(Face);  // a multiple of both
  return std::clamp(piece_bytes, kRecordSizes * 64, kStagedBytes) / kRecordSizes * kRecordSizes;
}

WriteQueue::WriteQueue(const PlacedFile& file, std::uint8_t* memory, std::size_t buffers,
                       std::size_t buffer_bytes)
    : file_(file) {
  free_buffers_.reserve(buffers);
  jobs_.reserve(buffers);
  taken_.reserve(buffers);
  for (std::size_t i = 0; i < buffers; ++i) {
    free_buffers_.push_back(memory + (buffers - 1 - i) * buffer_bytes);  // the first ones first
  }
}

std::uint8_t* WriteQueue::takeBuffer() {
  std::unique_lock lock(mutex_);
  buffer_freed_.wait(lock, [&] { return !free_buffers_.empty(); });
  std::uint8_t* buffer = free_buffers_.back();
  free_buffers_.pop_back();
  return buffer;
}

void WriteQueue::submit(const Job& job) { hand(job, true); }

void WriteQueue::enqueue(const Job& job) { hand(job, false); }

void WriteQueue::hand(const Job& job, bool may_write_here) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      free_buffers_.push_back(job.bytes);
      buffer_freed_.notify_one();
      return;
    }
    if (writing_ || !jobs_.empty() || !may_write_here) {
      jobs_.push_back(job);
      pending_.store(jobs_.size(), std::memory_order_relaxed);
      if (!writing_) {
        jobs_ready_.notify_one();  // a worker writing wakes the writer when it is done
      }
      return;
    }
    // The file is free: the records go out from this processor's cache,
    // where their conversion left them, and the buffer comes back without a
    // wakeup of the writer.
    writing_ = true;
  }
  std::size_t accepted = 0;
  const int error_number = writeOutputAt(file_, job.bytes, job.size, job.offset, accepted);
  std::lock_guard lock(mutex_);
  if (error_number != 0) {
    failure_.add(job.offset, accepted, job.size, error_number);
  }
  writing_ = false;
  free_buffers_.push_back(job.bytes);
  buffer_freed_.notify_one();
  if (!jobs_.empty() || closed_) {
    jobs_ready_.notify_one();  // queued while this one was written
  }
}

void WriteQueue::run() {
  bool wrote = false;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      for (const Job& job : taken_) {
        free_buffers_.push_back(job.bytes);
      }
      if (!taken_.empty()) {
        buffer_freed_.notify_all();
      }
      if (wrote) {
        writing_ = false;
        wrote = false;
      }
      taken_.clear();
      // A worker writing a job of its own has the file until it is done.
      jobs_ready_.wait(lock, [&] { return !writing_ && (!jobs_.empty() || closed_); });
      if (jobs_.empty()) {
        return;
      }
      taken_.swap(jobs_);
      pending_.store(0, std::memory_order_relaxed);
      if (drop_) {
        continue;
      }
      writing_ = true;
      wrote = true;
    }
    for (const Job& job : taken_) {
      std::size_t accepted = 0;
      if (int error_number = writeOutputAt(file_, job.bytes, job.size, job.offset, accepted);
          error_number != 0) {
        std::lock_guard lock(mutex_);  // a worker's own write may record one too
        failure_.add(job.offset, accepted, job.size, error_number);
      }
    }
  }
}

void WriteQueue::close(bool drop_jobs) {
  std::lock_guard lock(mutex_);
  closed_ = true;
  drop_ = drop_ || drop_jobs;
  jobs_ready_.notify_all();
}

}  // namespace obj2qvr
