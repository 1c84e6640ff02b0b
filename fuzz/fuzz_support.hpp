// Helpers shared by the fuzz targets: property checks that stop the run with a
// message, the tests' independent strict UTF-8 decoder, a white-space test, exact-size
// copies of inputs (so that AddressSanitizer sees any read past a line or a
// token), and comparison of two reading outcomes.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../tests/utf8_reference.hpp"
#include "failure.hpp"
#include "mesh.hpp"
#include "obj_line_rules.hpp"
#include "obj_reader.hpp"

namespace fuzz {

// A property does not hold: say which, and abort so that libFuzzer keeps the
// input. Written to file descriptor 2, since the stream standard error may be
// captured at the time.
[[noreturn]] inline void propertyFailed(const char* file, int line, const char* what,
                                        std::string_view detail) {
  dprintf(2, "\n*** property failed at %s:%d: %s\n", file, line, what);
  if (!detail.empty()) {
    dprintf(2, "*** %.*s\n", static_cast<int>(detail.size()), detail.data());
  }
  std::abort();
}

#define FUZZ_CHECK(condition, what)                           \
  do {                                                        \
    if (!(condition)) {                                       \
      ::fuzz::propertyFailed(__FILE__, __LINE__, (what), {}); \
    }                                                         \
  } while (false)

#define FUZZ_CHECK_DETAIL(condition, what, detail)                  \
  do {                                                              \
    if (!(condition)) {                                             \
      ::fuzz::propertyFailed(__FILE__, __LINE__, (what), (detail)); \
    }                                                               \
  } while (false)

// Shows bytes readably in a property message.
inline std::string escaped(std::string_view bytes) {
  std::string out;
  for (char byte : bytes) {
    auto c = static_cast<unsigned char>(byte);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

// A heap copy of exactly `size` bytes: a read one byte past the end is caught.
struct ExactCopy {
  // An empty copy is a zero-byte allocation, which the sanitizer also guards.
  ExactCopy(const void* data, std::size_t size) : bytes(std::make_unique<char[]>(size)), length(size) {
    if (size != 0) {
      std::memcpy(bytes.get(), data, size);
    }
  }
  explicit ExactCopy(std::string_view text) : ExactCopy(text.data(), text.size()) {}

  std::string_view view() const { return {bytes.get(), length}; }

  std::unique_ptr<char[]> bytes;
  std::size_t length;
};

// Strict UTF-8 by the reference decoder that the tests use too, written
// independently of the converter's. Returns the length of the well-formed
// sequence at the start of [p, p + available), or 0.
inline std::size_t decodeUtf8(const unsigned char* p, std::size_t available, char32_t& code_point) {
  return obj2qvr::testing::decodeUtf8Reference(p, available, code_point);
}

// The code points that separate tokens.
inline bool isWhiteSpace(char32_t c) {
  static constexpr char32_t kSpaces[] = {
      0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
      0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t space : kSpaces) {
    if (c == space) {
      return true;
    }
  }
  return false;
}

// The name of a way of reading, for property messages.
inline const char* describePaths(obj2qvr::ReaderPaths paths) {
  switch (paths) {
    case obj2qvr::ReaderPaths::Best: return "readObjLines (best paths)";
    case obj2qvr::ReaderPaths::Scalar: return "readObjLines (scalar paths)";
    case obj2qvr::ReaderPaths::QuickOnly: return "readObjLines (quick path only)";
    case obj2qvr::ReaderPaths::RulesOnly: return "readObjLines (rules only)";
  }
  return "readObjLines";
}

// Where a reading's lists hand their records: one short chunk, used over and
// over, whose records are copied into `records` each time it comes back. The
// short chunk makes the reader cross the lists' chunk boundaries often, and the
// vector keeps its memory between inputs, where a fresh list of the converter's
// own would take a 2 MiB chunk (advised for a huge page) for its first record,
// far more than reading one fuzzed line costs.
template <class T>
struct GatheredRecords {
  static constexpr std::size_t kChunkRecords = 64;

  obj2qvr::ChunkSink<T> sink() { return {&GatheredRecords::take, this}; }

  static obj2qvr::Chunk<T> take(void* context, T* records, std::size_t count) {
    auto& self = *static_cast<GatheredRecords*>(context);
    if (count != 0) {
      self.records.insert(self.records.end(), records, records + count);
    }
    return {self.chunk.data(), self.chunk.size()};
  }

  std::vector<T> records;
  std::array<T, kChunkRecords> chunk{};
};

// What reading some lines led to: the reader's records and messages, and how
// the reading ended. A reading goes into lists(), between reset() and finish().
struct Outcome {
  // Back to the state before any reading, keeping the memory of the records.
  void reset() {
    gathered_vertices.records.clear();
    gathered_faces.records.clear();
    output.emplace(gathered_vertices.sink(), gathered_faces.sink());
    verdict = obj2qvr::LineVerdict::GoOn;
    failed = false;
    failure_message.clear();
    failure_kind = obj2qvr::FailureKind::Conversion;
    failure_line = 0;
    failure_column = 0;
  }

  obj2qvr::ReadOutput& lists() { return *output; }

  // After the reading, failed or not: every record the lists hold is handed on.
  void finish() { output->handOnRecords(); }

  const std::vector<obj2qvr::Vertices>& vertices() const { return gathered_vertices.records; }
  const std::vector<obj2qvr::Face>& faces() const { return gathered_faces.records; }
  const std::string& messages() const { return output->messages; }

  obj2qvr::LineVerdict verdict = obj2qvr::LineVerdict::GoOn;
  bool failed = false;
  std::string failure_message;
  obj2qvr::FailureKind failure_kind = obj2qvr::FailureKind::Conversion;
  std::uint64_t failure_line = 0;
  std::uint64_t failure_column = 0;

  void recordFailure(const obj2qvr::Failure& failure) {
    failed = true;
    failure_message = failure.message;
    failure_kind = failure.kind;
    failure_line = failure.place.line;
    failure_column = failure.place.column;
  }

 private:
  GatheredRecords<obj2qvr::Vertices> gathered_vertices;
  GatheredRecords<obj2qvr::Face> gathered_faces;
  std::optional<obj2qvr::ReadOutput> output;
};

inline bool sameVertex(const obj2qvr::Vertices& a, const obj2qvr::Vertices& b) {
  for (std::size_t k = 0; k < 3; ++k) {
    if (std::bit_cast<std::uint32_t>(a.vertices[k]) != std::bit_cast<std::uint32_t>(b.vertices[k])) {
      return false;
    }
  }
  return true;
}

inline bool sameFace(const obj2qvr::Face& a, const obj2qvr::Face& b) {
  return a.indices == b.indices && a.colour == b.colour;
}

template <class T, class Same>
bool sameList(const std::vector<T>& a, const std::vector<T>& b, Same same) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same(a[i], b[i])) {
      return false;
    }
  }
  return true;
}

// Two ways of reading the same input must agree on everything visible. The line
// of a failure is compared only when both sides know it.
inline void checkSameOutcome(const Outcome& a, const Outcome& b, const char* what_a, const char* what_b) {
  std::string detail = std::string(what_a) + " vs " + what_b;
  FUZZ_CHECK_DETAIL(a.failed == b.failed, "one reading failed, the other did not",
                    detail + ": " + a.failure_message + " | " + b.failure_message);
  if (a.failed) {
    FUZZ_CHECK_DETAIL(a.failure_message == b.failure_message, "different failure messages",
                      detail + ": " + escaped(a.failure_message) + " | " + escaped(b.failure_message));
    FUZZ_CHECK_DETAIL(a.failure_kind == b.failure_kind, "different failure kinds", detail);
    FUZZ_CHECK_DETAIL(
        a.failure_column == b.failure_column, "different failure columns",
        detail + ": " + std::to_string(a.failure_column) + " | " + std::to_string(b.failure_column));
    if (a.failure_line != 0 && b.failure_line != 0) {
      FUZZ_CHECK_DETAIL(
          a.failure_line == b.failure_line, "different failure lines",
          detail + ": " + std::to_string(a.failure_line) + " | " + std::to_string(b.failure_line));
    }
  } else {
    FUZZ_CHECK_DETAIL(a.verdict == b.verdict, "different verdicts", detail);
  }
  FUZZ_CHECK_DETAIL(a.messages() == b.messages(), "different messages",
                    detail + ": [" + escaped(a.messages()) + "] | [" + escaped(b.messages()) + "]");
  FUZZ_CHECK_DETAIL(sameList(a.vertices(), b.vertices(), sameVertex), "different vertex lists", detail);
  FUZZ_CHECK_DETAIL(sameList(a.faces(), b.faces(), sameFace), "different face lists", detail);
}

}  // namespace fuzz
