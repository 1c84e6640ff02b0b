// Conversion of the numeric tokens of an OBJ file: a 32-bit float for vertex
// coordinates and an unsigned 32-bit integer for face corners. Each reads the
// longest prefix of its text that fits its syntax and leaves the rest unread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "plain_decimal.hpp"

namespace obj2qvr {

// Why a conversion failed. `None` is success.
enum class ConversionError : std::uint8_t {
  None,
  FloatEmpty,             // "Floating point conversion error"
  FloatBadLetters,        // "error converting input to floating point"
  FloatNoDigits,          // "no digits seen"
  FloatExponentRequired,  // "Floating point parsing: exponent is required"
  FloatEndAfterExponent,  // "Unexpected end of input"
  FloatNoExponentDigits,  // "No digits seen."
  FloatRange,             // "Range error"
  UintEmpty,              // "Unexpected end of input when converting from type string to type uint"
  UintUnexpected,         // "Unexpected 'C' when converting from type string to type uint"
  UintOverflow,           // "Overflow in integral conversion"
};

// Reads a float from [*cursor, end). On success stores the value, moves *cursor
// past the number and returns None; on failure returns the reason and leaves
// both untouched. Never reads outside the range, never throws or allocates.
// Tries the fast path for plain decimals first (inline, so that the reader's
// loop pays no call for them), then that for short decimals, then the whole
// algorithm.
inline ConversionError scanFloat(const char** cursor, const char* end, float* value) noexcept;

// scanFloat for a text that the fast path for plain decimals turns down: the
// fast path for short decimals (numbers with an exponent part or more digits),
// then the whole algorithm.
ConversionError scanFloatPastPlain(const char** cursor, const char* end, float* value) noexcept;

// The whole algorithm of scanFloat, without the fast paths.
ConversionError scanFloatInFull(const char** cursor, const char* end, float* value) noexcept;

// The same for an unsigned 32-bit integer (decimal digits, no sign).
ConversionError scanUnsigned(const char** cursor, const char* end, std::uint32_t* value) noexcept;

// The failure message for `error`, given the whole text handed to the conversion.
std::string describeConversionError(ConversionError error, std::string_view text);

// Converts the beginning of `text` and shortens `text` to what follows the
// number. On failure raises a Failure with the exact message and leaves `text`
// unchanged.
float convertFloat(std::string_view& text);
std::uint32_t convertUnsigned(std::string_view& text);

}  // namespace obj2qvr

namespace obj2qvr {

inline ConversionError scanFloat(const char** cursor, const char* end, float* value) noexcept {
  return scanPlainDecimal(cursor, end, value) ? ConversionError::None
                                              : scanFloatPastPlain(cursor, end, value);
}

}  // namespace obj2qvr
