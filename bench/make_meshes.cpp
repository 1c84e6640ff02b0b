// Writes the synthetic benchmark meshes: one 2000 x 2000 grid, in three OBJ layouts,
// and a 1000 x 1000 grid whose coordinates are written in two number forms that
// printf gives and mesh exporters use, each with the faces of one row of cells
// (so that converting the numbers is most of the work) and with all of them.
//
//   make_meshes LAYOUT PATH    write the mesh to PATH, print "V F BYTES"
//   make_meshes --size LAYOUT  print "V F BYTES" of that mesh, write nothing
//
// Both modes run the same formatting code, so the size that `--size` reports is
// exactly the size of the file that the write mode produces. The output is the same
// on every run; every line ends in LF.
//
// Layouts:
//   plain     v lines, then "f A B C"
//   plain-1000  the same layout for the 1000 x 1000 grid (~76 MB)
//   slashed   v lines, then "f A/A/A B/B/B C/C/C"
//   exporter  comment header, mtllib, o; all v, all vt, all vn (four places); g, usemtl, s;
//             "f a/a/a b/b/b c/c/c" with a comment line now and then among the faces
//   exponent        the 1000 x 1000 grid: v lines with each coordinate as printf's
//                   "%.6e" writes it ("-1.234568e-01"), then "f A B C" for the first
//                   row of cells only
//   digits17        the same with "%.17g" ("-0.12345678901234566"): 17 significant digits
//   exponent-faces  the 1000 x 1000 grid in "%.6e" with all its faces, "f A B C"
//   digits17-faces  the same with "%.17g"
//
// A grid wraps around at its far edges (the last row and column of cells join the
// first ones), so every cell has two triangles and a mesh with all its faces has
// exactly twice as many faces as vertices.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The sides of the grid in the plain number form and in the other number forms.
constexpr std::uint32_t kGridSide = 2000;
constexpr std::uint32_t kNumberGridSide = 1000;
// The exporter layout has one comment line after every this many faces.
constexpr std::uint64_t kFacesPerComment = 500000;
// Exporters commonly write normals with fewer places than positions and texture
// coordinates (which get six, as "%.6f" does).
constexpr int kNormalDecimals = 4;

enum class Layout {
  kPlain,
  kPlain1000,
  kSlashed,
  kExporter,
  kExponent,
  kDigits17,
  kExponentFaces,
  kDigits17Faces
};

// The shape of the mesh a layout writes.
struct Grid {
  std::uint32_t side;
  bool all_faces;             // else only those of the first row of cells
  const char* number_format;  // printf's format of the coordinates, or nullptr for "%.6f"

  std::uint64_t vertexCount() const { return std::uint64_t{side} * side; }
  std::uint64_t faceCount() const { return 2 * std::uint64_t{side} * (all_faces ? side : 1); }
};

Grid gridOf(Layout layout) {
  switch (layout) {
    case Layout::kExponent: return {kNumberGridSide, false, "%.6e"};
    case Layout::kDigits17: return {kNumberGridSide, false, "%.17g"};
    case Layout::kExponentFaces: return {kNumberGridSide, true, "%.6e"};
    case Layout::kDigits17Faces: return {kNumberGridSide, true, "%.17g"};
    case Layout::kPlain1000: return {kNumberGridSide, true, nullptr};
    default: return {kGridSide, true, nullptr};
  }
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "make_meshes: %s\n", what.c_str());
  std::exit(1);
}

// Collects output in a large buffer and hands it to the file in big blocks; with no
// file it only counts the bytes.
struct Output {
  static constexpr std::size_t kCapacity = std::size_t{8} << 20;
  static constexpr std::size_t kMaxLine = 256;  // longest line any layout writes

  explicit Output(int file_descriptor) : fd(file_descriptor), buffer(kCapacity) {}

  // Room for one more line; call before formatting each line.
  char* reserveLine() {
    if (used + kMaxLine > kCapacity) {
      flush();
    }
    return buffer.data() + used;
  }
  void commit(const char* end) { used = static_cast<std::size_t>(end - buffer.data()); }

  void put(std::string_view text) {
    char* p = reserveLine();
    std::memcpy(p, text.data(), text.size());
    commit(p + text.size());
  }

  void flush() {
    std::size_t done = 0;
    while (fd >= 0 && done < used) {
      const ssize_t n = ::write(fd, buffer.data() + done, used - done);
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        fail(std::string("write failed: ") + std::strerror(errno));
      }
      done += static_cast<std::size_t>(n);
    }
    total += used;
    used = 0;
  }

  int fd;
  std::vector<char> buffer;
  std::size_t used = 0;
  std::uint64_t total = 0;
};

// Writes the decimal digits of `value`.
char* putUnsigned(char* p, std::uint64_t value) {
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) {
    *p++ = digits[--n];
  }
  return p;
}

// Writes `value` the way printf's "%.*f" shows it with `decimals` (1 to 9) places.
// The value is rounded to that many places first, so a value that rounds to zero is
// written without a sign.
char* putFixed(char* p, double value, int decimals) {
  std::uint64_t scale = 1;
  for (int i = 0; i < decimals; ++i) {
    scale *= 10;
  }
  const long long scaled = std::llround(value * static_cast<double>(scale));
  const std::uint64_t magnitude = static_cast<std::uint64_t>(scaled < 0 ? -scaled : scaled);
  if (scaled < 0) {
    *p++ = '-';
  }
  p = putUnsigned(p, magnitude / scale);
  *p++ = '.';
  std::uint64_t fraction = magnitude % scale;
  for (int i = decimals - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  return p + decimals;
}

// Grid position (row, column) in [-1.5, 1.5] and its smooth bumpy height.
double gridCoordinate(std::uint32_t i, std::uint32_t side) { return -1.5 + 3.0 * i / (side - 1); }
double height(double x, double z) {
  return 0.35 * std::sin(3.1 * x) * std::cos(2.3 * z) + 0.12 * std::sin(7.0 * x + 5.0 * z) +
         0.05 * std::cos(11.0 * z - 3.0 * x);
}
// Partial derivatives of height(), for the normals.
double heightDx(double x, double z) {
  return 0.35 * 3.1 * std::cos(3.1 * x) * std::cos(2.3 * z) + 0.12 * 7.0 * std::cos(7.0 * x + 5.0 * z) +
         0.05 * 3.0 * std::sin(11.0 * z - 3.0 * x);
}
double heightDz(double x, double z) {
  return -0.35 * 2.3 * std::sin(3.1 * x) * std::sin(2.3 * z) + 0.12 * 5.0 * std::cos(7.0 * x + 5.0 * z) -
         0.05 * 11.0 * std::sin(11.0 * z - 3.0 * x);
}

// The vertices with printf's formatting: "%.6e" or "%.17g" for each coordinate.
void writeFormattedVertices(Output& out, std::uint32_t side, const char* format) {
  for (std::uint32_t row = 0; row < side; ++row) {
    const double z = gridCoordinate(row, side);
    for (std::uint32_t column = 0; column < side; ++column) {
      const double x = gridCoordinate(column, side);
      char* p = out.reserveLine();
      *p++ = 'v';
      for (const double coordinate : {x, height(x, z), z}) {
        *p++ = ' ';
        p += std::snprintf(p, 32, format, coordinate);
      }
      *p++ = '\n';
      out.commit(p);
    }
  }
}

void writeVertices(Output& out, std::uint32_t side) {
  for (std::uint32_t row = 0; row < side; ++row) {
    const double z = gridCoordinate(row, side);
    for (std::uint32_t column = 0; column < side; ++column) {
      const double x = gridCoordinate(column, side);
      char* p = out.reserveLine();
      *p++ = 'v';
      *p++ = ' ';
      p = putFixed(p, x, 6);
      *p++ = ' ';
      p = putFixed(p, height(x, z), 6);
      *p++ = ' ';
      p = putFixed(p, z, 6);
      *p++ = '\n';
      out.commit(p);
    }
  }
}

void writeTextureCoordinates(Output& out) {
  for (std::uint32_t row = 0; row < kGridSide; ++row) {
    for (std::uint32_t column = 0; column < kGridSide; ++column) {
      char* p = out.reserveLine();
      *p++ = 'v';
      *p++ = 't';
      *p++ = ' ';
      p = putFixed(p, static_cast<double>(column) / (kGridSide - 1), 6);
      *p++ = ' ';
      p = putFixed(p, static_cast<double>(row) / (kGridSide - 1), 6);
      *p++ = '\n';
      out.commit(p);
    }
  }
}

void writeNormals(Output& out) {
  for (std::uint32_t row = 0; row < kGridSide; ++row) {
    const double z = gridCoordinate(row, kGridSide);
    for (std::uint32_t column = 0; column < kGridSide; ++column) {
      const double x = gridCoordinate(column, kGridSide);
      const double nx = -heightDx(x, z);
      const double nz = -heightDz(x, z);
      const double length = std::sqrt(nx * nx + 1.0 + nz * nz);
      char* p = out.reserveLine();
      *p++ = 'v';
      *p++ = 'n';
      *p++ = ' ';
      p = putFixed(p, nx / length, kNormalDecimals);
      *p++ = ' ';
      p = putFixed(p, 1.0 / length, kNormalDecimals);
      *p++ = ' ';
      p = putFixed(p, nz / length, kNormalDecimals);
      *p++ = '\n';
      out.commit(p);
    }
  }
}

// One face corner: "A", or "A/A/A" when the vertex has matching vt and vn lines.
char* putCorner(char* p, std::uint64_t index, bool slashed) {
  char* start = p;
  p = putUnsigned(p, index);
  if (slashed) {
    const std::size_t length = static_cast<std::size_t>(p - start);
    *p++ = '/';
    std::memcpy(p, start, length);
    p += length;
    *p++ = '/';
    std::memcpy(p, start, length);
    p += length;
  }
  return p;
}

void putFace(Output& out, std::uint64_t a, std::uint64_t b, std::uint64_t c, bool slashed) {
  char* p = out.reserveLine();
  *p++ = 'f';
  *p++ = ' ';
  p = putCorner(p, a, slashed);
  *p++ = ' ';
  p = putCorner(p, b, slashed);
  *p++ = ' ';
  p = putCorner(p, c, slashed);
  *p++ = '\n';
  out.commit(p);
}

void writeFaces(Output& out, const Grid& grid, bool slashed, bool with_comments) {
  const std::uint32_t side = grid.side;
  // One-based index of the vertex at (row, column).
  const auto vertex = [side](std::uint32_t row, std::uint32_t column) {
    return std::uint64_t{row % side} * side + column % side + 1;
  };
  const std::uint32_t rows = grid.all_faces ? side : 1;
  std::uint64_t written = 0;
  for (std::uint32_t row = 0; row < rows; ++row) {
    for (std::uint32_t column = 0; column < side; ++column) {
      const std::uint64_t here = vertex(row, column);
      const std::uint64_t below = vertex(row + 1, column);
      const std::uint64_t right = vertex(row, column + 1);
      const std::uint64_t diagonal = vertex(row + 1, column + 1);
      putFace(out, here, below, right, slashed);
      putFace(out, right, below, diagonal, slashed);
      written += 2;
      if (with_comments && written % kFacesPerComment == 0 && written < grid.faceCount()) {
        char* p = out.reserveLine();
        p += std::snprintf(p, Output::kMaxLine, "# %llu faces so far\n",
                           static_cast<unsigned long long>(written));
        out.commit(p);
      }
    }
  }
}

void writeMesh(Output& out, Layout layout) {
  const Grid grid = gridOf(layout);
  if (grid.number_format != nullptr) {
    writeFormattedVertices(out, grid.side, grid.number_format);
    writeFaces(out, grid, false, false);
    out.flush();
    return;
  }
  if (layout == Layout::kExporter) {
    out.put("# Grid mesh written in the layout of a typical modelling tool's OBJ export\n");
    out.put("# 4000000 vertices, 8000000 triangles\n");
    out.put("mtllib grid.mtl\n");
    out.put("o Grid\n");
  }
  writeVertices(out, grid.side);
  if (layout == Layout::kExporter) {
    writeTextureCoordinates(out);
    writeNormals(out);
    out.put("g grid\n");
    out.put("usemtl Material\n");
    out.put("s 1\n");
  }
  writeFaces(out, grid, layout != Layout::kPlain && layout != Layout::kPlain1000,
             layout == Layout::kExporter);
  out.flush();
}

Layout parseLayout(std::string_view name) {
  if (name == "plain") {
    return Layout::kPlain;
  }
  if (name == "plain-1000") {
    return Layout::kPlain1000;
  }
  if (name == "slashed") {
    return Layout::kSlashed;
  }
  if (name == "exporter") {
    return Layout::kExporter;
  }
  if (name == "exponent") {
    return Layout::kExponent;
  }
  if (name == "digits17") {
    return Layout::kDigits17;
  }
  if (name == "exponent-faces") {
    return Layout::kExponentFaces;
  }
  if (name == "digits17-faces") {
    return Layout::kDigits17Faces;
  }
  fail("unknown layout '" + std::string(name) +
       "' (plain, plain-1000, slashed, exporter, exponent, digits17, exponent-faces or digits17-faces)");
}

void printCounts(Layout layout, std::uint64_t bytes) {
  const Grid grid = gridOf(layout);
  std::printf("%llu %llu %llu\n", static_cast<unsigned long long>(grid.vertexCount()),
              static_cast<unsigned long long>(grid.faceCount()), static_cast<unsigned long long>(bytes));
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() != 2) {
    fail(
        "usage: make_meshes LAYOUT PATH | make_meshes --size LAYOUT "
        "(LAYOUT: plain, plain-1000, slashed, exporter, exponent, digits17, exponent-faces or "
        "digits17-faces)");
  }
  if (args[0] == "--size") {
    Output counter(-1);
    const Layout layout = parseLayout(args[1]);
    writeMesh(counter, layout);
    printCounts(layout, counter.total);
    return 0;
  }

  // Write next to the target and rename at the end, so an interrupted run never
  // leaves a half-written mesh under the final name.
  const Layout layout = parseLayout(args[0]);
  const std::string path(args[1]);
  const std::string partial = path + ".partial";
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    fail("cannot create " + partial + ": " + std::strerror(errno));
  }
  Output out(fd);
  writeMesh(out, layout);
  if (::close(fd) != 0) {
    fail("cannot close " + partial + ": " + std::strerror(errno));
  }
  if (std::rename(partial.c_str(), path.c_str()) != 0) {
    fail("cannot rename " + partial + " to " + path + ": " + std::strerror(errno));
  }
  printCounts(layout, out.total);
  return 0;
}
