#include "test_support.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace obj2qvr::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device seed;
  std::mt19937_64 random(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = fs::temp_directory_path() / ("obj2qvr-test-" + std::to_string(random()));
    if (fs::create_directory(candidate)) {
      path = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ignored;
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path, ignored);
}

void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!file) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

std::string readFile(const fs::path& path) {
  // Whole blocks at a time: the tests read inputs and outputs of megabytes,
  // and a character at a time would cost more than the run that made them.
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    throw std::runtime_error("cannot read " + path.string());
  }
  std::string bytes;
  char buffer[1 << 16];
  while (file.read(buffer, sizeof buffer) || file.gcount() > 0) {
    bytes.append(buffer, static_cast<std::size_t>(file.gcount()));
  }
  if (file.bad()) {
    throw std::runtime_error("cannot read " + path.string());
  }
  return bytes;
}

std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

std::string toolPath() {
  if (const char* override_path = std::getenv("OBJ2QVR_BINARY")) {
    return override_path;
  }
  return OBJ2QVR_BINARY;
}

namespace {

// The words of a list of the form "a|b|c"; ';' also separates, empty words are dropped.
[[maybe_unused]] std::vector<std::string> splitList(std::string_view list) {
  std::vector<std::string> words;
  while (!list.empty()) {
    const std::size_t end = list.find_first_of(";|");
    if (end != 0) {
      words.emplace_back(list.substr(0, end));
    }
    list.remove_prefix(end == std::string_view::npos ? list.size() : end + 1);
  }
  return words;
}

}  // namespace

const std::vector<std::string>& emulatorCommand() {
#ifdef OBJ2QVR_TEST_EMULATOR
  static const std::vector<std::string> command = splitList(OBJ2QVR_TEST_EMULATOR);
#else
  static const std::vector<std::string> command;
#endif
  return command;
}

bool underEmulation() { return !emulatorCommand().empty(); }

std::vector<ToolVariant> toolVariants() {
  std::vector<ToolVariant> variants = {{"best", toolPath()}};
#ifdef OBJ2QVR_READER_VARIANTS
  for (const std::string& entry : splitList(OBJ2QVR_READER_VARIANTS)) {
    const std::size_t equals = entry.find('=');
    if (equals == std::string::npos || equals == 0 || equals + 1 == entry.size()) {
      throw std::invalid_argument("OBJ2QVR_READER_VARIANTS: expected name=path, not '" + entry + "'");
    }
    variants.push_back({entry.substr(0, equals), entry.substr(equals + 1)});
  }
#endif
  return variants;
}

std::string describe(const ToolVariant& variant) {
  return "tool variant " + variant.name + " (" + variant.path + ")";
}

std::optional<fs::path> modelsDir() {
  fs::path dir = OBJ2QVR_MODELS_DIR;
  if (const char* override_dir = std::getenv("OBJ2QVR_MODELS")) {
    dir = override_dir;
  }
  std::error_code error;
  if (fs::is_directory(dir, error)) {
    return dir;
  }
  return std::nullopt;
}

namespace {

// A file in memory that takes what the tool writes to one of its streams: no
// folder to make and remove for every run.
class Capture {
 public:
  Capture() : fd_(::memfd_create("obj2qvr-test-capture", MFD_CLOEXEC)) {
    if (fd_ < 0) {
      throw std::runtime_error("memfd_create failed");
    }
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  ~Capture() { ::close(fd_); }

  int fd() const { return fd_; }

  std::string bytes() const {
    std::string bytes;
    char buffer[1 << 16];
    for (off_t at = 0;;) {
      const ssize_t got = ::pread(fd_, buffer, sizeof buffer, at);
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got < 0) {
        throw std::runtime_error("cannot read a captured stream");
      }
      if (got == 0) {
        return bytes;
      }
      bytes.append(buffer, static_cast<std::size_t>(got));
      at += got;
    }
  }

 private:
  int fd_;
};

// Both ends of a pipe, closed when they go.
struct Pipe {
  int ends[2] = {-1, -1};
  Pipe() {
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    closeEnd(0);
    closeEnd(1);
  }
  void closeEnd(int end) {
    if (ends[end] >= 0) {
      ::close(ends[end]);
      ends[end] = -1;
    }
  }
};

// Fills a pipe through its writing end; answers how many bytes it took.
std::size_t fillPipe(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const std::string block(4096, '~');
  std::size_t filled = 0;
  for (std::size_t size = block.size(); size != 0;) {
    const ssize_t written = ::write(fd, block.data(), size);
    if (written > 0) {
      filled += static_cast<std::size_t>(written);
    } else {
      size /= 2;  // down to the last bytes that fit
    }
  }
  ::fcntl(fd, F_SETFL, flags);
  return filled;
}

// What one of the run's two output streams goes into, on the test's side.
struct OutputStreamEnd {
  std::optional<Capture> capture;
  std::optional<Pipe> pipe;
  std::size_t filler = 0;  // bytes that the test put into the pipe before the run

  OutputStreamEnd(const Stream& stream, bool start_full) {
    if (stream.kind == Stream::Kind::Capture) {
      capture.emplace();
    } else if (stream.kind == Stream::Kind::Pipe) {
      pipe.emplace();
      if (start_full) {
        filler = fillPipe(pipe->ends[1]);
      }
    }
  }
};

// Sets up `target` (1 or 2) in the child as the stream says. Only
// async-signal-safe calls: this runs between fork and exec.
void setUpChildStream(const Stream& stream, const OutputStreamEnd& end, int target) {
  int fd = -1;
  switch (stream.kind) {
    case Stream::Kind::Capture:
    case Stream::Kind::Pipe:
      // dup2 leaves the copy open across exec.
      if (::dup2(end.capture ? end.capture->fd() : end.pipe->ends[1], target) < 0) {
        ::_exit(126);
      }
      return;
    case Stream::Kind::File: fd = ::open(stream.file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600); break;
    case Stream::Kind::Truncated: fd = ::open(stream.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644); break;
    case Stream::Kind::ReadWrite: fd = ::open(stream.file.c_str(), O_RDWR | O_CREAT, 0644); break;
    case Stream::Kind::Closed: ::close(target); return;
  }
  if (fd < 0) {
    ::_exit(126);
  }
  if (fd != target) {
    ::dup2(fd, target);
    ::close(fd);
  }
}

// Everything the child needs, made ready before it starts.
struct ChildPlan {
  const RunOptions& options;
  const OutputStreamEnd& out;
  const OutputStreamEnd& err;
  const char* binary;
  char* const* argv;
  char* const* envp;  // nullptr: the test's own environment
  const std::optional<Pipe>& input;
  uid_t uid = 0;
  gid_t gid = 0;
  rlimit address_space{};
  rlimit file_size{};
  cpu_set_t processors{};
};

// The child's side of startTool: set up the process and execute the tool.
// Only system calls, and it never returns (see vfork below).
[[noreturn]] void startChild(const ChildPlan& plan) {
  const RunOptions& options = plan.options;
  ::signal(SIGPIPE, SIG_DFL);
  for (int signal_number : options.ignored_signals) {
    ::signal(signal_number, SIG_IGN);
  }
  if (plan.input) {
    ::dup2(plan.input->ends[0], 0);
  } else {
    int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    if (null_fd != 0) ::close(null_fd);
  }
  setUpChildStream(options.out, plan.out, 1);
  setUpChildStream(options.err, plan.err, 2);
  // Nothing that the test process holds open: a run must not see another
  // run's files, nor keep a pipe of the test open.
  ::close_range(3, ~0U, 0);
  if (!options.fd3_file.empty()) {
    if (::open(options.fd3_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644) != 3) ::_exit(126);
    if (options.fd3_removed) ::unlink(options.fd3_file.c_str());
  }
  if (!options.working_dir.empty() && ::chdir(options.working_dir.c_str()) != 0) {
    ::_exit(126);
  }
  if (options.umask) {
    ::umask(*options.umask);
  }
  if (options.without_proc &&
      (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
       ::umount2("/proc", MNT_DETACH) != 0)) {
    ::_exit(124);
  }
  if (options.without_file_owner_capability && ::prctl(PR_CAPBSET_DROP, CAP_FOWNER, 0, 0, 0) != 0) {
    ::_exit(124);
  }
  if (options.address_space_limit && ::setrlimit(RLIMIT_AS, &plan.address_space) != 0) {
    ::_exit(125);
  }
  if (options.file_size_limit && ::setrlimit(RLIMIT_FSIZE, &plan.file_size) != 0) {
    ::_exit(125);
  }
  if ((options.one_processor || options.processors) &&
      ::sched_setaffinity(0, sizeof plan.processors, &plan.processors) != 0) {
    ::_exit(125);
  }
  // Groups first and the user last: each step needs the privileges that the
  // next one drops. Plain system calls: the C library's wrappers would also
  // try to change the other threads of the process whose memory this is.
  if (options.user && (::syscall(SYS_setgroups, options.groups.size(), options.groups.data()) != 0 ||
                       ::syscall(SYS_setgid, plan.gid) != 0 || ::syscall(SYS_setuid, plan.uid) != 0)) {
    ::_exit(125);
  }
  if (plan.envp != nullptr) {
    ::execve(plan.binary, plan.argv, plan.envp);
  } else {
    ::execv(plan.binary, plan.argv);
  }
  ::_exit(127);
}

}  // namespace

// The test's side of a run's streams.
struct RunningTool::Captures {
  Captures(const RunOptions& options)
      : out(options.out, options.pipes_start_full), err(options.err, options.pipes_start_full) {}
  OutputStreamEnd out;
  OutputStreamEnd err;
  std::optional<Pipe> input;
  std::string input_bytes;
};

RunningTool::RunningTool() = default;

RunningTool::RunningTool(RunningTool&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), captures_(std::move(other.captures_)) {}

RunningTool::~RunningTool() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

bool RunningTool::ended() const {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid_;
}

RunResult RunningTool::finish() {
  if (pid_ <= 0) {
    throw std::logic_error("RunningTool::finish called twice");
  }
  // Standard input and the pipes at once: a run may fill a pipe before it has
  // read all its input.
  struct Drained {
    int fd;
    std::string* bytes;
  };
  RunResult result;
  std::vector<Drained> open;
  if (captures_->out.pipe) {
    captures_->out.pipe->closeEnd(1);
    open.push_back({captures_->out.pipe->ends[0], &result.out});
  }
  if (captures_->err.pipe) {
    captures_->err.pipe->closeEnd(1);
    open.push_back({captures_->err.pipe->ends[0], &result.err});
  }
  std::optional<Pipe>& input = captures_->input;
  std::size_t sent = 0;
  // The tool may stop reading early; a broken pipe must not kill the test.
  sighandler_t previous{};
  if (input) {
    previous = ::signal(SIGPIPE, SIG_IGN);
    input->closeEnd(0);
    ::fcntl(input->ends[1], F_SETFL, ::fcntl(input->ends[1], F_GETFL) | O_NONBLOCK);
    if (captures_->input_bytes.empty()) input->closeEnd(1);
  }
  while (!open.empty() || (input && input->ends[1] >= 0)) {
    std::vector<pollfd> waiting;
    for (const Drained& pipe : open) waiting.push_back({pipe.fd, POLLIN, 0});
    const bool feeding = input && input->ends[1] >= 0;
    if (feeding) waiting.push_back({input->ends[1], POLLOUT, 0});
    if (::poll(waiting.data(), waiting.size(), -1) < 0) continue;
    if (feeding && waiting.back().revents != 0) {
      const std::string& bytes = captures_->input_bytes;
      const ssize_t n = ::write(input->ends[1], bytes.data() + sent, bytes.size() - sent);
      if (n > 0) sent += static_cast<std::size_t>(n);
      if ((n < 0 && errno != EINTR && errno != EAGAIN) || sent == bytes.size()) input->closeEnd(1);
    }
    for (std::size_t k = open.size(); k-- > 0;) {
      if (waiting[k].revents == 0) continue;
      char buffer[65536];
      const ssize_t got = ::read(open[k].fd, buffer, sizeof buffer);
      if (got > 0) {
        open[k].bytes->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(k));
      }
    }
  }
  if (input) {
    ::signal(SIGPIPE, previous);
  }

  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  if (WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  if (captures_->out.capture) {
    result.out = captures_->out.capture->bytes();
  }
  if (captures_->err.capture) {
    result.err = captures_->err.capture->bytes();
  }
  result.out.erase(0, captures_->out.filler);
  result.err.erase(0, captures_->err.filler);
  return result;
}

RunningTool startTool(const std::vector<std::string>& args, const RunOptions& options) {
  RunningTool running;
  running.captures_ = std::make_unique<RunningTool::Captures>(options);
  RunningTool::Captures& captures = *running.captures_;
  const std::string tool = options.binary.empty() ? toolPath() : options.binary;

  std::vector<std::string> argv_storage;
  std::string binary = tool;
  if (underEmulation() && !options.host_program) {
    // qemu runs the program named after its own options, and "-0" gives the
    // argument vector's first entry as the program is to see it. The emulator
    // always passes the program at least that one entry.
    if (options.empty_argv) {
      throw std::invalid_argument("an emulated program cannot be started with an empty argument vector");
    }
    const std::vector<std::string>& emulator = emulatorCommand();
    binary = emulator.front();
    argv_storage = emulator;
    argv_storage.insert(argv_storage.end(), {"-0", options.argv0.value_or(tool), tool});
    argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  } else if (!options.empty_argv) {
    argv_storage.push_back(options.argv0.value_or(tool));
    argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  }
  std::vector<char*> argv;
  for (std::string& arg : argv_storage) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  std::vector<std::string> environment_storage = options.environment.value_or(std::vector<std::string>{});
  std::vector<char*> environment;
  for (std::string& entry : environment_storage) {
    environment.push_back(entry.data());
  }
  environment.push_back(nullptr);

  if (options.stdin_bytes) {
    captures.input.emplace();
    captures.input_bytes = *options.stdin_bytes;
  }
  ChildPlan plan{options, captures.out, captures.err, binary.c_str(), argv.data(), nullptr, captures.input};
  if (options.environment) {
    plan.envp = environment.data();
  }
  if (options.one_processor || options.processors) {
    cpu_set_t allowed;
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
      throw std::runtime_error("sched_getaffinity failed");
    }
    const unsigned wanted = options.one_processor ? 1 : *options.processors;
    CPU_ZERO(&plan.processors);
    unsigned taken = 0;
    for (std::size_t cpu = 0; cpu < CPU_SETSIZE && taken < wanted; ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) {
        CPU_SET(cpu, &plan.processors);
        ++taken;
      }
    }
  }
  if (options.user) {
    // Looked up here: the child may only make system calls.
    const passwd* entry = ::getpwnam(options.user->c_str());
    if (entry == nullptr) {
      throw std::runtime_error("no user named " + *options.user);
    }
    plan.uid = entry->pw_uid;
    plan.gid = entry->pw_gid;
  }
  if (options.address_space_limit) {
    plan.address_space.rlim_cur = *options.address_space_limit;
    plan.address_space.rlim_max = *options.address_space_limit;
  }
  if (options.file_size_limit) {
    plan.file_size.rlim_cur = *options.file_size_limit;
    plan.file_size.rlim_max = *options.file_size_limit;
  }

  // vfork: the child borrows this process's memory until it executes the tool,
  // so a start costs the same however much memory a test holds, where fork
  // would copy the page tables of every input and expected output held.
  const pid_t child = ::vfork();
  if (child < 0) {
    throw std::runtime_error("vfork failed");
  }
  if (child == 0) {
    startChild(plan);
  }
  running.pid_ = child;
  return running;
}

RunResult runTool(const std::vector<std::string>& args, const RunOptions& options) {
  return startTool(args, options).finish();
}

bool waitUntil(const RunningTool& run, const std::function<bool()>& ready, std::chrono::milliseconds pause) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) {
      return true;
    }
    if (run.ended()) {
      return false;
    }
    if (pause.count() > 0) {
      std::this_thread::sleep_for(pause);
    }
  }
  return false;
}

bool waitForFileOpenIn(const RunningTool& run, const fs::path& folder, const fs::path& except) {
  const std::string descriptors = "/proc/" + std::to_string(run.pid()) + "/fd";
  const std::string inside = folder.string() + "/";
  return waitUntil(
      run,
      [&] {
        bool found = false;
        if (DIR* listing = ::opendir(descriptors.c_str())) {
          while (const dirent* entry = ::readdir(listing)) {
            char link[4096];
            ssize_t size = ::readlinkat(::dirfd(listing), entry->d_name, link, sizeof link);
            const std::string target(link, size > 0 ? static_cast<std::size_t>(size) : 0);
            found = found || (target.starts_with(inside) && target != except.string());
          }
          ::closedir(listing);
        }
        return found;
      },
      std::chrono::milliseconds(0));
}

bool waitsWritingTo(pid_t pid, int fd) {
  const std::string call = readFile("/proc/" + std::to_string(pid) + "/syscall");
  return call.starts_with(std::to_string(SYS_write) + " 0x" + std::to_string(fd) + " ");
}

bool signalPending(pid_t pid, int signal_number) {
  std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigPnd:") || line.starts_with("ShdPnd:")) {
      const std::uint64_t mask = std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
      if ((mask >> (signal_number - 1) & 1) != 0) return true;
    }
  }
  return false;
}

std::string utf8(char32_t code_point) {
  std::string out;
  auto put = [&out](std::uint32_t byte) { out.push_back(static_cast<char>(byte)); };
  const auto c = static_cast<std::uint32_t>(code_point);
  if (c < 0x80) {
    put(c);
  } else if (c < 0x800) {
    put(0xC0 | (c >> 6));
    put(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    put(0xE0 | (c >> 12));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  } else {
    put(0xF0 | (c >> 18));
    put(0x80 | ((c >> 12) & 0x3F));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  }
  return out;
}

std::string visible(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      out.push_back(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned>(byte));
      out += escaped;
    }
  }
  return out;
}

std::size_t firstInvalidUtf8(std::string_view bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    char32_t code_point = 0;
    const std::size_t length = decodeUtf8Reference(data + offset, bytes.size() - offset, code_point);
    if (length == 0) {
      return offset;
    }
    offset += length;
  }
  return std::string_view::npos;
}

namespace expected {

void Qvr::vertex(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  vertex_records += le32(x) + le32(y) + le32(z);
  ++vertex_count;
}

void Qvr::face(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::array<std::uint8_t, 3> colour) {
  face_records += le32(a) + le32(c) + le32(b);
  for (std::uint8_t byte : colour) {
    face_records.push_back(static_cast<char>(byte));
  }
  ++face_count;
}

std::string Qvr::bytes() const {
  return std::string("QVR\0", 4) + le32(vertex_count) + le32(face_count) + vertex_records + face_records;
}

// Repeated records built from the layout alone, not record by record: the
// files of millions of records that the tests compare with stay cheap.
std::string faceLines(std::size_t count) { return repeat("f 1 2 3\n", count); }
std::string faceQvr(std::size_t count) {
  Qvr header;
  header.face_count = static_cast<std::uint32_t>(count);
  return header.bytes() + repeat(le32(0) + le32(2) + le32(1) + std::string(3, '\0'), count);
}

std::string vertexLines(std::size_t count) { return repeat("v 1 2 3\n", count); }
std::string vertexQvr(std::size_t count) {
  Qvr header;
  header.vertex_count = static_cast<std::uint32_t>(count);
  return header.bytes() + repeat(le32(bits(1)) + le32(bits(2)) + le32(bits(3)), count);
}

std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }

std::string le32(std::uint32_t value) {
  std::string bytes;
  for (int shift = 0; shift < 32; shift += 8) {
    bytes.push_back(static_cast<char>((value >> shift) & 0xFFu));
  }
  return bytes;
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string s;
  s.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) {
    s += piece;
  }
  return s;
}

::testing::AssertionResult sameBytes(const std::string& actual, const std::string& expected) {
  if (actual == expected) {
    return ::testing::AssertionSuccess();
  }
  auto shown = [](const std::string& s, std::size_t from) {
    return visible(std::string_view(s).substr(std::min(from, s.size()), 48));
  };
  const std::size_t common = std::min(actual.size(), expected.size());
  std::size_t at = 0;
  while (at < common && actual[at] == expected[at]) {
    ++at;
  }
  const std::size_t from = at < 16 ? 0 : at - 16;
  return ::testing::AssertionFailure()
         << "sizes " << actual.size() << " (actual) and " << expected.size()
         << " (expected), first difference at byte " << at << "\n  actual   from byte " << from << ": \""
         << shown(actual, from) << "\"\n  expected from byte " << from << ": \"" << shown(expected, from)
         << "\"";
}

std::string report(std::string_view message, std::string_view kind, std::string_view place,
                   std::string_view trace) {
  std::string text = "obj2qvr: error: " + std::string(message) + "\n  kind: " + std::string(kind) + "\n";
  if (!place.empty()) {
    text += "  place: " + std::string(place) + "\n";
  }
  return text + "  trace: " + std::string(trace) + "\n";
}

std::string badUtf8(std::string_view place) {
  return report("invalid UTF-8 sequence", "encoding", place, kUtf8Trace);
}

}  // namespace expected

}  // namespace obj2qvr::testing
