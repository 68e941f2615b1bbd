#include "lines/keptLines.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/alwaysInline.h"

namespace {

// A record's tag: bits 0..8 the presence bits, bit 9 + i set when the i-th
// decimal (f, s, u, v, x, y) is kept in single precision, which holds it
// exactly (most powers, feeds and many grid coordinates), bit 15 a header.
constexpr uint16_t kKeptHeader = 0x8000;
constexpr uint32_t kSlotBits = (uint32_t(1) << sizeof(kWordLetters)) - 1;
constexpr int kNarrowBit = 9;
static_assert(kSlotBits < (uint32_t(1) << kNarrowBit) && kNarrowBit + 5 < 15);
// A record's tag and every value it may have (g and m take one byte for 0 to
// 254, else a marker and four); the writer stores them all and moves on by
// the ones present, so it needs this much room whatever the record, and a
// reader reads no further than this from a record's start.
constexpr size_t kMostRecordBytes = 2 + 2 * 5 + 6 * 8;
// A header record's text offset is 32 bits.
static_assert(kKeptLinesLimit <= (uint64_t(1) << 32) - 1);

inline size_t bitOf(uint32_t present, char letter) { return (present >> wordSlot(static_cast<unsigned char>(letter))) & 1; }

// The writers and readers below take no branch a word: every value is
// written (or read) and the next one goes where it ends only when present.
GCODE_ALWAYS_INLINE char* putInteger(char* at, int32_t value, size_t present) {
    const bool small = static_cast<uint32_t>(value) < 255;
    at[0] = static_cast<char>(small ? static_cast<uint8_t>(value) : uint8_t(255));
    std::memcpy(at + 1, &value, 4);
    return at + present * (small ? 1 : 5);
}

GCODE_ALWAYS_INLINE char* putDecimal(char* at, double value, size_t present, uint16_t& tag, int narrowBit) {
    const float narrow = static_cast<float>(value);
    const bool exact = std::bit_cast<uint64_t>(static_cast<double>(narrow)) == std::bit_cast<uint64_t>(value);
    const uint64_t payload = exact ? uint64_t(std::bit_cast<uint32_t>(narrow)) : std::bit_cast<uint64_t>(value);
    std::memcpy(at, &payload, 8);
    tag |= static_cast<uint16_t>((present & size_t(exact)) << narrowBit);
    return at + present * (exact ? 4 : 8);
}

GCODE_ALWAYS_INLINE char* putWords(char* record, const LineWords& words) {
    const uint32_t present = words.present;
    uint16_t tag = static_cast<uint16_t>(present);
    char* at = record + 2;
    at = putInteger(at, words.g, bitOf(present, 'g'));
    at = putInteger(at, words.m, bitOf(present, 'm'));
    at = putDecimal(at, words.f, bitOf(present, 'f'), tag, kNarrowBit + 0);
    at = putDecimal(at, words.s, bitOf(present, 's'), tag, kNarrowBit + 1);
    at = putDecimal(at, words.u, bitOf(present, 'u'), tag, kNarrowBit + 2);
    at = putDecimal(at, words.v, bitOf(present, 'v'), tag, kNarrowBit + 3);
    at = putDecimal(at, words.x, bitOf(present, 'x'), tag, kNarrowBit + 4);
    at = putDecimal(at, words.y, bitOf(present, 'y'), tag, kNarrowBit + 5);
    std::memcpy(record, &tag, 2);
    return at;
}

// An absent word reads as 0, as conversion leaves it.
GCODE_ALWAYS_INLINE int32_t takeInteger(const char*& at, size_t present) {
    const uint8_t first = static_cast<uint8_t>(at[0]);
    int32_t wide;
    std::memcpy(&wide, at + 1, 4);
    const bool small = first != 255;
    at += present * (small ? 1 : 5);
    const int32_t value = small ? int32_t(first) : wide;
    return present ? value : 0;
}

GCODE_ALWAYS_INLINE double takeDecimal(const char*& at, size_t present, uint32_t tag, int narrowBit) {
    uint64_t payload;
    std::memcpy(&payload, at, 8);
    const bool narrow = (tag >> narrowBit) & 1;
    at += present * (narrow ? 4 : 8);
    const double value =
        narrow ? static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(payload))) : std::bit_cast<double>(payload);
    return present ? value : 0.0;
}

bool reserve(KeptLines& kept) {
    if (kept.bytes) return true;
    kept.bytes = allocatePageArray<char>(kept.capacity);
    if (!kept.bytes) return false;
    adviseHugePages(kept.bytes.get(), kept.capacity);
    return true;
}

}  // namespace

void startKeeping(KeptLines& kept, long long fileBytes) {
    dropKeptLines(kept);
    // Room for a record of the shortest lines ("X1" and its line feed take
    // 10 bytes for 3), and for a header line whatever the file's size.
    const uint64_t wanted = fileBytes > 0 ? uint64_t(fileBytes) * 4 + (size_t(2) << 20) : size_t(2) << 20;
    kept.capacity = static_cast<size_t>(std::min<uint64_t>(wanted, kept.limit));
    kept.open = kept.capacity > 0;
}

void dropKeptLines(KeptLines& kept) {
    kept.bytes.reset();
    kept.capacity = 0;
    kept.used = 0;
    kept.lines = 0;
    kept.end = 0;
    kept.open = false;
}

bool keepRecordsOfRun(KeptLines& kept, const LineWords* records, size_t count, const char* text) {
    if (!kept.open) return false;
    if (!reserve(kept)) {
        kept.open = false;
        return false;
    }
    char* const base = kept.bytes.get();
    char* const end = base + kept.capacity;
    char* at = base + kept.used;
    size_t i = 0;
    for (; i < count; ++i) {
        const LineWords& record = records[i];
        if ((record.present & ~kSlotBits) == 0) {
            if (static_cast<size_t>(end - at) < kMostRecordBytes) break;
            at = putWords(at, record);
            continue;
        }
        if (record.present != kOtherRecord) break;  // not a record that converting makes
        const HeaderLineRecord header = std::bit_cast<HeaderLineRecord>(record);
        if (static_cast<size_t>(end - at) < 6 + size_t(header.length)) break;
        std::memcpy(at, &kKeptHeader, 2);
        std::memcpy(at + 2, &header.length, 4);
        std::memcpy(at + 6, text + header.textOffset, header.length);
        at += 6 + size_t(header.length);
    }
    kept.used = static_cast<size_t>(at - base);
    if (i < count) {
        kept.open = false;  // finishKeptRun forgets the run's first records too
        return false;
    }
    return true;
}

void rewindKept(KeptLines& kept, size_t mark) {
    kept.used = std::min(kept.used, mark);
    kept.open = false;
}

void finishKeptRun(KeptLines& kept, size_t mark, uint64_t lines, uint64_t from, uint64_t to) {
    if (!kept.open) {
        rewindKept(kept, mark);
        return;
    }
    // Only a byte-order mark, never a line, lies before the first run.
    const bool follows = from == kept.end || (kept.lines == 0 && kept.end == 0 && from == 3);
    if (!follows) {
        rewindKept(kept, mark);
        return;
    }
    kept.lines += lines;
    kept.end = to;
}

void keepRecords(KeptLines& kept, const LineWords* records, size_t count, const char* text, uint64_t lines,
                 uint64_t from, uint64_t to) {
    const size_t mark = keptMark(kept);
    keepRecordsOfRun(kept, records, count, text);
    finishKeptRun(kept, mark, lines, from, to);
}

size_t readKeptRecords(const KeptLines& kept, size_t& at, LineWords* records, size_t room) {
    const char* const base = kept.bytes.get();
    const char* const end = base + kept.used;
    const char* from = base + at;
    size_t count = 0;
    while (count < room && from < end) {
        uint16_t tag;
        std::memcpy(&tag, from, 2);
        from += 2;
        if (tag == kKeptHeader) {
            uint32_t length;
            std::memcpy(&length, from, 4);
            const HeaderLineRecord header{kOtherRecord, static_cast<uint32_t>(from + 4 - base), length, {}};
            records[count++] = std::bit_cast<LineWords>(header);
            from += 4 + size_t(length);
            continue;
        }
        LineWords& words = records[count++];
        const uint32_t present = tag & kSlotBits;
        words.present = present;
        words.g = takeInteger(from, bitOf(present, 'g'));
        words.m = takeInteger(from, bitOf(present, 'm'));
        words.unused = 0;
        words.f = takeDecimal(from, bitOf(present, 'f'), tag, kNarrowBit + 0);
        words.s = takeDecimal(from, bitOf(present, 's'), tag, kNarrowBit + 1);
        words.u = takeDecimal(from, bitOf(present, 'u'), tag, kNarrowBit + 2);
        words.v = takeDecimal(from, bitOf(present, 'v'), tag, kNarrowBit + 3);
        words.x = takeDecimal(from, bitOf(present, 'x'), tag, kNarrowBit + 4);
        words.y = takeDecimal(from, bitOf(present, 'y'), tag, kNarrowBit + 5);
    }
    at = static_cast<size_t>(from - base);
    return count;
}
