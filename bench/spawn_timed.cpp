// Runs one command and reports its wall time, exit status and peak resident memory.
//
//   spawn_timed [--cpu N] [--threads] STDOUT STDERR PROGRAM [ARG...]
//
// The command's standard input is /dev/null and its output goes to the two files
// (either may be /dev/null). Prints one line: "SECONDS STATUS MAX_RSS_KIB
// THREADS CPU_SECONDS", where STATUS is the exit status, or minus the signal
// number when a signal ended it, and CPU_SECONDS the processor time of all its
// threads, in user space and in the kernel. --cpu N runs the command on processor N alone (as taskset -c
// N would, without a program of its own in between). --threads watches the
// command's threads and reports the most it had at once (every 100 µs, which
// costs a little time: for runs that are not timed); THREADS is 0 without it.
//
// Why a separate program: the kernel carries a process's peak resident memory
// across exec, starting from the memory of the process that spawned it. Spawned
// straight from bench/run, every command would show at least the Python
// interpreter's footprint (over 13 MiB); spawned from this small program it starts
// from about a megabyte.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace {

// The number of threads of process `pid` now, 0 once it is gone.
int threadsOf(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) {
    return 0;
  }
  int count = 0;
  while (const dirent* entry = readdir(dir)) {
    count += entry->d_name[0] != '.' ? 1 : 0;
  }
  closedir(dir);
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  bool watch_threads = false;
  while (argc > 1 && argv[1][0] == '-' && argv[1][1] == '-') {
    if (std::strcmp(argv[1], "--threads") == 0) {
      watch_threads = true;
      argv += 1;
      argc -= 1;
    } else if (std::strcmp(argv[1], "--cpu") == 0 && argc > 2) {
      cpu_set_t cpus;
      CPU_ZERO(&cpus);
      CPU_SET(static_cast<std::size_t>(std::strtoul(argv[2], nullptr, 10)), &cpus);
      if (sched_setaffinity(0, sizeof cpus, &cpus) != 0) {  // the command inherits it
        std::perror("spawn_timed: sched_setaffinity");
        return 2;
      }
      argv += 2;
      argc -= 2;
    } else {
      break;
    }
  }
  if (argc < 4) {
    std::fprintf(stderr, "usage: spawn_timed [--cpu N] [--threads] STDOUT STDERR PROGRAM [ARG...]\n");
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
  int most_threads = 0;
  if (watch_threads) {
    for (;;) {
      const pid_t done = wait4(pid, &wait_status, WNOHANG, &usage);
      if (done == pid) {
        break;
      }
      const int threads = threadsOf(pid);
      most_threads = threads > most_threads ? threads : most_threads;
      const timespec pause{0, 100000};
      nanosleep(&pause, nullptr);
    }
  }
  while (!watch_threads && wait4(pid, &wait_status, 0, &usage) < 0) {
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
  const double cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                             static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
  std::printf("%.6f %d %ld %d %.6f\n", seconds, status, usage.ru_maxrss, most_threads, cpu_seconds);
  return 0;
}
