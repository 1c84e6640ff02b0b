// What a new output file keeps of the file it replaces: its extended
// attributes (its access control list among them), as `sed -i` and `cp -a`
// carry them, then its permission bits, and last its owner and group where
// the system allows.
#pragma once

#include <sys/stat.h>

#include <string>

#include "output_file.hpp"

namespace obj2qvr {

// Gives the new file `file` (open, in `file.folder`) what it keeps of the file
// `old_name` there, whose status is `old`. Until its access rules are in
// place the new file is the user's own, whose attributes the user may set,
// also without CAP_FOWNER. Answers no error; AccessRules when the old file's
// access control list cannot be carried over (or its attributes not even
// listed), where the new file could be more open than the old one; Open when
// the permission bits cannot be set. Every other attribute that cannot be
// carried over is listed in `file.uncopied`.
OutputError keepAccessRules(PlacedFile& file, const std::string& old_name, const struct stat& old);

}  // namespace obj2qvr
