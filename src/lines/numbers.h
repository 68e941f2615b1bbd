// Number conversions of word texts.
#pragma once

#include <cstddef>
#include <cstdint>

// Powers of ten that a double holds exactly: a mantissa up to
// kExactMantissaLimit divided or multiplied by one of them is the correctly
// rounded value, as strtod gives it.
inline constexpr double kExactPowers[23] = {
    1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

inline constexpr uint64_t kExactMantissaLimit = uint64_t(1) << 53;

// Contract: returns exactly what the C library's atof (strtod in the C locale,
// whatever locale the host process set) returns for the first `length` bytes
// of `text`, as if they were followed by a terminating zero: leading white
// space, sign, digits, point, exponent, "nan", overflow to infinity, underflow.
// text[length] must be writable: the slow path puts a zero there for strtod
// and restores the byte afterwards. Common decimals take an exact fast path.
double parseDecimal(char* text, size_t length);

// The same value as parseDecimal for every input, for callers whose texts lie
// inside a larger buffer: at least 16 bytes after text + length are readable
// (any contents, same allocation), and text[length] is writable as above.
// The common short decimals are then read a word of bytes at a time.
double parseDecimalPadded(char* text, size_t length);

// atoi with a defined range: leading white space, optional sign, decimal
// digits; no digits gives 0; values beyond 32 bits saturate at
// 2147483647 / -2147483648.
int32_t parseInteger(const char* text, size_t length);
