// qvr render: a picture of a QVR mesh, as a PNG file.
#include <charconv>
#include <string>

#include "converter_bridge.hpp"
#include "file_bytes.hpp"
#include "png_output.hpp"
#include "qvr_commands.hpp"
#include "qvr_console.hpp"
#include "qvr_reader.hpp"
#include "rasterizer.hpp"

namespace qvr {

// Turns the command's arguments into a size, a view and two file names, then runs one straight
// pass from mapped mesh to rendered picture to encoded PNG to output file. Options may stand
// before, between or after the file names, since the loop in runRender takes them out and leaves
// the rest for operandsOf. Bad usage is thrown as UsageError before a file is touched.
const char* const kRenderHelp =
    "Usage: qvr render IN.qvr OUT.png [--size N] [--view front|side|top|iso]\n"
    "\n"
    "Draws the mesh of IN.qvr into a PNG picture of N x N pixels (default 512, at\n"
    "most 16384), seen from the front (+z, the default), the side (+x), the top\n"
    "(+y) or at an angle (iso, from +x +y +z), fitted to the mesh's bounds, lit by\n"
    "a fixed light. Faces show their front in a light tint and their back in red:\n"
    "a face that turns counter-clockwise in the OBJ file that obj2qvr converted\n"
    "shows its front when it faces the camera. OUT.png is replaced only once\n"
    "complete.\n";

namespace {

constexpr unsigned kLargestSize = 16384;

// from_chars skips no blanks and takes no sign for an unsigned, so " 64" and "+64" fail. "512px"
// parses as 512 but stops at the p, short of end, and is refused; a number too big for unsigned
// comes back as an error.
unsigned sizeNamed(const std::string& text) {
  unsigned size = 0;
  const char* end = text.data() + text.size();
  const auto [last, error] = std::from_chars(text.data(), end, size);
  if (error != std::errc() || last != end || size == 0 || size > kLargestSize) {
    throw UsageError{"--size takes a number of pixels from 1 to 16384, not '" + text + "'"};
  }
  return size;
}

}  // namespace

int runRender(const Arguments& arguments) {
  unsigned size = 512;
  View view = View::Front;
  Arguments rest;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // The marker is passed on along with what follows it, so a later "--size" is not read as an
    // option here.
    if (argument == "--") {
      rest.insert(rest.end(), arguments.begin() + static_cast<std::ptrdiff_t>(i), arguments.end());
      break;
    }
    if (argument == "--size" || argument == "--view") {
      if (i + 1 == arguments.size()) {
        throw UsageError{argument + " needs a value"};
      }
      // Stepping i past the value keeps it out of rest. A repeated option overrides the earlier
      // one.
      const std::string& value = arguments[++i];
      if (argument == "--size") {
        size = sizeNamed(value);
      } else if (const std::optional<View> named = viewNamed(value)) {
        view = *named;
      } else {
        throw UsageError{"--view is front, side, top or iso, not '" + value + "'"};
      }
      continue;
    }
    rest.push_back(argument);
  }
  const Arguments operands = operandsOf(rest, {});
  if (operands.size() != 2) {
    throw UsageError{"expected IN.qvr and OUT.png"};
  }
  const obj2qvr::FileBytes file = obj2qvr::mapFile(operands[0]);
  const obj2qvr::QvrRecords records = obj2qvr::viewQvrRecords(file.bytes(), operands[0]);
  const std::string png = encodePng(renderMesh(records, view, size, usableProcessors()));
  // Constructed only once the whole PNG is in memory, so an exception while reading or rendering
  // leaves before any output begins.
  Output output(operands[1]);
  output.write(png.data(), png.size());
  output.finish();
  return 0;
}

}  // namespace qvr
