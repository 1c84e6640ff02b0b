// The whole conversion of one file image. The first two input bytes are control
// bytes and the rest is the file. Its low five bits pick a small read block (1
// to 32 bytes), so that lines longer than the buffer and lines cut at block
// boundaries are the rule here rather than the exception, unless its top bit
// asks for the tool's own block size, where the reader's quicker paths for
// whole runs of lines come into play; bits 5 and 6 pick the reader's paths
// (best, scalar, quick only, rules only). The second byte sets up a parallel
// reading of the same file: its low six bits the piece size (1 to 64 bytes, so
// that pieces cut lines, CR LF pairs and UTF-8 sequences everywhere), its top
// two bits the number of threads (2 to 5).
//
// The file is read as the tool reads it, readLineBlocks feeding readObjLines,
// and also line by line through readObjLine, splitting at each line feed here.
// Both must agree on the lists, the messages, the verdict and the failure (the
// block reading also places it on the right line). When the
// reading went through to the end, the lists are written with writeQvrFile and
// closeQvrFile, and the file must be exactly the header, the vertices and the
// faces (second and third corners swapped, colour bytes 0). The parallel
// reading must give the same messages, verdict and failure, and the same
// records at their places in its output file.
#include <sys/mman.h>
#include <unistd.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "input_file.hpp"
#include "parallel_conversion.hpp"
#include "qvr_writer.hpp"

namespace {

using namespace obj2qvr;
using fuzz::ExactCopy;
using fuzz::Outcome;

// Two anonymous in-memory files, reused for every input; the converter opens
// them by path, as it would open the files named on its command line.
struct MemoryFile {
  explicit MemoryFile(const char* name) {
    fd = memfd_create(name, MFD_CLOEXEC);
    FUZZ_CHECK(fd >= 0, "memfd_create failed");
    path = "/proc/self/fd/" + std::to_string(fd);
  }
  int fd = -1;
  std::string path;
};

MemoryFile& inputFile() {
  static MemoryFile file("obj2qvr-fuzz-input");
  return file;
}

MemoryFile& outputFile() {
  static MemoryFile file("obj2qvr-fuzz-output");
  return file;
}

void setContent(const MemoryFile& file, std::string_view bytes) {
  FUZZ_CHECK(ftruncate(file.fd, 0) == 0, "cannot empty the input file");
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t written = pwrite(file.fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    FUZZ_CHECK(written > 0, "cannot write the input file");
    done += static_cast<std::size_t>(written);
  }
}

std::string content(int fd) {
  std::string bytes;
  char buffer[65536];
  for (off_t offset = 0;;) {
    ssize_t got = pread(fd, buffer, sizeof buffer, offset);
    FUZZ_CHECK(got >= 0, "cannot read the output file back");
    if (got == 0) {
      return bytes;
    }
    bytes.append(buffer, static_cast<std::size_t>(got));
    offset += got;
  }
}

// The way the tool reads a file: blocks of whole lines from readLineBlocks,
// each handed to readObjLines. Also checks that the blocks are the file, in
// order, each ending in a line feed except a last one without.
void readByBlocks(const std::string& path, std::size_t block_size, ReaderPaths paths, std::string_view image,
                  Outcome& outcome) {
  outcome.reset();
  std::uint64_t lines_read = 0;
  std::size_t offset = 0;  // of the next block in the image
  try {
    InputFile input(path);
    readLineBlocks(input, block_size, [&](std::string_view block) {
      FUZZ_CHECK(!block.empty(), "readLineBlocks handed over an empty block");
      FUZZ_CHECK(block == image.substr(offset, block.size()), "a block is not the next part of the file");
      offset += block.size();
      FUZZ_CHECK(block.back() == '\n' || offset == image.size(),
                 "a block other than the file's end does not end in a line feed");
      ExactCopy exact(block);  // reads past the block's end are caught
      outcome.verdict = readObjLines(exact.view(), paths, outcome.lists(), lines_read);
      return outcome.verdict == LineVerdict::GoOn;
    });
  } catch (const Failure& failure) {
    outcome.recordFailure(failure);
  } catch (...) {
    FUZZ_CHECK(false, "reading by blocks raised something other than a Failure");
  }
  outcome.finish();
  if (!outcome.failed && outcome.verdict == LineVerdict::GoOn) {
    FUZZ_CHECK(offset == image.size(), "readLineBlocks did not hand over the whole file");
  }
}

// The same file split into lines here, each handed to readObjLine on its own.
void readByLines(std::string_view image, Outcome& outcome) {
  outcome.reset();
  std::uint64_t line_number = 0;
  try {
    for (std::size_t start = 0; start < image.size();) {
      std::size_t feed = image.find('\n', start);
      std::size_t end = feed == std::string_view::npos ? image.size() : feed + 1;
      ExactCopy line(image.substr(start, end - start));
      start = end;
      ++line_number;
      outcome.verdict = readObjLine(line.view(), outcome.lists());
      if (outcome.verdict == LineVerdict::Stop) {
        break;
      }
    }
  } catch (const Failure& failure) {
    outcome.recordFailure(failure);
    outcome.failure_line = line_number;  // readObjLine does not know the line; we do
  } catch (...) {
    FUZZ_CHECK(false, "readObjLine raised something other than a Failure");
  }
  outcome.finish();
}

std::uint32_t readLittleEndian(std::string_view bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[offset])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[offset + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[offset + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[offset + 3])) << 24;
}

void checkWrittenFile(const Outcome& outcome) {
  const MemoryFile& output = outputFile();
  try {
    KeptMesh mesh;
    ReadOutput lists(mesh);
    for (const Vertices& vertex : outcome.vertices()) {
      lists.vertices.push_back(vertex);
    }
    for (const Face& face : outcome.faces()) {
      lists.faces.push_back(face);
    }
    lists.handOnRecords();
    QvrFile file = writeQvrFile(prepareOutputTarget(output.path), mesh, {});
    closeQvrFile(file);
  } catch (const Failure& failure) {
    FUZZ_CHECK_DETAIL(false, "writing the QVR file failed", failure.message);
  }
  std::string bytes = content(output.fd);
  std::size_t vertex_count = outcome.vertices().size();
  std::size_t face_count = outcome.faces().size();
  FUZZ_CHECK_DETAIL(bytes.size() == 12 + 12 * vertex_count + 15 * face_count, "wrong QVR file size",
                    std::to_string(bytes.size()) + " bytes for " + std::to_string(vertex_count) +
                        " vertices and " + std::to_string(face_count) + " faces");
  FUZZ_CHECK(bytes.compare(0, 4, std::string_view("QVR\0", 4)) == 0, "wrong magic or version");
  FUZZ_CHECK(readLittleEndian(bytes, 4) == vertex_count, "wrong vertex count in the header");
  FUZZ_CHECK(readLittleEndian(bytes, 8) == face_count, "wrong face count in the header");
  std::size_t offset = 12;
  for (std::size_t i = 0; i < vertex_count; ++i) {
    for (float coordinate : outcome.vertices()[i].vertices) {
      FUZZ_CHECK(readLittleEndian(bytes, offset) == std::bit_cast<std::uint32_t>(coordinate),
                 "a coordinate is not stored with its exact bits");
      offset += 4;
    }
  }
  for (std::size_t i = 0; i < face_count; ++i) {
    const Face& face = outcome.faces()[i];
    FUZZ_CHECK(face.colour[0] == 0 && face.colour[1] == 0 && face.colour[2] == 0,
               "the reader left a colour byte that is not 0");
    FUZZ_CHECK(readLittleEndian(bytes, offset) == face.indices[0] &&
                   readLittleEndian(bytes, offset + 4) == face.indices[2] &&
                   readLittleEndian(bytes, offset + 8) == face.indices[1],
               "face corners are not stored as first, third, second");
    FUZZ_CHECK(bytes[offset + 12] == 0 && bytes[offset + 13] == 0 && bytes[offset + 14] == 0,
               "a face record does not end in three zero bytes");
    offset += 15;
  }
}

// The parallel reading of the same file, against the block reading.
void checkParallelReading(std::uint8_t control, ReaderPaths paths, const Outcome& by_blocks) {
  const ParallelPlan plan{2u + (control >> 6), std::size_t{1} + (control & 0x3F)};
  // A new file in memory alone, as the converter's new output file would be.
  QvrFile output;
  output.file.fd = memfd_create("obj2qvr-fuzz-parallel-output", MFD_CLOEXEC);
  FUZZ_CHECK(output.file.fd >= 0, "memfd_create failed");
  std::string messages;
  bool failed = false;
  Failure failure(FailureKind::Conversion, "", "");
  ParallelReading reading;
  try {
    InputFile input(inputFile().path);
    reading = readObjFileInParallel(input, plan, paths, output,
                                    {[&](std::string_view lines) { messages.append(lines); }, {}});
  } catch (const Failure& raised) {
    failed = true;
    failure = raised;
  } catch (...) {
    FUZZ_CHECK(false, "the parallel reading raised something other than a Failure");
  }
  FUZZ_CHECK(reading.started, "the parallel reading did not start");
  FUZZ_CHECK_DETAIL(messages == by_blocks.messages(), "the parallel reading gave other messages",
                    "[" + fuzz::escaped(messages) + "] | [" + fuzz::escaped(by_blocks.messages()) + "]");
  FUZZ_CHECK(failed == by_blocks.failed,
             "one reading failed, the parallel one did not, or the other way round");
  if (failed) {
    FUZZ_CHECK_DETAIL(
        failure.message == by_blocks.failure_message && failure.kind == by_blocks.failure_kind &&
            failure.place.line == by_blocks.failure_line && failure.place.column == by_blocks.failure_column,
        "the parallel reading failed otherwise", failure.message + " | " + by_blocks.failure_message);
    return;
  }
  FUZZ_CHECK(reading.verdict == by_blocks.verdict, "the parallel reading gave another verdict");
  if (reading.verdict == LineVerdict::Stop) {
    return;
  }
  FUZZ_CHECK(!reading.write_failure.failed, "a write of the parallel reading failed");
  FUZZ_CHECK(reading.vertices == by_blocks.vertices().size() && reading.faces == by_blocks.faces().size(),
             "the parallel reading counted other records");
  std::string expected(
      kQvrVertexBytes * reading.vertices + kQvrFaceBytes * reading.faces + kQvrFaceEncodingSlack, '\0');
  auto* out = reinterpret_cast<std::uint8_t*>(expected.data());
  // The converter hands the encoders only stretches of records that exist.
  if (!by_blocks.vertices().empty()) {
    out = encodeVertexRecords(by_blocks.vertices(), out);
  }
  if (!by_blocks.faces().empty()) {
    out = encodeFaceRecords(by_blocks.faces(), out);
  }
  expected.resize(expected.size() - kQvrFaceEncodingSlack);
  // Nothing but the records: the header is the caller's (an empty mesh writes nothing).
  std::string written = content(output.file.fd);
  FUZZ_CHECK(expected.empty() ? written.empty()
                              : written.size() == kQvrHeaderBytes + expected.size() &&
                                    written.compare(kQvrHeaderBytes, expected.size(), expected) == 0,
             "the parallel reading wrote other records");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) {
    return 0;
  }
  const std::uint8_t control = data[0];
  const std::uint8_t parallel_control = data[1];
  std::size_t block_size = (control & 0x80) != 0 ? kInputBlockSize : 1 + (control & 0x1F);
  constexpr ReaderPaths kPaths[] = {ReaderPaths::Best, ReaderPaths::Scalar, ReaderPaths::QuickOnly,
                                    ReaderPaths::RulesOnly};
  const ReaderPaths paths = kPaths[(control >> 5) & 3];
  std::string_view image(reinterpret_cast<const char*>(data) + 2, size - 2);
  setContent(inputFile(), image);

  static Outcome by_blocks;  // kept between inputs: see GatheredRecords
  static Outcome by_lines;
  readByBlocks(inputFile().path, block_size, paths, image, by_blocks);
  readByLines(image, by_lines);
  fuzz::checkSameOutcome(by_blocks, by_lines, fuzz::describePaths(paths), "readObjLine per line");
  if (by_blocks.failed) {
    FUZZ_CHECK(by_blocks.failure_line >= 1, "a reading failure is not placed on a line");
  }

  if (!image.empty()) {
    checkParallelReading(parallel_control, paths, by_blocks);
  }
  if (!by_blocks.failed && by_blocks.verdict == LineVerdict::GoOn) {
    checkWrittenFile(by_blocks);
  }
  return 0;
}
