#include "qvr_writer.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <utility>

#include "failure.hpp"
#include "message_sink.hpp"

namespace obj2qvr {

namespace {

Failure outputFailure(const std::string& path, std::string message, const char* operation) {
  Failure failure(FailureKind::Output, std::move(message), operation);
  failure.place.path = path;
  return failure;
}

[[noreturn]] void raiseOpenFailure(const std::string& path, const OutputError& error) {
  if (error.step == OutputStep::AccessRules) {
    Failure failure = outputFailure(path,
                                    "Could not copy the access control list of `" + path +
                                        "' to the new file" + errorSuffix(error.error_number),
                                    traces::kKeepAccessRules);
    failure.trace.push_back(traces::kOpenQvrFile);  // part of making the new file
    throw failure;
  }
  throw outputFailure(path, "Cannot open file `" + path + "' in mode `wb'" + errorSuffix(error.error_number),
                      traces::kOpenQvrFile);
}

}  // namespace

void reportUncopiedAttributes(QvrFile& file, const MessageSink& messages) {
  std::string lines;
  for (const UncopiedAttribute& attribute : file.file.uncopied) {
    lines += "Warning: could not copy the extended attribute " + attribute.name + " of `" + file.path +
             "' to the new file" + errorSuffix(attribute.error_number) + "\n";
  }
  file.file.uncopied.clear();
  sendMessages(messages, lines);
}

QvrFile openQvrFile(const OutputTarget& target, const MessageSink& messages) {
  QvrFile file;
  file.path = target.path;
  if (const OutputError error = createOutputFile(target, file.file)) {
    raiseOpenFailure(target.path, error);
  }
  reportUncopiedAttributes(file, messages);
  return file;
}

bool openNewQvrFile(const OutputTarget& target, QvrFile& file) {
  file.path = target.path;
  return createNewOutputFile(target, file.file) == 0;
}

void raiseWriteFailure(QvrFile& file, const HeldBackWriteFailure& failure) {
  abandonQvrFile(file);
  throw outputFailure(file.path,
                      "Wrote " + std::to_string(failure.accepted) + " instead of " +
                          std::to_string(failure.size) + " objects of type ubyte to file `" + file.path +
                          "'" + errorSuffix(failure.error_number),
                      traces::kWriteQvrBlock);
}

void writeQvrBlock(QvrFile& file, const std::uint8_t* data, std::size_t size) {
  std::size_t accepted = 0;
  if (int error_number = writeOutput(file.file, data, size, accepted); error_number != 0) {
    HeldBackWriteFailure failure;
    failure.add(0, accepted, size, error_number);
    raiseWriteFailure(file, failure);
  }
}

std::uint8_t* newQvrBlockBuffer(QvrFile& file) {
  file.buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kQvrBlockSize + kQvrBlockSlack);
  return file.buffer.get();
}

void holdForClose(QvrFile& file, std::size_t bytes) {
  assert(bytes <= kQvrBlockSize + kQvrBlockSlack && (bytes == 0 || file.buffer != nullptr));
  file.pending = bytes;
}

void completeQvrFile(QvrFile& file, std::uint64_t vertex_count, std::uint64_t face_count,
                     const MessageSink& messages) {
  traced(traces::kWriteQvrFile, [&] {
    checkQvrCounts(vertex_count, face_count, file.path);
    reportUncopiedAttributes(file, messages);
    const std::uint64_t size = qvrFileSize(vertex_count, face_count);
    const auto header = encodeQvrHeader(vertex_count, face_count);
    std::size_t accepted = 0;
    if (int error_number = writeOutputAt(file.file, header.data(), header.size(), 0, accepted);
        error_number != 0) {
      // Written from its start, the file's first block would have failed, or
      // its only one, at the close.
      HeldBackWriteFailure failure;
      failure.add(0, accepted, kQvrBlockSize, error_number);
      if (size >= kQvrBlockSize) {
        raiseWriteFailure(file, failure);
      }
      file.at_close = failure;
    }
  });
}

void closeQvrFile(QvrFile& file) {
  int error_number = file.at_close.error_number;
  if (error_number == 0 && file.pending != 0 && file.file.fd >= 0) {
    std::size_t accepted = 0;
    error_number = writeOutput(file.file, file.buffer.get(), file.pending, accepted);
  }
  file.pending = 0;
  if (error_number != 0) {
    abandonQvrFile(file);  // as a stream's close that cannot flush its last bytes
    throw outputFailure(file.path, "Could not close file `" + file.path + "'" + errorSuffix(error_number),
                        traces::kCloseQvrFile);
  }
  const OutputError finish = finishOutputFile(file.file);
  if (!finish) {
    return;
  }
  std::string message = "Could not close file ";
  const char* operation = traces::kCloseQvrFile;
  if (finish.step == OutputStep::Link) {
    message = "Could not link the new file into the folder of ";
    operation = traces::kLinkQvrFile;
  } else if (finish.step == OutputStep::Rename) {
    message = "Could not rename the new file to ";
    operation = traces::kRenameQvrFile;
  }
  Failure failure =
      outputFailure(file.path, message + "`" + file.path + "'" + errorSuffix(finish.error_number), operation);
  if (finish.step != OutputStep::Close) {
    failure.trace.push_back(traces::kCloseQvrFile);  // the link and the rename are part of the close
  }
  throw failure;
}

void abandonQvrFile(QvrFile& file) noexcept {
  file.pending = 0;
  abandonOutputFile(file.file);
}

namespace {

// Assembles the file in a buffer and hands it over in blocks of exactly
// kQvrBlockSize bytes; the last, shorter part is kept for closeQvrFile, as a
// stream keeps the tail of a file in its buffer until it is closed.
struct BlockWriter {
  BlockWriter(QvrFile& output, std::uint64_t file_size, IoBuffer& spare) : file(output) {
    // Never more than the file needs: a small mesh touches little memory.
    std::size_t capacity = file_size < kQvrBlockSize ? static_cast<std::size_t>(file_size) : kQvrBlockSize;
    if (spare.size >= capacity + kQvrBlockSlack) {
      file.buffer = std::move(spare.bytes);
    } else {
      file.buffer = std::make_unique_for_overwrite<std::uint8_t[]>(capacity + kQvrBlockSlack);
    }
    cursor = file.buffer.get();
  }

  // Returns where the next records go, after handing a full block to the
  // file: the records that start before the end of the block, the last of
  // which may run into the slack behind it.
  std::uint8_t* reserve() {
    std::uint8_t* block = file.buffer.get();
    if (cursor >= block + kQvrBlockSize) {
      writeQvrBlock(file, block, kQvrBlockSize);
      std::size_t carried = static_cast<std::size_t>(cursor - block) - kQvrBlockSize;
      std::memmove(block, block + kQvrBlockSize, carried);
      cursor = block + carried;
    }
    return cursor;
  }

  // How many records of `record_bytes` start before the end of the block,
  // from the cursor on; at least one after reserve().
  std::size_t recordsThatFit(std::uint64_t record_bytes) const {
    const auto room = static_cast<std::size_t>(file.buffer.get() + kQvrBlockSize - cursor);
    return (room - 1) / static_cast<std::size_t>(record_bytes) + 1;
  }

  // Stores the records of `records` with `encode`, block by block.
  template <class T, class Encode>
  void put(std::span<const T> records, std::uint64_t record_bytes, Encode encode) {
    static_assert(kQvrVertexBytes <= kQvrBlockSlack &&
                  kQvrFaceBytes + kQvrFaceEncodingSlack <= kQvrBlockSlack);
    while (!records.empty()) {
      std::uint8_t* out = reserve();
      const std::size_t count = std::min(records.size(), recordsThatFit(record_bytes));
      cursor = encode(records.first(count), out);
      records = records.subspan(count);
    }
  }

  void finish() {
    reserve();
    holdForClose(file, static_cast<std::size_t>(cursor - file.buffer.get()));
  }

  QvrFile& file;
  std::uint8_t* cursor;
};

}  // namespace

QvrFile writeQvrFile(const OutputTarget& target, const KeptMesh& mesh, const MessageSink& messages,
                     IoBuffer spare) {
  return traced(traces::kWriteQvrFile, [&] {
    checkQvrCounts(mesh.vertices.size(), mesh.faces.size(), target.path);
    QvrFile file = openQvrFile(target, messages);
    BlockWriter writer(file, qvrFileSize(mesh.vertices.size(), mesh.faces.size()), spare);
    const auto header = encodeQvrHeader(mesh.vertices.size(), mesh.faces.size());
    writer.cursor = std::copy(header.begin(), header.end(), writer.reserve());
    mesh.vertices.forEachSpan(
        [&](std::span<const Vertices> span) { writer.put(span, kQvrVertexBytes, encodeVertexRecords); });
    mesh.faces.forEachSpan(
        [&](std::span<const Face> span) { writer.put(span, kQvrFaceBytes, encodeFaceRecords); });
    writer.finish();
    return file;
  });
}

}  // namespace obj2qvr
