/*
 * Gathers the tool's standard output in one process-wide queue and sorts a command's arguments
 * into options and operands. printOut appends and lets flushOut empty the queue once it holds
 * 65536 bytes; printError empties it first, so that an error line follows the output that came
 * before it. Shorter output stays queued until one of these calls writes it, so a last flushOut
 * must come before the process ends.
 */
#include "qvr_console.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>

#include "failure.hpp"
#include "platform.hpp"
#include "qvr_commands.hpp"

namespace qvr {

namespace {

std::string g_queued;
constexpr std::size_t kBlock = std::size_t{1} << 16;
constexpr int kStandardOutput = 1;
constexpr int kStandardError = 2;

}  // namespace

void flushOut() {
  // The queue is emptied before the write, so that text which fails to go out is not tried again
  // by the next flush.
  const std::string text = std::move(g_queued);
  g_queued.clear();
  if (const int error_number = obj2qvr::platform::writeAll(kStandardOutput, text); error_number != 0) {
    obj2qvr::Failure failure(obj2qvr::FailureKind::Console,
                             "Cannot write to standard output" + obj2qvr::errorSuffix(error_number),
                             "printOut");
    failure.place.path = "standard output";
    throw failure;
  }
}

void printOut(std::string_view text) {
  g_queued += text;
  if (g_queued.size() >= kBlock) {
    flushOut();
  }
}

void printError(std::string_view line) {
  try {
    flushOut();
  } catch (const obj2qvr::Failure&) {
    // The error line still goes out; the exit status tells of the rest.
  }
  std::string text(line);
  text += '\n';
  obj2qvr::platform::writeAll(kStandardError, text);
}

std::string coordinateText(float value) {
  if (std::isnan(value)) {
    return "nan";
  }
  if (std::isinf(value)) {
    return value < 0 ? "-inf" : "inf";
  }
  char text[32];
  const std::to_chars_result result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

Arguments operandsOf(const Arguments& arguments, const std::vector<std::string>& flags,
                     std::vector<bool>* seen) {
  if (seen != nullptr) {
    seen->assign(flags.size(), false);
  }
  Arguments operands;
  bool options_end = false;
  for (const std::string& argument : arguments) {
    if (options_end || argument.size() < 2 || argument.front() != '-') {
      operands.push_back(argument);
      continue;
    }
    // Only the first "--" is dropped: "--json -- -x" sets the flag and leaves "-x" as an operand.
    if (argument == "--") {
      options_end = true;
      continue;
    }
    bool known = false;
    for (std::size_t k = 0; k < flags.size(); ++k) {
      // A flag is known only to a caller that passed `seen`.
      if (argument == flags[k] && seen != nullptr) {
        (*seen)[k] = known = true;
      }
    }
    if (!known) {
      throw UsageError{"unknown option '" + argument + "'"};
    }
  }
  return operands;
}

}  // namespace qvr
