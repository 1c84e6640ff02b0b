#include "standard_streams.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace obj2qvr {

void fillClosedStandardStreams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
      continue;
    }
    // The lowest free number is `fd`: the ones below it are open by now.
    if (::open("/dev/null", O_RDONLY) < 0) {
      ::open("/", O_RDONLY | O_DIRECTORY);  // no /dev in this root: a folder cannot be written either
    }
  }
}

void ignoreFileSizeSignal() { ::signal(SIGXFSZ, SIG_IGN); }

int writeToStream(std::FILE* stream, std::string_view bytes) {
  flockfile(stream);
  errno = 0;
  std::size_t written = bytes.empty() ? 0 : fwrite_unlocked(bytes.data(), 1, bytes.size(), stream);
  int error_number = errno;
  funlockfile(stream);
  return written == bytes.size() ? 0 : (error_number != 0 ? error_number : EIO);
}

}  // namespace obj2qvr
