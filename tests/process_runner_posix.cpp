// The process runner of the tests on POSIX systems: vfork and execve, with the
// run's streams as memory files, pipes or files, and its limits, user,
// processors and signals set up in the child before the tool starts.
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

#include <cerrno>
#include <csignal>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace obj2qvr::testing {

namespace fs = std::filesystem;

std::optional<std::string> cannotRunHere(const RunOptions& options) {
#ifdef OBJ2QVR_PORTABLE_POSIX
  if (options.one_processor || options.processors) {
    return "the portable POSIX build counts the online processors (sysconf), not the affinity mask "
           "that holds a run to fewer";
  }
#else
  (void)options;
#endif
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
  // would copy the page tables of every input and expected output held. Under
  // qemu's user-mode emulator (the test itself emulated) a vfork is a fork that
  // can hang in the emulator's own locks when other threads start runs at the
  // same time: there the plain fork, which qemu prepares for, is taken.
#ifdef OBJ2QVR_TEST_EMULATOR
  const pid_t child = ::fork();
#else
  const pid_t child = ::vfork();
#endif
  if (child < 0) {
    throw std::runtime_error("vfork failed");
  }
  if (child == 0) {
    startChild(plan);
  }
  running.pid_ = child;
  return running;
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

}  // namespace obj2qvr::testing
