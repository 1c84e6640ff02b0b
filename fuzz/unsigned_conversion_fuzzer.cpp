// convertUnsigned and scanUnsigned on any text, against a reference built on
// std::from_chars: the leading decimal digits are the number (leading zeros
// allowed, nothing past 4294967295); an empty text, a text that does not start
// with a digit and an overflow each fail with their own message, the view left
// as it was. scanUnsigned must give the same answer as the wrapper.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "fuzz_support.hpp"
#include "numeric_conversion.hpp"

namespace {

using namespace obj2qvr;

struct Expected {
  std::optional<std::uint32_t> value;
  std::size_t consumed = 0;
  ConversionError error = ConversionError::None;
  std::string message;
};

Expected reference(std::string_view text) {
  Expected expected;
  if (text.empty()) {
    expected.error = ConversionError::UintEmpty;
    expected.message = "Unexpected end of input when converting from type string to type uint";
    return expected;
  }
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    ++digits;
  }
  if (digits == 0) {
    // The message shows the whole character that starts the text; a byte that
    // starts no well-formed character is shown alone.
    char32_t code_point = 0;
    std::size_t length =
        fuzz::decodeUtf8(reinterpret_cast<const unsigned char*>(text.data()), text.size(), code_point);
    expected.error = ConversionError::UintUnexpected;
    expected.message = "Unexpected '";
    expected.message.append(text.substr(0, length == 0 ? 1 : length));
    expected.message.append("' when converting from type string to type uint");
    return expected;
  }
  std::uint32_t value = 0;
  auto [end, status] = std::from_chars(text.data(), text.data() + digits, value);
  if (status == std::errc::result_out_of_range) {
    expected.error = ConversionError::UintOverflow;
    expected.message = "Overflow in integral conversion";
    return expected;
  }
  FUZZ_CHECK(status == std::errc() && end == text.data() + digits, "from_chars did not read the digits");
  expected.value = value;
  expected.consumed = digits;
  return expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::ExactCopy copy(data, size);
  const std::string_view text = copy.view();
  Expected expected = reference(text);

  std::string_view view = text;
  std::optional<std::uint32_t> value;
  std::string message;
  try {
    value = convertUnsigned(view);
  } catch (const Failure& failure) {
    FUZZ_CHECK(failure.kind == FailureKind::Conversion, "an unsigned failure is not a conversion failure");
    message = failure.message;
  } catch (...) {
    FUZZ_CHECK(false, "convertUnsigned raised something other than a Failure");
  }

  const char* cursor = text.data();
  std::uint32_t scanned = 0xDEADBEEF;
  ConversionError error = scanUnsigned(&cursor, text.data() + text.size(), &scanned);

  if (expected.value) {
    FUZZ_CHECK_DETAIL(value.has_value(), "convertUnsigned failed on a number", fuzz::escaped(message));
    FUZZ_CHECK_DETAIL(*value == *expected.value, "convertUnsigned gave the wrong value",
                      std::to_string(*value) + " instead of " + std::to_string(*expected.value));
    FUZZ_CHECK(
        view.data() == text.data() + expected.consumed && view.size() == text.size() - expected.consumed,
        "convertUnsigned did not stop after the digits");
    FUZZ_CHECK(error == ConversionError::None && scanned == *value && cursor == view.data(),
               "scanUnsigned does not agree with convertUnsigned on a number");
    return 0;
  }
  FUZZ_CHECK(!value.has_value(), "convertUnsigned accepted a text that must fail");
  FUZZ_CHECK_DETAIL(message == expected.message, "wrong failure message",
                    fuzz::escaped(message) + " | expected " + fuzz::escaped(expected.message));
  FUZZ_CHECK(view.data() == text.data() && view.size() == text.size(),
             "a failed conversion changed the text");
  FUZZ_CHECK(error == expected.error, "scanUnsigned failed with a different reason");
  FUZZ_CHECK(cursor == text.data() && scanned == 0xDEADBEEF,
             "a failed scanUnsigned moved the cursor or stored a value");
  return 0;
}
