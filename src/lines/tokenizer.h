// Splitting one G-code line into letter words.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lines/numbers.h"

// The nine word letters, in slot order.
constexpr char kWordLetters[9] = {'f', 'g', 'm', 'r', 's', 'u', 'v', 'x', 'y'};

namespace tokenizerDetail {
// Word letters lie in 'f'..'y': bit (letter - 'f') of this mask is set for
// f, g, m, r, s, u, v, x, y.
constexpr uint32_t kWordLetterMask = 0xDB083;

// Slot of every byte, upper case folded ('G' and 'g' give g's slot), -1 for
// bytes that do not start a word.
constexpr std::array<int8_t, 256> makeSlotTable() {
    std::array<int8_t, 256> slots{};
    for (int c = 0; c < 256; ++c) slots[c] = -1;
    int slot = 0;
    for (int c = 'f'; c <= 'y'; ++c) {
        if (kWordLetterMask & (uint32_t(1) << (c - 'f'))) {
            slots[c] = static_cast<int8_t>(slot);
            slots[c - 'a' + 'A'] = static_cast<int8_t>(slot);
            ++slot;
        }
    }
    return slots;
}
inline constexpr std::array<int8_t, 256> kSlotOf = makeSlotTable();
static_assert(kSlotOf['f'] == 0 && kSlotOf['Y'] == 8 && kSlotOf['e'] == -1);
}  // namespace tokenizerDetail

// Slot of a lowercase byte, or -1 when it does not start a word.
constexpr int wordSlot(unsigned char letter) {
    return (letter >= 'a' && letter <= 'z') ? tokenizerDetail::kSlotOf[letter] : -1;
}

// The words of one line: nine fixed slots of views into the line buffer plus a
// presence mask. When a letter repeats, its last occurrence wins.
struct WordTable {
    uint32_t present = 0;         // bit i set: slot i's letter occurred
    // Only the slots of present letters are set; the reads test presence first,
    // so a line pays nothing for the letters it lacks.
    char* text[9];                // start of each present word's text
    uint32_t length[9];           // bytes of each present word's text
};

// Splits `line` (length bytes, any bytes) into its words. The line is folded to
// lower case and compacted in place (blanks and line feeds removed), so that
// each word's text is contiguous; nothing is allocated. line[length] must be
// writable (reading a number borrows it). The table points into `line`.
WordTable tokenizeLine(char* line, size_t length);

