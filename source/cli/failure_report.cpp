/*
 * Turns a failure into three or four queued lines, which reach standard error when the console's
 * queue is flushed.
 */
#include "failure_report.hpp"

#include <string>

#include "console.hpp"

namespace obj2qvr {

void reportFailure(const Failure& failure) {
  reportLine("obj2qvr: error: ", failure.message, "");
  reportLine("  kind: ", describeKind(failure.kind), "");
  std::string place = failure.place.path;
  if (failure.place.line != 0) {
    place.append(":").append(std::to_string(failure.place.line));
    if (failure.place.column != 0) {
      place.append(":").append(std::to_string(failure.place.column));
    }
  }
  if (!place.empty()) {
    reportLine("  place: ", place, "");
  }
  std::string trace;
  for (const char* operation : failure.trace) {
    if (!trace.empty()) {
      trace += " <- ";
    }
    trace += operation;
  }
  reportLine("  trace: ", trace, "");
}

}  // namespace obj2qvr
