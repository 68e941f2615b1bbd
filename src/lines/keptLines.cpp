#include "lines/keptLines.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/alwaysInline.h"

namespace {

constexpr uint16_t kKeptHeader = 0x8000;
constexpr uint32_t kSlotBits = (uint32_t(1) << sizeof(kWordLetters)) - 1;
static_assert(kSlotBits < kKeptHeader);
// A record's tag and every value it may have; the writer stores them all and
// moves on by the ones present, so it needs this much room whatever the record.
constexpr size_t kMostRecordBytes = 2 + 2 * 4 + 6 * 8;
// A header record's text offset is 32 bits.
static_assert(kKeptLinesLimit <= (uint64_t(1) << 32) - 1);

inline size_t bitOf(uint32_t present, char letter) { return (present >> wordSlot(static_cast<unsigned char>(letter))) & 1; }

// Writes the values of the present words, without a branch a word: every
// value is stored and the next one goes where it ends only when present.
GCODE_ALWAYS_INLINE char* putWords(char* at, const LineWords& words) {
    const uint32_t present = words.present;
    const uint16_t tag = static_cast<uint16_t>(present);
    std::memcpy(at, &tag, 2);
    at += 2;
    std::memcpy(at, &words.g, 4);
    at += 4 * bitOf(present, 'g');
    std::memcpy(at, &words.m, 4);
    at += 4 * bitOf(present, 'm');
    std::memcpy(at, &words.f, 8);
    at += 8 * bitOf(present, 'f');
    std::memcpy(at, &words.s, 8);
    at += 8 * bitOf(present, 's');
    std::memcpy(at, &words.u, 8);
    at += 8 * bitOf(present, 'u');
    std::memcpy(at, &words.v, 8);
    at += 8 * bitOf(present, 'v');
    std::memcpy(at, &words.x, 8);
    at += 8 * bitOf(present, 'x');
    std::memcpy(at, &words.y, 8);
    at += 8 * bitOf(present, 'y');
    return at;
}

// Reads one value that is there only when its word is; an absent word reads
// as 0, as conversion leaves it.
template <typename T>
GCODE_ALWAYS_INLINE T takeValue(const char*& at, size_t present) {
    T value;
    std::memcpy(&value, at, sizeof value);
    at += sizeof value * present;
    return present ? value : T{};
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
        const uint32_t present = tag;
        words.present = present;
        words.g = takeValue<int32_t>(from, bitOf(present, 'g'));
        words.m = takeValue<int32_t>(from, bitOf(present, 'm'));
        words.unused = 0;
        words.f = takeValue<double>(from, bitOf(present, 'f'));
        words.s = takeValue<double>(from, bitOf(present, 's'));
        words.u = takeValue<double>(from, bitOf(present, 'u'));
        words.v = takeValue<double>(from, bitOf(present, 'v'));
        words.x = takeValue<double>(from, bitOf(present, 'x'));
        words.y = takeValue<double>(from, bitOf(present, 'y'));
    }
    at = static_cast<size_t>(from - base);
    return count;
}
