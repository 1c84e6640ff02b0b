// The converter's float conversion of a whole coordinate text, for tools
// that read coordinates as the converter does (the public floatBitsOf).

#include <obj2qvr/obj2qvr.hpp>

#include <bit>

#include "numeric_conversion.hpp"

namespace obj2qvr {

std::optional<std::uint32_t> floatBitsOf(std::string_view text) noexcept {
  const char* cursor = text.data();
  const char* const end = cursor + text.size();
  float value = 0;
  if (scanFloat(&cursor, end, &value) != ConversionError::None || cursor != end) {
    return std::nullopt;
  }
  return std::bit_cast<std::uint32_t>(value);
}

}  // namespace obj2qvr
