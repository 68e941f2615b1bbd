#include "lines/standardWords.h"

#include <array>
#include <cstring>

#include "interp/numbers.h"

namespace {

enum ByteClass : uint8_t { kOther, kBlank, kLetter, kDigit, kPoint, kSign, kLineComment, kOpenComment };

constexpr std::array<uint8_t, 256> makeClasses() {
    std::array<uint8_t, 256> classes{};
    for (int c = 'a'; c <= 'z'; ++c) classes[c] = classes[c - 'a' + 'A'] = kLetter;
    for (int c = '0'; c <= '9'; ++c) classes[c] = kDigit;
    classes[' '] = classes['\t'] = classes['\r'] = kBlank;
    classes['.'] = kPoint;
    classes['+'] = classes['-'] = kSign;
    classes[';'] = kLineComment;
    classes['('] = kOpenComment;
    return classes;
}
constexpr std::array<uint8_t, 256> kClassOf = makeClasses();

// Powers of ten that a double holds exactly.
constexpr double kExactPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                   1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr uint64_t kExactMantissa = uint64_t(1) << 53;

// The number after a word letter, as it is read.
struct NumberScan {
    size_t start;       // offset of its first byte in the line
    size_t end;         // offset after its last byte
    uint64_t mantissa;  // significant digits, leading zeros left out
    int digits;         // digits in the mantissa (at most 19)
    int fraction;       // digits after the point, leading zeros included
    bool negative, sign, point, anyDigit, overflow;
};

void startNumber(NumberScan& n, size_t at) {
    n = NumberScan{};
    n.start = n.end = at;
}

// Takes one more byte of the number; false when the byte cannot continue it.
bool continueNumber(NumberScan& n, uint8_t byteClass, unsigned char byte, size_t at) {
    if (byteClass == kDigit) {
        const unsigned digit = byte - '0';
        if (n.mantissa == 0 && digit == 0) {
            // A leading zero adds nothing to the mantissa.
        } else if (n.digits < 19) {
            n.mantissa = n.mantissa * 10 + digit;
            ++n.digits;
        } else {
            n.overflow = true;
        }
        if (n.point) ++n.fraction;
        n.anyDigit = true;
    } else if (byteClass == kPoint && !n.point) {
        n.point = true;
    } else if (byteClass == kSign && !n.sign && !n.point && !n.anyDigit) {
        n.sign = true;
        n.negative = byte == '-';
    } else {
        return false;
    }
    if (n.start == n.end) n.start = at;
    n.end = at + 1;
    return true;
}

// The bytes of a number that blanks or comments split, moved together at its
// start; returns their count.
size_t compactNumber(char* line, const NumberScan& n) {
    size_t out = n.start;
    for (size_t at = n.start; at < n.end; ++at) {
        const unsigned char byte = static_cast<unsigned char>(line[at]);
        const uint8_t byteClass = kClassOf[byte];
        if (byteClass == kOpenComment) {
            const void* close = std::memchr(line + at, ')', n.end - at);
            at = static_cast<size_t>(static_cast<const char*>(close) - line);  // the number goes on after it
        } else if (byteClass != kBlank) {
            line[out++] = static_cast<char>(byte);
        }
    }
    return out - n.start;
}

// strtod of the number's text: a division of two exact doubles when the
// digits allow it (correctly rounded, as strtod is), else strtod itself.
double numberValue(char* line, const NumberScan& n) {
    if (!n.overflow && n.mantissa <= kExactMantissa && n.fraction <= 22) {
        const double value = static_cast<double>(n.mantissa) / kExactPowers[n.fraction];
        return n.negative ? -value : value;
    }
    const size_t length = compactNumber(line, n);
    return parseDecimal(line + n.start, length);
}

// A command code by value, or -1 when it is no whole number from 0 to 127.
int commandCode(double value) {
    if (!(value >= 0 && value <= 127)) return -1;
    const int code = static_cast<int>(value);
    return code == value ? code : -1;
}

void applyG(StandardWords& w, int code) {
    switch (code) {
    case 0: case 1: case 2: case 3: case 25: w.motion = static_cast<int8_t>(code); break;
    case 4: w.commands |= kStandardDwell; break;
    case 17: case 18: case 19: w.plane = static_cast<int8_t>(code); break;
    case 20: case 21: w.units = static_cast<int8_t>(code); break;
    case 90: case 91: w.distance = static_cast<int8_t>(code); break;
    case 92: w.commands |= kStandardSetOrigin; break;
    default: break;  // unknown or without effect here
    }
}

void applyWord(StandardWords& w, char letter, double value) {
    switch (letter) {
    case 'f': w.present |= kStandardF; w.f = value; break;
    case 's': w.present |= kStandardS; w.s = value; break;
    case 'u': w.present |= kStandardU; w.u = value; break;
    case 'v': w.present |= kStandardV; w.v = value; break;
    case 'x': w.present |= kStandardX; w.x = value; break;
    case 'y': w.present |= kStandardY; w.y = value; break;
    case 'i': w.present |= kStandardI; w.i = value; break;
    case 'j': w.present |= kStandardJ; w.j = value; break;
    case 'r': w.present |= kStandardR; w.r = value; break;
    case 'p': w.present |= kStandardP; w.p = value; break;
    case 'g': applyG(w, commandCode(value)); break;
    case 'm': {
        const int code = commandCode(value);
        if (code == 3 || code == 4 || code == 5) w.laser = static_cast<int8_t>(code);
        break;
    }
    default: break;  // N, T, Z, A and the rest: read by no command
    }
}

}  // namespace

void readStandardWords(char* line, size_t length, StandardWords& words) {
    words = StandardWords{};
    words.motion = -1;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(line);
    size_t at = 0;
    while (at < length && kClassOf[bytes[at]] == kBlank) ++at;
    if (at < length && bytes[at] == '%') return;  // a program delimiter line

    char letter = 0;  // the word letter whose number is being read, or 0
    NumberScan number{};
    auto finishWord = [&] {
        if (letter != 0 && number.anyDigit) applyWord(words, letter, numberValue(line, number));
        letter = 0;
    };
    while (at < length) {
        const unsigned char byte = bytes[at];
        const uint8_t byteClass = kClassOf[byte];
        switch (byteClass) {
        case kBlank:
            break;
        case kLineComment:
            at = length;
            continue;
        case kOpenComment: {
            const void* close = std::memchr(line + at + 1, ')', length - at - 1);
            at = close ? static_cast<size_t>(static_cast<const char*>(close) - line) : length;
            break;
        }
        case kLetter:
            finishWord();
            letter = static_cast<char>(byte | 0x20);
            startNumber(number, at + 1);
            break;
        case kDigit:
        case kPoint:
        case kSign:
            if (letter != 0 && continueNumber(number, byteClass, byte, at)) break;
            finishWord();  // the byte belongs to no word
            break;
        default:
            finishWord();
            break;
        }
        ++at;
    }
    finishWord();
}
