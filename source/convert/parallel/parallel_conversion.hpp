// Converting a large OBJ file on several threads, with exactly the result of
// reading it line by line on one.
//
// The design, told once (the files of this folder each hold one part of it):
//
// Pieces. The file is cut into shares of plan.piece_bytes (64 to 512 KiB,
// about eight per thread); a piece is the lines that start in its share, the
// last of them read up to its end however far that lies. Pieces are numbered
// in file order, and every decision about them is made in that order.
//
// The census (piece_census.cpp). A first pass reads each piece and counts its
// lines, its vertex lines and its face lines (obj_record_count.hpp), without
// converting a number. Adding up the counts of the pieces before it gives a
// piece its place: where its vertices and faces go in the QVR file, the index
// that its W warnings name, the number of its first line. Workers take census
// work from an atomic counter; the counts are added up under the mutex, in
// order, as far as the census has reached without a gap.
//
// The conversion (piece_conversion.cpp). A worker converts a piece once the
// census has passed it, with the block reader, into lists whose chunks are
// buffers of the write queue: so its records stream straight to their place
// in the new output file, never held whole. The worker that took a piece's
// census converts it itself, from the bytes it read, when the census passes
// it soon enough (the pieces before it are counted on other threads at the
// same time) and it lies within the window: the piece is read once. The
// pieces that the census counts while the faces wait for it, and those it
// counts beyond the window, are read again when they are converted, so that
// the memory held stays within two piece buffers per worker whatever the
// file's size. A piece's faces follow every vertex of the file, which only
// the complete census knows: the first faces converted before then go out
// placed after the vertices counted so far, as in most files no vertex
// follows them (reading_state.hpp tells how a wrong guess is made good);
// after a wrong guess, a worker whose faces wait for the census helps with
// it meanwhile. Conversion runs at most a window of 4 pieces per thread ahead
// of the join, and while the census still has work it only converts to keep
// the writer busy.
//
// The join (piece_conversion.cpp). Pieces are joined in file order: the
// worker that converts the piece right after the last one joined takes over
// joining, for as many converted pieces in a row as there are, so that the
// caller is not woken for each. Joining hands a piece's messages to the
// caller's sink, and a piece that stops or fails ends the reading there, as
// the line that ends it would on one thread; nothing after it is reported.
//
// The writer (write_queue.cpp). One thread at a time writes the output file:
// a file system takes one write to a file at a time, and workers waiting for
// their turn would spin instead of converting. The lists fill buffers of a
// pool; a worker that finds the file free and nothing queued writes its
// buffer itself, from its own cache and without waking anyone, and otherwise
// queues it. The writer takes every job queued at once, writes them with the
// lock released, and gives the buffers back to the pool. A write
// that fails is not raised: it is held back (the lowest offset wins) and dealt
// with once the whole input is read, where the run on one thread would meet
// it.
//
// Memory and threads (parallel_reading.cpp). The write buffers and two piece
// buffers per worker come from one arena on huge pages, and the threads'
// stacks from one mapping, all taken before any thread starts: where the
// system refuses them, or starts no worker, the caller reads on one thread as
// if it had planned to, with nothing read or reported. A piece longer than its
// buffer takes memory of its own as it comes, as a long line does on one
// thread.
//
// Holding the two passes to account. A piece converted from its census's
// bytes holds what the census counted; a piece read again must find the lines
// its census counted; and at the end the file's size and times must be those
// it had when it was opened: otherwise the reading fails with "The input file
// changed while it was read" rather than write a header that the records do
// not match. A read that fails at byte X ends a piece after the lines that end at
// or before X, as readLineBlocks hands over lines on one thread.
//
// Writing again in order (in_order_rewrite.cpp). Since the records went out
// of order, which write met a full disk first, and with how many bytes,
// depends on the threads: when a write failed, the file is cut back to the
// block that holds the first byte not written and written again from there,
// in order and block by block as on one thread, the pieces converted once more
// on the calling thread, so that the message and the disk's state are those
// of the run on one thread.
//
// The threading rules of the shared state are stated where it is declared
// (reading_state.hpp, write_queue.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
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
  // The first write of the records, in file order, that failed: held back
  // until the caller has read the whole input.
  HeldBackWriteFailure write_failure;
  // The pieces, in file order, when the reading went through but a write of
  // the output failed: rewriteRecordsInOrder reads them again.
  std::vector<PieceCensus> pieces;
  // How many pieces had their faces converted and written once more at the
  // end, having gone out placed ahead of the census, among vertices that the
  // census found after them (reading_state.hpp tells how).
  std::size_t faces_placed_again = 0;
};

// Reads the whole of `input`, a regular file of input.size bytes, following
// `plan` (at least two threads), and writes every vertex and face record at
// its place in `output`, a new file (all but the 12-byte header, which the
// caller writes once it knows the reading went through). The messages go to
// `messages` in file order, a piece's worth at a time, on whichever thread
// joins the pieces, one call at a time. Raises the first failure in file
// order; nothing after the line that stops or fails is reported. A read that
// fails at byte X reports the messages of the lines that end at or before X
// first, as readLineBlocks does. Every piece's conversion must find what its
// census found, and the file must still be as it was opened when the reading
// ends: otherwise the run fails with "The input file changed while it was
// read". `paths` as for readObjLines. Where the system starts fewer threads
// than the plan asks for, the reading makes do with those; where it cannot
// get the reading's memory or starts no worker, nothing is read or reported
// and the answer says so.
ParallelReading readObjFileInParallel(InputFile& input, const ParallelPlan& plan, ReaderPaths paths,
                                      QvrFile& output, const MessageSink& messages);

// The records of a reading that went through, written once more into `file`
// (whose records were written out of order, and in which a write failed at
// reading.write_failure.offset, the lowest offset not written): from the
// start of the block that holds it on, in order and in blocks of
// kQvrBlockSize, into the file cut back to that block, as writing the whole
// file from its start would hand them over. So the run meets and reports
// exactly what the run on one thread meets: the count limit, then the first
// block the file system refuses ("Wrote N instead of M ..."), or the last,
// shorter block at the close; or nothing, when the file now takes every
// block. The pieces are converted again on the calling thread, their
// messages dropped (they are out already); a piece that no longer gives what
// its census found fails with "The input file changed while it was read". The
// header is written too, and the warnings of the new file's attributes go to
// `messages`; closeQvrFile finishes the file.
void rewriteRecordsInOrder(const InputFile& input, const ParallelReading& reading, ReaderPaths paths,
                           QvrFile& file, const MessageSink& messages);

}  // namespace obj2qvr
