// Converting a large OBJ file on several threads, with exactly the result of
// reading it line by line on one.
//
// The file is cut at line boundaries into pieces. A first pass counts the
// lines, vertex lines and face lines of every piece (obj_record_count.hpp);
// those counts fix where each piece's records go in the QVR file, the index of
// each vertex for the W warning and the line number of each line. A second
// pass converts the pieces, each worker reading its piece with the block
// reader into lists that stream their records straight to their place in the
// new output file, and gathering the piece's messages. The calling thread
// joins the pieces in file order: it hands each piece's messages to the
// console, and the first piece that stops or fails ends the reading there,
// as it would have on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

#include "input_file.hpp"
#include "obj_reader.hpp"

namespace obj2qvr {

// How a file is read: by how many threads, in pieces of what size.
struct ParallelPlan {
  unsigned threads = 1;  // 1: on the calling thread alone, block by block, no thread started
  std::size_t piece_bytes = 0;
};

// Inputs smaller than this are read on one thread: starting threads would
// cost more than they save.
inline constexpr std::uint64_t kParallelReadingFrom = std::uint64_t{4} << 20;

// The plan for an input of `input_bytes` (0 when its size is not known, as for
// a pipe) with `processors` processors to use: one thread for small inputs,
// otherwise as many as the processors and the input's size justify.
ParallelPlan planParallelReading(std::uint64_t input_bytes, unsigned processors);

// The new output file as the workers write it: positioned writes from any
// thread. A failed write does not raise: the first byte that could not be
// written, with the reason, is kept, and the caller reports it only after the
// whole input was read, where writing the file on one thread would have.
struct RecordFile {
  int fd = -1;
  std::mutex mutex;
  bool failed = false;
  std::uint64_t unwritten = 0;  // the lowest offset that a write could not fill
  int error_number = 0;         // why
};

// Writes `size` bytes at `offset` of `file`, retrying partial writes.
void writeRecordsAt(RecordFile& file, std::uint64_t offset, const void* data, std::size_t size);

struct ParallelReading {
  bool started = true;  // false: no thread could be started, and nothing was read
  LineVerdict verdict = LineVerdict::GoOn;
  std::uint64_t vertices = 0;  // in the whole file, when the reading went through
  std::uint64_t faces = 0;
};

// Reads the whole of `input`, a regular file of input.size bytes, following
// `plan` (at least two threads), and writes every vertex and face record at
// its place in `output` (all but the 12-byte header, which the caller writes
// once it knows the reading went through). The messages go to `report` in
// file order, a piece's worth at a time, on the calling thread. Raises the
// first failure in file order; nothing after the line that stops or fails is
// reported. `paths` as for readObjLines. Where the system starts fewer threads
// than the plan asks for, the reading makes do with those; where it starts
// none, nothing is read and the answer says so.
ParallelReading readObjFileInParallel(InputFile& input, const ParallelPlan& plan, ReaderPaths paths,
                                      RecordFile& output,
                                      const std::function<void(std::string_view)>& report);

}  // namespace obj2qvr
