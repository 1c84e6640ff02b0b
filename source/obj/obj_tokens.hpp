// The tokens of an OBJ line: the maximal runs of characters that are not white
// space, the whole line decoded as strict UTF-8. Also the byte classes that the
// quick scanners use to step over ASCII blanks and token text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace obj2qvr {

// Classes of the bytes below 0x80. Bytes from 0x80 up count as text here and
// are only ever judged by the UTF-8 decoder.
enum : std::uint8_t { kText = 0, kBlank = 1, kFeed = 2 };

inline constexpr std::array<std::uint8_t, 256> kByteClass = [] {
  std::array<std::uint8_t, 256> classes{};
  for (int c : {0x09, 0x0B, 0x0C, 0x0D, 0x20}) {
    classes[static_cast<std::size_t>(c)] = kBlank;
  }
  classes['\n'] = kFeed;
  return classes;
}();

inline std::uint8_t classOf(char c) { return kByteClass[static_cast<unsigned char>(c)]; }

// Steps over ASCII blanks, or over ASCII token text (and any byte from 0x80
// up). Neither looks for the end of the buffer: the caller makes sure that a
// line feed follows.
inline const char* skipBlanks(const char* p) {
  while (classOf(*p) == kBlank) {
    ++p;
  }
  return p;
}

inline const char* skipText(const char* p) {
  while (classOf(*p) == kText) {
    ++p;
  }
  return p;
}

// What the line rules need of a line's tokens: the first five and how many
// there are.
struct LineTokens {
  std::array<std::string_view, 5> first;
  std::size_t count = 0;
};

// Splits `line` into its tokens, keeping the first five. Tokens are views into
// `line`. Raises "invalid UTF-8 sequence" (with the byte column of the bad
// sequence in its place) when the line is not well-formed, whatever tokens
// came before.
LineTokens splitTokens(std::string_view line);

// Every token of `line`, in order; raises like splitTokens.
std::vector<std::string_view> listTokens(std::string_view line);

}  // namespace obj2qvr
