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
//
// The two passes read the file apart, so each holds the other to account:
// every piece's conversion must find the lines its census counted, and the
// file's size and times must still be those it had when it was opened, or the
// run fails rather than write a header that the records do not match. A read
// error ends a piece where the reading on one thread would have stopped
// handing over lines, and a write that failed is redone in order
// (rewriteRecordsInOrder), so that the messages are those of one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "input_file.hpp"
#include "obj_reader.hpp"
#include "obj_record_count.hpp"
#include "qvr_writer.hpp"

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

// The first write that failed, in file order, of writes made in any order: the
// lowest offset that a write could not fill, and why. Failures may come in any
// order; the lowest offset wins.
struct HeldBackWriteFailure {
  bool failed = false;
  std::uint64_t unwritten = 0;
  int error_number = 0;

  // A write that failed at `offset` with `error`.
  void add(std::uint64_t offset, int error) {
    if (!failed || offset < unwritten) {
      failed = true;
      unwritten = offset;
      error_number = error;
    }
  }
};

// The new output file as the workers write it: positioned writes from any
// thread. A failed write does not raise: it is held back, and the caller
// deals with it only after the whole input was read, where writing the file
// on one thread would have met it.
struct RecordFile {
  int fd = -1;
  std::mutex mutex;
  HeldBackWriteFailure failure;  // under the mutex while the workers run
};

// Writes `size` bytes at `offset` of `file`, retrying partial writes.
void writeRecordsAt(RecordFile& file, std::uint64_t offset, const void* data, std::size_t size);

// What the census found of one piece of the input.
struct PieceCensus {
  // The bytes of the lines that start in the piece's share of the file.
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  RecordLineCounts counts;
  // What comes before the piece in the file.
  std::uint64_t lines_before = 0;
  std::uint64_t vertices_before = 0;
  std::uint64_t faces_before = 0;
};

struct ParallelReading {
  bool started = true;  // false: the reading could not get its memory or its threads, and read nothing
  LineVerdict verdict = LineVerdict::GoOn;
  std::uint64_t vertices = 0;  // in the whole file, when the reading went through
  std::uint64_t faces = 0;
  // The pieces, in file order, when the reading went through but a write of
  // the output failed: rewriteRecordsInOrder reads them again.
  std::vector<PieceCensus> pieces;
};

// Reads the whole of `input`, a regular file of input.size bytes, following
// `plan` (at least two threads), and writes every vertex and face record at
// its place in `output` (all but the 12-byte header, which the caller writes
// once it knows the reading went through). The messages go to `report` in
// file order, a piece's worth at a time, on the calling thread. Raises the
// first failure in file order; nothing after the line that stops or fails is
// reported. A read that fails at byte X reports the messages of the lines
// that end at or before X first, as readLineBlocks does. Every piece's
// conversion must find what its census found, and the file must still be as
// it was opened when the reading ends: otherwise the run fails with "The
// input file changed while it was read". `paths` as for readObjLines. Where
// the system starts fewer threads than the plan asks for, the reading makes
// do with those; where it cannot get the reading's memory or starts no
// worker, nothing is read or reported and the answer says so.
ParallelReading readObjFileInParallel(InputFile& input, const ParallelPlan& plan, ReaderPaths paths,
                                      RecordFile& output,
                                      const std::function<void(std::string_view)>& report);

// The records of a reading that went through, written once more into `file`
// (whose records were written out of order, and in which a write failed at
// `unwritten`, the lowest offset not written): from the start of the block
// that holds `unwritten` on, in order and in blocks of kQvrBlockSize, into
// the file cut back to that block, as writing the whole file from its start
// would hand them over. So the run meets and reports exactly what the run on
// one thread meets: the count limit, then the first block the file system
// refuses ("Wrote N instead of M ..."), or the last, shorter block at the
// close; or nothing, when the file now takes every block. The pieces are
// converted again on the calling thread, their messages dropped (they are out
// already); a piece that no longer gives what its census found fails with
// "The input file changed while it was read". The header is written too;
// closeQvrFile finishes the file.
void rewriteRecordsInOrder(const InputFile& input, const ParallelReading& reading, ReaderPaths paths,
                           QvrFile& file, std::uint64_t unwritten);

}  // namespace obj2qvr
