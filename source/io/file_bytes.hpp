// A whole file in memory, for reading files that are looked at as a whole,
// such as QVR files read back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace obj2qvr {

// The bytes of a whole file, mapped where the system can map it (platform.hpp) (a regular
// file), read otherwise (a pipe, a device), and released with the object. Only
// mapFile() knows how a file gets into memory.
class FileBytes {
 public:
  FileBytes() = default;
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;
  FileBytes(FileBytes&& other) noexcept;
  FileBytes& operator=(FileBytes&& other) noexcept;
  ~FileBytes();

  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  friend FileBytes mapFile(const std::string& path);
  void release() noexcept;

  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  const void* mapping_ = nullptr;   // what to unmap, when mapped
  std::vector<std::uint8_t> read_;  // what was read, when not mapped
};

// The whole file at `path`. Raises an Input failure naming the file:
//   "Cannot open file `PATH' (REASON)"
//   "Cannot read file `PATH' (REASON)", a folder included ("Is a directory")
FileBytes mapFile(const std::string& path);

}  // namespace obj2qvr
