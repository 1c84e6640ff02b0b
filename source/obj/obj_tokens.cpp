/*
 * Splits a line into views of its tokens in one pass that also decodes it as UTF-8. Both public
 * functions give that pass a callback, which gets tokens before the rest of the line is checked; a
 * later bad sequence throws and the partial result is dropped.
 */
#include "obj_tokens.hpp"

#include "failure.hpp"
#include "utf8.hpp"

namespace obj2qvr {

namespace {

[[noreturn]] void raiseInvalidUtf8(std::size_t offset) {
  Failure failure(FailureKind::Encoding, "invalid UTF-8 sequence", traces::kSplitTokens);
  // Columns count bytes from one: offset 0 gives column 1.
  failure.place.column = offset + 1;
  throw failure;
}

// Calls on_token with every token of `line`, in order, after checking that the
// whole line is well-formed UTF-8 (up to the first bad sequence, which raises).
template <class OnToken>
void scanTokens(std::string_view line, OnToken&& on_token) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(line.data());
  const std::size_t size = line.size();
  constexpr std::size_t kNone = ~std::size_t{0};
  std::size_t token_start = kNone;
  std::size_t i = 0;
  while (i < size) {
    bool space;
    std::size_t length = 1;
    if (bytes[i] < 0x80) {
      // A line feed separates tokens too, being no kText.
      space = kByteClass[bytes[i]] != kText;
    } else {
      char32_t code_point = 0;
      length = decodeUtf8(bytes + i, bytes + size, code_point);
      if (length == 0) {
        raiseInvalidUtf8(i);
      }
      space = isTokenSpace(code_point);
    }
    if (space) {
      if (token_start != kNone) {
        on_token(line.substr(token_start, i - token_start));
        token_start = kNone;
      }
    } else if (token_start == kNone) {
      token_start = i;
    }
    i += length;
  }
  // No space closes a token that ends the line: in "v 1", "1" is handed on here.
  if (token_start != kNone) {
    on_token(line.substr(token_start));
  }
}

}  // namespace

LineTokens splitTokens(std::string_view line) {
  LineTokens tokens;
  scanTokens(line, [&](std::string_view token) {
    // Seven tokens leave count at 7 but only five stored, so count may exceed the valid indices.
    if (tokens.count < tokens.first.size()) {
      tokens.first[tokens.count] = token;
    }
    ++tokens.count;
  });
  return tokens;
}

std::vector<std::string_view> listTokens(std::string_view line) {
  std::vector<std::string_view> tokens;
  scanTokens(line, [&](std::string_view token) { tokens.push_back(token); });
  return tokens;
}

}  // namespace obj2qvr
