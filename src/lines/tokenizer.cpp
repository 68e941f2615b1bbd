#include "lines/tokenizer.h"

#include <array>
#include <bit>
#include <cstring>

namespace {

using tokenizerDetail::kSlotOf;

// What the scan does with each byte: a word letter's slot (0..8), kSkip for
// blanks and line feeds, kPlain for every other byte.
constexpr int8_t kSkip = -2;
constexpr int8_t kPlain = -1;

constexpr std::array<int8_t, 256> makeClassTable() {
    std::array<int8_t, 256> classes{};
    for (int c = 0; c < 256; ++c) classes[c] = kSlotOf[c] >= 0 ? kSlotOf[c] : kPlain;
    classes[' '] = kSkip;
    classes['\n'] = kSkip;
    return classes;
}

constexpr std::array<unsigned char, 256> makeFoldTable() {
    std::array<unsigned char, 256> fold{};
    for (int c = 0; c < 256; ++c) fold[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    return fold;
}

constexpr std::array<int8_t, 256> kClassOf = makeClassTable();
constexpr std::array<unsigned char, 256> kFold = makeFoldTable();

// What the fast scan sees in each byte.
enum : uint8_t { kKindPlain, kKindUpper, kKindBlank, kKindLetter };

constexpr std::array<uint8_t, 256> makeKindTable() {
    std::array<uint8_t, 256> kinds{};
    for (int c = 0; c < 256; ++c) {
        kinds[c] = kSlotOf[c] >= 0 ? kKindLetter : (c >= 'A' && c <= 'Z') ? kKindUpper : kKindPlain;
    }
    kinds[' '] = kKindBlank;
    kinds['\n'] = kKindBlank;
    return kinds;
}

constexpr std::array<uint8_t, 256> kKindOf = makeKindTable();

// The general scan: folded bytes are written back at a write index that never
// passes the read index, so each word's text is contiguous even when blanks
// stood inside it. Bytes before the first word letter are dropped. A repeated
// letter restarts its text at the write index: the last occurrence wins. A
// word's text keeps at most its first 4 GiB (the length field's range).
void tokenizeCompacting(WordTable& table, char* line, size_t length) {
    unsigned char* bytes = reinterpret_cast<unsigned char*>(line);
    size_t read = 0;
    while (read < length && kClassOf[bytes[read]] < 0) ++read;
    size_t write = 0;
    while (read < length) {
        const int slot = kClassOf[bytes[read++]];  // a word letter
        const size_t start = write;
        // Every byte is stored at the write index (below the read index, so
        // only consumed bytes are overwritten) and kept unless it is skipped.
        while (read < length) {
            const unsigned char c = bytes[read];
            const int8_t k = kClassOf[c];
            if (k >= 0) break;
            ++read;
            bytes[write] = kFold[c];
            write += k == kPlain && write - start < UINT32_MAX;
        }
        table.present |= uint32_t(1) << slot;
        table.text[slot] = line + start;
        table.length[slot] = static_cast<uint32_t>(write - start);
    }
}

// Eight bytes at a time: the high bit of each byte of the result is set when
// that byte lies in '+'..'9' (digits, '.', '-', '+', ',', '/'), all of them
// plain bytes that are kept as they are. Exact per byte: the high bits are
// cleared before adding, so no carry crosses a byte.
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

inline uint64_t numberBytes(uint64_t x) {
    const uint64_t low = x & ~kHighBits;
    const uint64_t atLeastPlus = low + kOnes * (0x80 - '+');  // high bit: byte >= '+'
    const uint64_t aboveNine = low + kOnes * (0x7F - '9');    // high bit: byte > '9'
    return atLeastPlus & ~aboveNine & ~x & kHighBits;
}

constexpr bool kWideScan = std::endian::native == std::endian::little;

}  // namespace

// Any bytes; line[length] is writable. Most lines have blanks only between
// words, so each text already stands contiguous in the line: the fast scan
// only folds upper-case bytes in place and records where each text lies. A
// blank inside a text ("X1 0") needs the compacting scan, which then runs
// over the whole line (folding twice changes nothing). A word letter put at
// line[length] ends every inner loop without a bounds test.
WordTable tokenizeLine(char* line, size_t length) {
    WordTable table;
    if (length > UINT32_MAX) {
        tokenizeCompacting(table, line, length);  // a word's text could pass the length field
        return table;
    }
    unsigned char* bytes = reinterpret_cast<unsigned char*>(line);
    const unsigned char saved = bytes[length];
    bytes[length] = 'g';
    size_t i = 0;
    while (kKindOf[bytes[i]] != kKindLetter) ++i;
    while (i < length) {
        const int slot = kSlotOf[bytes[i++]];
        const size_t start = i;
        uint8_t kind;
        for (;;) {
            if (kWideScan && i + 8 <= length) {
                // Runs of number bytes, eight at a time, up to the first other byte.
                uint64_t x;
                std::memcpy(&x, bytes + i, 8);
                const uint64_t others = ~numberBytes(x) & kHighBits;
                if (others == 0) {
                    i += 8;
                    continue;
                }
                i += static_cast<size_t>(std::countr_zero(others)) >> 3;
            } else {
                while (kKindOf[bytes[i]] == kKindPlain) ++i;
            }
            kind = kKindOf[bytes[i]];
            if (kind == kKindPlain) {
                ++i;
            } else if (kind == kKindUpper) {
                bytes[i] = static_cast<unsigned char>(bytes[i] + ('a' - 'A'));
                ++i;
            } else {
                break;
            }
        }
        const size_t end = i;
        if (kind == kKindBlank) {
            while (kKindOf[bytes[i]] == kKindBlank) ++i;
            if (i < length && kKindOf[bytes[i]] != kKindLetter) {
                bytes[length] = saved;
                table.present = 0;
                tokenizeCompacting(table, line, length);
                return table;
            }
        }
        table.present |= uint32_t(1) << slot;
        table.text[slot] = line + start;
        table.length[slot] = static_cast<uint32_t>(end - start);
    }
    bytes[length] = saved;
    return table;
}
