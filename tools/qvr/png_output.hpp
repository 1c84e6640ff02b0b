// An image as PNG bytes, through stb's image writer.
#pragma once

#include <string>

#include "rasterizer.hpp"

namespace qvr {

// The PNG file of `image`: 8-bit RGB, not interlaced.
std::string encodePng(const Image& image);

}  // namespace qvr
