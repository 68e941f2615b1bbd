// Number conversions of word texts.
#pragma once

#include <bit>
#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <cstring>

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

namespace numbersDetail {

// The fast paths rely on double arithmetic rounding once to 53 bits; with
// excess precision (x87) the product could be rounded twice.
constexpr bool kFastPathSound = FLT_EVAL_METHOD == 0;

// Word-at-a-time reading of up to 16 bytes. The byte at the lowest address
// is the lowest byte of a word, so the padded reader needs a little-endian host
// (every target the add-on ships for); elsewhere it uses the byte loop.
constexpr bool kWordsInOrder = std::endian::native == std::endian::little;

constexpr uint64_t kEveryByte = 0x0101010101010101;
constexpr uint64_t kZeros = kEveryByte * '0';

inline uint64_t loadWord(const unsigned char* p) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

// The value of eight digit values in the bytes of a word, the first in the
// lowest byte: pairs, then fours, in three multiplies.
inline uint64_t eightDigits(uint64_t digits) {
    digits = digits * 10 + (digits >> 8); // byte 2i: the pair 2i, 2i + 1
    const uint64_t pairs = 0x000000ff000000ff;
    return ((digits & pairs) * (100 + (uint64_t(1000000) << 32)) +
            ((digits >> 16) & pairs) * (1 + (uint64_t(10000) << 32))) >>
           32;
}

// The exact powers of ten up to 10^15 and their negatives: dividing by -10^k
// gives the negated quotient, so the sign costs no operation of its own.
constexpr double kSignedPowers[2][16] = {
    {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15},
    {-1e0, -1e1, -1e2, -1e3, -1e4, -1e5, -1e6, -1e7, -1e8, -1e9, -1e10, -1e11, -1e12, -1e13, -1e14, -1e15}};

// Bytes 0 .. i - 1 of a word set, for i up to 8: a load where the variable
// shift would cost several instructions on the baseline instruction set.
constexpr uint64_t kLowBytes[9] = {0,
                                   0xff,
                                   0xffff,
                                   0xffffff,
                                   0xffffffff,
                                   0xffffffffff,
                                   0xffffffffffff,
                                   0xffffffffffffff,
                                   0xffffffffffffffff};

// The integer of the `count` digits in the first 8 bytes at `body` (8
// readable), `whole` of them before a point when `notPointed` is 0 (all ones:
// no point). Cutting out the byte at `whole` moves the bytes above it down by
// one; without a point the mask keeps them all. Digits become 0..9 by an
// exclusive or, which unlike a subtraction never borrows from a neighbour.
inline uint64_t shortDigitsValue(const unsigned char* body, unsigned whole, unsigned count, uint64_t notPointed) {
    uint64_t digits = loadWord(body) ^ kZeros;
    // whole is 8 only without a point, where notPointed keeps every byte anyway.
    const uint64_t keep = kLowBytes[whole] | notPointed;
    digits = (digits & keep) | ((digits >> 8) & ~keep);
    // Bytes 0 .. count - 1 are digits: shifted to the top, zeros lead.
    return eightDigits(digits << (8 * (8 - count)));
}

}  // namespace numbersDetail

// parseDecimalPadded for a caller that has classified the bytes of the text
// already (the line reader, which looks at every byte of a line anyway): bit
// i of `nonDigits` and `points` says whether text[i] is not an ASCII digit
// and whether it is a point, for i below length; the bytes after the text
// as parseDecimalPadded needs them. The same value for every input; the
// common texts, an optional sign and at most 8 more bytes of
// digits with at most one point, are read without looking at the bytes again.
inline double parseDecimalClassified(char* text, size_t length, uint64_t nonDigits, uint64_t points) {
    using namespace numbersDetail;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    const unsigned char first = p[0];  // readable even when length is 0
    const size_t signLength = (first == '-') | (first == '+');
    const size_t n = length - signLength;  // bytes after the sign
    if (kFastPathSound && kWordsInOrder && n - 1 < 8) {
        const uint64_t inText = (uint64_t(1) << n) - 1;
        const uint64_t others = (nonDigits >> signLength) & inText;
        // At most one byte that is not a digit, that one a point, and a digit besides.
        if (((others & (others - 1)) | (others & ~(points >> signLength))) == 0 && others != inText) {
            const bool pointed = others != 0;
            const unsigned whole = static_cast<unsigned>(std::countr_zero(others | uint64_t(1) << n));
            const unsigned count = static_cast<unsigned>(n) - pointed;
            const uint64_t value = shortDigitsValue(p + signLength, whole, count, uint64_t(pointed) - 1);
            // At most 8 digits: exact as a double, and the power at most 10^8.
            return static_cast<double>(static_cast<int64_t>(value)) / kSignedPowers[first == '-'][count - whole];
        }
    }
    return parseDecimalPadded(text, length);
}
