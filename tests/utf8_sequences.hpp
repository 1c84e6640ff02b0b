// Byte sequences at the edges of strict UTF-8, each well-formed or not, that
// the tests put into a line and hold every level of the reader to: the
// tokeniser and the block reader, and the tool end to end.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace obj2qvr::testing {

struct Utf8Sequence {
  const char* name;
  std::string_view bytes;
  bool valid;
  // For an ill-formed sequence: the offset, in `bytes`, of the byte where the
  // first bad sequence starts.
  std::size_t bad_at = 0;
};

inline const std::vector<Utf8Sequence>& utf8Sequences() {
  using namespace std::string_view_literals;
  static const std::vector<Utf8Sequence> sequences = {
      {"OverlongC080", "\xC0\x80"sv, false},
      {"OverlongC0AF", "\xC0\xAF"sv, false},
      {"OverlongC1BF", "\xC1\xBF"sv, false},
      {"OverlongE08080", "\xE0\x80\x80"sv, false},
      {"OverlongE080AF", "\xE0\x80\xAF"sv, false},
      {"OverlongE09FBF", "\xE0\x9F\xBF"sv, false},
      {"SurrogateEDA080", "\xED\xA0\x80"sv, false},
      {"SurrogateEDBFBF", "\xED\xBF\xBF"sv, false},
      {"OverlongF08080AF", "\xF0\x80\x80\xAF"sv, false},
      {"OverlongF08FBFBF", "\xF0\x8F\xBF\xBF"sv, false},
      {"AboveU10FFFF", "\xF4\x90\x80\x80"sv, false},
      {"LeadF5", "\xF5\x80\x80\x80"sv, false},
      {"FiveByteForm", "\xF8\x88\x80\x80\x80"sv, false},
      {"SixByteForm", "\xFC\x84\x80\x80\x80\x80"sv, false},
      {"LeadFE", "\xFE"sv, false},
      {"LeadFF", "\xFF"sv, false},
      {"StrayContinuation80", "\x80"sv, false},
      {"StrayContinuationBF", "a\xBF"sv, false, 1},
      {"ContinuationAfterACompleteCharacter", "\xC3\xA9\x80"sv, false, 2},
      {"Latin1NoBreakSpace", "\xA0"sv, false},
      {"BadSecondByte", "\xE2\x28\xA1"sv, false},
      {"CutShortBeforeLineFeed", "\xE2\x82"sv, false},
      {"CutShortBeforeBlank", "\xF0\x9F\x98 x"sv, false},
      {"NoncharacterUFFFE", "\xEF\xBF\xBE"sv, true},
      {"LargestU10FFFF", "\xF4\x8F\xBF\xBF"sv, true},
      {"BeforeSurrogatesUD7FF", "\xED\x9F\xBF"sv, true},
      {"AfterSurrogatesUE000", "\xEE\x80\x80"sv, true},
      {"SmallestThreeByteU0800", "\xE0\xA0\x80"sv, true},
      {"SmallestFourByteU10000", "\xF0\x90\x80\x80"sv, true},
      {"ControlU0080", "\xC2\x80"sv, true},
  };
  return sequences;
}

}  // namespace obj2qvr::testing
