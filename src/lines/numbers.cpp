#include "lines/numbers.h"

#include <bit>
#include <cfloat>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#include <locale.h>
#elif defined(__APPLE__)
#include <xlocale.h>
#endif

// Every x86-64 compiler has SSE2; MSVC says so only by the target.
#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define GCODE_SSE2 1
#else
#define GCODE_SSE2 0
#endif

using namespace numbersDetail;

namespace {

// atof follows the process locale, and a host (Electron, GTK) may have set
// LC_NUMERIC to one with a decimal comma. Job files always use '.', so the slow
// path converts in a "C" locale object made once.
#if defined(_WIN32)
using NumberLocale = _locale_t;
NumberLocale makeCLocale() { return _create_locale(LC_ALL, "C"); }
double strtodInC(const char* text, NumberLocale locale) { return _strtod_l(text, nullptr, locale); }
#else
using NumberLocale = locale_t;
NumberLocale makeCLocale() { return newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr)); }
double strtodInC(const char* text, NumberLocale locale) { return strtod_l(text, nullptr, locale); }
#endif

NumberLocale cLocale() {
    static const NumberLocale locale = makeCLocale();
    return locale;
}

bool isCSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// The prefix both C conversions accept: white space, then one optional sign.
// Moves `p` past it and returns whether the sign was a minus.
inline bool skipSpaceAndSign(const unsigned char*& p, const unsigned char* end) {
    while (p < end && isCSpace(*p)) ++p;
    if (p < end && (*p == '+' || *p == '-')) return *p++ == '-';
    return false;
}

// The text is zero-terminated for strtod at text[length]; the byte there is
// put back before returning.
double slowDecimal(char* text, size_t length) {
    char saved = text[length];
    text[length] = '\0';
    double value = strtodInC(text, cLocale());
    text[length] = saved;
    return value;
}

// Bit i of each mask stands for byte i of 16.
struct ByteClasses {
    uint32_t nonDigits; // not an ASCII digit
    uint32_t points;    // '.'
};

#if GCODE_SSE2
inline ByteClasses classifyBytes(const unsigned char* bytes) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
    const __m128i value = _mm_sub_epi8(v, _mm_set1_epi8('0'));
    const __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(value, _mm_set1_epi8(9)), value);
    return {~static_cast<uint32_t>(_mm_movemask_epi8(digit)) & 0xffff,
            static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('.'))))};
}
#else
constexpr uint64_t kHighBits = kEveryByte * 0x80;

// The high bits of the bytes of a word gathered into 8 bits; the multiply
// moves bit 8i + 7 to bit 56 + i without carries.
inline uint32_t gatherHighBits(uint64_t highBits) {
    return static_cast<uint32_t>(((highBits >> 7) * 0x0102040810204080) >> 56);
}

inline uint32_t nonDigitBits(uint64_t word) {
    const uint64_t low7 = word & ~kHighBits;
    const uint64_t atLeast0 = low7 + kEveryByte * (0x80 - '0'); // high bit set from '0' on
    const uint64_t beyond9 = low7 + kEveryByte * (0x7f - '9');  // high bit set from ':' on
    return gatherHighBits(~(atLeast0 & ~beyond9 & ~word) & kHighBits);
}

inline uint32_t pointBits(uint64_t word) {
    const uint64_t x = word ^ (kEveryByte * '.'); // a point becomes a zero byte
    return gatherHighBits(~(((x & ~kHighBits) + ~kHighBits) | x) & kHighBits);
}

inline ByteClasses classifyBytes(const unsigned char* bytes) {
    const uint64_t lo = loadWord(bytes);
    const uint64_t hi = loadWord(bytes + 8);
    return {nonDigitBits(lo) | nonDigitBits(hi) << 8, pointBits(lo) | pointBits(hi) << 8};
}
#endif

constexpr uint64_t kIntegerPowers[9] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

} // namespace

// Fast path: a decimal of at most 19 significant digits whose value fits 2^53
// and whose power of ten is exact within 1e22. Then value = digits * 10^e (or
// / 10^-e) is one IEEE operation on two exact operands, hence correctly rounded
// and bit-equal to strtod. Everything else (hex, inf, nan, long or huge or tiny
// numbers) goes to strtod on the same bytes.
double parseDecimal(char* text, size_t length) {
    if (!kFastPathSound) {
        return slowDecimal(text, length);
    }
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* end = p + length;
    const bool negative = skipSpaceAndSign(p, end);
    if (p == end) {
        return 0.0;
    }
    if (!isDigit(*p) && *p != '.') {
        // "inf", "infinity", "nan", "nan(...)" need strtod; anything else is
        // not a number at all.
        unsigned char c = *p | 0x20;
        return (c == 'i' || c == 'n') ? slowDecimal(text, length) : 0.0;
    }
    if (*p == '0' && p + 1 < end && (p[1] | 0x20) == 'x') {
        return slowDecimal(text, length); // hexadecimal float
    }

    // The common case: at most 19 digits in all, so they fit 64 bits without
    // any check per digit; leading zeros add nothing to the value.
    {
        const unsigned char* q = p;
        uint64_t value = 0;
        while (q < end && isDigit(*q)) value = value * 10 + (*q++ - '0');
        int64_t count = q - p;
        int64_t fraction = 0;
        if (q < end && *q == '.') {
            const unsigned char* f = ++q;
            while (q < end && isDigit(*q)) value = value * 10 + (*q++ - '0');
            fraction = q - f;
        }
        count += fraction;
        if (count <= 19 && (q == end || (*q | 0x20) != 'e')) {
            if (count == 0) return 0.0;  // ".", "-.": no conversion, a positive zero
            if (value == 0) return negative ? -0.0 : 0.0;
            if (value <= kExactMantissaLimit && fraction <= 22) {
                double v = static_cast<double>(value);
                v = fraction == 0 ? v : v / kExactPowers[fraction];
                return negative ? -v : v;
            }
        }
    }

    uint64_t digits = 0;
    int significant = 0;    // digits accumulated after leading zeros
    int64_t exponent10 = 0; // decimal exponent of the last digit; 64 bits for gigabytes of zeros
    bool sawDigit = false;
    for (; p < end && isDigit(*p); ++p) {
        sawDigit = true;
        if (digits == 0 && *p == '0') {
            continue;
        }
        if (++significant > 19) {
            return slowDecimal(text, length);
        }
        digits = digits * 10 + (*p - '0');
    }
    if (p < end && *p == '.') {
        for (++p; p < end && isDigit(*p); ++p) {
            sawDigit = true;
            --exponent10;
            if (digits == 0 && *p == '0') {
                continue;
            }
            if (++significant > 19) {
                return slowDecimal(text, length);
            }
            digits = digits * 10 + (*p - '0');
        }
    }
    if (!sawDigit) {
        return 0.0; // ".", "-.", ".e1": no conversion, a positive zero
    }
    if (p < end && (*p | 0x20) == 'e') {
        const unsigned char* q = p + 1;
        bool negativeExponent = false;
        if (q < end && (*q == '+' || *q == '-')) {
            negativeExponent = *q == '-';
            ++q;
        }
        if (q < end && isDigit(*q)) {
            int explicitExponent = 0;
            for (; q < end && isDigit(*q); ++q) {
                if (explicitExponent > 100000) {
                    // Far beyond any double: only zero survives without strtod.
                    if (digits != 0) {
                        return slowDecimal(text, length);
                    }
                    continue;
                }
                explicitExponent = explicitExponent * 10 + (*q - '0');
            }
            exponent10 += negativeExponent ? -explicitExponent : explicitExponent;
        }
        // An 'e' without digits ends the number before it, as in strtod.
    }

    if (digits == 0) {
        return negative ? -0.0 : 0.0;
    }
    if (digits > kExactMantissaLimit || exponent10 < -22 || exponent10 > 22) {
        return slowDecimal(text, length);
    }
    double value = static_cast<double>(digits);
    value = exponent10 < 0 ? value / kExactPowers[-exponent10] : value * kExactPowers[exponent10];
    return negative ? -value : value;
}

int32_t parseInteger(const char* text, size_t length) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    if (length - 1 < 2) {
        // g and m words are nearly always one or two digits ("1", "90"): both
        // bytes are read, the same one twice for a single digit.
        const unsigned first = p[0] - unsigned('0');
        const unsigned last = p[length - 1] - unsigned('0');
        if ((first <= 9) & (last <= 9)) {
            return static_cast<int32_t>(length == 1 ? first : first * 10 + last);
        }
    }
    const unsigned char* end = p + length;
    const bool negative = skipSpaceAndSign(p, end);
    // The magnitude stops growing once it passes the 32-bit range, so any
    // number of digits accumulates without overflow.
    constexpr int64_t kLimit = int64_t(INT32_MAX) + 1;
    int64_t magnitude = 0;
    for (; p < end && isDigit(*p); ++p) {
        if (magnitude < kLimit) {
            magnitude = magnitude * 10 + (*p - '0');
        }
    }
    if (negative) {
        return magnitude >= kLimit ? INT32_MIN : static_cast<int32_t>(-magnitude);
    }
    return magnitude > INT32_MAX ? INT32_MAX : static_cast<int32_t>(magnitude);
}

// The common word text, an optional sign and at most 16 more bytes of digits
// with at most one point, is read a word at a time: masks of the bytes that
// are not digits and of the points give the length of both digit runs, the
// point is cut out, and the digits are aligned to the end of a word and
// converted eight at a time. Within 8 bytes after the sign, which nearly every
// text fits, no branch depends on the digit counts, which vary from word to
// word and make byte loops mispredict. The value is then one IEEE division as
// in parseDecimal (at most 16 digits, so the power is at most 10^15 and
// exact); every other text goes to parseDecimal.
double parseDecimalPadded(char* text, size_t length) {
    if (!kFastPathSound || !kWordsInOrder) {
        return parseDecimal(text, length);
    }
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    const unsigned char first = p[0]; // readable even when length is 0
    const size_t signLength = (first == '-') | (first == '+');
    const size_t n = length - signLength; // bytes after the sign
    if (n - 1 >= 16) {                    // also no text at all, or a sign alone
        return parseDecimal(text, length);
    }
    const unsigned char* body = p + signLength;
    // Bytes from n on are padding, outside the text.
    const ByteClasses classes = classifyBytes(body);
    const uint32_t inText = ~(~uint32_t(0) << n);
    const uint32_t others = classes.nonDigits & inText;
    // At most one byte that is not a digit, that one a point, and a digit besides.
    if (((others & (others - 1)) | (others & ~classes.points)) != 0 || others == inText) {
        return parseDecimal(text, length); // exponent, hex, inf, nan, space, garbage, "."
    }
    const bool pointed = others != 0;
    // Digits before the point (all of them without one), in all, and after it.
    const unsigned whole = static_cast<unsigned>(std::countr_zero(others | uint32_t(1) << n));
    const unsigned count = static_cast<unsigned>(n) - pointed;
    const unsigned fraction = count - whole;
    // Cutting out the byte at `whole` moves the bytes above it down by one;
    // without a point the mask keeps them all. Digits become 0..9 by an
    // exclusive or, which unlike a subtraction never borrows from a neighbour.
    const uint64_t notPointed = uint64_t(pointed) - 1;
    uint64_t value;
    if (n <= 8) {
        value = shortDigitsValue(body, whole, count, notPointed);
    } else {
        uint64_t lo = loadWord(body) ^ kZeros;
        uint64_t hi = loadWord(body + 8) ^ kZeros;
        const uint64_t keepLo = (whole >= 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * whole)) - 1) | notPointed;
        const uint64_t keepHi = (whole < 8 ? 0 : (uint64_t(1) << (8 * (whole - 8) & 63)) - 1) | notPointed;
        lo = (lo & keepLo) | (((lo >> 8) | (hi << 56)) & ~keepLo);
        hi = (hi & keepHi) | ((hi >> 8) & ~keepHi);
        // At least eight digits: lo holds the first eight, hi leads with the
        // other 0 .. 8.
        const unsigned rest = count - 8;
        const uint64_t restValue = eightDigits(hi << (8 * (8 - rest) & 63)) & (uint64_t(0) - (rest != 0));
        value = eightDigits(lo) * kIntegerPowers[rest] + restValue;
    }
    // With a point there are at most 15 digits, so the value is below 2^53 and
    // exact as a double; without one, the conversion of the integer is itself
    // the one correct rounding and the division by 1 changes nothing (nor
    // costs a branch). The value is below 10^16, so the signed conversion
    // serves, which needs no test of the top bit.
    return static_cast<double>(static_cast<int64_t>(value)) / kSignedPowers[first == '-'][fraction];
}
