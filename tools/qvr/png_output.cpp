#include "png_output.hpp"

#include <new>

// stb's image writer (Debian's libstb-dev), compiled into this file alone,
// without its functions that open files: the tool writes the bytes itself.
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STBI_WRITE_NO_STDIO
#include <stb_image_write.h>

namespace qvr {

namespace {

void append(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

}  // namespace

std::string encodePng(const Image& image) {
  std::string png;
  const int width = static_cast<int>(image.width);
  if (stbi_write_png_to_func(append, &png, width, static_cast<int>(image.height), 3, image.rgb.data(),
                             width * 3) == 0) {
    throw std::bad_alloc();  // the writer fails only for want of memory
  }
  return png;
}

}  // namespace qvr
