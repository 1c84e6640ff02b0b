/*
 * Gives the tests scratch folders, whole-file input and output, the tool to run with its variants,
 * and expected bytes and messages to compare with. Expected QVR files are put together from
 * little-endian words: Qvr gathers vertex and face records in two separate strings, and bytes()
 * puts the header with both counts before them. The paths of the tool and of the models come from
 * the build unless environment variables override them. runTool starts a run and finishes it in
 * one step, while waitUntil polls one that is still going.
 */
#include "test_support.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace obj2qvr::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device seed;
  std::mt19937_64 random(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = fs::temp_directory_path() / ("obj2qvr-test-" + std::to_string(random()));
    // create_directory returns false when the name is already taken, so a clash draws another name
    // instead of sharing a folder.
    if (fs::create_directory(candidate)) {
      path = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Owner rights are put back first, as a folder that a test made read-only could not be emptied.
  // Errors go into a code because a destructor must not throw.
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path, ignored);
}

void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!file) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

std::string readFile(const fs::path& path) {
  // Whole blocks at a time: the tests read inputs and outputs of megabytes,
  // and a character at a time would cost more than the run that made them.
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    throw std::runtime_error("cannot read " + path.string());
  }
  std::string bytes;
  char buffer[1 << 16];
  // The last, short block makes read() fail but still leaves its bytes in the buffer, so gcount()
  // decides. A file of 70000 bytes comes as 65536, then 4464, then 0, which ends the loop.
  while (file.read(buffer, sizeof buffer) || file.gcount() > 0) {
    bytes.append(buffer, static_cast<std::size_t>(file.gcount()));
  }
  // The stream has failed at a plain end of file too; bad() singles out a real read error.
  if (file.bad()) {
    throw std::runtime_error("cannot read " + path.string());
  }
  return bytes;
}

std::set<std::string> namesIn(const fs::path& folder) {
  // A sorted set makes comparisons independent of the order in which the folder lists its entries.
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

std::string toolPath() {
  if (const char* override_path = std::getenv("OBJ2QVR_BINARY")) {
    return override_path;
  }
  return OBJ2QVR_BINARY;
}

namespace {

// The words of a list of the form "a|b|c"; ';' also separates, empty words are dropped.
[[maybe_unused]] std::vector<std::string> splitList(std::string_view list) {
  std::vector<std::string> words;
  while (!list.empty()) {
    const std::size_t end = list.find_first_of(";|");
    if (end != 0) {
      words.emplace_back(list.substr(0, end));
    }
    // Without the npos case, end + 1 would wrap to 0 and the last word would be taken for ever.
    list.remove_prefix(end == std::string_view::npos ? list.size() : end + 1);
  }
  return words;
}

}  // namespace

const std::vector<std::string>& emulatorCommand() {
#ifdef OBJ2QVR_TEST_EMULATOR
  // Split once, at the first call; the returned reference stays good for the rest of the program.
  static const std::vector<std::string> command = splitList(OBJ2QVR_TEST_EMULATOR);
#else
  static const std::vector<std::string> command;
#endif
  return command;
}

bool underEmulation() { return !emulatorCommand().empty(); }

std::vector<ToolVariant> toolVariants() {
  std::vector<ToolVariant> variants = {{"best", toolPath()}};
#ifdef OBJ2QVR_READER_VARIANTS
  for (const std::string& entry : splitList(OBJ2QVR_READER_VARIANTS)) {
    const std::size_t equals = entry.find('=');
    // The first '=' divides name from path, so a path may hold more of them. Neither side may be
    // empty.
    if (equals == std::string::npos || equals == 0 || equals + 1 == entry.size()) {
      throw std::invalid_argument("OBJ2QVR_READER_VARIANTS: expected name=path, not '" + entry + "'");
    }
    variants.push_back({entry.substr(0, equals), entry.substr(equals + 1)});
  }
#endif
  return variants;
}

std::string describe(const ToolVariant& variant) {
  return "tool variant " + variant.name + " (" + variant.path + ")";
}

std::optional<fs::path> modelsDir() {
  fs::path dir = OBJ2QVR_MODELS_DIR;
  if (const char* override_dir = std::getenv("OBJ2QVR_MODELS")) {
    dir = override_dir;
  }
  std::error_code error;
  // With an error code, a folder that is missing or cannot be looked at gives nullopt instead of
  // an exception.
  if (fs::is_directory(dir, error)) {
    // Whole, so that it names the same folder from a run's own working folder
    // (under wine, a path from the root holds no drive until made absolute).
    return fs::absolute(dir, error);
  }
  return std::nullopt;
}

RunResult runTool(const std::vector<std::string>& args, const RunOptions& options) {
  return startTool(args, options).finish();
}

bool waitUntil(const RunningTool& run, const std::function<bool()>& ready, std::chrono::milliseconds pause) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    // The condition is asked before the run's state, so one that already holds counts even if the
    // tool has ended. False means that the run ended or 120 seconds went by. A pause of zero polls
    // without sleeping.
    if (ready()) {
      return true;
    }
    if (run.ended()) {
      return false;
    }
    if (pause.count() > 0) {
      std::this_thread::sleep_for(pause);
    }
  }
  return false;
}

// Picks the length by range and refuses nothing, so a surrogate is encoded as three bytes like its
// neighbours. For 0x20AC the bytes are 0xE0 | 2, 0x80 | 2 and 0x80 | 0x2C, that is E2 82 AC.
std::string utf8(char32_t code_point) {
  std::string out;
  auto put = [&out](std::uint32_t byte) { out.push_back(static_cast<char>(byte)); };
  const auto c = static_cast<std::uint32_t>(code_point);
  if (c < 0x80) {
    put(c);
  } else if (c < 0x800) {
    put(0xC0 | (c >> 6));
    put(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    put(0xE0 | (c >> 12));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  } else {
    put(0xF0 | (c >> 18));
    put(0x80 | ((c >> 12) & 0x3F));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  }
  return out;
}

std::string visible(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    // The backslash is escaped as well, so an escape in the result cannot be confused with the
    // same characters in the input.
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      out.push_back(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned>(byte));
      out += escaped;
    }
  }
  return out;
}

std::size_t firstInvalidUtf8(std::string_view bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    char32_t code_point = 0;
    const std::size_t length = decodeUtf8Reference(data + offset, bytes.size() - offset, code_point);
    // A length of 0 marks a sequence that does not decode, and the offset of its first byte is
    // returned. Text that decodes to its end, or is empty, gives npos.
    if (length == 0) {
      return offset;
    }
    offset += length;
  }
  return std::string_view::npos;
}

namespace expected {

void Qvr::vertex(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  vertex_records += le32(x) + le32(y) + le32(z);
  ++vertex_count;
}

void Qvr::face(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::array<std::uint8_t, 3> colour) {
  // The third index goes before the second: face(0, 1, 2) is stored as 0, 2, 1.
  face_records += le32(a) + le32(c) + le32(b);
  for (std::uint8_t byte : colour) {
    face_records.push_back(static_cast<char>(byte));
  }
  ++face_count;
}

std::string Qvr::bytes() const {
  // The length is given because the literal holds a zero byte, at which a plain conversion would
  // stop. An empty mesh gives the 12 bytes of the header alone.
  return std::string("QVR\0", 4) + le32(vertex_count) + le32(face_count) + vertex_records + face_records;
}

// Repeated records built from the layout alone, not record by record: the
// files of millions of records that the tests compare with stay cheap.
std::string faceLines(std::size_t count) { return repeat("f 1 2 3\n", count); }
std::string faceQvr(std::size_t count) {
  // Only the count is set, so bytes() yields a bare header, and the records are appended to it.
  // Each is "f 1 2 3" counted from zero with the last two swapped, then three zero colour bytes.
  Qvr header;
  header.face_count = static_cast<std::uint32_t>(count);
  return header.bytes() + repeat(le32(0) + le32(2) + le32(1) + std::string(3, '\0'), count);
}

std::string vertexLines(std::size_t count) { return repeat("v 1 2 3\n", count); }
std::string vertexQvr(std::size_t count) {
  Qvr header;
  header.vertex_count = static_cast<std::uint32_t>(count);
  return header.bytes() + repeat(le32(bits(1)) + le32(bits(2)) + le32(bits(3)), count);
}

std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }

std::string le32(std::uint32_t value) {
  std::string bytes;
  // Shifts make the order independent of the host's: 0x01020304 becomes 04 03 02 01.
  for (int shift = 0; shift < 32; shift += 8) {
    bytes.push_back(static_cast<char>((value >> shift) & 0xFFu));
  }
  return bytes;
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string s;
  s.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) {
    s += piece;
  }
  return s;
}

::testing::AssertionResult sameBytes(const std::string& actual, const std::string& expected) {
  if (actual == expected) {
    return ::testing::AssertionSuccess();
  }
  auto shown = [](const std::string& s, std::size_t from) {
    return visible(std::string_view(s).substr(std::min(from, s.size()), 48));
  };
  const std::size_t common = std::min(actual.size(), expected.size());
  std::size_t at = 0;
  // When one string is the start of the other, the loop stops at the shorter length, and that is
  // reported as the first difference.
  while (at < common && actual[at] == expected[at]) {
    ++at;
  }
  // The excerpt starts 16 bytes early for context, and at 0 near the start, where the subtraction
  // would wrap. A difference at byte 100 shows bytes 84 to 131.
  const std::size_t from = at < 16 ? 0 : at - 16;
  return ::testing::AssertionFailure()
         << "sizes " << actual.size() << " (actual) and " << expected.size()
         << " (expected), first difference at byte " << at << "\n  actual   from byte " << from << ": \""
         << shown(actual, from) << "\"\n  expected from byte " << from << ": \"" << shown(expected, from)
         << "\"";
}

std::string report(std::string_view message, std::string_view kind, std::string_view place,
                   std::string_view trace) {
  std::string text = "obj2qvr: error: " + std::string(message) + "\n  kind: " + std::string(kind) + "\n";
  // An empty place leaves out the whole line, not just its value.
  if (!place.empty()) {
    text += "  place: " + std::string(place) + "\n";
  }
  return text + "  trace: " + std::string(trace) + "\n";
}

std::string badUtf8(std::string_view place) {
  return report("invalid UTF-8 sequence", "encoding", place, kUtf8Trace);
}

}  // namespace expected

}  // namespace obj2qvr::testing
