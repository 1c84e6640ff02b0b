// qvr to-obj: a QVR mesh written back as Wavefront OBJ text that obj2qvr
// converts to the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvr {

// Room enough for any coordinate's text.
inline constexpr std::size_t kCoordinateTextRoom = 48;

// Writes into `out` the text of the coordinate with bit pattern `bits` that
// obj2qvr reads back as exactly `bits`, and answers its length: the shortest
// decimal that does; else the shortest correctly rounded decimal in exponent
// form that does, up to nine significant digits; else the
// exact hexadecimal form (0x1.8p+3), which always does. Infinities are "inf"
// and "-inf". Every NaN is "nan", which obj2qvr reads as 0x7FC00000: OBJ text
// has no way to write another NaN.
std::size_t objCoordinateText(std::uint32_t bits, char* out);

// The exact hexadecimal text of a finite coordinate ("-0x1.8p+3", "0x0p+0"),
// which obj2qvr reads back exactly: the last resort of objCoordinateText.
std::size_t hexCoordinateText(std::uint32_t bits, char* out);

}  // namespace qvr
