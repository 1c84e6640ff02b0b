// The library's OutputFile, on the placed file of output_file.hpp.
#include <cerrno>

#include "output_file.hpp"

namespace obj2qvr {

// Forwards each call to a PlacedFile held behind a pointer, which is null until a create succeeds
// and again after a move away. Finishing or abandoning closes the descriptor but keeps the state,
// so the queries about it still answer.
struct OutputFile::State {
  PlacedFile file;
};

OutputFile::OutputFile() noexcept = default;
OutputFile::OutputFile(OutputFile&& other) noexcept = default;
OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  // Without this test, self-assignment would abandon the very file it should keep.
  if (this != &other) {
    abandon();
    state_ = std::move(other.state_);
  }
  return *this;
}
OutputFile::~OutputFile() { abandon(); }

OutputError OutputFile::create(const std::string& path, const OutputOptions& options) {
  abandon();
  auto state = std::make_unique<State>();
  const OutputTarget target = prepareOutputTarget(path, options);
  if (const OutputError error = createOutputFile(target, state->file)) {
    return error;
  }
  // Stored only on success: after a failed create, isOpen is false and write answers EBADF.
  state_ = std::move(state);
  return {};
}

OutputError OutputFile::write(const void* data, std::size_t size) {
  if (!isOpen()) {
    return {EBADF, OutputStep::Write, 0};
  }
  std::size_t accepted = 0;
  const int error = writeOutput(state_->file, data, size, accepted);
  // If 4 of 10 bytes went in before the error, accepted is 4.
  return {error, OutputStep::Write, accepted};
}

OutputError OutputFile::finish() {
  if (!isOpen()) {
    return {EBADF, OutputStep::Close, 0};
  }
  // Success or failure leaves fd at -1, so a second finish answers EBADF.
  return finishOutputFile(state_->file);
}

void OutputFile::abandon() noexcept {
  if (state_ != nullptr) {
    abandonOutputFile(state_->file);
  }
}

bool OutputFile::isOpen() const noexcept { return state_ != nullptr && state_->file.fd >= 0; }

bool OutputFile::isStandardOutput() const noexcept {
  return state_ != nullptr && state_->file.is_standard_output;
}

const std::vector<UncopiedAttribute>& OutputFile::uncopiedAttributes() const noexcept {
  // Threading: any thread; empty and never changed once made.
  static const std::vector<UncopiedAttribute> kNone;
  // The reference points into the state, so a later successful create or a move assignment to this
  // object ends its validity.
  return state_ != nullptr ? state_->file.uncopied : kNone;
}

}  // namespace obj2qvr
