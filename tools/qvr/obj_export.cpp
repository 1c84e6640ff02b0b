#include "obj_export.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "converter_bridge.hpp"
#include "failure.hpp"
#include "file_bytes.hpp"
#include "mesh_statistics.hpp"
#include "qvr_commands.hpp"
#include "qvr_console.hpp"
#include "qvr_reader.hpp"

namespace qvr {

namespace {

constexpr std::uint32_t kObjNan = 0x7FC00000;  // what obj2qvr makes of "nan"

std::size_t copyText(std::string_view text, char* out) {
  std::memcpy(out, text.data(), text.size());
  return text.size();
}

bool readsBack(const char* text, const char* end, std::uint32_t bits) {
  return converterFloatBits(std::string_view(text, static_cast<std::size_t>(end - text))) == bits;
}

}  // namespace

std::size_t objCoordinateText(std::uint32_t bits, char* out) {
  const float value = std::bit_cast<float>(bits);
  if (std::isnan(value)) {
    return copyText("nan", out);
  }
  if (std::isinf(value)) {
    return copyText(value < 0 ? "-inf" : "inf", out);
  }
  char* const end = out + kCoordinateTextRoom;
  // obj2qvr rounds twice (to double, then to float), so a text that the
  // library rounds correctly to `value` may still read back as a neighbour
  // when it lies near the midpoint of two floats: every form is verified.
  char* last = std::to_chars(out, end, value).ptr;
  if (readsBack(out, last, bits)) {
    return static_cast<std::size_t>(last - out);
  }
  // The correctly rounded text of each length in turn: nine significant
  // digits always identify a float, and a shorter one may hold.
  for (int digits = 1; digits <= 9; ++digits) {
    last = std::to_chars(out, end, value, std::chars_format::scientific, digits - 1).ptr;
    if (readsBack(out, last, bits)) {
      return static_cast<std::size_t>(last - out);
    }
  }
  // Needed for none of the 2^32 patterns with this conversion (the shortest
  // text fails for two, 0x15AE43FD and 0x95AE43FD, and eight digits hold), but
  // kept as the form that cannot fail.
  last = out + hexCoordinateText(bits, out);
  if (!readsBack(out, last, bits)) {
    char pattern[16];
    std::snprintf(pattern, sizeof pattern, "0x%08X", bits);
    throw obj2qvr::Failure(obj2qvr::FailureKind::Conversion,
                           std::string("No text found that reads back as the coordinate ") + pattern,
                           "objCoordinateText");
  }
  return static_cast<std::size_t>(last - out);
}

std::size_t hexCoordinateText(std::uint32_t bits, char* out) {
  const float value = std::bit_cast<float>(bits);
  // A binary mantissa and exponent are exact in every step of the conversion,
  // subnormals included.
  char* cursor = out;
  if (std::signbit(value)) {
    *cursor++ = '-';
  }
  *cursor++ = '0';
  *cursor++ = 'x';
  return static_cast<std::size_t>(
      std::to_chars(cursor, out + kCoordinateTextRoom, std::fabs(value), std::chars_format::hex).ptr - out);
}

const char* const kToObjHelp =
    "Usage: qvr to-obj IN.qvr OUT.obj\n"
    "\n"
    "Writes the mesh of IN.qvr as Wavefront OBJ text: a v line per vertex, with\n"
    "the shortest number that obj2qvr reads back to the same bits, and an f line\n"
    "per face, with one-based indices in the winding of the original OBJ file.\n"
    "obj2qvr converts OUT.obj back to the same bytes as IN.qvr, but for NaN\n"
    "coordinates other than 0x7FC00000 and colour bytes that are not 0, which OBJ\n"
    "text cannot carry (a warning says so). OUT.obj is replaced only once complete.\n";

namespace {

// Collects the text in blocks and hands each full one to the output.
class TextWriter {
 public:
  explicit TextWriter(Output& output) : output_(output), block_(std::make_unique<char[]>(kBlock + kRoom)) {}

  // Where the next line goes: at least kRoom bytes.
  char* cursor() {
    if (filled_ >= kBlock) {
      output_.write(block_.get(), filled_);
      filled_ = 0;
    }
    return block_.get() + filled_;
  }
  void advance(char* to) { filled_ = static_cast<std::size_t>(to - block_.get()); }
  void finish() {
    output_.write(block_.get(), filled_);
    filled_ = 0;
  }

  static constexpr std::size_t kRoom = 3 * kCoordinateTextRoom + 8;  // the longest line

 private:
  static constexpr std::size_t kBlock = std::size_t{1} << 20;
  Output& output_;
  std::unique_ptr<char[]> block_;
  std::size_t filled_ = 0;
};

char* putIndex(char* out, std::uint32_t index) {
  *out++ = ' ';
  // One-based; the index that obj2qvr stores for a 0 becomes 0 again.
  return std::to_chars(out, out + 10, static_cast<std::uint32_t>(index + 1)).ptr;
}

}  // namespace

int runToObj(const Arguments& arguments) {
  const Arguments operands = operandsOf(arguments, {});
  if (operands.size() != 2) {
    throw UsageError{"expected IN.qvr and OUT.obj"};
  }
  const std::string& input = operands[0];
  const obj2qvr::FileBytes file = obj2qvr::mapFile(input);
  const obj2qvr::QvrRecords records = obj2qvr::viewQvrRecords(file.bytes(), input);
  Output output(operands[1]);
  TextWriter writer(output);
  Occurrences other_nan;
  for (std::size_t i = 0; i < records.vertex_count; ++i) {
    const std::array<std::uint32_t, 3> bits = records.vertexBits(i);
    char* out = writer.cursor();
    *out++ = 'v';
    for (unsigned k = 0; k < 3; ++k) {
      *out++ = ' ';
      out += objCoordinateText(bits[k], out);
      if (std::isnan(std::bit_cast<float>(bits[k])) && bits[k] != kObjNan) {
        other_nan.add(i, k, bits[k]);
      }
    }
    *out++ = '\n';
    writer.advance(out);
  }
  std::uint64_t coloured = 0;
  for (std::size_t i = 0; i < records.face_count; ++i) {
    const obj2qvr::Face face = records.face(i);
    char* out = writer.cursor();
    *out++ = 'f';
    for (std::uint32_t index : face.indices) {
      out = putIndex(out, index);
    }
    *out++ = '\n';
    writer.advance(out);
    coloured += (face.colour[0] | face.colour[1] | face.colour[2]) != 0 ? 1u : 0u;
  }
  writer.finish();
  output.finish();
  if (other_nan.count != 0) {
    static constexpr char kAxes[] = "xyz";
    char first[16];
    std::snprintf(first, sizeof first, "0x%08X", other_nan.first.value);
    printError("qvr: warning: " + input + ": " + std::to_string(other_nan.count) +
               (other_nan.count == 1 ? " NaN coordinate is" : " NaN coordinates are") +
               " not 0x7FC00000 (first at vertex " + std::to_string(other_nan.first.record) + " coordinate " +
               kAxes[other_nan.first.corner] + ": " + first +
               "); OBJ text cannot carry them, and obj2qvr reads nan back as 0x7FC00000");
  }
  if (coloured != 0) {
    printError("qvr: warning: " + input + ": " + std::to_string(coloured) +
               (coloured == 1 ? " face has" : " faces have") +
               " colour bytes that are not 0; OBJ text cannot carry them, and obj2qvr writes 0");
  }
  return 0;
}

}  // namespace qvr
