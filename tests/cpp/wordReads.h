// Reads of a tokenized line's words, as the tests and the tokenizer fuzzer
// check them (the core converts a whole table at once, lines/lineWords.h).
#pragma once

#include <cstdint>
#include <string_view>

#include "lines/numbers.h"
#include "lines/tokenizer.h"

// Whether the line has the letter; inline, so that with a constant letter
// it is one bit test.
inline bool hasWord(const WordTable& table, char letter) {
    int slot = wordSlot(static_cast<unsigned char>(letter));
    return slot >= 0 && (table.present & (uint32_t(1) << slot)) != 0;
}

// The word's text; empty for an absent letter.
inline std::string_view wordText(const WordTable& table, char letter) {
    if (!hasWord(table, letter)) return {};
    int slot = wordSlot(static_cast<unsigned char>(letter));
    return {table.text[slot], table.length[slot]};
}

// atof of the word's text; 0.0 for an absent letter or empty text. The byte
// after a word's text is writable: it is the next word's text, a byte already
// consumed, or line[length].
inline double wordNumber(const WordTable& table, char letter) {
    if (!hasWord(table, letter)) return 0.0;
    int slot = wordSlot(static_cast<unsigned char>(letter));
    return table.length[slot] == 0 ? 0.0 : parseDecimal(table.text[slot], table.length[slot]);
}

// Saturating atoi of the word's text; 0 for an absent letter or empty text.
inline int32_t wordInteger(const WordTable& table, char letter) {
    if (!hasWord(table, letter)) return 0;
    int slot = wordSlot(static_cast<unsigned char>(letter));
    return parseInteger(table.text[slot], table.length[slot]);
}
