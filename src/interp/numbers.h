// Number conversions of word texts.
#pragma once

#include <cstddef>
#include <cstdint>

// Contract: returns exactly what the C library's atof (strtod in the C locale,
// whatever locale the host process set) returns for the first `length` bytes
// of `text`, as if they were followed by a terminating zero: leading white
// space, sign, digits, point, exponent, "nan", overflow to infinity, underflow.
// text[length] must be writable: the slow path puts a zero there for strtod
// and restores the byte afterwards. Common decimals take an exact fast path.
double parseDecimal(char* text, size_t length);

// atoi with a defined range: leading white space, optional sign, decimal
// digits; no digits gives 0; values beyond 32 bits saturate at
// 2147483647 / -2147483648.
int32_t parseInteger(const char* text, size_t length);

// Job files repeat the same short number texts over and over (a raster row's
// X positions recur in every row, powers come from a small range), so the
// interpreter keeps the values of recent texts of up to 8 bytes. A memo hit
// returns exactly what parseDecimal returned for the same bytes.
struct DecimalMemo {
    struct Entry {
        uint64_t text;    // the bytes, little end first, zero-padded
        uint32_t length;  // 0: empty entry
        double value;
    };
    static constexpr size_t kEntries = 4096;
    Entry entries[kEntries] = {};
};

// parseDecimal through the memo; same contract as parseDecimal.
double memoDecimal(DecimalMemo& memo, char* text, size_t length);
