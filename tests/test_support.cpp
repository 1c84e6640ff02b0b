#include "test_support.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mman.h>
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

// Sets up `target` (1 or 2) in the child as the stream says. Only
// async-signal-safe calls: this runs between fork and exec.
void setUpChildStream(const Stream& stream, const std::optional<Capture>& capture, int target) {
  int fd = -1;
  switch (stream.kind) {
    case Stream::Kind::Capture:
      // dup2 leaves the copy open across exec.
      if (::dup2(capture->fd(), target) < 0) {
        ::_exit(126);
      }
      return;
    case Stream::Kind::File: fd = ::open(stream.file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600); break;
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
  const std::optional<Capture>& out_capture;
  const std::optional<Capture>& err_capture;
  const char* binary;
  char* const* argv;
  char* const* envp;  // nullptr: the test's own environment
  int input_pipe[2];
  uid_t uid;
  gid_t gid;
  rlimit address_space;
  cpu_set_t processors;
};

// The child's side of runTool: set up the process and execute the tool. Only
// system calls, and it never returns (see vfork below).
[[noreturn]] void startChild(const ChildPlan& plan) {
  const RunOptions& options = plan.options;
  ::signal(SIGPIPE, SIG_DFL);
  if (options.stdin_bytes) {
    ::dup2(plan.input_pipe[0], 0);
    ::close(plan.input_pipe[0]);
    ::close(plan.input_pipe[1]);
  } else {
    int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    if (null_fd != 0) ::close(null_fd);
  }
  setUpChildStream(options.out, plan.out_capture, 1);
  setUpChildStream(options.err, plan.err_capture, 2);
  if (!options.working_dir.empty() && ::chdir(options.working_dir.c_str()) != 0) {
    ::_exit(126);
  }
  if (options.address_space_limit && ::setrlimit(RLIMIT_AS, &plan.address_space) != 0) {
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

RunResult runTool(const std::vector<std::string>& args, const RunOptions& options) {
  std::optional<Capture> out_capture;
  std::optional<Capture> err_capture;
  if (options.out.kind == Stream::Kind::Capture) {
    out_capture.emplace();
  }
  if (options.err.kind == Stream::Kind::Capture) {
    err_capture.emplace();
  }
  const std::string tool = options.binary.empty() ? toolPath() : options.binary;

  std::vector<std::string> argv_storage;
  std::string binary = tool;
  if (underEmulation()) {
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

  ChildPlan plan{options, out_capture, err_capture, binary.c_str(), argv.data(), nullptr, {-1, -1}, 0,
                 0,       {},          {}};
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
  if (options.stdin_bytes && ::pipe(plan.input_pipe) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const int(&input_pipe)[2] = plan.input_pipe;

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

  if (options.stdin_bytes) {
    ::close(input_pipe[0]);
    // The tool may stop reading early; a broken pipe must not kill the test.
    auto previous = ::signal(SIGPIPE, SIG_IGN);
    const std::string& bytes = *options.stdin_bytes;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::write(input_pipe[1], bytes.data() + sent, bytes.size() - sent);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      sent += static_cast<std::size_t>(n);
    }
    ::close(input_pipe[1]);
    ::signal(SIGPIPE, previous);
  }

  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  RunResult result;
  if (WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  if (out_capture) {
    result.out = out_capture->bytes();
  }
  if (err_capture) {
    result.err = err_capture->bytes();
  }
  return result;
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
