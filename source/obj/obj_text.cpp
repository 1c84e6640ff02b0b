// Reading OBJ text that is already in memory, for the library's callers
// (the public readObjText): the block reader over the whole text, a block of
// lines at a time, as the tool reads a file.

#include <string>

#include "mesh.hpp"
#include "message_sink.hpp"
#include "obj_reader.hpp"

namespace obj2qvr {

namespace {

// The text goes to the block reader in blocks of whole lines of about this
// size, and each block's messages to the sink: so that a text of millions of
// messages does not hold all of them at once.
constexpr std::size_t kTextBlockBytes = std::size_t{256} << 10;

// The end of the block of whole lines that starts at `start`: just after the
// last line feed within kTextBlockBytes, or after the first line feed past
// them when one line is longer; the end of the text for its last line.
std::size_t blockEnd(std::string_view text, std::size_t start) {
  if (text.size() - start <= kTextBlockBytes) {
    return text.size();
  }
  std::size_t feed = text.rfind('\n', start + kTextBlockBytes - 1);
  if (feed == std::string_view::npos || feed < start) {
    feed = text.find('\n', start + kTextBlockBytes);
  }
  return feed == std::string_view::npos ? text.size() : feed + 1;
}

}  // namespace

ObjReading readObjText(std::string_view text, const MessageSink& messages, ReaderPaths paths,
                       const std::string& name) {
  KeptMesh mesh(text.size() >= kTextBlockBytes * 8, text.size());
  ReadOutput output(mesh);
  auto handMessagesOn = [&] {
    sendMessages(messages, output.messages);
    output.messages.clear();
  };
  ObjReading reading;
  std::uint64_t lines_read = 0;
  traced(
      traces::kReadObjText,
      [&] {
        for (std::size_t start = 0; start < text.size() && !reading.stopped;) {
          const std::size_t end = blockEnd(text, start);
          reading.stopped =
              readObjLines(text.substr(start, end - start), paths, output, lines_read) == LineVerdict::Stop;
          handMessagesOn();
          start = end;
        }
      },
      [&](FailurePlace& place) {
        if (place.path.empty()) {
          place.path = name;
        }
        handMessagesOn();
      });
  output.handOnRecords();
  reading.mesh.vertices = mesh.vertices.toVector();
  reading.mesh.faces = mesh.faces.toVector();
  return reading;
}

}  // namespace obj2qvr
