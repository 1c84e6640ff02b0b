// Handing messages to the caller's sink (MessageSink, in the public header),
// which may leave either of its functions empty.
#pragma once

#include <string_view>

#include "failure.hpp"

namespace obj2qvr {

// Hands `lines` (whole lines, each ending in a line feed) to the sink.
inline void sendMessages(const MessageSink& sink, std::string_view lines) {
  if (!lines.empty() && sink.write) {
    sink.write(lines);
  }
}

inline void flushMessages(const MessageSink& sink) {
  if (sink.flush) {
    sink.flush();
  }
}

}  // namespace obj2qvr
