// The output's placement on Windows.
//
// A regular file, or nothing yet, at the output path gets a new file in the
// same folder, created with the deletion mark set: whatever ends the process
// before the end (a failure, Ctrl+C, the console closed, TerminateProcess),
// the system removes the file with its last handle. Once the file is
// complete, the mark is cleared and the file renamed over the output through
// its own handle, with Ctrl+C and the console's close held back for those two
// steps. Devices (NUL, CON), pipes, folders, read-only files and standard
// output's own file are opened in place, as a stream's mode "wb" opens them.
//
// Every write to a file on disk names its offset, since a positioned write
// moves the handle's one position; `PlacedFile::position` holds where the
// writes from start to end go on.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "failure.hpp"
#include "output_file.hpp"
#include "output_target.hpp"
#include "win32_text.hpp"

namespace obj2qvr {

namespace {

int systemError() { return kSystemCodeFlag | static_cast<int>(GetLastError()); }

HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// The full path of `path` (against the current folder when the run starts).
std::wstring fullPathOf(const std::wstring& path) {
  const DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) {
    return path;
  }
  std::wstring full(size, L'\0');
  const DWORD length = GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
  full.resize(length < size ? length : 0);
  return full.empty() ? path : full;
}

// ---------------------------------------------------------------------------
// Which files are replaced

bool sameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

bool isStandardOutput(const BY_HANDLE_FILE_INFORMATION& file) {
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  BY_HANDLE_FILE_INFORMATION information{};
  return output != nullptr && output != INVALID_HANDLE_VALUE && GetFileType(output) == FILE_TYPE_DISK &&
         GetFileInformationByHandle(output, &information) && sameFile(information, file);
}

enum class Found { Nothing, RegularFile, Other };

// What the path names, without opening it for anything but its attributes.
Found whatIsAt(const std::wstring& path, bool& is_standard_output) {
  is_standard_output = false;
  HANDLE probe =
      CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (probe == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND ? Found::Nothing : Found::Other;
  }
  Found found = Found::Other;
  BY_HANDLE_FILE_INFORMATION information{};
  if (GetFileType(probe) == FILE_TYPE_DISK && GetFileInformationByHandle(probe, &information)) {
    is_standard_output = isStandardOutput(information);
    const DWORD kept = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_REPARSE_POINT;
    if ((information.dwFileAttributes & kept) == 0 && !is_standard_output) {
      found = Found::RegularFile;
    }
  }
  CloseHandle(probe);
  return found;
}

// ---------------------------------------------------------------------------
// The deletion mark and the rename

bool markForDeletion(HANDLE file, bool mark) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = mark ? TRUE : FALSE;
  return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

// Renames the open file over `target` (a full path), replacing what is there:
// with POSIX semantics where the system has them (a file that someone has open
// is replaced too), else the plain replacement.
int renameOver(HANDLE file, const std::wstring& target) {
  // The name in the system's own form, which no current folder can change.
  std::wstring name = target.rfind(L"\\\\", 0) == 0 ? L"\\??\\UNC\\" + target.substr(2) : L"\\??\\" + target;
  const std::size_t bytes = sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t);
  std::vector<unsigned char> buffer(bytes, 0);
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::memcpy(rename->FileName, name.data(), name.size() * sizeof(wchar_t));
  // FileRenameInfoEx (22) with FILE_RENAME_FLAG_REPLACE_IF_EXISTS (1) and
  // FILE_RENAME_FLAG_POSIX_SEMANTICS (2), which older systems refuse.
  constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
  const DWORD flags = 3;
  std::memcpy(buffer.data(), &flags, sizeof flags);
  if (SetFileInformationByHandle(file, kFileRenameInfoEx, rename, static_cast<DWORD>(bytes))) {
    return 0;
  }
  std::memset(buffer.data(), 0, sizeof(DWORD));
  rename->ReplaceIfExists = TRUE;
  return SetFileInformationByHandle(file, FileRenameInfo, rename, static_cast<DWORD>(bytes)) ? 0
                                                                                             : systemError();
}

// Ctrl+C, Ctrl+Break and the console's close, held back while the new file
// has no deletion mark and not yet the output's name; after the commit, they
// may end the process without harm.
std::atomic<bool> g_absorbing{false};

BOOL WINAPI holdBack(DWORD) { return TRUE; }

struct ConsoleEventsHeld {
  ConsoleEventsHeld() { SetConsoleCtrlHandler(holdBack, TRUE); }
  ~ConsoleEventsHeld() {
    if (!g_absorbing.load()) {
      SetConsoleCtrlHandler(holdBack, FALSE);
    }
  }
  ConsoleEventsHeld(const ConsoleEventsHeld&) = delete;
  ConsoleEventsHeld& operator=(const ConsoleEventsHeld&) = delete;
};

// ".obj2qvr-", ten letters and digits, ".tmp".
std::wstring temporaryName() {
  static std::atomic<unsigned long long> counter{0};
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  unsigned long long seed = static_cast<unsigned long long>(now.QuadPart) ^
                            (static_cast<unsigned long long>(GetCurrentProcessId()) << 32) ^
                            (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
  constexpr wchar_t kLetters[] = L"abcdefghijklmnopqrstuvwxyz0123456789";
  std::wstring name = L".obj2qvr-";
  for (int i = 0; i < 10; ++i) {
    seed ^= seed >> 33;
    seed *= 0xFF51AFD7ED558CCDull;
    seed ^= seed >> 29;
    name += kLetters[seed % 36];
  }
  return name + L".tmp";
}

// ---------------------------------------------------------------------------
// Creating the file

int createBeside(const OutputTarget& target, bool replaces, PlacedFile& file) {
  const std::wstring output = win32::wide(target.name);
  const std::size_t slash = output.find_last_of(L"\\/");
  const std::wstring folder = slash == std::wstring::npos ? std::wstring() : output.substr(0, slash + 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::wstring name = folder + temporaryName();
    HANDLE handle =
        CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS) {
        continue;
      }
      return systemError();
    }
    if (!markForDeletion(handle, true)) {
      const int error = systemError();
      CloseHandle(handle);
      DeleteFileW(name.c_str());
      return error;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY);
    if (fd < 0) {
      CloseHandle(handle);  // marked: it goes with the handle
      return EMFILE;
    }
    file.fd = fd;
    file.placement = OutputPlacement::Named;
    file.temporary = win32::utf8(name.c_str());
    file.name = target.name;
    file.replaces_file = replaces;
    file.position = 0;
    return 0;
  }
  return EEXIST;
}

// What opening a stream in mode "wb" does: create or truncate.
int openInPlace(const OutputTarget& target, PlacedFile& file) {
  const int fd = _wopen(win32::wide(target.name).c_str(),
                        _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
  if (fd < 0) {
    return errno;
  }
  file.fd = fd;
  file.placement = OutputPlacement::InPlace;
  file.position = 0;
  return 0;
}

OutputError createOutput(const OutputTarget& target, PlacedFile& file, bool new_file_only) {
  if (target.error != 0) {
    return {target.error, OutputStep::Open, 0};
  }
  file.ignore_signals_after_commit = target.options.ignore_signals_after_commit;
  const Found found = whatIsAt(win32::wide(target.name), file.is_standard_output);
  if (found != Found::Other) {
    const int error = createBeside(target, found == Found::RegularFile, file);
    // A folder that refuses new files may still hold an output that can be written.
    if (error == 0 || new_file_only || (error != (kSystemCodeFlag | ERROR_ACCESS_DENIED))) {
      return {error, OutputStep::Open, 0};
    }
  }
  if (new_file_only) {
    return {kWouldWriteInPlace, OutputStep::Open, 0};
  }
  return {openInPlace(target, file), OutputStep::Open, 0};
}

// Whether writes to the file name their offset (a file on disk).
bool onDisk(const PlacedFile& file) { return GetFileType(handleOf(file.fd)) == FILE_TYPE_DISK; }

int writeAllTo(HANDLE handle, const void* data, std::size_t size, const std::uint64_t* offset,
               std::size_t& accepted) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  accepted = 0;
  while (accepted < size) {
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(size - accepted, std::size_t{1} << 30));
    DWORD written = 0;
    OVERLAPPED where{};
    if (offset != nullptr) {
      const std::uint64_t at = *offset + accepted;
      where.Offset = static_cast<DWORD>(at);
      where.OffsetHigh = static_cast<DWORD>(at >> 32);
    }
    if (!WriteFile(handle, bytes + accepted, chunk, &written, offset != nullptr ? &where : nullptr)) {
      const DWORD error = GetLastError();
      return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL
                 ? ENOSPC
                 : kSystemCodeFlag | static_cast<int>(error);
    }
    if (written == 0) {
      return EIO;
    }
    accepted += written;
  }
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// The target

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string nameOf(const std::string& path) { return path.substr(path.find_last_of("\\/") + 1); }

bool endsInAName(const std::string& path) {
  const std::string name = nameOf(path);
  return !name.empty() && name != "." && name != "..";
}

bool procIsMounted() { return false; }

std::string descriptorPath(int fd) { return std::to_string(fd); }

OutputTarget::OutputTarget(OutputTarget&& other) noexcept
    : path(std::move(other.path)),
      folder(std::exchange(other.folder, -1)),
      name(std::move(other.name)),
      error(other.error),
      options(other.options) {}

OutputTarget::~OutputTarget() = default;

OutputTarget prepareOutputTarget(const std::string& path, const OutputOptions& options) {
  OutputTarget target;
  target.path = path;
  target.options = options;
  // Fixed now: a later change of the current folder moves nothing. A path
  // that names no file in a folder fails at its open, as it would anyway.
  target.name = endsInAName(path) ? win32::utf8(fullPathOf(win32::wide(path)).c_str()) : path;
  return target;
}

// ---------------------------------------------------------------------------
// The placed file

PlacedFile::PlacedFile(PlacedFile&& other) noexcept
    : fd(std::exchange(other.fd, -1)),
      placement(other.placement),
      is_standard_output(other.is_standard_output),
      replaces_file(other.replaces_file),
      ignore_signals_after_commit(other.ignore_signals_after_commit),
      folder(std::exchange(other.folder, -1)),
      name(std::move(other.name)),
      temporary(std::move(other.temporary)),
      armed_slot(std::exchange(other.armed_slot, -1)),
      position(other.position),
      uncopied(std::move(other.uncopied)) {
  other.temporary.clear();
}

PlacedFile::~PlacedFile() { abandonOutputFile(*this); }

OutputError createOutputFile(const OutputTarget& target, PlacedFile& file) {
  return createOutput(target, file, false);
}

int createNewOutputFile(const OutputTarget& target, PlacedFile& file) {
  return createOutput(target, file, true).error_number;
}

int writeOutput(PlacedFile& file, const void* data, std::size_t size, std::size_t& accepted) {
  if (!onDisk(file)) {
    return writeAllTo(handleOf(file.fd), data, size, nullptr, accepted);
  }
  const int error = writeAllTo(handleOf(file.fd), data, size, &file.position, accepted);
  file.position += accepted;
  return error;
}

int writeOutputAt(const PlacedFile& file, const void* data, std::size_t size, std::uint64_t offset,
                  std::size_t& accepted) {
  return writeAllTo(handleOf(file.fd), data, size, &offset, accepted);
}

void cutOutputBackTo(PlacedFile& file, std::uint64_t size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  SetFileInformationByHandle(handleOf(file.fd), FileEndOfFileInfo, &end, sizeof end);
  file.position = size;
}

OutputError finishOutputFile(PlacedFile& file) {
  if (file.fd < 0) {
    return {EBADF, OutputStep::Close, 0};
  }
  if (file.placement == OutputPlacement::InPlace) {
    const int fd = std::exchange(file.fd, -1);
    return {_close(fd) == 0 ? 0 : errno, OutputStep::Close, 0};
  }
  ConsoleEventsHeld held;
  HANDLE handle = handleOf(file.fd);
  if (!markForDeletion(handle, false)) {
    const int error = systemError();
    abandonOutputFile(file);
    return {error, OutputStep::Close, 0};
  }
  if (const int error = renameOver(handle, win32::wide(file.name)); error != 0) {
    markForDeletion(handle, true);
    abandonOutputFile(file);
    return {error, OutputStep::Rename, 0};
  }
  // The commit: the new file is at the output path, and the run has succeeded.
  if (file.ignore_signals_after_commit) {
    g_absorbing.store(true);
  }
  file.temporary.clear();
  const int fd = std::exchange(file.fd, -1);
  return {_close(fd) == 0 ? 0 : errno, OutputStep::Close, 0};
}

void abandonOutputFile(PlacedFile& file) noexcept {
  if (file.fd >= 0) {
    _close(std::exchange(file.fd, -1));  // a new file goes with it: it is marked for deletion
  }
  file.temporary.clear();
}

}  // namespace obj2qvr
