#include "interp/tokenizer.h"

#include <array>

#include "interp/numbers.h"

namespace {

// Word letters lie in 'f'..'y': bit (letter - 'f') of this mask is set for
// f, g, m, r, s, u, v, x, y.
constexpr uint32_t kWordLetterMask = 0xDB083;

// Slot of every byte after folding, so the scan does one lookup per byte:
// 'G' and 'g' both give g's slot.
constexpr std::array<int8_t, 256> makeSlotTable() {
    std::array<int8_t, 256> slots{};
    for (int c = 0; c < 256; ++c) {
        slots[c] = -1;
    }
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

constexpr std::array<int8_t, 256> kSlotOf = makeSlotTable();

static_assert(kSlotOf['f'] == 0 && kSlotOf['Y'] == 8 && kSlotOf['e'] == -1);

unsigned char foldByte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

} // namespace

int wordSlot(unsigned char letter) {
    return (letter >= 'a' && letter <= 'z') ? kSlotOf[letter] : -1;
}

// Any bytes; line[length] is writable. Folded bytes are written back at a write
// index that never passes the read index, so the text of the letter in force is
// always the tail of the compacted region and stays contiguous. A repeated
// letter restarts its text at the write index: the last occurrence wins.
WordTable tokenizeLine(char* line, size_t length) {
    WordTable table;
    unsigned char* bytes = reinterpret_cast<unsigned char*>(line);
    size_t write = 0;
    int inForce = -1;
    for (size_t read = 0; read < length; ++read) {
        unsigned char c = bytes[read];
        int slot = kSlotOf[c];
        if (slot >= 0) {
            inForce = slot;
            table.present |= uint32_t(1) << slot;
            table.text[slot] = line + write;
            table.length[slot] = 0;
        } else if (c == ' ' || c == '\n') {
            continue;
        } else if (inForce >= 0) {
            // A single word beyond 4 GiB keeps its first 4 GiB.
            if (table.length[inForce] != UINT32_MAX) {
                bytes[write++] = foldByte(c);
                ++table.length[inForce];
            }
        }
        // Bytes before the first word letter are dropped.
    }
    return table;
}

bool hasWord(const WordTable& table, char letter) {
    int slot = wordSlot(static_cast<unsigned char>(letter));
    return slot >= 0 && (table.present & (uint32_t(1) << slot)) != 0;
}

std::string_view wordText(const WordTable& table, char letter) {
    if (!hasWord(table, letter)) {
        return {};
    }
    int slot = wordSlot(static_cast<unsigned char>(letter));
    return {table.text[slot], table.length[slot]};
}

// The byte after a word's text is writable: it is the next word's text, a
// byte already consumed, or line[length].
double wordNumber(const WordTable& table, char letter) {
    if (!hasWord(table, letter)) {
        return 0.0;
    }
    int slot = wordSlot(static_cast<unsigned char>(letter));
    return table.length[slot] == 0 ? 0.0 : parseDecimal(table.text[slot], table.length[slot]);
}

int32_t wordInteger(const WordTable& table, char letter) {
    if (!hasWord(table, letter)) {
        return 0;
    }
    int slot = wordSlot(static_cast<unsigned char>(letter));
    return parseInteger(table.text[slot], table.length[slot]);
}
