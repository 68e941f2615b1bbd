#include "lines/standardWords.h"

#include <array>
#include <cstring>

#include "base/alwaysInline.h"
#include "lines/numbers.h"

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
    if (!n.overflow && n.mantissa <= kExactMantissaLimit && n.fraction <= 22) {
        const double value = static_cast<double>(n.mantissa) / kExactPowers[n.fraction];
        return n.negative ? -value : value;
    }
    const size_t length = compactNumber(line, n);
    return parseDecimal(line + n.start, length);
}

// A code the dialect does not read, as notRead holds it; 0 for one that
// changes neither where the tool goes nor what it does here (feed per
// minute, cutter and length compensation off, path modes, canned cycles
// off; coolant and air).
uint16_t notReadCode(double value, bool m) {
    if (!(value >= 0 && value < 1000)) return m ? kNotReadM : 1;  // an odd code is noted as 0
    const int tenths = static_cast<int>(value * 10 + 0.5);
    static constexpr int kHarmlessG[] = {400, 490, 610, 640, 940};
    static constexpr int kHarmlessM[] = {70, 80, 90};
    if (m) {
        for (int code : kHarmlessM) {
            if (tenths == code) return 0;
        }
        return static_cast<uint16_t>(kNotReadM + tenths);
    }
    for (int code : kHarmlessG) {
        if (tenths == code) return 0;
    }
    return static_cast<uint16_t>(1 + tenths);
}

// A G code not read: noted, and unless it is harmless the line is held.
void noteNotReadG(StandardWords& w, double value) {
    const uint16_t code = notReadCode(value, false);
    if (code == 0) return;
    w.commands |= kStandardHeld;
    if (w.notRead == 0) w.notRead = code;
}

void noteNotReadM(StandardWords& w, double value) {
    if (w.notRead == 0) w.notRead = notReadCode(value, true);
}

// A code in tenths (G28.1 is 281), or -1 when it is no multiple of a tenth
// from 0 to 999.9. The value is compared exactly: G1.05 is no code.
int codeTenths(double value) {
    if (!(value >= 0 && value < 1000)) return -1;
    const int tenths = static_cast<int>(value * 10 + 0.5);
    return tenths / 10.0 == value ? tenths : -1;
}

// A G code in tenths (codeTenths), `value` its value for a code not read.
void applyGTenths(StandardWords& w, int tenths, double value) {
    switch (tenths) {
    case 0: case 10: case 20: case 30: case 250: case 800:
    case 730: case 810: case 820: case 830: case 850: case 890:
        w.motion = static_cast<int8_t>(tenths / 10);
        break;
    case 980: case 990: w.retract = static_cast<int8_t>(tenths / 10); break;
    case 40: w.commands |= kStandardDwell; break;
    case 100: w.commands |= kStandardSetOffset; break;
    case 170: case 180: case 190: w.plane = static_cast<int8_t>(tenths / 10); break;
    case 200: case 210: w.units = static_cast<int8_t>(tenths / 10); break;
    case 280: w.commands |= kStandardHome; break;
    case 281: w.commands |= kStandardStoreHome; break;
    case 300: w.commands |= kStandardHome2; break;
    case 301: w.commands |= kStandardStoreHome2; break;
    case 530: w.commands |= kStandardMachine; break;
    case 540: case 550: case 560: case 570: case 580: case 590:
        w.coordSystem = static_cast<int8_t>(tenths / 10 - 53);
        break;
    case 900: case 910: w.distance = static_cast<int8_t>(tenths / 10); break;
    case 920: w.commands |= kStandardSetOrigin; break;
    case 921: w.commands |= kStandardClearOrigin; break;
    default: noteNotReadG(w, value); break;
    }
}

void applyMTenths(StandardWords& w, int tenths, double value) {
    switch (tenths) {
    case 20: case 300: w.commands |= kStandardEnd; break;
    case 30: case 40: case 50: w.laser = static_cast<int8_t>(tenths / 10); break;
    case 1060: case 1070: w.commands |= kStandardFan; break;
    case 3000: w.commands |= kStandardServo; break;
    default: noteNotReadM(w, value); break;
    }
}

void applyG(StandardWords& w, double value) { applyGTenths(w, codeTenths(value), value); }

void applyM(StandardWords& w, double value) { applyMTenths(w, codeTenths(value), value); }

// What a letter (either case) does: a value slot, a command, or nothing.
constexpr uint8_t kWordG = kStandardSlots;
constexpr uint8_t kWordM = kStandardSlots + 1;
constexpr uint8_t kWordIgnored = kStandardSlots + 2;  // N, T, A and the rest: read by no command
constexpr uint8_t kWordO = kStandardSlots + 3;        // noted, not read
constexpr uint8_t kNoWord = 0xff;                      // not a letter

constexpr std::array<uint8_t, 256> makeWordKinds() {
    std::array<uint8_t, 256> kinds{};
    for (auto& kind : kinds) kind = kNoWord;
    const char letters[] = {'f', 's', 'u', 'v', 'x', 'y', 'i', 'j', 'r', 'p', 'z', 'l', 'q', 'k'};  // slot order
    for (int c = 'a'; c <= 'z'; ++c) {
        uint8_t kind = kWordIgnored;
        for (int slot = 0; slot < kStandardSlots; ++slot) {
            if (letters[slot] == c) kind = static_cast<uint8_t>(slot);
        }
        if (c == 'g') kind = kWordG;
        if (c == 'm') kind = kWordM;
        if (c == 'o') kind = kWordO;
        kinds[c] = kinds[c - 'a' + 'A'] = kind;
    }
    return kinds;
}
constexpr std::array<uint8_t, 256> kWordKindOf = makeWordKinds();
static_assert(kWordKindOf['X'] == kSlotX && kWordKindOf['p'] == kSlotP && kWordKindOf['1'] == kNoWord);

GCODE_ALWAYS_INLINE void applyWord(StandardWords& w, uint8_t kind, double value) {
    if (kind < kStandardSlots) {
        w.present |= 1u << kind;
        w.values[kind] = value;
    } else if (kind == kWordG) {
        applyG(w, value);
    } else if (kind == kWordM) {
        applyM(w, value);
    } else if (kind == kWordO) {
        w.notReadConstructs |= kNotReadOWord;
    }
}

bool isDigit(unsigned char byte) { return static_cast<unsigned>(byte - '0') < 10; }

// The lines of nearly every job: words of a letter and a number of at most
// 19 significant digits, blanks only between words, no comment. Returns
// false as soon as the line is anything else; `words` is then read again
// by the general scan.
bool readPlainLine(const unsigned char* bytes, size_t length, StandardWords& words) {
    size_t at = 0;
    while (at < length) {
        if (bytes[at] == ' ') {
            ++at;
            continue;
        }
        const uint8_t kind = kWordKindOf[bytes[at++]];
        if (kind == kNoWord) return false;
        bool negative = false;
        if (at < length && (bytes[at] == '-' || bytes[at] == '+')) negative = bytes[at++] == '-';
        // Digits, a point, digits: leading zeros add nothing to the mantissa,
        // and more than 19 digits in all, which it might not hold, go to the
        // general scan.
        uint64_t mantissa = 0;
        const size_t whole = at;
        for (; at < length && isDigit(bytes[at]); ++at) mantissa = mantissa * 10 + (bytes[at] - '0');
        size_t digits = at - whole;
        int fraction = 0;
        if (at < length && bytes[at] == '.') {
            const size_t first = ++at;
            for (; at < length && isDigit(bytes[at]); ++at) mantissa = mantissa * 10 + (bytes[at] - '0');
            fraction = static_cast<int>(at - first);
            digits += at - first;
        }
        if (digits == 0 || digits > 19 || mantissa > kExactMantissaLimit || fraction > 22) return false;
        if (at < length && kWordKindOf[bytes[at]] == kNoWord) {
            // Only blanks may follow, and then no more of a number.
            if (bytes[at] != ' ') return false;
            size_t next = at + 1;
            while (next < length && bytes[next] == ' ') ++next;
            if (next < length && kWordKindOf[bytes[next]] == kNoWord) return false;
            at = next;
        }
        const double value = static_cast<double>(mantissa) / kExactPowers[fraction];
        // A G or M code of whole tenths below 1000 (G1, G01, G1.0, M3) is
        // told from its digits: codeTenths of its value would say the same.
        if ((kind == kWordG || kind == kWordM) && !negative && fraction <= 1 && mantissa < 10000 / (fraction == 0 ? 10 : 1)) {
            const int tenths = static_cast<int>(fraction == 0 ? mantissa * 10 : mantissa);
            if (kind == kWordG) {
                applyGTenths(words, tenths, value);
            } else {
                applyMTenths(words, tenths, value);
            }
            continue;
        }
        applyWord(words, kind, negative ? -value : value);
    }
    return true;
}

}  // namespace

namespace {

void readGeneralLine(char* line, size_t length, StandardWords& words) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(line);
    size_t at = 0;
    while (at < length && kClassOf[bytes[at]] == kBlank) ++at;
    if (at < length && bytes[at] == '%') return;  // a program delimiter line

    uint8_t kind = kNoWord;  // what the word whose number is being read is, or kNoWord
    NumberScan number{};
    auto finishWord = [&] {
        if (kind != kNoWord && number.anyDigit) applyWord(words, kind, numberValue(line, number));
        kind = kNoWord;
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
            kind = kWordKindOf[byte];
            startNumber(number, at + 1);
            break;
        case kDigit:
        case kPoint:
        case kSign:
            if (kind != kNoWord && continueNumber(number, byteClass, byte, at)) break;
            finishWord();  // the byte belongs to no word
            break;
        default:
            finishWord();
            if (byte == '#') words.notReadConstructs |= kNotReadParameter;
            if (byte == '[') words.notReadConstructs |= kNotReadExpression;
            break;
        }
        ++at;
    }
    finishWord();
}

}  // namespace

void readStandardWords(char* line, size_t length, StandardWords& words) {
    clearStandardWords(words);
    if (!readPlainLine(reinterpret_cast<const unsigned char*>(line), length, words)) {
        clearStandardWords(words);
        readGeneralLine(line, length, words);
    }
    words.plain = plainClass(words);
}
