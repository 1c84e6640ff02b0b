// Threads whose stacks lie in one mapping that the group owns, each stack
// above a guard page. The C library keeps the stacks that it maps itself for
// later threads, also after the threads end; under a limit on the address
// space, that memory would be missing for the reading on one thread that
// takes over when the threads cannot all start. These stacks go with the
// group, and a reading that cannot have them knows before a thread starts.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace obj2qvr {

class ThreadGroup {
 public:
  // Room for `most` threads with stacks of `stack_bytes` each (and the
  // thread-local storage of the program, which the C library places at the
  // top of a stack it is given). Raises std::bad_alloc when the stacks cannot
  // be mapped.
  ThreadGroup(std::size_t most, std::size_t stack_bytes);
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  ~ThreadGroup();  // joins the threads, then gives the stacks back

  // Runs `entry(argument)` on a thread of its own; false when the system
  // refuses the thread, or every stack is taken.
  bool start(void* (*entry)(void*), void* argument);

  std::size_t count() const { return ids_.size(); }

  void joinAll();

 private:
  std::size_t page_;
  std::size_t stack_bytes_ = 0;
  std::size_t slot_bytes_ = 0;
  std::size_t bytes_ = 0;
  std::uint8_t* memory_ = nullptr;
  std::vector<pthread_t> ids_;
};

}  // namespace obj2qvr
