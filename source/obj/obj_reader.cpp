#include "obj_reader.hpp"

#include <cassert>
#include <cstring>
#include <string>

#include "failure.hpp"
#include "obj_scalar_scan.hpp"
#include "obj_ssse3_scan.hpp"
#include "obj_tokens.hpp"

namespace obj2qvr {

namespace {

// The first byte at or after p that is not ASCII, or end.
const char* findNonAscii(const char* p, const char* end) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  while (end - p >= 32) {
    std::uint64_t words[4];
    std::memcpy(words, p, sizeof words);
    if (((words[0] | words[1] | words[2] | words[3]) & kHighBits) != 0) {
      break;
    }
    p += 32;
  }
  while (p < end && static_cast<unsigned char>(*p) < 0x80) {
    ++p;
  }
  return p;
}

// Where the block reader stands in its block.
struct BlockCursor {
  BlockCursor(std::string_view block, std::uint64_t lines_before)
      : p(block.data()), end(block.data() + block.size()), feed_end(end), line_count(lines_before) {
    if (!block.empty() && end[-1] != '\n') {
      // Only the last block of a file without a final line feed: a plain
      // search back is as quick as any.
      feed_end = end;
      while (feed_end > p && feed_end[-1] != '\n') {
        --feed_end;
      }
    }
  }

  // Whether a line that ends in a line feed starts at p.
  bool atFullLine() const { return p < feed_end; }
  // Whether the block's last line, without a line feed, starts at p.
  bool atLastLine() const { return p >= feed_end && p < end; }

  // The line that starts at p, line feed included (if it has one).
  std::string_view line() const {
    if (!atFullLine()) {
      return {p, static_cast<std::size_t>(end - p)};
    }
    const void* feed = std::memchr(p, '\n', static_cast<std::size_t>(feed_end - p));
    assert(feed != nullptr);
    return {p, static_cast<std::size_t>(static_cast<const char*>(feed) + 1 - p)};
  }

  // Moves past the line whose line feed is at `feed`, or past `line`.
  void pastFeed(const char* feed) {
    assert(feed >= p && feed < feed_end && *feed == '\n');
    p = feed + 1;
    ++line_count;
  }
  void pastLine(std::string_view handled) {
    assert(handled.data() == p);
    p += handled.size();
    ++line_count;
  }
  void pastRun(const char* next, std::uint64_t lines) {
    assert(next >= p && next <= feed_end);
    p = next;
    line_count += lines;
  }

  // Whether the bytes from the line start at p up to `last` are all ASCII. The
  // first non-ASCII byte is looked for only when a line needs to know, and
  // kept until the reading passes it.
  bool isAscii(const char* last) {
    if (ascii_end == nullptr || ascii_end < p) {
      ascii_end = findNonAscii(p, end);
    }
    return last < ascii_end;
  }

  const char* p;         // start of the next line
  const char* end;       // end of the block
  const char* feed_end;  // lines that start before this end in a line feed
  const char* ascii_end = nullptr;
  std::uint64_t line_count;  // lines of the file before p
};

// The ways a block is read, as the one place below chooses them.
struct Scanners {
  bool vector;  // the SSSE3 kernels for runs of exact-shape lines
  bool exact;   // the scalar exact-shape scanners
  bool quick;   // the quick scanners, and the quick look at other ASCII lines
};

// Whether to offer the next vertex (or face) line to the vector kernels. When
// they turn a line down, they are left alone for that list (they would turn
// down the lines like it as well, and a failed look costs nearly as much as
// reading the line another way) until the exact-shape scanner takes a line
// of that list again.
struct VectorArming {
  bool vertices = true;
  bool faces = true;
};

#if defined(OBJ2QVR_SSSE3_KERNELS)
inline LineRun readVectorRun(const char* p, const char* end, VertexList& vertices) {
  return readVertexRunSsse3(p, end, vertices);
}
inline LineRun readVectorRun(const char* p, const char* end, FaceList& faces) {
  return readFaceRunSsse3(p, end, faces);
}
#endif

[[gnu::always_inline]] inline const char* scanExact(const char* p, const char* end, Vertices& vertex) {
  return scanExactVertex(p, end, vertex);
}
[[gnu::always_inline]] inline const char* scanExact(const char* p, const char* end, Face& face) {
  return scanExactFace(p, end, face);
}
[[gnu::always_inline]] inline const char* scanQuick(const char* p, const char* end, Vertices& vertex) {
  return scanQuickVertex(p, end, vertex);
}
[[gnu::always_inline]] inline const char* scanQuick(const char* p, const char* end, Face& face) {
  return scanQuickFace(p, end, face);
}

// The quicker ways for the line at the cursor, which starts with the command
// letter of `list`, fastest first: a whole run of such lines through the
// vector kernels, then the line alone through the exact-shape scanner, then
// through the quick scanner. Answers false, having read nothing, when the
// line needs the rules.
template <Scanners kUse, class List>
[[gnu::always_inline]] inline bool readQuickly(BlockCursor& cursor, List& list, bool& vector_armed) {
#if defined(OBJ2QVR_SSSE3_KERNELS)
  if constexpr (kUse.vector) {
    if (vector_armed) {
      LineRun run = readVectorRun(cursor.p, cursor.end, list);
      if (run.lines != 0) {
        cursor.pastRun(run.next, run.lines);
        return true;
      }
      vector_armed = false;
    }
  }
#endif
  auto* record = list.nextSlot();
  const char* feed = nullptr;
  if constexpr (kUse.exact) {
    if (cursor.end - cursor.p >= kExactShapeReach) {
      feed = scanExact(cursor.p, cursor.end, *record);
    }
  }
  if (feed != nullptr) [[likely]] {
    vector_armed = true;  // every byte that the exact shapes accept is ASCII
  } else {
    feed = scanQuick(cursor.p, cursor.end, *record);
    if (feed == nullptr || !cursor.isAscii(feed)) {
      return false;
    }
  }
  list.push();
  cursor.pastFeed(feed);
  return true;
}

// The first token of an ASCII line (empty when it has none): in ASCII the
// byte classes split tokens exactly as the UTF-8 tokeniser does.
inline std::string_view asciiCommand(std::string_view line) {
  const char* first = skipBlanks(line.data());
  return {first, static_cast<std::size_t>(skipText(first) - first)};
}

template <Scanners kUse>
LineVerdict readBlock(std::string_view block, ReadOutput& output, std::uint64_t& lines_read) {
  BlockCursor cursor(block, lines_read);
  VectorArming armed;
  LineVerdict verdict = traced(
      traces::kReadObjLines,
      [&] {
        while (cursor.atFullLine()) {
          if constexpr (kUse.quick) {
            // Text right after the letter makes a longer command ("vn", "vt",
            // "fo"), which no scanner takes: such lines skip the attempts.
            // The letter is not the line feed, so the byte after it is in the line.
            if (*cursor.p == 'v') {
              if (classOf(cursor.p[1]) != kText &&
                  readQuickly<kUse>(cursor, output.vertices, armed.vertices)) {
                continue;
              }
            } else if (*cursor.p == 'f') {
              if (classOf(cursor.p[1]) != kText && readQuickly<kUse>(cursor, output.faces, armed.faces)) {
                continue;
              }
            }
          }
          std::string_view line = cursor.line();
          if constexpr (kUse.quick) {
            // Blank lines, comments and other commands in plain ASCII need no
            // token list: the first token is all their rule looks at.
            if (cursor.isAscii(&line.back()) && readOtherLine(asciiCommand(line), output.messages)) {
              cursor.pastLine(line);
              continue;
            }
          }
          LineVerdict line_verdict = readObjLine(line, output);
          cursor.pastLine(line);
          if (line_verdict == LineVerdict::Stop) {
            return LineVerdict::Stop;
          }
        }
        if (cursor.atLastLine()) {
          std::string_view line = cursor.line();
          LineVerdict line_verdict = readObjLine(line, output);
          cursor.pastLine(line);
          return line_verdict;
        }
        return LineVerdict::GoOn;
      },
      [&](FailurePlace& place) {
        place.line = cursor.line_count + 1;
        lines_read = cursor.line_count;
      });
  lines_read = cursor.line_count;
  return verdict;
}

}  // namespace

bool vectorKernelsInUse() {
#if defined(OBJ2QVR_SSSE3_KERNELS)
  // Threading: any thread; set once, by the first call, and only read after it.
  static const bool available = processorHasSsse3();
  return available;
#else
  return false;
#endif
}

LineVerdict readObjLines(std::string_view block, ReaderPaths paths, ReadOutput& output,
                         std::uint64_t& lines_read) {
  // The one place that chooses how lines are read.
  switch (paths) {
    case ReaderPaths::Best:
      if (vectorKernelsInUse()) {
        return readBlock<Scanners{.vector = true, .exact = true, .quick = true}>(block, output, lines_read);
      }
      [[fallthrough]];
    case ReaderPaths::Scalar:
      return readBlock<Scanners{.vector = false, .exact = true, .quick = true}>(block, output, lines_read);
    case ReaderPaths::QuickOnly:
      return readBlock<Scanners{.vector = false, .exact = false, .quick = true}>(block, output, lines_read);
    case ReaderPaths::RulesOnly:
      return readBlock<Scanners{.vector = false, .exact = false, .quick = false}>(block, output, lines_read);
  }
  assert(false);
  return LineVerdict::Stop;
}

}  // namespace obj2qvr
