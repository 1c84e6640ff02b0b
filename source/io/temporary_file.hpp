// The new file beside the output while it is written: an unnamed file
// (O_TMPFILE) or a named temporary file, how each gets and loses its name,
// and the signal handling around them.
//
// A named temporary file is removed when SIGINT, SIGTERM or SIGHUP ends the
// process: the handler finds it in a table in static memory (it may read
// nothing else) while the file has its name, and then ends the process by the
// signal as its default action would. The handlers are installed when such a
// file first gets its name, for each signal whose action is still the default
// one: a signal that is ignored (nohup, a background job) stays ignored, and
// one that the program handles itself stays its own.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>

#include "output_file.hpp"

namespace obj2qvr {

// ".obj2qvr-", ten letters and digits, ".tmp": telling whoever finds one (left
// by SIGKILL) where it came from. Safe from several threads at once.
std::string temporaryName();

// An unnamed new file in `file.folder`, with the permission bits `mode`.
// Answers 0 or the error number (EOPNOTSUPP or EISDIR where the file system
// has none, ENOENT without /proc, through which it gets its name).
int createUnnamed(mode_t mode, PlacedFile& file);

// A named temporary file in `file.folder`, armed for the signal handler.
int createNamed(mode_t mode, PlacedFile& file);

// Gives the unnamed file a temporary name in its folder, armed for the
// signal handler until putInPlace.
int linkUnnamed(PlacedFile& file);

// Renames the finished temporary file (closed by now) over the output, and
// disarms it. Answers 0 or the error number.
int putInPlace(PlacedFile& file);

// Removes the temporary file, if there is one, and disarms it.
void removeTemporary(PlacedFile& file) noexcept;

// Holds SIGINT, SIGTERM and SIGHUP back on the calling thread while a
// temporary file gets or loses its name, and while a new file takes the
// output's name: so that no signal delivered to this thread can end the run
// between the link and the rename of an unnamed file, and once the rename is
// done the run has succeeded. In the tool this thread is the only one then:
// the reading's threads are joined before the file is finished.
class CleanupSignalsHeld {
 public:
  CleanupSignalsHeld();
  CleanupSignalsHeld(const CleanupSignalsHeld&) = delete;
  CleanupSignalsHeld& operator=(const CleanupSignalsHeld&) = delete;
  ~CleanupSignalsHeld();

 private:
  sigset_t previous_;
};

// Once the new file is in place the run has succeeded: from then on, a signal,
// or one held back during the rename, changes nothing for the whole process
// (OutputOptions::ignore_signals_after_commit). Call while the signals are held.
void absorbCleanupSignals();

}  // namespace obj2qvr
