#include "obj_record_count.hpp"

#include <cstring>

#include "obj_tokens.hpp"
#include "utf8.hpp"

namespace obj2qvr {

namespace {

// Whether the character at p (p < end) is white space, with its length.
inline bool spaceAt(const unsigned char* p, const unsigned char* end, std::size_t& length) {
  if (*p < 0x80) {
    length = 1;
    return kByteClass[*p] != kText;
  }
  char32_t code_point = 0;
  length = decodeUtf8(p, end, code_point);
  if (length == 0) {
    length = 1;
    return false;
  }
  return isTokenSpace(code_point);
}

// 'v' or 'f' when the first token of the line [p, end) is "v" or "f", else 0.
char commandLetterOf(const unsigned char* p, const unsigned char* end) {
  std::size_t length = 0;
  while (p < end && spaceAt(p, end, length)) {
    p += length;
  }
  if (p == end || (*p != 'v' && *p != 'f')) {
    return 0;
  }
  const char letter = static_cast<char>(*p);
  ++p;
  return p == end || spaceAt(p, end, length) ? letter : 0;
}

}  // namespace

RecordLineCounts countRecordLines(std::string_view block) {
  RecordLineCounts counts;
  const auto* p = reinterpret_cast<const unsigned char*>(block.data());
  const unsigned char* const end = p + block.size();
  while (p < end) {
    const auto* feed =
        static_cast<const unsigned char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    const unsigned char* line_end = feed != nullptr ? feed + 1 : end;
    char letter;
    // fast path: the command letter and a plain blank, as nearly every mesh line starts
    if ((p[0] == 'v' || p[0] == 'f') && line_end - p >= 2 && (p[1] == ' ' || p[1] == '\t')) {
      letter = static_cast<char>(p[0]);
    } else {
      letter = commandLetterOf(p, line_end);
    }
    counts.vertex_lines += letter == 'v' ? 1 : 0;
    counts.face_lines += letter == 'f' ? 1 : 0;
    ++counts.lines;
    p = line_end;
  }
  return counts;
}

}  // namespace obj2qvr
