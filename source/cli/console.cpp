#include "console.hpp"

#include <cassert>
#include <cerrno>
#include <cstdio>

#include "failure.hpp"
#include "platform.hpp"

namespace obj2qvr {

namespace {

constexpr std::size_t kQueueLimit = std::size_t{64} << 10;

// Messages waiting for standard error, always whole lines. Threading: see
// console.hpp (one thread at a time).
std::string& queue() {
  static std::string queued;
  return queued;
}

void raiseConsoleFailure(int error_number, const char* operation, const char* stream_name) {
  Failure failure(FailureKind::Console, "Enforcement failed" + errorSuffix(error_number), operation);
  failure.place.path = stream_name;
  throw failure;
}

void makeRoom(std::size_t size) {
  if (queue().size() + size > kQueueLimit) {
    flushReports();
  }
}

}  // namespace

void reportLine(std::string_view text) { reportLine(text, {}, {}); }

void reportLine(std::string_view first, std::string_view second, std::string_view third) {
  makeRoom(first.size() + second.size() + third.size() + 1);
  std::string& queued = queue();
  queued.append(first).append(second).append(third).push_back('\n');
}

void reportLines(std::string_view lines) {
  assert(lines.empty() || lines.back() == '\n');
  makeRoom(lines.size());
  if (lines.size() > kQueueLimit || (queue().empty() && lines.size() >= kQueueLimit / 4)) {
    // Too large to queue, or large enough to go out alone, since nothing
    // waits before it: straight to the stream.
    if (int error_number = platform::writeToStream(stderr, lines); error_number != 0) {
      raiseConsoleFailure(error_number, traces::kFlushReports, "standard error");
    }
    return;
  }
  std::string& queued = queue();
  if (queued.capacity() < kQueueLimit) {
    // Room for a whole batch at once: growing step by step would touch fresh
    // memory for every copy on the way, and only the bytes queued touch it.
    queued.reserve(kQueueLimit);
  }
  queued.append(lines);
}

void flushReports() {
  std::string& queued = queue();
  if (queued.empty()) {
    return;
  }
  int error_number = platform::writeToStream(stderr, queued);
  queued.clear();
  if (queued.capacity() > kQueueLimit * 2) {
    queued.shrink_to_fit();  // a single huge message (a long line echoed) is not kept
  }
  if (error_number != 0) {
    raiseConsoleFailure(error_number, traces::kFlushReports, "standard error");
  }
}

void printLine(std::string_view first, std::string_view second) {
  flushReports();
  std::string line;
  line.reserve(first.size() + second.size() + 1);
  line.append(first).append(second).push_back('\n');
  int error_number = platform::writeToStream(stdout, line);
  if (error_number != 0) {
    raiseConsoleFailure(error_number, traces::kPrintLine, "standard output");
  }
}

MessageSink consoleSink() {
  return {[](std::string_view lines) { reportLines(lines); }, [] { flushReports(); }};
}

std::string takeQueuedReports() {
  std::string taken;
  taken.swap(queue());
  return taken;
}

}  // namespace obj2qvr
