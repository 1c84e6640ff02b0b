// What this layer asks of the system, in the system's terms: files read by
// their descriptor, aligned memory, a read-only mapping, the standard streams
// and the processors. Declared once here and defined once per system
// (platform_posix.cpp, with the extras of Linux where it runs there;
// platform_win32.cpp), so that nothing above it knows which system it runs on.
// The output's placement, which differs in its steps and not only in its
// calls, has a file of its own per system (output_file.cpp with
// output_target.cpp, temporary_file.cpp and output_attributes.cpp;
// output_file_win32.cpp), as the threads' stacks have (thread_group*.cpp).
//
// Paths are UTF-8 everywhere; a system that names files in UTF-16 converts
// them at its calls. Descriptors are the C library's: -1 for none. Error
// numbers are the C library's (errno), or a code of the system's own calls
// marked with kSystemCodeFlag (failure.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace obj2qvr {

// What a regular file's status says of its content: a write or a truncation
// changes the size or the modification time, and always the change time,
// which no one can set back (where the system keeps no change time, the
// modification time stands in for it).
struct FileVersion {
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileVersion&) const = default;
};

namespace platform {

// ---------------------------------------------------------------------------
// Files read by descriptor

// Opens `path` for reading only, in binary, not inherited by child processes,
// hinting that it is read from start to end. Answers the descriptor, or -1
// with errno set.
int openForReading(const std::string& path);

struct FileStatus {
  bool regular = false;
  bool folder = false;
  FileVersion version;  // size and times of a regular file
};

// The status of the open file `fd`; false with errno set.
bool statusOf(int fd, FileStatus& status);

// Reads up to `size` bytes at the descriptor's position (a system refusing an
// interrupted read is retried). Answers the count, 0 at the end, or -1 with
// errno set.
long long readSome(int fd, void* destination, std::size_t size);

// The same at `offset` of a regular file, from any thread, leaving the
// descriptor's position where it is.
long long readAt(int fd, void* destination, std::size_t size, std::uint64_t offset);

// Closes a descriptor that was only read (nothing can be lost).
void closeDescriptor(int fd) noexcept;

// Writes all of `bytes` to the descriptor; 0 or the error number.
int writeAll(int fd, std::string_view bytes);

// The last `byte` in the `size` bytes at `data`, or nullptr.
const char* lastByte(const char* data, std::size_t size, char byte) noexcept;

// ---------------------------------------------------------------------------
// Memory

// `bytes` bytes aligned to `alignment`, or nullptr; freeAligned gives them back.
void* allocateAligned(std::size_t alignment, std::size_t bytes) noexcept;
void freeAligned(void* block) noexcept;

// Asks for huge pages behind the block, where the system has them: only advice.
void adviseHugePages(void* block, std::size_t bytes) noexcept;

// The `size` bytes (not 0) of the regular file `fd`, mapped read-only for
// reading from start to end, or nullptr where the file cannot be mapped.
const void* mapReadOnly(int fd, std::size_t size) noexcept;
void unmapReadOnly(const void* mapping, std::size_t size) noexcept;

// ---------------------------------------------------------------------------
// The process

// Readies the standard streams before anything is printed: each closed one
// gets a stand-in that no file of the run can take the number of, their
// bytes go out as they are (no line-ending translation), standard error
// unbuffered, and a write past a file size limit fails instead of ending the
// process.
void prepareStandardStreams();

// Writes `bytes` to `stream` under its lock. Answers 0, or the error number
// when the stream accepted less than all of it.
int writeToStream(std::FILE* stream, std::string_view bytes);

// The processors of the process's affinity, at least 1.
unsigned affinityProcessorCount();

// The arguments as a system that hands them over in UTF-16 (wmain) gives
// them, in UTF-8.
std::vector<std::string> utf8Arguments(int argc, const wchar_t* const* argv);

}  // namespace platform

}  // namespace obj2qvr
