#include <gtest/gtest.h>

#include "testText.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lines/numbers.h"

namespace {

// parseDecimal on a private copy followed by a sentinel byte, which the slow
// path borrows and must put back.
double decimalOf(const std::string& text) {
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('#');
    double value = parseDecimal(buffer.data(), text.size());
    EXPECT_EQ(buffer.back(), '#') << "byte after the text not restored";
    EXPECT_TRUE(std::equal(text.begin(), text.end(), buffer.begin())) << "text changed";
    return value;
}

// What may follow a text in a line buffer: bytes that would continue a
// number (digits, a point, an exponent, a sign) if a reader looked past the
// length, a zero, and bytes that are nothing.
const std::string kPaddings[] = {
    "0123456789012345", "................", ".5.5.5.5.5.5.5.5", "e5e5e5e5e5e5e5e5",
    "-1-1-1-1-1-1-1-1", std::string(16, '\0'), "\x80\xff x;\t\n$)Y9E+.0ab", "9999999999999999",
};

// parseDecimalPadded on a copy followed by exactly 16 bytes of `padding`, so
// that a sanitizer build catches a read beyond them.
double paddedDecimalOf(const std::string& text, const std::string& padding) {
    std::vector<char> buffer(text.begin(), text.end());
    buffer.insert(buffer.end(), padding.begin(), padding.begin() + 16);
    double value = parseDecimalPadded(buffer.data(), text.size());
    EXPECT_TRUE(std::equal(padding.begin(), padding.begin() + 16, buffer.begin() + text.size()))
        << "padding changed";
    EXPECT_TRUE(std::equal(text.begin(), text.end(), buffer.begin())) << "text changed";
    return value;
}

// parseDecimalClassified on the same copy, with the masks of non-digits and
// points a plain byte loop gives for the text and its padding (the line
// reader's masks cover the bytes after a text too).
double classifiedDecimalOf(const std::string& text, const std::string& padding) {
    std::vector<char> buffer(text.begin(), text.end());
    buffer.insert(buffer.end(), padding.begin(), padding.begin() + 16);
    uint64_t nonDigits = 0, points = 0;
    for (size_t i = 0; i < std::min<size_t>(buffer.size(), 64); ++i) {
        const unsigned char c = static_cast<unsigned char>(buffer[i]);
        nonDigits |= uint64_t(c < '0' || c > '9') << i;
        points |= uint64_t(c == '.') << i;
    }
    return parseDecimalClassified(buffer.data(), text.size(), nonDigits, points);
}

void expectBits(const std::string& text, double expected, double actual, const std::string* padding) {
    if (std::memcmp(&expected, &actual, sizeof(double)) != 0) {
        ADD_FAILURE() << "text \"" << printable(text) << "\": strtod " << expected << " (" << std::hexfloat
                      << expected << "), "
                      << (padding ? "parseDecimalPadded or parseDecimalClassified, padding \"" + printable(*padding) + "\","
                                  : "parseDecimal")
                      << " " << actual << " (" << actual << ")" << std::defaultfloat;
    }
}

// Bit-for-bit comparison with strtod (the test process runs in the C locale),
// so NaN signs and payloads and negative zero count; all three readers, the
// padded and the classified one with every padding.
void expectSameAsStrtod(const std::string& text) {
    double expected = std::strtod(text.c_str(), nullptr);
    expectBits(text, expected, decimalOf(text), nullptr);
    for (const std::string& padding : kPaddings) {
        expectBits(text, expected, paddedDecimalOf(text, padding), &padding);
        expectBits(text, expected, classifiedDecimalOf(text, padding), &padding);
    }
}

int32_t referenceInteger(const std::string& text) {
    errno = 0;
    long long value = std::strtoll(text.c_str(), nullptr, 10);
    return static_cast<int32_t>(std::clamp<long long>(value, INT32_MIN, INT32_MAX));
}

void expectSameInteger(const std::string& text) {
    int32_t expected = referenceInteger(text);
    int32_t actual = parseInteger(text.data(), text.size());
    if (expected != actual) {
        ADD_FAILURE() << "text \"" << printable(text) << "\": expected " << expected << ", got " << actual;
    }
}

std::string digitString(std::mt19937_64& random, int count) {
    std::string digits;
    for (int i = 0; i < count; ++i) {
        digits += static_cast<char>('0' + random() % 10);
    }
    return digits;
}

// A decimal-looking text: optional white space, sign, 1..40 digits with a
// point somewhere, an exponent of any size, and trailing garbage.
std::string randomDecimalText(std::mt19937_64& random) {
    static const char spaces[] = " \t\r\v\f\n";
    static const char garbage[] = "xyzgfmuvsr;()abcdEe+-.\t \x80\xff";
    std::string text;
    if (random() % 4 == 0) {
        for (int i = 0, n = 1 + random() % 3; i < n; ++i) {
            text += spaces[random() % 6];
        }
    }
    switch (random() % 4) {
    case 0: text += '-'; break;
    case 1: text += '+'; break;
    default: break;
    }
    int count = 1 + static_cast<int>(random() % 40);
    if (random() % 3 == 0) {
        count = 1 + static_cast<int>(random() % 8); // short decimals dominate real files
    }
    std::string digits = digitString(random, count);
    if (random() % 5 == 0) {
        digits.insert(0, std::string(1 + random() % 6, '0'));
    }
    if (random() % 3 != 0) {
        digits.insert(random() % (digits.size() + 1), 1, '.');
    }
    text += digits;
    if (random() % 3 == 0) {
        text += (random() % 2) ? 'e' : 'E';
        switch (random() % 3) {
        case 0: text += '-'; break;
        case 1: text += '+'; break;
        default: break;
        }
        static const int exponents[] = {0, 1, 5, 15, 22, 23, 37, 200, 290, 308, 309, 320, 324, 330, 400, 99999, 123456789};
        int exponent = (random() % 2) ? static_cast<int>(random() % 30)
                                      : exponents[random() % (sizeof exponents / sizeof exponents[0])];
        if (random() % 10 != 0) { // sometimes an exponent letter without digits
            text += std::to_string(exponent);
        }
    }
    if (random() % 3 == 0) {
        for (int i = 0, n = 1 + random() % 3; i < n; ++i) {
            text += garbage[random() % (sizeof garbage - 1)];
        }
    }
    return text;
}

// Exact decimal of m * 2^-k (m odd and 54 bits wide, so it lies halfway
// between two doubles), as digits with a point: m * 5^k / 10^k.
std::string halfwayText(uint64_t m, int k) {
    std::string digits = std::to_string(m);
    for (int i = 0; i < k; ++i) { // digits *= 5, by hand to stay exact
        int carry = 0;
        for (size_t j = digits.size(); j-- > 0;) {
            int product = (digits[j] - '0') * 5 + carry;
            digits[j] = static_cast<char>('0' + product % 10);
            carry = product / 10;
        }
        if (carry != 0) {
            digits.insert(digits.begin(), static_cast<char>('0' + carry));
        }
    }
    if (static_cast<int>(digits.size()) <= k) {
        digits.insert(0, std::string(k - digits.size() + 1, '0'));
    }
    digits.insert(digits.size() - k, 1, '.');
    return digits;
}

} // namespace

TEST(Numbers, DecimalSpecialTextsMatchStrtod) {
    const std::string long1(5000, '1');
    const std::string cases[] = {
        "", "0", "-0", "+0", "-0.0", "-.0", "-0.", "0.0e-99999", "-0e999999999999", "00000", "-000.000e5",
        ".", "+", "-", "-.", "+.", "e5", "E5", ".e1", "-.e1", "1e", "1e+", "1e-", "1E+x", "1.5e", "2.e3", ".5",
        "nan", "-nan", "+nan", "NaN", "nan(12ab)", "-nan(12ab)", "nan()", "nan(", "nan(x y)", "n", "na", "nanx",
        "inf", "-inf", "INF", "infinity", "-Infinity", "infinit", "infx", "i",
        "0x1p3", "0X1P-3", "-0x.8", "0x", "0xg", "0x1.fffffffffffffp1023",
        "1e308", "1.7976931348623157e308", "1.7976931348623159e308", "1e309", "-1e400",
        "4.9e-324", "2.4703282292062327e-324", "2.4703282292062328e-324", "1e-400", "-1e-400",
        "2.2250738585072011e-308", "2.2250738585072014e-308",
        "9007199254740992", "9007199254740993", "9007199254740995", "9007199254740993.0000000000001",
        "1e22", "1e23", "123456789012345678e-10", "1234567890123456789", "12345678901234567890",
        "0.1", "0.2", "0.3", "1.1", "3.14159", "100.9", "-5.5", "10", "1000000000000000000000",
        "  \t\r\v\f\n42", " - 5", "--5", "+-5", "5-", "1 2", "1\t2",
        std::string("1\0" "23", 4), std::string("\0" "5", 2), std::string("12\0" "e5", 5),
        "\x80" "1", "1\x80", "\xff", "10z5", "10e5", "5i3j4", "1z5", "1.5.5", "1..5", "-+1", "0.x", "1-",
        "1234567890123456", "-123456789012345.6", ".123456789012345", "123456789012345.", "12345678.1234567",
        long1, "0." + long1, long1 + "e-5000", long1 + "e-4990", "0." + std::string(4000, '0') + "1",
        std::string(3000, '0') + "1.5", "1." + std::string(3000, '0') + "1", "1." + std::string(3000, '9'),
    };
    for (const std::string& text : cases) {
        expectSameAsStrtod(text);
    }
    // The bytes next to the digits and the point, and the same with the high
    // bit set, where a byte-class test by arithmetic goes wrong first.
    for (char c : {'-', '.', '/', '0', '9', ':', '\xae', '\xaf', '\xb0', '\xb9', '\xba'}) {
        for (const char* around : {"1#", "#1", "12#5", "-0.5#", "1234567#", "12345678#9", "1.2345678901234#"}) {
            std::string text = around;
            text[text.find('#')] = c;
            expectSameAsStrtod(text);
        }
    }
}

TEST(Numbers, DecimalTextsOfEveryLengthMatchStrtod) {
    // Each length from 0 to 40 with every sign and every place of the point:
    // where the word-wise reader's runs, cut and alignment change, and where
    // it hands over to the byte loop.
    std::mt19937_64 random(16);
    const char* const signs[] = {"", "-", "+"};
    for (int length = 0; length <= 40; ++length) {
        for (const char* sign : signs) {
            const int digits = length - static_cast<int>(std::strlen(sign));
            if (digits < 0) {
                continue;
            }
            for (int point = -1; point < digits; ++point) { // -1: no point
                const int count = point < 0 ? digits : digits - 1;
                for (const std::string& body : {digitString(random, count), std::string(count, '9'),
                                                std::string(count / 2, '0') + digitString(random, count - count / 2)}) {
                    std::string text = sign + body;
                    if (point >= 0) {
                        text.insert(std::strlen(sign) + point, 1, '.');
                    }
                    expectSameAsStrtod(text);
                }
            }
            if (HasFailure()) {
                return;
            }
        }
    }
}

TEST(Numbers, DecimalGeneratedTextsMatchStrtod) {
    std::mt19937_64 random(20240611);
    for (int i = 0; i < 300000; ++i) {
        expectSameAsStrtod(randomDecimalText(random));
        if (HasFailure()) {
            return; // one reported text is enough to debug
        }
    }
}

TEST(Numbers, DecimalRoundTripTextsMatchStrtod) {
    // Printed doubles of every magnitude, subnormals included, at 1..25 digits.
    std::mt19937_64 random(7);
    char text[64];
    for (int i = 0; i < 100000; ++i) {
        uint64_t bits = random();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        if (!std::isfinite(value)) {
            continue;
        }
        int precision = 1 + static_cast<int>(random() % 25);
        std::snprintf(text, sizeof text, (random() % 2) ? "%.*e" : "%.*g", precision, value);
        expectSameAsStrtod(text);
        std::snprintf(text, sizeof text, "%.*f", static_cast<int>(random() % 8), value / 1e300 * 1e3);
        expectSameAsStrtod(text);
        if (HasFailure()) {
            return;
        }
    }
}

TEST(Numbers, DecimalHalfwayCasesMatchStrtod) {
    // Exact midpoints between neighbouring doubles and texts one digit off them:
    // where a careless conversion rounds the wrong way.
    std::mt19937_64 random(99);
    for (int i = 0; i < 50000; ++i) {
        uint64_t m = (uint64_t(1) << 53) | (random() & ((uint64_t(1) << 53) - 1)) | 1;
        int k = static_cast<int>(random() % 26);
        std::string half = halfwayText(m, k);
        expectSameAsStrtod(half);
        expectSameAsStrtod(half + "1");
        expectSameAsStrtod(half + "0000000000000000000001");
        std::string below = half;
        for (size_t j = below.size(); j-- > 0;) { // minus one in the last digit
            if (below[j] == '.') {
                continue;
            }
            if (below[j] != '0') {
                --below[j];
                break;
            }
            below[j] = '9';
        }
        expectSameAsStrtod(below);
        expectSameAsStrtod(below + "9999999999");
        uint64_t small = (random() % (uint64_t(1) << 20)) | 1; // short midpoints below 2^53 too
        expectSameAsStrtod(halfwayText(small, k) + "e-" + std::to_string(random() % 330));
        if (HasFailure()) {
            return;
        }
    }
}

TEST(Numbers, DecimalIgnoresTheProcessLocale) {
    // A host may switch LC_NUMERIC to a decimal-comma locale; job files still use '.'.
    const char* commaLocales[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "de_DE", "fr_FR"};
    std::string previous = std::setlocale(LC_NUMERIC, nullptr);
    const char* chosen = nullptr;
    for (const char* name : commaLocales) {
        if (std::setlocale(LC_NUMERIC, name) != nullptr) {
            chosen = name;
            break;
        }
    }
    if (chosen == nullptr) {
        GTEST_SKIP() << "no decimal-comma locale installed";
    }
    const std::string longText = "0." + std::string(30, '3') + "e1"; // takes the slow path
    double slow = decimalOf(longText);
    double fast = decimalOf("1.5");
    std::setlocale(LC_NUMERIC, previous.c_str());
    EXPECT_EQ(fast, 1.5);
    EXPECT_EQ(slow, std::strtod(longText.c_str(), nullptr)) << "locale " << chosen;
}

TEST(Numbers, IntegerTexts) {
    struct Case {
        std::string text;
        int32_t expected;
    };
    const Case cases[] = {
        {"", 0},
        {"0", 0},
        {"7", 7},
        {"42", 42},
        {"90", 90},
        {"09", 9},
        {"9x", 9},
        {"x9", 0},
        {"/", 0}, // the bytes either side of the digits
        {":", 0},
        {"1:", 1},
        {"-1", -1},
        {" 5", 5},
        {"  \t\v\f\r\n-17", -17},
        {"+5", 5},
        {"-", 0},
        {"+", 0},
        {"- 5", 0},
        {"--5", 0},
        {"12abc", 12},
        {"1.9", 1},
        {"-1.9", -1},
        {".5", 0},
        {"1e5", 1},
        {"2147483647", 2147483647},
        {"2147483648", 2147483647},
        {"-2147483648", INT32_MIN},
        {"-2147483649", INT32_MIN},
        {"99999999999", 2147483647},
        {"-99999999999999999999999", INT32_MIN},
        {std::string(5000, '9'), 2147483647},
        {"-" + std::string(5000, '9'), INT32_MIN},
        {std::string(5000, '0') + "7", 7},
        {std::string("1\0" "2", 3), 1},
        {"256", 256},
        {"\x80" "1", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("text \"" + printable(c.text) + "\"");
        EXPECT_EQ(parseInteger(c.text.data(), c.text.size()), c.expected);
    }
}

TEST(Numbers, IntegerGeneratedTextsMatchSaturatedStrtoll) {
    std::mt19937_64 random(5);
    for (int i = 0; i < 100000; ++i) {
        expectSameInteger(randomDecimalText(random));
        if (HasFailure()) {
            return;
        }
    }
}
