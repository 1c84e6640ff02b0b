// The powers of ten that scale a decimal mantissa in the float conversion.
// Internal to the number conversion; the tests check every entry.
#pragma once

#include <array>

#include "extended_float.hpp"

namespace obj2qvr {

// Each the exact power rounded to the nearest extended value (ties to even),
// as its 64-bit significand and the exponent of its last bit, so that no
// compiler's or library's decimal parsing is relied on:
// 10^4096, 10^2048, ..., 10^1 and 10^-4096, 10^-2048, ..., 10^-1.
inline constexpr std::array<ExtendedFloat, 13> kPositivePowersOfTen = {{
    {0xC46052028A20979B, 13543},  // 10^4096
    {0x9E8B3B5DC53D5DE5, 6740},   // 10^2048
    {0xC976758681750C17, 3338},   // 10^1024
    {0xE319A0AEA60E91C7, 1637},   // 10^512
    {0xAA7EEBFB9DF9DE8E, 787},    // 10^256
    {0x93BA47C980E98CE0, 362},    // 10^128
    {0xC2781F49FFCFA6D5, 149},    // 10^64
    {0x9DC5ADA82B70B59E, 43},     // 10^32
    {0x8E1BC9BF04000000, -10},    // 10^16
    {0xBEBC200000000000, -37},    // 10^8
    {0x9C40000000000000, -50},    // 10^4
    {0xC800000000000000, -57},    // 10^2
    {0xA000000000000000, -60},    // 10^1
}};

inline constexpr std::array<ExtendedFloat, 13> kNegativePowersOfTen = {{
    {0xA6DD04C8D2CE9FDE, -13670},  // 10^-4096
    {0xCEAE534F34362DE4, -6867},   // 10^-2048
    {0xA2A682A5DA57C0BE, -3465},   // 10^-1024
    {0x9049EE32DB23D21C, -1764},   // 10^-512
    {0xC0314325637A193A, -914},    // 10^-256
    {0xDDD0467C64BCE4A1, -489},    // 10^-128
    {0xA87FEA27A539E9A5, -276},    // 10^-64
    {0xCFB11EAD453994BA, -170},    // 10^-32
    {0xE69594BEC44DE15B, -117},    // 10^-16
    {0xABCC77118461CEFD, -90},     // 10^-8
    {0xD1B71758E219652C, -77},     // 10^-4
    {0xA3D70A3D70A3D70A, -70},     // 10^-2
    {0xCCCCCCCCCCCCCCCD, -67},     // 10^-1
}};

}  // namespace obj2qvr
