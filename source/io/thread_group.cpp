#include "thread_group.hpp"

#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <new>

namespace obj2qvr {

namespace {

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

}  // namespace

ThreadGroup::ThreadGroup(std::size_t most, std::size_t stack_bytes)
    : page_(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))) {
  ids_.reserve(most);  // first: nothing to give back when it fails
  stack_bytes_ = (stack_bytes + threadLocalBytes() + page_ - 1) / page_ * page_;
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

ThreadGroup::~ThreadGroup() {
  joinAll();
  ::munmap(memory_, bytes_);
}

bool ThreadGroup::start(void* (*entry)(void*), void* argument) {
  if (ids_.size() == ids_.capacity()) {
    return false;
  }
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) {
    return false;
  }
  pthread_t id{};
  const bool started =
      ::pthread_attr_setstack(&attributes, memory_ + ids_.size() * slot_bytes_ + page_, stack_bytes_) == 0 &&
      ::pthread_create(&id, &attributes, entry, argument) == 0;
  ::pthread_attr_destroy(&attributes);
  if (started) {
    ids_.push_back(id);  // within the capacity reserved: cannot fail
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
