#include "obj_line_rules.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

#include "failure.hpp"
#include "numeric_conversion.hpp"
#include "obj_tokens.hpp"

namespace obj2qvr {

namespace {

// Adds the line of the three parts. A short one, as nearly every message is
// (an exporter's thousands of "Unsupported command" lines), is assembled on
// the stack and added in one step rather than in four appends; inlined, so
// that its fixed parts are copied as constants.
[[gnu::always_inline]] inline void addMessage(std::string& messages, std::string_view first,
                                              std::string_view second = {}, std::string_view third = {}) {
  std::array<char, 64> line;
  if (first.size() + second.size() + third.size() < line.size()) {
    char* end = std::copy(first.begin(), first.end(), line.data());
    end = std::copy(second.begin(), second.end(), end);
    end = std::copy(third.begin(), third.end(), end);
    *end++ = '\n';
    messages.append(line.data(), static_cast<std::size_t>(end - line.data()));
    return;
  }
  messages.append(first).append(second).append(third).push_back('\n');
}

// A line that the QVR format cannot hold: the message, the line itself, and stop.
LineVerdict rejectLine(const char* message, std::string_view line, std::string& messages) {
  addMessage(messages, message);
  addMessage(messages, line);
  return LineVerdict::Stop;
}

// Places a failure raised for `token` at the token's byte column in `line`.
auto atToken(std::string_view token, std::string_view line) {
  return [token, line](FailurePlace& place) {
    place.column = static_cast<std::uint64_t>(token.data() - line.data()) + 1;
  };
}

LineVerdict readVertex(std::string_view line, const LineTokens& tokens, ReadOutput& output) {
  if (tokens.count > 4) {
    // The fourth coordinate, and anything after it, is never looked at.
    addMessage(output.messages, "Warning: vertices ",
               std::to_string(output.vertices_before + output.vertices.size()), " uses W value");
  } else if (tokens.count < 4) {
    return rejectLine("Fewer than 3 coordinates per vertex not supported", line, output.messages);
  }
  Vertices vertex{};
  for (std::size_t k = 0; k < 3; ++k) {
    std::string_view text = tokens.first[k + 1];
    vertex.vertices[k] = traced(
        traces::kReadVertex, [&] { return convertFloat(text); }, atToken(tokens.first[k + 1], line));
  }
  output.vertices.push_back(vertex);
  return LineVerdict::GoOn;
}

LineVerdict readFace(std::string_view line, const LineTokens& tokens, ReadOutput& output) {
  if (tokens.count > 4) {
    return rejectLine("More than 3 vertices per face not supported", line, output.messages);
  }
  if (tokens.count < 4) {
    return rejectLine("Fewer than 3 vertices per face not supported", line, output.messages);
  }
  Face face{};
  for (std::size_t k = 0; k < 3; ++k) {
    // Only the vertex reference counts: texture and normal references after the
    // first '/' are ignored without being looked at.
    std::string_view token = tokens.first[k + 1];
    std::string_view vertex_reference = token.substr(0, token.find('/'));
    face.indices[k] = zeroBasedIndex(traced(
        traces::kReadFace, [&] { return convertUnsigned(vertex_reference); }, atToken(token, line)));
  }
  output.faces.push_back(face);
  return LineVerdict::GoOn;
}

}  // namespace

bool readOtherLine(std::string_view command, std::string& messages) {
  if (command == "v" || command == "f") {
    return false;
  }
  if (!command.empty()) {
    addMessage(messages, "Unsupported command: '", command, "'");
  }
  return true;
}

LineVerdict readObjLine(std::string_view line, ReadOutput& output) {
  return traced(traces::kReadObjLine, [&] {
    LineTokens tokens = splitTokens(line);
    std::string_view command = tokens.count != 0 ? tokens.first[0] : std::string_view();
    if (readOtherLine(command, output.messages)) {
      return LineVerdict::GoOn;
    }
    return command == "v" ? readVertex(line, tokens, output) : readFace(line, tokens, output);
  });
}

}  // namespace obj2qvr
