#include "lines/keptLines.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/alwaysInline.h"

namespace {

// A record's tag: bits 0..8 the presence bits; bit 9 (10) set when the f
// (s) word is kept in single precision, which holds it exactly (feeds and
// powers nearly always are whole numbers; coordinates seldom fit, and
// testing them costs more than their four bytes); bit 11 (12) when it
// repeats the last f (s) kept, bit for bit, and takes no bytes (a vector
// job's power and feed stay put for a whole shape); bit 15 a header.
constexpr uint16_t kKeptHeader = 0x8000;
constexpr uint32_t kSlotBits = (uint32_t(1) << sizeof(kWordLetters)) - 1;
constexpr int kNarrowF = 9;
constexpr int kNarrowS = 10;
constexpr int kSameF = 11;
constexpr int kSameS = 12;
static_assert(kSlotBits < (uint32_t(1) << kNarrowF) && kSameS < 15);
// A record's tag and every value it may have (g and m take one byte for 0 to
// 254, else a marker and four): the room a record needs, and how far past a
// record's start a reader may read.
constexpr size_t kMostRecordBytes = 2 + 2 * 5 + 6 * 8;
// A header record's text offset is 32 bits.
static_assert(kKeptLinesLimit <= (uint64_t(1) << 32) - 1);

// Lines of a job repeat the same words, so a branch on each word's presence
// is well predicted and skips the absent ones. A writer may store past the
// value it writes, within the record's room.
GCODE_ALWAYS_INLINE char* putInteger(char* at, int32_t value) {
    const bool small = static_cast<uint32_t>(value) < 255;
    at[0] = static_cast<char>(small ? static_cast<uint8_t>(value) : uint8_t(255));
    std::memcpy(at + 1, &value, 4);
    return at + (small ? 1 : 5);
}

GCODE_ALWAYS_INLINE char* putDouble(char* at, double value) {
    std::memcpy(at, &value, 8);
    return at + 8;
}

GCODE_ALWAYS_INLINE char* putNarrowable(char* at, double value, uint16_t& tag, int narrowBit) {
    const float narrow = static_cast<float>(value);
    const bool exact = std::bit_cast<uint64_t>(static_cast<double>(narrow)) == std::bit_cast<uint64_t>(value);
    const uint64_t payload = exact ? uint64_t(std::bit_cast<uint32_t>(narrow)) : std::bit_cast<uint64_t>(value);
    std::memcpy(at, &payload, 8);
    tag |= static_cast<uint16_t>(uint32_t(exact) << narrowBit);
    return at + (exact ? 4 : 8);
}

// A value that repeats the last one kept takes only its bit in the tag.
GCODE_ALWAYS_INLINE char* putRepeatable(char* at, double value, uint64_t& last, uint16_t& tag, int narrowBit, int sameBit) {
    const uint64_t bits = std::bit_cast<uint64_t>(value);
    if (bits == last) {
        tag |= static_cast<uint16_t>(1u << sameBit);
        return at;
    }
    last = bits;
    return putNarrowable(at, value, tag, narrowBit);
}

GCODE_ALWAYS_INLINE char* putWords(char* record, const LineWords& words, KeptLines& kept) {
    const uint32_t present = words.present;
    uint16_t tag = static_cast<uint16_t>(present);
    char* at = record + 2;
    if (present & wordBit('g')) at = putInteger(at, words.g);
    if (present & wordBit('m')) at = putInteger(at, words.m);
    if (present & wordBit('f')) at = putRepeatable(at, words.f, kept.lastF, tag, kNarrowF, kSameF);
    if (present & wordBit('s')) at = putRepeatable(at, words.s, kept.lastS, tag, kNarrowS, kSameS);
    if (present & wordBit('u')) at = putDouble(at, words.u);
    if (present & wordBit('v')) at = putDouble(at, words.v);
    if (present & wordBit('x')) at = putDouble(at, words.x);
    if (present & wordBit('y')) at = putDouble(at, words.y);
    std::memcpy(record, &tag, 2);
    return at;
}

GCODE_ALWAYS_INLINE int32_t takeInteger(const char*& at) {
    const uint8_t first = static_cast<uint8_t>(at[0]);
    if (first != 255) {
        at += 1;
        return first;
    }
    int32_t wide;
    std::memcpy(&wide, at + 1, 4);
    at += 5;
    return wide;
}

GCODE_ALWAYS_INLINE double takeDouble(const char*& at) {
    double value;
    std::memcpy(&value, at, 8);
    at += 8;
    return value;
}

GCODE_ALWAYS_INLINE double takeNarrowable(const char*& at, uint32_t tag, int narrowBit) {
    uint64_t payload;
    std::memcpy(&payload, at, 8);
    const bool narrow = (tag >> narrowBit) & 1;
    at += narrow ? 4 : 8;
    return narrow ? static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(payload))) : std::bit_cast<double>(payload);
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
    kept.lastF = kept.lastS = 0;  // as a fresh reader's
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
            at = putWords(at, record, kept);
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

void finishKeptRun(KeptLines& kept, size_t mark, uint64_t lines, uint64_t from, uint64_t to) {
    // Only a byte-order mark, never a line, lies before the first run.
    const bool follows = from == kept.end || (kept.lines == 0 && kept.end == 0 && from == 3);
    if (!kept.open || !follows) {
        // The run is not kept, nor anything after it.
        kept.used = std::min(kept.used, mark);
        kept.open = false;
        return;
    }
    kept.lines += lines;
    kept.end = to;
}

size_t readKeptRecords(const KeptLines& kept, KeptReader& reader, LineWords* records, size_t room) {
    const char* const base = kept.bytes.get();
    const char* const end = base + kept.used;
    const char* from = base + reader.at;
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
        // Absent words read as 0, as conversion leaves them.
        LineWords& words = records[count++];
        words = LineWords{};
        const uint32_t present = tag & kSlotBits;
        words.present = present;
        if (present & wordBit('g')) words.g = takeInteger(from);
        if (present & wordBit('m')) words.m = takeInteger(from);
        if (present & wordBit('f')) {
            if (!(tag & (1u << kSameF))) reader.lastF = takeNarrowable(from, tag, kNarrowF);
            words.f = reader.lastF;
        }
        if (present & wordBit('s')) {
            if (!(tag & (1u << kSameS))) reader.lastS = takeNarrowable(from, tag, kNarrowS);
            words.s = reader.lastS;
        }
        if (present & wordBit('u')) words.u = takeDouble(from);
        if (present & wordBit('v')) words.v = takeDouble(from);
        if (present & wordBit('x')) words.x = takeDouble(from);
        if (present & wordBit('y')) words.y = takeDouble(from);
    }
    reader.at = static_cast<size_t>(from - base);
    return count;
}
