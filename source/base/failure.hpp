// The one failure type of the converter (obj2qvr::Failure, in the public
// header): raised where something goes wrong, with the place filled in by the
// layers that know each part of it as it unwinds, and reported once by
// whoever called the library (the tool's entry layer prints it).
#pragma once

#include <obj2qvr/obj2qvr.hpp>

#include <string>

namespace obj2qvr {

// The operations that a failure's trace names, innermost first. These are
// printed output: the tool's failure report shows them on its "trace:" line,
// bug reports quote them and the tests pin them. So they are written here
// once, and each names the operation that runs when the failure passes
// through it, whatever function carries it out: a name changes only with the
// operation it names, never because code moved.
namespace traces {
// The tool's entry layer: the whole run.
inline constexpr const char* kMain = "main";
// The input file: opening it, each read (at the file's position or at an
// offset: the blocks of one thread, the pieces of several), and the check
// that it did not change while it was read on several threads.
inline constexpr const char* kOpenInputFile = "openInputFile";
inline constexpr const char* kReadInputBlock = "readInputBlock";
inline constexpr const char* kCheckInputUnchanged = "checkInputUnchanged";
// Reading the OBJ file, on one thread or on several; the block reader; the
// rules of one line, of its vertex and of its face; splitting it into tokens.
inline constexpr const char* kReadObjFile = "readObjFile";
inline constexpr const char* kReadObjLines = "readObjLines";
inline constexpr const char* kReadObjLine = "readObjLine";
inline constexpr const char* kReadVertex = "readVertex";
inline constexpr const char* kReadFace = "readFace";
inline constexpr const char* kSplitTokens = "splitTokens";
// The conversions of a coordinate and of a face corner.
inline constexpr const char* kConvertFloat = "convertFloat";
inline constexpr const char* kConvertUnsigned = "convertUnsigned";
// Writing the QVR file: on one thread from its lists, or after a reading on
// several threads its header and any blocks written again in order; the
// check of its counts; making the new file, and carrying the old file's
// access rules over to it; handing a block to the file; closing it, which
// links an unnamed file into the folder and renames the new file over the
// output.
inline constexpr const char* kWriteQvrFile = "writeQvrFile";
inline constexpr const char* kCheckQvrCounts = "checkQvrCounts";
inline constexpr const char* kOpenQvrFile = "openQvrFile";
inline constexpr const char* kKeepAccessRules = "keepAccessRules";
inline constexpr const char* kWriteQvrBlock = "writeQvrBlock";
inline constexpr const char* kCloseQvrFile = "closeQvrFile";
inline constexpr const char* kLinkQvrFile = "linkQvrFile";
inline constexpr const char* kRenameQvrFile = "renameQvrFile";
// The tool's console: handing the queued messages to standard error, and a
// line to standard output.
inline constexpr const char* kFlushReports = "flushReports";
inline constexpr const char* kPrintLine = "printLine";
// The library's readings of memory and of QVR files, which obj2qvr does not
// use: reading OBJ text in memory; checking a QVR file's header against its
// size, which every reading of one does first; getting a whole file into
// memory; reading a QVR file.
inline constexpr const char* kReadObjText = "readObjText";
inline constexpr const char* kCheckQvrHeader = "checkQvrHeader";
inline constexpr const char* kMapFile = "mapFile";
inline constexpr const char* kReadQvrFile = "readQvrFile";
}  // namespace traces

// Runs `body`; a Failure that leaves it gets `operation` appended to its trace,
// and `locate` (when given) may fill in what it knows of the place.
template <class Body>
decltype(auto) traced(const char* operation, Body&& body) {
  try {
    return body();
  } catch (Failure& failure) {
    failure.trace.push_back(operation);
    throw;
  }
}

template <class Body, class Locate>
decltype(auto) traced(const char* operation, Body&& body, Locate&& locate) {
  try {
    return body();
  } catch (Failure& failure) {
    locate(failure.place);
    failure.trace.push_back(operation);
    throw;
  }
}

// Error numbers with this bit set carry a code of the system's own interface
// (on Windows, what GetLastError answers) rather than a C library error number,
// so that a failure of a system call reads as the system words it.
inline constexpr int kSystemCodeFlag = 0x20000000;

// " (TEXT)": the suffix that file and console messages end in.
std::string errorSuffix(int error_number);

}  // namespace obj2qvr
