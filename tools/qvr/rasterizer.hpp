// qvr render's picture of a mesh: a software rasterizer with a depth buffer,
// an orthographic camera fitted to the mesh's bounds, and one fixed light.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "qvr_reader.hpp"

namespace qvr {

// Where the camera looks from, with y up in the mesh's own (right-handed)
// axes: front from +z, side from +x, top from +y (with -z up in the picture),
// iso from (+1, +1, +1).
enum class View { Front, Side, Top, Iso };
std::optional<View> viewNamed(std::string_view name);

using Rgb = std::array<std::uint8_t, 3>;

// The colours: the background, and the tint of each side of a face, which the
// light shades. A face whose corners, in the order of the OBJ file that
// obj2qvr converted (A, B, C, stored as A, C, B), turn counter-clockwise as
// the camera sees them shows its front.
inline constexpr Rgb kBackground = {255, 255, 255};
inline constexpr Rgb kFrontTint = {222, 214, 196};
inline constexpr Rgb kBackTint = {214, 58, 52};

struct Image {
  unsigned width = 0;
  unsigned height = 0;
  std::vector<std::uint8_t> rgb;  // rows from the top, three bytes a pixel

  Rgb pixel(unsigned x, unsigned y) const {
    const std::size_t at = (std::size_t{y} * width + x) * 3;
    return {rgb[at], rgb[at + 1], rgb[at + 2]};
  }
};

// A picture of `size` x `size` pixels of the faces of `records`, on up to
// `threads` threads, each taking at least `records_per_part` records (a test
// may ask for fewer); the same picture on any number. Faces with an index
// past the last vertex or a coordinate that is not finite are left out; the
// fit takes every finite vertex that a face names.
inline constexpr std::size_t kRecordsPerPart = std::size_t{1} << 19;
Image renderMesh(const obj2qvr::QvrRecords& records, View view, unsigned size, unsigned threads = 1,
                 std::size_t records_per_part = kRecordsPerPart);

}  // namespace qvr
