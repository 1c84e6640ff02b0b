// The platform on Windows: the C runtime's descriptors for reading (so that
// its error numbers, and their texts, are the ones a POSIX system gives),
// the system's own calls where the runtime has nothing.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <fcntl.h>
#include <io.h>
#include <malloc.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "failure.hpp"
#include "platform.hpp"
#include "processor_count.hpp"
#include "win32_text.hpp"

namespace obj2qvr {

namespace win32 {

std::wstring wide(const std::string& text) {
  if (text.empty()) {
    return {};
  }
  const int length = static_cast<int>(text.size());
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
  std::wstring result(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
  if (size > 0) {
    MultiByteToWideChar(CP_UTF8, 0, text.data(), length, result.data(), size);
  }
  return result;
}

std::string utf8(const wchar_t* text, int length) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) {
    return {};
  }
  std::string result(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, result.data(), size, nullptr, nullptr);
  if (length < 0) {
    result.pop_back();  // the terminating zero
  }
  return result;
}

}  // namespace win32

namespace platform {

namespace {

// The most that one call of the runtime or the system reads or writes.
constexpr std::size_t kMostPerCall = std::size_t{1} << 30;

// A read at an offset through the descriptor's own handle would move the
// position that the reads from start to end go on from: each descriptor that
// is read at offsets gets a second handle of the same open file for them,
// made on the first such read and closed with the descriptor.
std::mutex g_twins_lock;
std::vector<std::pair<int, HANDLE>> g_twins;

HANDLE twinOf(int fd) {
  const std::lock_guard<std::mutex> hold(g_twins_lock);
  for (const auto& [twin_fd, handle] : g_twins) {
    if (twin_fd == fd) {
      return handle;
    }
  }
  const auto own = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  HANDLE twin = ReOpenFile(own, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
  if (twin == INVALID_HANDLE_VALUE) {
    return twin;
  }
  g_twins.emplace_back(fd, twin);
  return twin;
}

std::int64_t nanosecondsOf(const FILETIME& time) {
  const std::uint64_t ticks = (std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
  return static_cast<std::int64_t>(ticks) * 100;  // 100 ns since 1601: no overflow before 30828
}

}  // namespace

int openForReading(const std::string& path) {
  return _wopen(win32::wide(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT | _O_SEQUENTIAL);
}

bool statusOf(int fd, FileStatus& status) {
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return false;
  }
  status = {};
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    return true;
  }
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(handle, &information)) {
    errno = EIO;
    return false;
  }
  status.folder = (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  status.regular = !status.folder;
  // Windows keeps no change time that a handle shows: the last write time
  // stands in for it.
  status.version = {(std::uint64_t{information.nFileSizeHigh} << 32) | information.nFileSizeLow,
                    nanosecondsOf(information.ftLastWriteTime), nanosecondsOf(information.ftLastWriteTime)};
  return true;
}

long long readSome(int fd, void* destination, std::size_t size) {
  return _read(fd, destination, static_cast<unsigned>(std::min(size, kMostPerCall)));
}

long long readAt(int fd, void* destination, std::size_t size, std::uint64_t offset) {
  HANDLE twin = twinOf(fd);
  if (twin == INVALID_HANDLE_VALUE) {
    errno = kSystemCodeFlag | static_cast<int>(GetLastError());
    return -1;
  }
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(offset);
  where.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  if (!ReadFile(twin, destination, static_cast<DWORD>(std::min(size, kMostPerCall)), &got, &where)) {
    const DWORD error = GetLastError();
    if (error == ERROR_HANDLE_EOF) {
      return 0;
    }
    errno = kSystemCodeFlag | static_cast<int>(error);
    return -1;
  }
  return got;
}

void closeDescriptor(int fd) noexcept {
  {
    const std::lock_guard<std::mutex> hold(g_twins_lock);
    const auto twin =
        std::find_if(g_twins.begin(), g_twins.end(), [fd](const auto& entry) { return entry.first == fd; });
    if (twin != g_twins.end()) {
      CloseHandle(twin->second);
      g_twins.erase(twin);
    }
  }
  _close(fd);
}

int writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const int written = _write(fd, bytes.data(), static_cast<unsigned>(std::min(bytes.size(), kMostPerCall)));
    if (written > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
    } else {
      return written < 0 ? errno : EIO;
    }
  }
  return 0;
}

const char* lastByte(const char* data, std::size_t size, char byte) noexcept {
  while (size > 0) {
    if (data[--size] == byte) {
      return data + size;
    }
  }
  return nullptr;
}

void* allocateAligned(std::size_t alignment, std::size_t bytes) noexcept {
  return _aligned_malloc(bytes, alignment);
}

void freeAligned(void* block) noexcept { _aligned_free(block); }

void adviseHugePages(void*, std::size_t) noexcept {}  // large pages need a privilege that users lack

const void* mapReadOnly(int fd, std::size_t size) noexcept {
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  HANDLE section = CreateFileMappingW(handle, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (section == nullptr) {
    return nullptr;
  }
  const void* view = MapViewOfFile(section, FILE_MAP_READ, 0, 0, size);
  CloseHandle(section);  // the view keeps the mapping
  return view;
}

void unmapReadOnly(const void* mapping, std::size_t) noexcept { UnmapViewOfFile(mapping); }

void prepareStandardStreams() {
  // The bytes as they are: no carriage return before a line feed, no end at
  // a Ctrl+Z. Standard error unbuffered, as it is on every other system.
  _setmode(0, _O_BINARY);
  _setmode(1, _O_BINARY);
  _setmode(2, _O_BINARY);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
}

int writeToStream(std::FILE* stream, std::string_view bytes) {
  _lock_file(stream);  // recursive: the fwrite below takes it again
  errno = 0;
  const std::size_t written = bytes.empty() ? 0 : std::fwrite(bytes.data(), 1, bytes.size(), stream);
  const int error_number = errno;
  _unlock_file(stream);
  return written == bytes.size() ? 0 : (error_number != 0 ? error_number : EIO);
}

unsigned affinityProcessorCount() {
  // A process of its own group: the processors of its mask. One spread over
  // several groups (above 64 processors) may run on every active one of them.
  unsigned count = 0;
  USHORT groups[64] = {};
  USHORT group_count = 64;
  const bool several_groups =
      GetProcessGroupAffinity(GetCurrentProcess(), &group_count, groups) && group_count > 1;
  if (several_groups) {
    for (USHORT i = 0; i < group_count; ++i) {
      count += static_cast<unsigned>(GetActiveProcessorCount(groups[i]));
    }
  } else {
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask)) {
      count = static_cast<unsigned>(__builtin_popcountll(process_mask));
    }
  }
  return count > 0 ? count : 1;
}

std::vector<std::string> utf8Arguments(int argc, const wchar_t* const* argv) {
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) {
    arguments.push_back(argv[i] != nullptr ? win32::utf8(argv[i]) : std::string());
  }
  return arguments;
}

}  // namespace platform

unsigned usableProcessorCount() {
  unsigned count = platform::affinityProcessorCount();
  // A job object's hard cap on the CPU rate, in hundredths of a percent of the
  // whole machine, allows that share of its processors (rounded up).
  JOBOBJECT_CPU_RATE_CONTROL_INFORMATION rate{};
  if (QueryInformationJobObject(nullptr, JobObjectCpuRateControlInformation, &rate, sizeof rate, nullptr) &&
      (rate.ControlFlags & JOB_OBJECT_CPU_RATE_CONTROL_ENABLE) != 0 &&
      (rate.ControlFlags & JOB_OBJECT_CPU_RATE_CONTROL_HARD_CAP) != 0) {
    const auto total = static_cast<unsigned long long>(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
    const auto allowed =
        static_cast<unsigned>((static_cast<unsigned long long>(rate.CpuRate) * total + 9999) / 10000);
    if (allowed != 0 && allowed < count) {
      count = allowed;
    }
  }
  return count > 0 ? count : 1;
}

}  // namespace obj2qvr
