// Runs one command and reports its wall time, exit status and peak resident memory.
//
//   spawn_timed STDOUT STDERR PROGRAM [ARG...]
//
// The command's standard input is /dev/null and its output goes to the two files
// (either may be /dev/null). Prints one line: "SECONDS STATUS MAX_RSS_KIB", where
// STATUS is the exit status, or minus the signal number when a signal ended it.
//
// Why a separate program: the kernel carries a process's peak resident memory
// across exec, starting from the memory of the process that spawned it. Spawned
// straight from bench/run, every command would show at least the Python
// interpreter's footprint (over 13 MiB); spawned from this small program it starts
// from about a megabyte.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: spawn_timed STDOUT STDERR PROGRAM [ARG...]\n");
    return 2;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);

  timespec start{};
  timespec end{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t pid = 0;
  const int error = posix_spawn(&pid, argv[3], &actions, nullptr, argv + 3, environ);
  if (error != 0) {
    std::fprintf(stderr, "spawn_timed: cannot run %s: %s\n", argv[3], std::strerror(error));
    return 2;
  }
  int wait_status = 0;
  rusage usage{};
  while (wait4(pid, &wait_status, 0, &usage) < 0) {
    if (errno != EINTR) {
      std::perror("spawn_timed: wait4");
      return 2;
    }
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  posix_spawn_file_actions_destroy(&actions);

  const double seconds = static_cast<double>(end.tv_sec - start.tv_sec) +
                         static_cast<double>(end.tv_nsec - start.tv_nsec) * 1e-9;
  const int status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -WTERMSIG(wait_status);
  std::printf("%.6f %d %ld\n", seconds, status, usage.ru_maxrss);
  return 0;
}
