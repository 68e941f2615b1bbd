// Splitting one G-code line into letter words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// The nine word letters, in slot order.
constexpr char kWordLetters[9] = {'f', 'g', 'm', 'r', 's', 'u', 'v', 'x', 'y'};

// Slot of a lowercase byte, or -1 when it does not start a word.
int wordSlot(unsigned char letter);

// The words of one line: nine fixed slots of views into the line buffer plus a
// presence mask. When a letter repeats, its last occurrence wins.
struct WordTable {
    uint32_t present = 0;         // bit i set: slot i's letter occurred
    char* text[9] = {};           // start of each present word's text
    uint32_t length[9] = {};      // bytes of each present word's text
};

// Splits `line` (length bytes, any bytes) into its words. The line is folded to
// lower case and compacted in place (blanks and line feeds removed), so that
// each word's text is contiguous; nothing is allocated. line[length] must be
// writable (wordNumber borrows it). The table points into `line`.
WordTable tokenizeLine(char* line, size_t length);

bool hasWord(const WordTable& table, char letter);
std::string_view wordText(const WordTable& table, char letter);
// atof of the word's text; 0.0 for an absent letter or empty text.
double wordNumber(const WordTable& table, char letter);
// Saturating atoi of the word's text; 0 for an absent letter or empty text.
int32_t wordInteger(const WordTable& table, char letter);
