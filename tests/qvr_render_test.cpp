// Tests of qvr render: the silhouette of known meshes covers the pixels it
// should, the winding decides the tint, the depth buffer keeps the nearest
// face, each view looks from its side, and the PNG file holds the picture.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

#include "qvr_reader.hpp"
#include "rasterizer.hpp"
#include "test_support.hpp"

// stb's image reader, to decode what the tool wrote independently of the
// writer that wrote it.
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#include <stb_image.h>

namespace {

using obj2qvr::testing::RunOptions;
using obj2qvr::testing::TempDir;
using obj2qvr::testing::writeFile;
using obj2qvr::testing::expected::bits;
using obj2qvr::testing::expected::Qvr;
using qvr::Image;
using qvr::Rgb;
using qvr::View;

// Adds a square with corners at (x0, y0) and (x1, y1) in the plane z, as the
// two OBJ faces 'f 1 2 3' and 'f 1 3 4' of corners turning counter-clockwise
// seen from +z, or clockwise when `reversed`.
void addSquare(Qvr& file, float x0, float y0, float x1, float y1, float z, bool reversed) {
  const std::uint32_t first = file.vertex_count;
  file.vertex(bits(x0), bits(y0), bits(z));
  file.vertex(bits(x1), bits(y0), bits(z));
  file.vertex(bits(x1), bits(y1), bits(z));
  file.vertex(bits(x0), bits(y1), bits(z));
  if (reversed) {
    file.face(first, first + 2, first + 1);
    file.face(first, first + 3, first + 2);
  } else {
    file.face(first, first + 1, first + 2);
    file.face(first, first + 2, first + 3);
  }
}

Image render(const Qvr& file, View view, unsigned size) {
  const std::string bytes = file.bytes();
  const auto records = obj2qvr::viewQvrRecords(
      {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, "test.qvr");
  return qvr::renderMesh(records, view, size);
}

// Whether `pixel` is `tint` shaded, that is `tint` times one factor.
bool isShadeOf(const Rgb& pixel, const Rgb& tint) {
  if (pixel == qvr::kBackground) {
    return false;
  }
  const double factor = static_cast<double>(pixel[0]) / tint[0];
  for (unsigned c = 0; c < 3; ++c) {
    if (std::abs(pixel[c] - factor * tint[c]) > 1.5) {
      return false;
    }
  }
  return true;
}

// What every pixel of `image` is: background, front or back.
struct Coverage {
  unsigned background = 0, front = 0, back = 0, other = 0;
  // The bounds of the pixels that are not background.
  unsigned low_x = ~0u, high_x = 0, low_y = ~0u, high_y = 0;
};

Coverage coverage(const Image& image) {
  Coverage result;
  for (unsigned y = 0; y < image.height; ++y) {
    for (unsigned x = 0; x < image.width; ++x) {
      const Rgb pixel = image.pixel(x, y);
      if (pixel == qvr::kBackground) {
        ++result.background;
        continue;
      }
      ++(isShadeOf(pixel, qvr::kFrontTint)  ? result.front
         : isShadeOf(pixel, qvr::kBackTint) ? result.back
                                            : result.other);
      result.low_x = std::min(result.low_x, x);
      result.high_x = std::max(result.high_x, x);
      result.low_y = std::min(result.low_y, y);
      result.high_y = std::max(result.high_y, y);
    }
  }
  return result;
}

TEST(QvrRender, SquareFacingTheCameraFillsItsFittedPixelsWithTheFrontTint) {
  Qvr square;
  addSquare(square, 0, 0, 1, 1, 0, false);
  // Fitted with a margin of 5 %: 90 of 100 pixels each way, from 5 to 94.
  const Coverage seen = coverage(render(square, View::Front, 100));
  EXPECT_EQ(seen.front, 90u * 90u);
  EXPECT_EQ(seen.back + seen.other, 0u);
  EXPECT_EQ(seen.low_x, 5u);
  EXPECT_EQ(seen.high_x, 94u);
  EXPECT_EQ(seen.low_y, 5u);
  EXPECT_EQ(seen.high_y, 94u);

  // The same square with its winding reversed shows its back.
  Qvr reversed;
  addSquare(reversed, 0, 0, 1, 1, 0, true);
  const Coverage back = coverage(render(reversed, View::Front, 100));
  EXPECT_EQ(back.back, 90u * 90u);
  EXPECT_EQ(back.front + back.other, 0u);
}

TEST(QvrRender, TheNearestFaceHidesTheOnesBehindIt) {
  // A small square in front (drawn first), and a large one behind it showing
  // its back: only where the small one is not does the back show. (Its
  // edges fall between pixel centres, 23 and 77 pixels in.)
  Qvr file;
  addSquare(file, 0.2f, 0.2f, 0.8f, 0.8f, 1, false);
  addSquare(file, 0, 0, 1, 1, 0, true);
  const Image image = render(file, View::Front, 100);
  EXPECT_TRUE(isShadeOf(image.pixel(50, 50), qvr::kFrontTint));
  EXPECT_TRUE(isShadeOf(image.pixel(10, 10), qvr::kBackTint));
  const Coverage seen = coverage(image);
  EXPECT_EQ(seen.front, 54u * 54u);
  EXPECT_EQ(seen.back, 90u * 90u - 54u * 54u);
}

TEST(QvrRender, EachViewLooksFromItsSide) {
  Qvr facing_z;  // faces +z
  addSquare(facing_z, 0, 0, 1, 1, 0, false);
  Qvr facing_y;  // the square x, z in [0, 1] at y = 0, turning counter-clockwise seen from +y
  facing_y.vertex(0, 0, 0);
  facing_y.vertex(0, 0, bits(1));
  facing_y.vertex(bits(1), 0, bits(1));
  facing_y.vertex(bits(1), 0, 0);
  facing_y.face(0, 1, 2);
  facing_y.face(0, 2, 3);
  struct Case {
    const Qvr* mesh;
    View view;
    bool drawn;  // seen edge on, it covers no pixel
  };
  const Case cases[] = {
      {&facing_z, View::Front, true}, {&facing_z, View::Side, false}, {&facing_z, View::Top, false},
      {&facing_z, View::Iso, true},   {&facing_y, View::Top, true},   {&facing_y, View::Front, false},
      {&facing_y, View::Iso, true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(static_cast<int>(test.view));
    const Coverage seen = coverage(render(*test.mesh, test.view, 64));
    EXPECT_EQ(seen.back + seen.other, 0u);
    EXPECT_EQ(seen.front != 0, test.drawn);
  }
}

// Overlapping faces of either winding, drawn in several parts at once: the
// same picture as on one thread, ties between equally near faces included.
TEST(QvrRender, SeveralThreadsDrawTheSamePicture) {
  std::mt19937 random(11);
  Qvr file;
  for (int i = 0; i < 600; ++i) {
    const float x = static_cast<float>(random() % 40) / 40, y = static_cast<float>(random() % 40) / 40;
    const float z = static_cast<float>(random() % 4);  // many faces at the same depth
    addSquare(file, x, y, x + 0.3f, y + 0.2f, z, random() % 2 != 0);
  }
  const std::string bytes = file.bytes();
  const auto records = obj2qvr::viewQvrRecords(
      {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, "test.qvr");
  const Image one = qvr::renderMesh(records, View::Iso, 96, 1);
  const Image several = qvr::renderMesh(records, View::Iso, 96, 4, 500);
  EXPECT_TRUE(one.rgb == several.rgb);
  const Coverage seen = coverage(one);
  EXPECT_GT(seen.front, 0u);
  EXPECT_GT(seen.back, 0u);
}

TEST(QvrRender, WritesThePictureAsAPngFile) {
  TempDir dir;
  Qvr file;
  addSquare(file, 0.2f, 0.2f, 0.8f, 0.8f, 1, false);
  addSquare(file, 0, 0, 1, 1, 0, true);
  writeFile(dir / "m.qvr", file.bytes());
  RunOptions options;
  options.binary = QVR_BINARY;
  options.working_dir = dir.path.string();
  const auto result =
      obj2qvr::testing::runTool({"render", "m.qvr", "m.png", "--size", "48", "--view", "iso"}, options);
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out + result.err, "");

  const std::string png = obj2qvr::testing::readFile(dir / "m.png");
  int width = 0, height = 0, channels = 0;
  stbi_uc* pixels = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(png.data()),
                                          static_cast<int>(png.size()), &width, &height, &channels, 3);
  ASSERT_NE(pixels, nullptr) << stbi_failure_reason();
  EXPECT_EQ(width, 48);
  EXPECT_EQ(height, 48);
  EXPECT_EQ(channels, 3);
  const Image expected = render(file, View::Iso, 48);
  EXPECT_TRUE(std::equal(expected.rgb.begin(), expected.rgb.end(), pixels));
  stbi_image_free(pixels);
}

}  // namespace
