// A QVR file as it is written: the steps of its life (open, write blocks,
// close or abandon), the messages of each step, and the whole file written
// from the mesh lists of a reading on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "io_buffer.hpp"
#include "mesh.hpp"
#include "output_file.hpp"
#include "qvr_format.hpp"

namespace obj2qvr {

// The write buffer's size: the writer hands the file to the system in blocks of
// this size, small enough to stay in the processor's cache.
inline constexpr std::size_t kQvrBlockSize = kIoBlockSize;

// Room that the write buffer keeps past a block for one more record.
inline constexpr std::size_t kQvrBlockSlack = 16;
static_assert(kQvrBlockSlack <= kIoBufferSlack, "the reader's block must hold a write block and its slack");

// An output file being written: a new file that replaces the output path only
// when it is complete, or the output path itself where it names a device, a
// FIFO or the file that standard output writes to (see output_file.hpp). The
// last part of the file is held back in `buffer` until closeQvrFile. A file
// that is neither closed nor abandoned is abandoned by the destructor.
struct QvrFile {
  PlacedFile file;
  std::string path;                        // the output path as given, for the messages
  std::unique_ptr<std::uint8_t[]> buffer;  // the block being assembled
  std::size_t pending = 0;                 // bytes of `buffer` not yet handed to the file
  // A write that failed where writing the file from its start would only have
  // met it at the close, which reports it.
  HeldBackWriteFailure at_close;
};

// The steps of writing a file, apart so that a caller may create the file
// before it has all of its content:

// Creates the file that is to become the target's path. Raises "Cannot open
// file `PATH' in mode `wb' (REASON)", or "Could not copy the access control list
// of `PATH' to the new file (REASON)"; nothing has been created or changed then.
// Warns `messages` of the replaced file's other extended attributes that the
// new file could not be given.
QvrFile openQvrFile(const OutputTarget& target, const MessageSink& messages);

// For a caller that writes the records at their places while it still reads
// its input: creates the new file that is to become the target's path and
// answers true, or answers false, creating and changing nothing, where the
// output would be written in place or the new file cannot be made. The caller
// then writes the file the usual way, once the input is read, and meets any
// failure there. The warnings of openQvrFile wait for completeQvrFile.
bool openNewQvrFile(const OutputTarget& target, QvrFile& file);

// Hands `size` bytes to the file. Raises "Wrote N instead of M objects of type
// ubyte to file `PATH' (REASON)" and abandons the file when the system accepts
// fewer of them.
void writeQvrBlock(QvrFile& file, const std::uint8_t* data, std::size_t size);

// The same failure for a write of `size` bytes that took `accepted` of them,
// held back until now: abandons the file and raises.
[[noreturn]] void raiseWriteFailure(QvrFile& file, const HeldBackWriteFailure& failure);

// A new block buffer for the file (kQvrBlockSize bytes and the slack), for a
// caller that assembles the blocks itself; and the bytes at its start that
// are the file's last ones, which closeQvrFile writes.
std::uint8_t* newQvrBlockBuffer(QvrFile& file);
void holdForClose(QvrFile& file, std::size_t bytes);

// Completes a file whose records were written at their places with positioned
// writes, by writing its header. First reports and raises what writing the
// whole file from its start would have met, in the same order: the count
// limit, then the warnings of openQvrFile. closeQvrFile then finishes the file.
void completeQvrFile(QvrFile& file, std::uint64_t vertex_count, std::uint64_t face_count,
                     const MessageSink& messages);

// The warnings of the extended attributes that a new file could not be given,
// which openQvrFile reports at once and a file made before the reading holds
// back until its records are written.
void reportUncopiedAttributes(QvrFile& file, const MessageSink& messages);

// Writes what is held back, checks the close and only then puts a new file in
// place at its path (which a symbolic link there keeps pointing to). Raises
// "Could not close file `PATH' (REASON)", "Could not link the new file into the
// folder of `PATH' (REASON)" or "Could not rename the new file to `PATH'
// (REASON)"; the output path then holds what it held before, unless the file was
// written in place.
void closeQvrFile(QvrFile& file);

// Gives the file up: removes a new file; one written in place stays as far as
// it was written.
void abandonQvrFile(QvrFile& file) noexcept;

// openQvrFile, then the whole QVR file for the kept mesh; the file stays open,
// and closeQvrFile finishes it. Raises the open and write failures with their
// exact messages. A `spare` block that is large enough serves as the write
// buffer instead of new memory.
QvrFile writeQvrFile(const OutputTarget& target, const KeptMesh& mesh, const MessageSink& messages,
                     IoBuffer spare = {});

}  // namespace obj2qvr
