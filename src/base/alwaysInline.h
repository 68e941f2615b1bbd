// For the few functions of the per-line path that the compiler declines to
// inline on its own: a call there saves and restores most registers for a
// body of a few dozen instructions.
#pragma once

#if defined(_MSC_VER)
#define GCODE_ALWAYS_INLINE __forceinline
#else
#define GCODE_ALWAYS_INLINE inline __attribute__((always_inline))
#endif
