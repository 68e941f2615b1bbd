// The words of one line of standard G-code, read once and ready to execute.
#pragma once

#include <cstddef>
#include <cstdint>

// Value letters, in slot order: a letter's value is values[slot] and its
// presence bit is 1 << slot. Any other letter with its number (N, T, A,
// ...) is read and dropped; an O word is noted (notReadConstructs).
enum StandardSlot : uint8_t { kSlotF, kSlotS, kSlotU, kSlotV, kSlotX, kSlotY, kSlotI, kSlotJ, kSlotR, kSlotP, kSlotZ };
constexpr int kStandardSlots = 11;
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
// A record with this bit is a header line, not a G-code line: its text lies
// in the reader's buffer at textOffset, textLength bytes.
constexpr uint32_t kStandardHeader = 1u << 31;

// Commands without a value of their own.
constexpr uint8_t kStandardDwell = 1u << 0;     // G4
constexpr uint8_t kStandardSetOrigin = 1u << 1; // G92

// Constructs the dialect does not read although they could change what the
// job does (StandardWords::notReadConstructs).
constexpr uint8_t kNotReadParameter = 1u << 0;   // '#' inside a line: parameters, expressions
constexpr uint8_t kNotReadExpression = 1u << 1;  // '[': an expression
constexpr uint8_t kNotReadOWord = 1u << 2;       // O: subroutines, loops

// A G or M code the dialect does not read, as StandardWords::notRead holds
// it: 0 none, else 1 + the code x 10 for G and kNotReadM + the code x 10 for
// M (codes below 1000, one decimal).
constexpr uint16_t kNotReadM = 20001;

// Every G and M word of a line applies; of the words of one group (motion,
// plane, units, distance, laser) the last on the line counts, and so does
// the last occurrence of a repeated value letter. Codes compare by value
// (G01 = G1.0 = G1); a code that is no whole number, or none listed here, is
// ignored, and the first such code that could change where the tool goes or
// what it does is noted in notRead (codes without such an effect, as G94 or
// M8, are not).
struct StandardWords {
    uint32_t present;     // kStandard* letter bits, or kStandardHeader
    uint32_t textOffset;  // header record: offset of its text; else 0
    uint32_t textLength;  // header record: bytes of its text; else 0
    int8_t motion;        // 0, 1, 2, 3 or 25 (G0 G1 G2 G3 G25); -1 none
    int8_t plane;         // 17, 18, 19; 0 none
    int8_t units;         // 20, 21; 0 none
    int8_t distance;      // 90, 91; 0 none
    int8_t laser;         // 3, 4, 5 (M3 M4 M5); 0 none
    uint8_t commands;     // kStandardDwell, kStandardSetOrigin
    uint8_t notReadConstructs;  // kNotRead* bits
    uint16_t notRead;     // the first G or M code not read (see kNotReadM); 0 none
    double values[kStandardSlots];  // by slot: the present letters' values, else 0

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
};

// True when the line held nothing to execute (blanks, comments, '%').
inline bool isEmptyLine(const StandardWords& words) {
    return words.present == 0 && words.motion < 0 && words.plane == 0 && words.units == 0 && words.distance == 0 &&
           words.laser == 0 && words.commands == 0 && words.notRead == 0 && words.notReadConstructs == 0;
}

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
