#include "temporary_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace obj2qvr {

namespace {

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

// ".obj2qvr-", ten letters and digits, ".tmp", and the terminating zero.
constexpr std::size_t kTemporaryNameSize = 24;

// The temporary files that the handler removes: a folder's descriptor and a
// copy of a name, each in a slot of its own, so that the conversions of
// several threads can have theirs at once. A slot is armed (state 2) only
// while its file has that name, and is filled or emptied only by the thread
// that owns it (state 1), so that the handler reads a name only while it is
// whole. More files at once than slots go unarmed.
struct ArmedSlot {
  std::atomic<int> state{0};  // 0: free; 1: being filled or emptied by its owner; 2: armed
  int folder = -1;
  char name[kTemporaryNameSize] = {};
};
static_assert(std::atomic<int>::is_always_lock_free, "the handler reads the slots");
constexpr int kArmedSlots = 64;
// Threading: each slot's owner writes it, the handler on any thread reads it;
// the states order them.
ArmedSlot g_armed[kArmedSlots];

// Only async-signal-safe calls. With the default action back, the signal raised
// again (delivered once the handler returns) ends the process as it would have.
void removeTemporaryOnSignal(int signal_number) {
  for (ArmedSlot& slot : g_armed) {
    if (slot.state.load(std::memory_order_acquire) == 2) {
      ::unlinkat(slot.folder, slot.name, 0);
    }
  }
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

void ignoreAfterTheCommit(int /*signal_number*/) {}

bool isCleanupHandler(void (*handler)(int)) {
  return handler == removeTemporaryOnSignal || handler == ignoreAfterTheCommit;
}

// Gives `handler` to every cleanup signal whose action is the default one or
// one of these handlers. A signal that was ignored when the tool started
// (nohup, a background job) stays ignored, and one that the program handles
// itself stays its own.
void handleCleanupSignals(void (*handler)(int), int flags) {
  for (int signal_number : kCleanupSignals) {
    struct sigaction previous {};
    if (::sigaction(signal_number, nullptr, &previous) != 0 ||
        (previous.sa_handler != SIG_DFL && !isCleanupHandler(previous.sa_handler))) {
      continue;
    }
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal_number, &action, nullptr);
  }
}

// Which handler the cleanup signals have: none (the default action), the one
// that removes the temporary files, or the one of a run that has succeeded.
enum class Handlers { Default, RemoveTemporary, AfterTheCommit };
// Threading: under the mutex, on whichever thread makes or finishes a file.
std::mutex g_handlers_mutex;
Handlers g_handlers = Handlers::Default;

// Installed when a temporary file first gets its name.
void installCleanupHandlers() {
  std::lock_guard lock(g_handlers_mutex);
  if (g_handlers != Handlers::RemoveTemporary) {
    g_handlers = Handlers::RemoveTemporary;
    handleCleanupSignals(removeTemporaryOnSignal, 0);
  }
}

// Arms the file's temporary name for the handler, where a slot is free.
void arm(PlacedFile& file) {
  assert(file.temporary.size() < kTemporaryNameSize && file.armed_slot < 0);
  for (int i = 0; i < kArmedSlots; ++i) {
    int expected = 0;
    if (g_armed[i].state.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
      std::memcpy(g_armed[i].name, file.temporary.c_str(), file.temporary.size() + 1);
      g_armed[i].folder = file.folder;
      g_armed[i].state.store(2, std::memory_order_release);
      file.armed_slot = i;
      return;
    }
  }
}

void disarm(PlacedFile& file) {
  if (file.armed_slot >= 0) {
    g_armed[file.armed_slot].state.store(0, std::memory_order_release);
    file.armed_slot = -1;
  }
}

}  // namespace

// The letters come from the clock and the process number; they need not be
// unpredictable, since a name that is taken already is never used (O_EXCL,
// linkat) and the next one is tried.
std::string temporaryName() {
  // Threading: any thread; each name takes a count of its own.
  static std::atomic<std::uint64_t> counter{0};
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::uint64_t bits = static_cast<std::uint64_t>(now.tv_nsec) ^
                       (static_cast<std::uint64_t>(now.tv_sec) << 30) ^
                       (static_cast<std::uint64_t>(::getpid()) << 40) ^
                       ((counter.fetch_add(1, std::memory_order_relaxed) + 1) * 0x9E3779B97F4A7C15u);
  // The finishing steps of splitmix64, so that every letter depends on every bit.
  bits = (bits ^ (bits >> 30)) * 0xBF58476D1CE4E5B9u;
  bits = (bits ^ (bits >> 27)) * 0x94D049BB133111EBu;
  bits ^= bits >> 31;
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string name = ".obj2qvr-";
  for (int i = 0; i < 10; ++i) {
    name.push_back(kLetters[bits % 62]);
    bits /= 62;
  }
  name += ".tmp";
  assert(name.size() + 1 == kTemporaryNameSize);
  return name;
}

CleanupSignalsHeld::CleanupSignalsHeld() {
  sigset_t held;
  sigemptyset(&held);
  for (int signal_number : kCleanupSignals) {
    sigaddset(&held, signal_number);
  }
  ::pthread_sigmask(SIG_BLOCK, &held, &previous_);
}

CleanupSignalsHeld::~CleanupSignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

// A handler that does nothing takes the signals, rather than SIG_IGN, which
// programs that the process might start would inherit; SA_RESTART lets a
// write of the success line that waits for a blocked standard output go on
// waiting.
void absorbCleanupSignals() {
  std::lock_guard lock(g_handlers_mutex);
  if (g_handlers != Handlers::AfterTheCommit) {
    g_handlers = Handlers::AfterTheCommit;
    handleCleanupSignals(ignoreAfterTheCommit, SA_RESTART);
  }
}

int createUnnamed(mode_t mode, PlacedFile& file) {
#ifdef OBJ2QVR_PORTABLE_POSIX
  // The build for any POSIX system: a named temporary file, renamed.
  (void)mode;
  (void)file;
  return EOPNOTSUPP;
#endif
  int fd = -1;
  do {
    fd = ::openat(file.folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return errno;  // EOPNOTSUPP or EISDIR where there are no unnamed files
  }
  // The file gets its name through /proc/self/fd at the end; without /proc a
  // named file serves.
  if (!procIsMounted()) {
    ::close(fd);
    return ENOENT;
  }
  file.fd = fd;
  file.placement = OutputPlacement::Unnamed;
  return 0;
}

namespace {

// Gives the file a fresh temporary name in its folder: `claim(name)` answers 0
// once the name is the file's, or -1 with errno (EEXIST: another file has that
// name, so another name is tried). The name is then armed for the signal
// handler.
template <class Claim>
int takeFreshName(PlacedFile& file, Claim&& claim) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = temporaryName();
    if (claim(name) == 0) {
      file.temporary = std::move(name);
      arm(file);
      return 0;
    }
    if (errno != EEXIST && errno != EINTR) {
      return errno;
    }
  }
  return EEXIST;
}

}  // namespace

int createNamed(mode_t mode, PlacedFile& file) {
  installCleanupHandlers();
  CleanupSignalsHeld held;
  return takeFreshName(file, [&](const std::string& name) {
    const int fd = ::openat(file.folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
      return -1;
    }
    file.fd = fd;
    file.placement = OutputPlacement::Named;
    return 0;
  });
}

// As open(2) describes for O_TMPFILE: by its descriptor alone where the kernel
// lets the file's opener do so (Linux 6.10 and later; the cheaper way),
// otherwise through its link in /proc/self/fd.
int linkUnnamed(PlacedFile& file) {
  installCleanupHandlers();
  bool by_descriptor = true;
  return takeFreshName(file, [&](const std::string& name) {
    int linked = by_descriptor ? ::linkat(file.fd, "", file.folder, name.c_str(), AT_EMPTY_PATH) : -1;
    if (linked != 0 && (!by_descriptor || errno == ENOENT)) {
      by_descriptor = false;
      linked =
          ::linkat(AT_FDCWD, descriptorPath(file.fd).c_str(), file.folder, name.c_str(), AT_SYMLINK_FOLLOW);
    }
    return linked;
  });
}

namespace {

// Starts writing the file at `name` out to the disk, without waiting for it.
void startWriteback(int folder, const char* name) {
#ifdef OBJ2QVR_PORTABLE_POSIX
  return;
#endif
  int fd = ::openat(folder, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    ::close(fd);
  }
}

}  // namespace

// A file that replaces another swaps names with it, the old one is removed,
// and then the new one starts on its way to the disk, as a file truncated and
// written again does on ext4 when it is closed. (A plain rename over the old
// file makes ext4 send the new one to the disk first and then wait for the
// old one's writing while it frees it: slower when a run replaces the output
// of the run just before.)
int putInPlace(PlacedFile& file) {
  const char* temporary = file.temporary.c_str();
  const char* name = file.name.c_str();
  int error = 0;
#ifdef OBJ2QVR_PORTABLE_POSIX
  constexpr bool kSwapNames = false;  // renameat2 is Linux's alone
#else
  constexpr bool kSwapNames = true;
#endif
  if (kSwapNames && file.replaces_file &&
      ::renameat2(file.folder, temporary, file.folder, name, RENAME_EXCHANGE) == 0) {
    if (::unlinkat(file.folder, temporary, 0) != 0) {
      // A folder took the output's name meanwhile: it gets its name back.
      error = errno;
      ::renameat2(file.folder, temporary, file.folder, name, RENAME_EXCHANGE);
      return error;
    }
    startWriteback(file.folder, name);
  } else if (::renameat(file.folder, temporary, file.folder, name) != 0) {
    // Nothing to replace, the old file is gone, or the file system cannot swap names.
    return errno;
  }
  disarm(file);
  file.temporary.clear();
  return 0;
}

void removeTemporary(PlacedFile& file) noexcept {
  if (!file.temporary.empty()) {
    ::unlinkat(file.folder, file.temporary.c_str(), 0);
    disarm(file);
    file.temporary.clear();
  }
}

}  // namespace obj2qvr
