// The words of one line with their values converted, ready to execute.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lines/tokenizer.h"

// Converting every word of a line once, when it is read, costs the same as
// converting it when the interpreter asks (each word is read at most once and
// the conversions are pure), and lets a reader thread do it ahead of the
// interpreter. Absent letters read as 0, as the lazy reads did. The r word
// is never read and not kept.
struct alignas(16) LineWords {
    uint32_t present;  // bit i: the letter of slot i occurred (WordTable's bits)
    int32_t g, m;      // saturating integers of the g and m texts
    uint32_t unused;   // 0: the doubles start 16 bytes in
    double f, s, u, v, x, y;
};
static_assert(sizeof(LineWords) == 64);

// A record whose `present` has this bit is not a converted G-code line (the
// presence bits of the nine slots never reach it); what it holds is up to
// whoever made it.
constexpr uint32_t kOtherRecord = uint32_t(1) << 31;
static_assert(sizeof(kWordLetters) < 31);

// A header line's record among converted lines: where its text is (the
// text the records were converted from, or wherever their maker keeps it).
struct alignas(16) HeaderLineRecord {
    uint32_t present;     // kOtherRecord
    uint32_t textOffset;  // where the line starts in that text
    uint32_t length;      // bytes, without the line feed
    uint32_t unused[13];
};
static_assert(sizeof(HeaderLineRecord) == sizeof(LineWords) && offsetof(LineWords, present) == 0);

constexpr uint32_t wordBit(char letter) { return uint32_t(1) << wordSlot(static_cast<unsigned char>(letter)); }

inline bool hasLetter(const LineWords& words, char letter) { return (words.present & wordBit(letter)) != 0; }

// Converts the words of a tokenized line (nothing past the line is read).
void convertWords(const WordTable& table, LineWords& words);

// Bytes after a line that readLineWords may read (never write).
constexpr size_t kLinePadding = 64;

// Tokenizes and converts one line (any bytes, not starting with '#'): the
// same values as tokenizeLine followed by convertWords. At least kLinePadding
// bytes after line + length are readable and line[length] is writable. Short
// lines whose blanks stand only between words, the bulk of any job, take a
// path that finds every word with a few vector compares; the line's bytes
// are left as they are there, the general path folds and compacts them.
//
// With `repeats`, an s or f word whose text is the one the reader converted
// last for that letter takes the value converted then.
struct RepeatedWords {
    // s, then f: the text's bytes (up to 8, zero-padded), its length (0:
    // nothing kept) and its value. A job's power and feed words repeat line
    // after line (a vector job's for a whole shape), and the same bytes
    // convert to the same value.
    uint64_t text[2] = {};
    size_t length[2] = {};
    double value[2] = {};
};
void readLineWords(char* line, size_t length, LineWords& words, RepeatedWords* repeats = nullptr);
