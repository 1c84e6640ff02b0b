// The process runner of the tests on Windows: CreateProcessW with the command
// line quoted as the C runtime splits it, the run's streams as temporary files,
// pipes or files, standard input fed by a thread, and the processors set
// before the suspended run goes on. Only the three standard handles reach the
// run (an explicit inheritance list), never a handle of another run.
#include <windows.h>

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <utility>

#include "test_support.hpp"

namespace obj2qvr::testing {

namespace fs = std::filesystem;

std::optional<std::string> cannotRunHere(const RunOptions& options) {
  if (options.empty_argv) return "a Windows process always has a command line, whose first word is argv[0]";
  if (options.address_space_limit) return "Windows has no address-space limit for one process (RLIMIT_AS)";
  if (options.file_size_limit) return "Windows has no file-size limit for one process (RLIMIT_FSIZE)";
  if (options.umask) return "Windows has no file-creation mask";
  if (!options.ignored_signals.empty()) return "Windows has no signals to ignore from the start";
  if (options.user || !options.groups.empty()) return "the run as another user needs POSIX users and groups";
  if (options.without_file_owner_capability) return "Windows has no capabilities to drop";
  if (options.without_proc) return "Windows has no /proc to take away";
  if (!options.fd3_file.empty()) return "a Windows process has no descriptor 3 handed to it";
  if (options.pipes_start_full) return "a Windows pipe cannot be filled without blocking the test";
  if (options.host_program) return "a Windows test cannot start a program of the host system";
  return std::nullopt;
}

namespace {

std::wstring wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                         static_cast<int>(utf8.size()), nullptr, 0);
  if (size <= 0) throw std::invalid_argument("not UTF-8: " + visible(utf8));
  std::wstring text(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), text.data(), size);
  return text;
}

std::runtime_error systemError(const std::string& what) {
  return std::runtime_error(what + " failed (error " + std::to_string(::GetLastError()) + ")");
}

// An argument as the C runtime's command-line splitting gives it back:
// quoted where it holds a blank or a quote or is empty, a quote escaped with
// a backslash, and the backslashes before a quote (or the closing one) doubled.
void appendArgument(std::wstring& line, const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += argument;
    return;
  }
  line.push_back(L'"');
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line.push_back(c);
  }
  line.append(backslashes * 2, L'\\');
  line.push_back(L'"');
}

// The program's name, the command line's first word, is split by other rules:
// up to the first blank, or between quotes, and a backslash is only itself.
void appendProgramName(std::wstring& line, const std::wstring& name) {
  if (name.find(L'"') != std::wstring::npos) {
    throw std::invalid_argument("a Windows command line cannot give argv[0] a quote");
  }
  line += L'"' + name + L'"';
}

HANDLE openInherited(const std::wstring& path, DWORD access, DWORD disposition, DWORD flags = 0) {
  SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       &inherited, disposition, flags, nullptr);
}

// A handle closed when it goes.
struct OwnedHandle {
  HANDLE handle = nullptr;
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE h) : handle(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  OwnedHandle(OwnedHandle&& other) noexcept : handle(std::exchange(other.handle, nullptr)) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    reset();
    handle = std::exchange(other.handle, nullptr);
    return *this;
  }
  ~OwnedHandle() { reset(); }
  void reset() {
    if (handle != nullptr) ::CloseHandle(handle);
    handle = nullptr;
  }
  explicit operator bool() const { return handle != nullptr; }
};

// A temporary file that takes what the run writes to a stream, gone when closed.
OwnedHandle captureFile() {
  wchar_t folder[MAX_PATH + 1];
  wchar_t name[MAX_PATH + 1];
  if (::GetTempPathW(MAX_PATH, folder) == 0 || ::GetTempFileNameW(folder, L"o2q", 0, name) == 0) {
    throw systemError("GetTempFileNameW");
  }
  OwnedHandle file(openInherited(name, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE));
  if (!file) throw systemError("CreateFileW of a capture file");
  return file;
}

std::string readAll(HANDLE handle, bool from_start) {
  std::string bytes;
  char buffer[1 << 16];
  for (;;) {
    DWORD got = 0;
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(bytes.size());
    at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(bytes.size()) >> 32);
    if (!::ReadFile(handle, buffer, sizeof buffer, &got, from_start ? &at : nullptr) || got == 0) {
      return bytes;
    }
    bytes.append(buffer, got);
  }
}

// The test's side of one of the run's two output streams, and the handle the run gets.
struct OutputStreamEnd {
  OwnedHandle ours;    // a capture file, or a pipe's reading end
  OwnedHandle theirs;  // what the run inherits until it starts; empty for a closed stream
  Stream::Kind kind;
  OutputStreamEnd(const Stream& stream) : kind(stream.kind) {
    switch (stream.kind) {
      case Stream::Kind::Capture:
        ours = captureFile();
        theirs = OwnedHandle(duplicate(ours.handle));
        return;
      case Stream::Kind::Pipe: {
        SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE read_end = nullptr;
        HANDLE write_end = nullptr;
        if (!::CreatePipe(&read_end, &write_end, &inherited, 1 << 16)) throw systemError("CreatePipe");
        ours = OwnedHandle(read_end);
        theirs = OwnedHandle(write_end);
        ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
        return;
      }
      case Stream::Kind::File: theirs = open(stream, FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS); return;
      case Stream::Kind::Truncated: theirs = open(stream, GENERIC_WRITE, CREATE_ALWAYS); return;
      case Stream::Kind::ReadWrite: theirs = open(stream, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS); return;
      case Stream::Kind::Closed: return;
    }
  }
  static HANDLE duplicate(HANDLE handle) {
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, TRUE,
                           DUPLICATE_SAME_ACCESS)) {
      throw systemError("DuplicateHandle");
    }
    return copy;
  }
  static OwnedHandle open(const Stream& stream, DWORD access, DWORD disposition) {
    OwnedHandle file(openInherited(wide(stream.file), access, disposition));
    if (!file) throw systemError("CreateFileW of " + stream.file);
    return file;
  }
};

}  // namespace

struct RunningTool::Captures {
  Captures(const RunOptions& options) : out(options.out), err(options.err) {}
  OutputStreamEnd out;
  OutputStreamEnd err;
  OwnedHandle input;  // the writing end of standard input's pipe
  std::string input_bytes;
  OwnedHandle process;
};

RunningTool::RunningTool() = default;

RunningTool::RunningTool(RunningTool&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), captures_(std::move(other.captures_)) {}

RunningTool::~RunningTool() {
  if (pid_ > 0 && captures_ && captures_->process) {
    ::TerminateProcess(captures_->process.handle, 137);
    ::WaitForSingleObject(captures_->process.handle, INFINITE);
  }
}

bool RunningTool::ended() const {
  return ::WaitForSingleObject(captures_->process.handle, 0) == WAIT_OBJECT_0;
}

RunResult RunningTool::finish() {
  if (pid_ <= 0) {
    throw std::logic_error("RunningTool::finish called twice");
  }
  RunResult result;
  // Standard input and the pipes at once: a run may fill a pipe before it has
  // read all its input. The tool may stop reading early: a write then fails.
  std::vector<std::thread> helpers;
  if (captures_->input) {
    helpers.emplace_back([this] {
      const std::string& bytes = captures_->input_bytes;
      for (std::size_t sent = 0; sent < bytes.size();) {
        DWORD put = 0;
        const auto ask = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - sent, 1 << 20));
        if (!::WriteFile(captures_->input.handle, bytes.data() + sent, ask, &put, nullptr)) break;
        sent += put;
      }
      captures_->input.reset();
    });
  }
  if (captures_->out.kind == Stream::Kind::Pipe) {
    helpers.emplace_back([&] { result.out = readAll(captures_->out.ours.handle, false); });
  }
  if (captures_->err.kind == Stream::Kind::Pipe) {
    helpers.emplace_back([&] { result.err = readAll(captures_->err.ours.handle, false); });
  }
  ::WaitForSingleObject(captures_->process.handle, INFINITE);
  for (std::thread& helper : helpers) helper.join();
  DWORD code = 0;
  ::GetExitCodeProcess(captures_->process.handle, &code);
  pid_ = -1;
  result.exit_status = static_cast<int>(code);
  if (captures_->out.kind == Stream::Kind::Capture) {
    result.out = readAll(captures_->out.ours.handle, true);
  }
  if (captures_->err.kind == Stream::Kind::Capture) {
    result.err = readAll(captures_->err.ours.handle, true);
  }
  return result;
}

RunningTool startTool(const std::vector<std::string>& args, const RunOptions& options) {
  if (const std::optional<std::string> reason = cannotRunHere(options)) {
    throw std::invalid_argument("startTool: " + *reason);
  }
  RunningTool running;
  running.captures_ = std::make_unique<RunningTool::Captures>(options);
  RunningTool::Captures& captures = *running.captures_;
  const std::string tool = options.binary.empty() ? toolPath() : options.binary;

  std::wstring line;
  appendProgramName(line, wide(options.argv0.value_or(tool)));
  for (const std::string& arg : args) {
    line.push_back(L' ');
    appendArgument(line, wide(arg));
  }
  std::wstring environment;
  if (options.environment) {
    for (const std::string& entry : *options.environment) {
      environment += wide(entry);
      environment.push_back(L'\0');
    }
    environment.push_back(L'\0');
    environment.push_back(L'\0');
  }

  OwnedHandle input_read;
  if (options.stdin_bytes) {
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!::CreatePipe(&read_end, &write_end, &inherited, 1 << 16)) throw systemError("CreatePipe");
    input_read = OwnedHandle(read_end);
    captures.input = OwnedHandle(write_end);
    ::SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, 0);
    captures.input_bytes = *options.stdin_bytes;
  } else {
    input_read = OwnedHandle(openInherited(L"NUL", GENERIC_READ, OPEN_EXISTING));
  }

  // Only these handles reach the run, whatever else the test holds inheritable.
  std::vector<HANDLE> inherited;
  for (HANDLE handle : {input_read.handle, captures.out.theirs.handle, captures.err.theirs.handle}) {
    if (handle != nullptr && std::find(inherited.begin(), inherited.end(), handle) == inherited.end()) {
      inherited.push_back(handle);
    }
  }
  SIZE_T list_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::vector<char> list_storage(list_size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &list_size) ||
      !::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
    throw systemError("UpdateProcThreadAttribute");
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input_read.handle;
  startup.StartupInfo.hStdOutput = captures.out.theirs.handle;
  startup.StartupInfo.hStdError = captures.err.theirs.handle;
  startup.lpAttributeList = attributes;

  PROCESS_INFORMATION process{};
  const std::wstring binary = wide(tool);
  const std::wstring folder = wide(options.working_dir);
  // wine gives a new process some seconds to come up and otherwise fails the
  // start with ERROR_INTERNAL_ERROR, which a loaded machine can bring about:
  // that start alone is tried again.
  BOOL started = FALSE;
  DWORD start_error = 0;
  for (int attempt = 0; attempt < 3 && !started; ++attempt) {
    started = ::CreateProcessW(binary.c_str(), line.data(), nullptr, nullptr, TRUE,
                               CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT,
                               options.environment ? environment.data() : nullptr,
                               folder.empty() ? nullptr : folder.c_str(), &startup.StartupInfo, &process);
    start_error = started ? 0 : ::GetLastError();
    if (start_error != ERROR_INTERNAL_ERROR) break;
  }
  ::DeleteProcThreadAttributeList(attributes);
  if (!started) {
    throw std::runtime_error("CreateProcessW of " + tool + " failed (error " + std::to_string(start_error) +
                             ")");
  }
  captures.process = OwnedHandle(process.hProcess);
  OwnedHandle thread(process.hThread);
  running.pid_ = static_cast<pid_t>(process.dwProcessId);
  if (options.one_processor || options.processors) {
    DWORD_PTR allowed = 0;
    DWORD_PTR system = 0;
    ::GetProcessAffinityMask(::GetCurrentProcess(), &allowed, &system);
    const unsigned wanted = options.one_processor ? 1 : *options.processors;
    DWORD_PTR chosen = 0;
    for (unsigned taken = 0; allowed != 0 && taken < wanted; ++taken) {
      chosen |= allowed & (~allowed + 1);
      allowed &= allowed - 1;
    }
    if (!::SetProcessAffinityMask(process.hProcess, chosen)) throw systemError("SetProcessAffinityMask");
  }
  ::ResumeThread(thread.handle);
  // The run holds its own copies now: the pipes end when the run does.
  input_read.reset();
  captures.out.theirs.reset();
  captures.err.theirs.reset();
  return running;
}

bool waitForFileOpenIn(const RunningTool&, const fs::path&, const fs::path&) {
  throw std::logic_error("waitForFileOpenIn: Windows shows no process's open files as /proc does");
}

bool waitsWritingTo(pid_t, int) {
  throw std::logic_error("waitsWritingTo: Windows shows no process's system call as /proc does");
}

bool signalPending(pid_t, int) { throw std::logic_error("signalPending: Windows has no signals to wait"); }

}  // namespace obj2qvr::testing
