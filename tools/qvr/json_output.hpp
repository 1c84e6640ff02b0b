// A JSON object written on one line, member by member, for qvr info --json.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qvr {

class JsonObject {
 public:
  JsonObject() : text_("{") {}

  JsonObject& text(std::string_view key, std::string_view value);
  JsonObject& number(std::string_view key, std::uint64_t value);
  JsonObject& boolean(std::string_view key, bool value);
  // A value that is already JSON (an array, an object, null, a number).
  JsonObject& raw(std::string_view key, std::string_view json);

  // The object, closed, with a newline.
  std::string line() const { return text_ + "}\n"; }

 private:
  void key(std::string_view name);
  std::string text_;
};

// `bytes` as a JSON string, quotes included: well-formed UTF-8 as it stands,
// every other byte as the code point of the same value (\u00XX), so that
// any file name gives valid JSON.
std::string jsonString(std::string_view bytes);

}  // namespace qvr
