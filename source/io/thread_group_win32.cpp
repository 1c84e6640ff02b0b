// The threads on Windows: the system reserves each stack when its thread
// starts (address space is no scarce thing in a 64-bit process), so the group
// only keeps count of them.
#include <new>

#include "thread_group.hpp"

namespace obj2qvr {

ThreadGroup::ThreadGroup(std::size_t most, std::size_t stack_bytes) : page_(0), stack_bytes_(stack_bytes) {
  ids_.reserve(most);
}

ThreadGroup::~ThreadGroup() { joinAll(); }

bool ThreadGroup::start(void* (*entry)(void*), void* argument) {
  if (ids_.size() == ids_.capacity()) {
    return false;
  }
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) {
    return false;
  }
  pthread_t id{};
  const bool started = ::pthread_attr_setstacksize(&attributes, stack_bytes_) == 0 &&
                       ::pthread_create(&id, &attributes, entry, argument) == 0;
  ::pthread_attr_destroy(&attributes);
  if (started) {
    ids_.push_back(id);
  }
  return started;
}

void ThreadGroup::joinAll() {
  for (pthread_t id : ids_) {
    ::pthread_join(id, nullptr);
  }
  ids_.clear();
}

}  // namespace obj2qvr
