#include "converter_bridge.hpp"

#include <unistd.h>

#include <bit>
#include <cerrno>

#include "failure.hpp"
#include "numeric_conversion.hpp"
#include "output_file.hpp"
#include "processor_count.hpp"

namespace qvr {

std::optional<std::uint32_t> converterFloatBits(std::string_view text) noexcept {
  const char* cursor = text.data();
  const char* const end = cursor + text.size();
  float value = 0;
  if (obj2qvr::scanFloat(&cursor, end, &value) != obj2qvr::ConversionError::None || cursor != end) {
    return std::nullopt;
  }
  return std::bit_cast<std::uint32_t>(value);
}

unsigned usableProcessors() { return obj2qvr::usableProcessorCount(); }

struct Output::State {
  obj2qvr::OutputFile file;
};

namespace {

[[noreturn]] void raiseOutput(const std::string& path, const char* what, int error_number,
                              const char* operation) {
  obj2qvr::Failure failure(obj2qvr::FailureKind::Output,
                           std::string(what) + path + "'" + obj2qvr::errorSuffix(error_number), operation);
  failure.place.path = path;
  throw failure;
}

}  // namespace

Output::Output(const std::string& path) : state_(std::make_unique<State>()), path_(path) {
  if (const int error_number = obj2qvr::createOutputFile(path, state_->file); error_number != 0) {
    raiseOutput(path, "Cannot create file `", error_number, "createOutput");
  }
}

Output::~Output() { obj2qvr::abandonOutputFile(state_->file); }

void Output::write(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size != 0) {
    const ssize_t written = ::write(state_->file.fd, bytes, size);
    if (written > 0) {
      bytes += written;
      size -= static_cast<std::size_t>(written);
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else {
      const int error_number = written < 0 ? errno : EIO;
      obj2qvr::abandonOutputFile(state_->file);
      raiseOutput(path_, "Cannot write file `", error_number, "writeOutput");
    }
  }
}

void Output::finish() {
  const obj2qvr::OutputFinish finish = obj2qvr::finishOutputFile(state_->file);
  if (finish.error != 0) {
    raiseOutput(path_,
                finish.step == obj2qvr::OutputStep::Close ? "Cannot write file `"
                                                          : "Cannot put the new file in place at `",
                finish.error, "finishOutput");
  }
}

bool Output::isStandardOutput() const { return state_->file.is_standard_output; }

}  // namespace qvr
