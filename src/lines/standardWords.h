// The words of one line of standard G-code, read once and ready to execute.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Value letters, in slot order: a letter's value is values[slot] and its
// presence bit is 1 << slot. Any other letter with its number (N, T, A,
// ...) is read and dropped; an O word is noted (notReadConstructs).
enum StandardSlot : uint8_t {
    kSlotF, kSlotS, kSlotU, kSlotV, kSlotX, kSlotY, kSlotI, kSlotJ, kSlotR, kSlotP, kSlotZ, kSlotL, kSlotQ, kSlotK
};
constexpr int kStandardSlots = 14;
constexpr uint32_t kStandardF = 1u << kSlotF;
constexpr uint32_t kStandardS = 1u << kSlotS;
constexpr uint32_t kStandardU = 1u << kSlotU;
constexpr uint32_t kStandardV = 1u << kSlotV;
constexpr uint32_t kStandardX = 1u << kSlotX;
constexpr uint32_t kStandardY = 1u << kSlotY;
constexpr uint32_t kStandardI = 1u << kSlotI;
constexpr uint32_t kStandardJ = 1u << kSlotJ;
constexpr uint32_t kStandardR = 1u << kSlotR;
constexpr uint32_t kStandardP = 1u << kSlotP;
constexpr uint32_t kStandardZ = 1u << kSlotZ;
constexpr uint32_t kStandardL = 1u << kSlotL;
constexpr uint32_t kStandardQ = 1u << kSlotQ;
constexpr uint32_t kStandardK = 1u << kSlotK;
// A record with this bit is a header line, not a G-code line: its text lies
// in the reader's buffer at textOffset, textLength bytes.
constexpr uint32_t kStandardHeader = 1u << 31;

// Commands without a value of their own.
constexpr uint16_t kStandardDwell = 1u << 0;       // G4
constexpr uint16_t kStandardSetOrigin = 1u << 1;   // G92
constexpr uint16_t kStandardClearOrigin = 1u << 2; // G92.1
constexpr uint16_t kStandardSetOffset = 1u << 3;   // G10 (L2, L20)
constexpr uint16_t kStandardMachine = 1u << 4;     // G53: this line in machine coordinates
constexpr uint16_t kStandardHome = 1u << 5;        // G28: through the given point to stored position 0
constexpr uint16_t kStandardHome2 = 1u << 6;       // G30: ... to stored position 1
constexpr uint16_t kStandardStoreHome = 1u << 7;   // G28.1: store position 0
constexpr uint16_t kStandardStoreHome2 = 1u << 8;  // G30.1: store position 1
constexpr uint16_t kStandardEnd = 1u << 9;         // M2, M30: the program ends after this line
constexpr uint16_t kStandardServo = 1u << 10;      // M300: S is the servo's (the pen's) value
constexpr uint16_t kStandardFan = 1u << 11;        // M106, M107: S is the fan's
constexpr uint16_t kStandardHeld = 1u << 12;       // a code not read that could move the tool: the line moves nothing
// The commands that take the line's coordinate words for themselves.
constexpr uint16_t kStandardOwnWords = kStandardDwell | kStandardSetOrigin | kStandardSetOffset | kStandardHome |
                                       kStandardHome2;

// Constructs the dialect does not read although they could change what the
// job does (StandardWords::notReadConstructs).
constexpr uint8_t kNotReadParameter = 1u << 0;   // '#' inside a line: parameters, expressions
constexpr uint8_t kNotReadExpression = 1u << 1;  // '[': an expression
constexpr uint8_t kNotReadOWord = 1u << 2;       // O: subroutines, loops

// A G or M code the dialect does not read, as StandardWords::notRead holds
// it: 0 none, else 1 + the code x 10 for G and kNotReadM + the code x 10 for
// M (codes below 1000, one decimal).
constexpr uint16_t kNotReadM = 20001;

// The drilling cycles (G73, G81, G82, G83, G85, G89).
constexpr bool isDrillCycle(int motion) {
    return motion == 73 || motion == 81 || motion == 82 || motion == 83 || motion == 85 || motion == 89;
}

// What the reader works out about a plain line (StandardWords::plain), so
// that the executor tells one from the rest with one load and compare: a
// plain line has words among X, Y, S and F only, no other command, modal
// word or construct, and a motion of none, G0, G1 or G25 (G25 with X or Y).
constexpr int8_t kPlainNone = -3;          // not plain: the general path executes it
constexpr int8_t kPlainModalNoPoint = -2;  // no motion word, no X or Y: plain in modal G0 or G1
constexpr int8_t kPlainModal = -1;         // no motion word, X or Y: plain in modal G0, G1 or G25
// 0, 1, 25: plain with the line's own motion word.

// Every G and M word of a line applies; of the words of one group (motion,
// plane, units, distance, laser) the last on the line counts, and so does
// the last occurrence of a repeated value letter. Codes compare by value
// (G01 = G1.0 = G1); a code that is no whole number, or none listed here, is
// ignored, and the first such code that could change where the tool goes or
// what it does is noted in notRead (codes without such an effect, as G94 or
// M8, are not).
//
// Laid out for the executor of a batch: all that a plain line needs
// (present, plain, motion, and the f, s, x and y values) lies in the
// record's first 64 bytes; what only the general path reads stands behind
// the values. (Records are 144 bytes, so those 64 bytes span one or two
// cache lines; a 192-byte record that starts each one on a line of its own
// was slower: docs/performance.md.)
struct alignas(16) StandardWords {
    uint32_t present;     // kStandard* letter bits, or kStandardHeader
    uint32_t textOffset;  // header record: offset of its text; a G-code record in a batch: its line there
    int8_t motion;        // 0, 1, 2, 3, 25, 80 or a drilling cycle (73, 81, 82, 83, 85, 89); -1 none
    int8_t plain;         // kPlain* or the plain line's motion: readStandardWords sets plainClass's
    int8_t plane;         // 17, 18, 19; 0 none
    int8_t units;         // 20, 21; 0 none
    int8_t distance;      // 90, 91; 0 none
    int8_t laser;         // 3, 4, 5 (M3 M4 M5); 0 none
    int8_t coordSystem;   // 1 .. 6 for G54 .. G59; 0 none
    int8_t retract;       // 98, 99 (G98 G99: where a drilling cycle retracts to); 0 none
    double values[kStandardSlots];  // by slot: the present letters' values, else 0
    uint16_t commands;    // kStandard* command bits
    uint8_t notReadConstructs;  // kNotRead* bits
    uint16_t notRead;     // the first G or M code not read (see kNotReadM); 0 none
    uint32_t textLength;  // header record: bytes of its text; else 0

    double f() const { return values[kSlotF]; }
    double s() const { return values[kSlotS]; }
    double u() const { return values[kSlotU]; }
    double v() const { return values[kSlotV]; }
    double x() const { return values[kSlotX]; }
    double y() const { return values[kSlotY]; }
    double i() const { return values[kSlotI]; }
    double j() const { return values[kSlotJ]; }
    double r() const { return values[kSlotR]; }
    double p() const { return values[kSlotP]; }
    double z() const { return values[kSlotZ]; }
    double l() const { return values[kSlotL]; }
    double q() const { return values[kSlotQ]; }
    double k() const { return values[kSlotK]; }
};

static_assert(sizeof(StandardWords) == 144 && offsetof(StandardWords, values) == 16 &&
              offsetof(StandardWords, commands) == 128 && kSlotF < 6 && kSlotS < 6 && kSlotX < 6 && kSlotY < 6,
              "a plain line's fields in the first 64 bytes");

// A record with nothing read (no motion, every value 0, not plain). Stored
// 16 bytes at a time: a plain assignment of the whole record compiles to a
// block fill (rep stos), slow on some processors while other threads run,
// and this happens once a line.
inline void clearStandardWords(StandardWords& words) {
#if defined(__SSE2__)
    char* const bytes = reinterpret_cast<char*>(&words);
    const __m128i zero = _mm_setzero_si128();
    // Written out: a loop of stores is turned into a block fill too.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes), zero);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + 16), zero);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + 32), zero);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + 48), zero);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + 64), zero);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + 80), zero);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + 96), zero);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + 112), zero);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + 128), zero);
    static_assert(sizeof(StandardWords) == 144);
#else
    words = StandardWords{};
#endif
    words.motion = -1;
    words.plain = kPlainNone;
}

// A header line's record: its text at `offset`, `length` bytes.
inline void makeStandardHeader(StandardWords& words, uint32_t offset, uint32_t length) {
    clearStandardWords(words);
    words.present = kStandardHeader;
    words.textOffset = offset;
    words.textLength = length;
}

// True when the line held nothing to execute (blanks, comments, '%').
inline bool isEmptyLine(const StandardWords& words) {
    return words.present == 0 && words.motion < 0 && words.plane == 0 && words.units == 0 && words.distance == 0 &&
           words.laser == 0 && words.coordSystem == 0 && words.retract == 0 && words.commands == 0 && words.notRead == 0 && words.notReadConstructs == 0;
}

// The plain field a record's other fields give (a header record's is kPlainNone).
inline int8_t plainClass(const StandardWords& w) {
    constexpr uint32_t kPlainWords = kStandardX | kStandardY | kStandardS | kStandardF;
    constexpr int8_t kDotMotion = 25;  // G25
    // The group bytes after motion and plain, and commands to notRead, as
    // two words (padding is 0 as clearStandardWords leaves it; were it not,
    // the line would only take the general path).
    uint64_t groups, rest;
    std::memcpy(&groups, &w.motion, 8);
    std::memcpy(&rest, &w.commands, 8);
    static_assert(offsetof(StandardWords, retract) == offsetof(StandardWords, motion) + 7 &&
                  offsetof(StandardWords, plain) == offsetof(StandardWords, motion) + 1 &&
                  offsetof(StandardWords, textLength) == offsetof(StandardWords, commands) + 8);
    if ((w.present & ~kPlainWords) != 0 || (groups >> 16 | rest) != 0) return kPlainNone;  // little-endian
    const bool point = (w.present & (kStandardX | kStandardY)) != 0;
    if (w.motion < 0) return point ? kPlainModal : kPlainModalNoPoint;
    // A dot without a point is stamped where the head is: the general path's.
    return w.motion <= 1 || (w.motion == kDotMotion && point) ? w.motion : kPlainNone;
}

// A converted line as a batch hands it to its caller, a third the size of a
// StandardWords: a plain line's fields themselves, any other line (and a
// header line) the index of its whole record in the batch's second array.
// The caller reads every record a converter wrote a moment before on
// another core, so the bytes a line matter more than the work.
struct alignas(16) PlainWords {
    uint32_t present;  // a plain line's letters (among X, Y, S, F)
    uint32_t general;  // a plain line: its line in the batch (textOffset); another: its whole record's index
    int8_t motion;     // as StandardWords
    int8_t plain;      // as StandardWords; kPlainNone: see `general`
    double values[4];  // f, s, x, y (a plain line's only values)

    double f() const { return values[0]; }
    double s() const { return values[1]; }
    double x() const { return values[2]; }
    double y() const { return values[3]; }
};
static_assert(sizeof(PlainWords) == 48);

// Reads one line (any bytes; the caller has sent a line whose first byte is
// '#' to the header reader). ';' comments to the end of the line, '(' to the
// next ')' or the end; blanks (space, tab, carriage return) and comments may
// stand anywhere, even inside a number; a letter (either case) followed by
// a number is a word, and a letter without one is dropped; a number is an
// optional sign, digits and an optional point, no exponent, read as strtod
// reads that text; a line whose first byte after blanks is '%' is empty.
// The line's bytes may be changed in place and line[length] must be
// writable; nothing is allocated.
void readStandardWords(char* line, size_t length, StandardWords& words);
