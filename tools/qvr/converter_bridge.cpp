/*
 * Keeps the converter's types behind this bridge: its output file lives in State, and the errors
 * its operations return are turned into thrown Failures naming the step and the path. An Output is
 * constructed, written to any number of times and then finished; destroying it calls abandon in
 * every case.
 */
#include "converter_bridge.hpp"

#include <obj2qvr/obj2qvr.hpp>

#include <utility>

namespace qvr {

std::optional<std::uint32_t> converterFloatBits(std::string_view text) noexcept {
  return obj2qvr::floatBitsOf(text);
}

unsigned usableProcessors() { return obj2qvr::usableProcessorCount(); }

struct Output::State {
  obj2qvr::OutputFile file;
};

namespace {

// The qvr tool's names of the steps of an output, for a failure's trace.
constexpr const char* kCreateOutput = "createOutput";
constexpr const char* kWriteOutput = "writeOutput";
constexpr const char* kFinishOutput = "finishOutput";

// `what` has to end in the opening backquote, because the path, the closing quote and the system's
// reason are appended to it.
[[noreturn]] void raiseOutput(const std::string& path, const char* what, int error_number,
                              const char* operation) {
  obj2qvr::Failure failure(obj2qvr::FailureKind::Output,
                           std::string(what) + path + "' (" + obj2qvr::systemErrorText(error_number) + ")",
                           operation);
  failure.place.path = path;
  throw failure;
}

}  // namespace

Output::Output(const std::string& path) : state_(std::make_unique<State>()), path_(path) {
  if (const obj2qvr::OutputError error = state_->file.create(path)) {
    raiseOutput(path, "Cannot create file `", error.error_number, kCreateOutput);
  }
}

// Also runs after finish and after a failed write, so abandon must do no harm on a file already
// finished or abandoned.
Output::~Output() { state_->file.abandon(); }

void Output::write(const void* data, std::size_t size) {
  if (const obj2qvr::OutputError error = state_->file.write(data, size)) {
    state_->file.abandon();
    raiseOutput(path_, "Cannot write file `", error.error_number, kWriteOutput);
  }
}

void Output::finish() {
  if (const obj2qvr::OutputError error = state_->file.finish()) {
    raiseOutput(path_,
                error.step == obj2qvr::OutputStep::Close ? "Cannot write file `"
                                                         : "Cannot put the new file in place at `",
                error.error_number, kFinishOutput);
  }
}

bool Output::isStandardOutput() const { return state_->file.isStandardOutput(); }

}  // namespace qvr
