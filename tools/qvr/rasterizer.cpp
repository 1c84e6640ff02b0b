#include "rasterizer.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace qvr {

std::optional<View> viewNamed(std::string_view name) {
  if (name == "front") return View::Front;
  if (name == "side") return View::Side;
  if (name == "top") return View::Top;
  if (name == "iso") return View::Iso;
  return std::nullopt;
}

namespace {

using Vector = std::array<double, 3>;

double dot(const Vector& a, const Vector& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// The camera's axes in the mesh's: right, up, and towards the camera.
std::array<Vector, 3> cameraAxes(View view) {
  switch (view) {
    case View::Front: return {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    case View::Side: return {{{0, 0, -1}, {0, 1, 0}, {1, 0, 0}}};
    case View::Top: return {{{1, 0, 0}, {0, 0, -1}, {0, 1, 0}}};
    case View::Iso: {
      const double r = 1 / std::sqrt(2.0), u = 1 / std::sqrt(6.0), d = 1 / std::sqrt(3.0);
      return {{{r, 0, -r}, {-u, 2 * u, -u}, {d, d, d}}};
    }
  }
  return {};
}

// The light, in the camera's axes: from the upper left, in front.
const Vector kLight = [] {
  const Vector light = {-0.45, 0.6, 0.66};
  const double length = std::sqrt(dot(light, light));
  return Vector{light[0] / length, light[1] / length, light[2] / length};
}();
constexpr double kAmbient = 0.3;
constexpr double kDiffuse = 0.7;

// A vertex in the camera's axes; x and y then become pixels.
struct Projected {
  float x, y, z;
};

// A coordinate in the camera's axes, as a float: a rotation can take the
// largest floats a little past the range.
float toFloat(double value) {
  constexpr double kLargest = std::numeric_limits<float>::max();
  return static_cast<float>(std::clamp(value, -kLargest, kLargest));
}

bool isFinite(const obj2qvr::Vertices& vertex) {
  return std::isfinite(vertex.vertices[0]) && std::isfinite(vertex.vertices[1]) &&
         std::isfinite(vertex.vertices[2]);
}

// Runs work(part) for every part in [0, parts), on a thread of its own where
// one can be had.
template <class Work>
void inParts(unsigned parts, const Work& work) {
  std::vector<std::thread> threads;
  for (unsigned part = 1; part < parts; ++part) {
    try {
      threads.emplace_back(work, part);
    } catch (const std::system_error&) {
      work(part);
    }
  }
  work(0);
  for (std::thread& thread : threads) {
    thread.join();
  }
}

// [first, last) of `count` records in part `part` of `parts`.
std::pair<std::size_t, std::size_t> partOf(std::size_t count, unsigned part, unsigned parts) {
  return {count * part / parts, count * (part + 1) / parts};
}

struct Bounds {
  double low_x = INFINITY, high_x = -INFINITY, low_y = INFINITY, high_y = -INFINITY;
};

// One part's picture: the nearest depth and its colour at every pixel.
struct Layer {
  explicit Layer(unsigned size) : depth(std::size_t{size} * size, -INFINITY), colour(depth.size()) {}
  std::vector<float> depth;
  std::vector<Rgb> colour;
};

// Draws the triangle a, b, c (in pixels) into `layer`, where it is nearer
// than what is there.
void drawTriangle(const Projected& a, const Projected& b, const Projected& c, unsigned size, Layer& layer) {
  // Twice the signed area in pixels, whose y grows downwards: negative when
  // the corners turn counter-clockwise as the camera sees them.
  const float area = (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
  if (area == 0 || !std::isfinite(area)) {
    return;  // seen edge on, or too large to draw
  }
  // The pixels whose centres (x + 0.5, y + 0.5) lie in the bounding box.
  const float limit = static_cast<float>(size) - 1;
  const float min_x = std::max(0.0f, std::ceil(std::min({a.x, b.x, c.x}) - 0.5f));
  const float max_x = std::min(limit, std::floor(std::max({a.x, b.x, c.x}) - 0.5f));
  const float min_y = std::max(0.0f, std::ceil(std::min({a.y, b.y, c.y}) - 0.5f));
  const float max_y = std::min(limit, std::floor(std::max({a.y, b.y, c.y}) - 0.5f));
  if (!(min_x <= max_x && min_y <= max_y)) {
    return;  // between pixel centres, as most faces of a fine mesh are
  }
  const bool front = area < 0;
  // Edge functions at pixel centres (Pineda, "A Parallel Algorithm for Polygon
  // Rasterization", 1988), all positive inside whichever way the corners turn.
  const float sign = front ? -1.0f : 1.0f;
  const float inverse_area = 1 / (sign * area);
  std::optional<Rgb> colour;  // worked out at the first pixel drawn
  for (auto y = static_cast<unsigned>(min_y); y <= static_cast<unsigned>(max_y); ++y) {
    const float py = static_cast<float>(y) + 0.5f;
    for (auto x = static_cast<unsigned>(min_x); x <= static_cast<unsigned>(max_x); ++x) {
      const float px = static_cast<float>(x) + 0.5f;
      const float wa = sign * ((c.x - b.x) * (py - b.y) - (c.y - b.y) * (px - b.x));
      const float wb = sign * ((a.x - c.x) * (py - c.y) - (a.y - c.y) * (px - c.x));
      const float wc = sign * ((b.x - a.x) * (py - a.y) - (b.y - a.y) * (px - a.x));
      if (wa < 0 || wb < 0 || wc < 0) {
        continue;
      }
      const float z = (wa * a.z + wb * b.z + wc * c.z) * inverse_area;
      const std::size_t at = std::size_t{y} * size + x;
      if (!(z > layer.depth[at])) {
        continue;
      }
      if (!colour) {
        // Lambert shading by the face's normal, turned towards the camera.
        const Vector u = {double{b.x} - a.x, double{a.y} - b.y, double{b.z} - a.z};  // y flipped back to up
        const Vector v = {double{c.x} - a.x, double{a.y} - c.y, double{c.z} - a.z};
        const Vector normal = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2],
                               u[0] * v[1] - u[1] * v[0]};
        const double length = std::sqrt(dot(normal, normal));
        double light = kAmbient;
        if (length > 0) {
          const double facing = normal[2] < 0 ? -1 : 1;
          light += kDiffuse * std::max(0.0, facing * dot(normal, kLight) / length);
        }
        const Rgb& tint = front ? kFrontTint : kBackTint;
        colour = Rgb{static_cast<std::uint8_t>(std::lround(tint[0] * light)),
                     static_cast<std::uint8_t>(std::lround(tint[1] * light)),
                     static_cast<std::uint8_t>(std::lround(tint[2] * light))};
      }
      layer.depth[at] = z;
      layer.colour[at] = *colour;
    }
  }
}

// The memory that the parts' layers may take together.
constexpr std::size_t kLayerMemory = std::size_t{256} << 20;

}  // namespace

Image renderMesh(const obj2qvr::QvrRecords& records, View view, unsigned size, unsigned threads,
                 std::size_t records_per_part) {
  assert(records_per_part > 0);
  Image image;
  image.width = image.height = size;
  image.rgb.resize(std::size_t{size} * size * 3);
  for (std::size_t i = 0; i < image.rgb.size(); i += 3) {
    std::copy(kBackground.begin(), kBackground.end(), image.rgb.begin() + static_cast<std::ptrdiff_t>(i));
  }
  const std::array<Vector, 3> axes = cameraAxes(view);
  const std::size_t vertex_count = records.vertex_count;
  const std::size_t face_count = records.face_count;
  const std::size_t layer_bytes = std::size_t{size} * size * (sizeof(float) + sizeof(Rgb));
  const unsigned parts = static_cast<unsigned>(std::clamp<std::size_t>(
      std::min((vertex_count + face_count) / records_per_part + 1,
               std::max<std::size_t>(kLayerMemory / std::max<std::size_t>(layer_bytes, 1), 1)),
      1, std::max(threads, 1u)));

  // Every vertex in the camera's axes (NaN where a coordinate is not finite),
  // and the bounds of those the faces name.
  constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
  std::vector<Projected> projected(vertex_count);
  inParts(parts, [&](unsigned part) {
    const auto [first, last] = partOf(vertex_count, part, parts);
    for (std::size_t i = first; i < last; ++i) {
      const obj2qvr::Vertices vertex = records.vertex(i);
      if (!isFinite(vertex)) {
        projected[i] = {kNan, kNan, kNan};
        continue;
      }
      const Vector p = {vertex.vertices[0], vertex.vertices[1], vertex.vertices[2]};
      projected[i] = {toFloat(dot(p, axes[0])), toFloat(dot(p, axes[1])), toFloat(dot(p, axes[2]))};
    }
  });
  std::vector<Bounds> part_bounds(parts);
  inParts(parts, [&](unsigned part) {
    const auto [first, last] = partOf(face_count, part, parts);
    Bounds& bounds = part_bounds[part];
    for (std::size_t f = first; f < last; ++f) {
      for (std::uint32_t index : records.face(f).indices) {
        if (index < vertex_count && !std::isnan(projected[index].x)) {
          bounds.low_x = std::min<double>(bounds.low_x, projected[index].x);
          bounds.high_x = std::max<double>(bounds.high_x, projected[index].x);
          bounds.low_y = std::min<double>(bounds.low_y, projected[index].y);
          bounds.high_y = std::max<double>(bounds.high_y, projected[index].y);
        }
      }
    }
  });
  Bounds bounds;
  for (const Bounds& part : part_bounds) {
    bounds = {std::min(bounds.low_x, part.low_x), std::max(bounds.high_x, part.high_x),
              std::min(bounds.low_y, part.low_y), std::max(bounds.high_y, part.high_y)};
  }
  if (!(bounds.low_x <= bounds.high_x) || size == 0) {
    return image;  // nothing to draw
  }
  // Fitted with a margin of 5 % on every side; a mesh without extent (a point,
  // or a line seen end on) gets a scale of 1.
  const double extent = std::max(bounds.high_x - bounds.low_x, bounds.high_y - bounds.low_y);
  const double scale = extent > 0 ? 0.9 * size / extent : 1.0;
  const double centre_x = (bounds.low_x + bounds.high_x) / 2, centre_y = (bounds.low_y + bounds.high_y) / 2;
  // In pixels from here on, depth included. A vertex far outside the picture
  // keeps its direction, which is all that its faces' pixels depend on.
  constexpr double kFar = 1e30;
  inParts(parts, [&](unsigned part) {
    const auto [first, last] = partOf(vertex_count, part, parts);
    for (std::size_t i = first; i < last; ++i) {
      Projected& p = projected[i];
      p.x = static_cast<float>(std::clamp((p.x - centre_x) * scale + size / 2.0, -kFar, kFar));
      p.y = static_cast<float>(std::clamp(size / 2.0 - (p.y - centre_y) * scale, -kFar, kFar));
      p.z = static_cast<float>(std::clamp(p.z * scale, -kFar, kFar));
    }
  });

  // Each part draws its faces into a layer of its own; the nearest wins, and
  // of equally near ones the first in file order, as when one thread draws
  // them all.
  std::vector<Layer> layers(parts, Layer(size));
  inParts(parts, [&](unsigned part) {
    const auto [first, last] = partOf(face_count, part, parts);
    for (std::size_t f = first; f < last; ++f) {
      const obj2qvr::Face face = records.face(f);  // A, B, C: the OBJ file's order
      if (face.indices[0] >= vertex_count || face.indices[1] >= vertex_count ||
          face.indices[2] >= vertex_count) {
        continue;
      }
      const Projected& a = projected[face.indices[0]];
      const Projected& b = projected[face.indices[1]];
      const Projected& c = projected[face.indices[2]];
      if (!std::isnan(a.x) && !std::isnan(b.x) && !std::isnan(c.x)) {
        drawTriangle(a, b, c, size, layers[part]);
      }
    }
  });
  const std::size_t pixels = std::size_t{size} * size;
  for (std::size_t at = 0; at < pixels; ++at) {
    float nearest = -INFINITY;
    for (const Layer& layer : layers) {
      if (layer.depth[at] > nearest) {
        nearest = layer.depth[at];
        std::copy(layer.colour[at].begin(), layer.colour[at].end(),
                  image.rgb.begin() + static_cast<std::ptrdiff_t>(at * 3));
      }
    }
  }
  return image;
}

}  // namespace qvr
