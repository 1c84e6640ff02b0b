// The C library's record of the processor's features, where it keeps one
// (glibc 2.33 on): it asked the processor once at start-up, for its own string
// functions, so reading the record costs no query. Its header spells its
// answers `_Bool`, which only GCC takes in C++: other compilers, and other C
// libraries, leave CPU_FEATURE_ACTIVE undefined and the kernels' checks ask
// the processor themselves.
#pragma once

#if __has_include(<sys/platform/x86.h>) && defined(__GNUC__) && !defined(__clang__)
#include <sys/platform/x86.h>
#endif
