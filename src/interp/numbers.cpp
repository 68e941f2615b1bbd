#include "interp/numbers.h"

#include <cfloat>
#include <clocale>
#include <cstdint>
#include <cstdlib>

#if defined(_WIN32)
#include <locale.h>
#elif defined(__APPLE__)
#include <xlocale.h>
#endif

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

// Powers of ten that a double holds exactly.
constexpr double kExactPowers[23] = {
    1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

constexpr uint64_t kExactMantissaLimit = uint64_t(1) << 53;

// The fast path relies on double arithmetic rounding once to 53 bits; with
// excess precision (x87) the product could be rounded twice.
constexpr bool kFastPathSound = FLT_EVAL_METHOD == 0;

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
