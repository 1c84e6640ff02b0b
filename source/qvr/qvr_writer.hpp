// The QVR mesh file writer: a 12-byte header ("QVR", version 0, vertex count,
// face count), then 12 bytes per vertex and 15 bytes per face, little-endian.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "io_buffer.hpp"
#include "mesh.hpp"
#include "output_file.hpp"

namespace obj2qvr {

// Byte k of the result is bits 8k..8k+7 of `value`, whatever the host's byte order.
// Every 32-bit field of the file goes through it. (Capitalised, unlike the other
// functions: the QVR tools have always called the helper by this name.)
std::array<std::uint8_t, 4> ToLittleEndian(std::uint32_t value);

// The layout of the file: a 12-byte header, then the vertex records, then the
// face records.
inline constexpr std::uint64_t kQvrHeaderBytes = 12;
inline constexpr std::uint64_t kQvrVertexBytes = 12;
inline constexpr std::uint64_t kQvrFaceBytes = 15;
constexpr std::uint64_t qvrVertexOffset(std::uint64_t index) {
  return kQvrHeaderBytes + kQvrVertexBytes * index;
}
constexpr std::uint64_t qvrFaceOffset(std::uint64_t vertex_count, std::uint64_t index) {
  return qvrVertexOffset(vertex_count) + kQvrFaceBytes * index;
}

// On a little-endian host a Vertices record holds exactly the twelve bytes that
// the file stores for it.
inline constexpr bool kVerticesAsInFile =
    std::endian::native == std::endian::little && sizeof(Vertices) == kQvrVertexBytes;

// The records as the file holds them, from `out` on; answers the end of what
// was stored. The face encoder may store up to kQvrFaceEncodingSlack bytes past
// the end of the last record, which the caller leaves room for. `out` may be
// where the records themselves start: each record is read whole before its
// bytes are stored, at or before its own place.
std::uint8_t* encodeVertexRecords(std::span<const Vertices> vertices, std::uint8_t* out);
inline constexpr std::size_t kQvrFaceEncodingSlack = 1;
std::uint8_t* encodeFaceRecords(std::span<const Face> faces, std::uint8_t* out);

// Raises a Limit failure when a list has more entries than the header can count;
// the failure names `path`, the file that was to be written.
void checkQvrCounts(std::size_t vertex_count, std::size_t face_count, const std::string& path = {});

// An output file being written: a new file that replaces the output path only
// when it is complete, or the output path itself where it names a device, a
// FIFO or the file that standard output writes to (see output_file.hpp). The last
// part of the file is held back in `buffer` until closeQvrFile. A file that is
// neither closed nor abandoned is abandoned by the destructor.
struct QvrFile {
  OutputFile file;
  std::string path;                        // the output path as given, for the messages
  std::unique_ptr<std::uint8_t[]> buffer;  // the block being assembled
  std::size_t pending = 0;                 // bytes of `buffer` not yet handed to the file
  int close_error = 0;                     // a failure that closeQvrFile is to report
};

// The steps of writing a file, apart so that a caller may create the file
// before it has all of its content:

// Creates the file that is to become the target's path. Raises "Cannot open
// file `PATH' in mode `wb' (REASON)", or "Could not copy the access control list
// of `PATH' to the new file (REASON)"; nothing has been created or changed then.
// Warns of the replaced file's other extended attributes that the new file
// could not be given.
QvrFile openQvrFile(const OutputTarget& target);
QvrFile openQvrFile(const std::string& path);  // the target prepared right then

// Hands `size` bytes to the file. Raises "Wrote N instead of M objects of type
// ubyte to file `PATH' (REASON)" and abandons the file when the system accepts
// fewer of them.
void writeQvrBlock(QvrFile& file, const std::uint8_t* data, std::size_t size);

// Writes what is held back, checks the close and only then puts a new file in
// place at its path (which a symbolic link there keeps pointing to). Raises
// "Could not close file `PATH' (REASON)", "Could not link the new file into the
// folder of `PATH' (REASON)" or "Could not rename the new file to `PATH'
// (REASON)"; the output path then holds what it held before, unless the file was
// written in place.
void closeQvrFile(QvrFile& file);

// For a caller that writes the records at their places while it still reads
// its input: creates the new file that is to become the target's path and
// answers true, or answers false, creating and changing nothing, where the
// output would be written in place or the new file cannot be made. The caller
// then writes the file the usual way, once the input is read, and meets any
// failure there. The warnings of openQvrFile wait for completeQvrFile.
bool openNewQvrFile(const OutputTarget& target, QvrFile& file);

// Writes `size` bytes at `offset` of `fd`, retrying partial writes; answers 0,
// or the error number of the write that failed with `accepted` set to how many
// of the bytes went in. Safe from several threads at once.
int writeAllAt(int fd, const void* data, std::size_t size, std::uint64_t offset, std::size_t& accepted);

// Completes a file whose records were written at their places with positioned
// writes, by writing its header. First reports and raises what writing the
// whole file from its start would have met, in the same order: the count
// limit, then the warnings of openQvrFile. closeQvrFile then finishes the file.
void completeQvrFile(QvrFile& file, std::uint64_t vertex_count, std::uint64_t face_count);

// The warnings of the extended attributes that a new file could not be given,
// which openQvrFile reports at once and a file made before the reading holds
// back until its records are written.
void reportUncopiedAttributes(QvrFile& file);

// Gives the file up: removes a new file; one written in place stays as far as
// it was written.
void abandonQvrFile(QvrFile& file) noexcept;

// openQvrFile, then the whole QVR file for the lists; the file stays open, and
// closeQvrFile finishes it. Raises the open and write failures with their exact
// messages. A `spare` block that is large enough serves as the write buffer
// instead of new memory.
QvrFile writeQvrFile(const OutputTarget& target, const VertexList& vertices, const FaceList& faces,
                     IoBuffer spare = {});
QvrFile writeQvrFile(const std::string& path, const VertexList& vertices, const FaceList& faces,
                     IoBuffer spare = {});

// The write buffer's size: the writer hands the file to the system in blocks of
// this size, small enough to stay in the processor's cache.
inline constexpr std::size_t kQvrBlockSize = kIoBlockSize;

}  // namespace obj2qvr
