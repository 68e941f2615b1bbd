#include "lines/keptLines.h"

#include <algorithm>
#include <bit>
#include <cstddef>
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

template <typename Tag>
GCODE_ALWAYS_INLINE char* putNarrowable(char* at, double value, Tag& tag, int narrowBit) {
    const float narrow = static_cast<float>(value);
    const bool exact = std::bit_cast<uint64_t>(static_cast<double>(narrow)) == std::bit_cast<uint64_t>(value);
    const uint64_t payload = exact ? uint64_t(std::bit_cast<uint32_t>(narrow)) : std::bit_cast<uint64_t>(value);
    std::memcpy(at, &payload, 8);
    tag |= static_cast<Tag>(uint32_t(exact) << narrowBit);
    return at + (exact ? 4 : 8);
}

// A value that repeats the last one kept takes only its bit in the tag.
template <typename Tag>
GCODE_ALWAYS_INLINE char* putRepeatable(char* at, double value, uint64_t& last, Tag& tag, int narrowBit, int sameBit) {
    const uint64_t bits = std::bit_cast<uint64_t>(value);
    if (bits == last) {
        tag |= static_cast<Tag>(1u << sameBit);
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

// A standard record's tag: bits 0..13 the letters present (StandardSlot
// order); bits 14..15 the motion, 0 none, 1 G0, 2 G1, 3 in the modal block;
// bit 16 the modal block follows (the record's bytes from motion to retract
// and from commands to notRead:
// any other motion, plane, units, distance, laser, coordinate system,
// retract, commands, constructs and codes not read); bits 17..20 the f and
// s forms as in the classic tag; bit 31 a header.
constexpr uint32_t kStandardSlotBits = (uint32_t(1) << kStandardSlots) - 1;
constexpr int kStandardMotionShift = 14;
constexpr uint32_t kStandardMotionInBlock = 3;
constexpr uint32_t kStandardModalBlock = uint32_t(1) << 16;
constexpr int kStandardNarrowF = 17;
constexpr int kStandardNarrowS = 18;
constexpr int kStandardSameF = 19;
constexpr int kStandardSameS = 20;
constexpr uint32_t kStandardKeptHeader = kStandardHeader;
// The modal block: the record's bytes from motion to retract (plain too),
// then from commands to notRead.
constexpr size_t kModalStart = offsetof(StandardWords, motion);
constexpr size_t kModalBytes = offsetof(StandardWords, retract) + 1 - kModalStart;
constexpr size_t kModalRestStart = offsetof(StandardWords, commands);
constexpr size_t kModalRestBytes = offsetof(StandardWords, notRead) + sizeof(uint16_t) - kModalRestStart;
static_assert(kStandardSlotBits < (uint32_t(1) << kStandardMotionShift) && kStandardSlots == 14);
static_assert(offsetof(StandardWords, plain) > kModalStart && offsetof(StandardWords, plain) < kModalStart + kModalBytes &&
              offsetof(StandardWords, values) >= kModalStart + kModalBytes &&
              offsetof(StandardWords, notRead) > offsetof(StandardWords, notReadConstructs) &&
              offsetof(StandardWords, notReadConstructs) > offsetof(StandardWords, commands) &&
              offsetof(StandardWords, textLength) >= kModalRestStart + kModalRestBytes);
constexpr size_t kMostStandardRecordBytes = 4 + kModalBytes + kModalRestBytes + kStandardSlots * 8;

GCODE_ALWAYS_INLINE char* putStandardWords(char* record, const StandardWords& w, KeptLines& kept) {
    const uint32_t present = w.present;
    uint32_t tag = present;
    char* at = record + 4;
    const bool simpleMotion = w.motion >= -1 && w.motion <= 1;
    // A plain line has no modal field set (and its fields behind the values
    // stay unread: the record's last cache line is not touched).
    const bool modal = w.plain != kPlainNone
                           ? !simpleMotion
                           : !simpleMotion || (w.plane | w.units | w.distance | w.laser | w.coordSystem | w.retract |
                                               w.commands | w.notReadConstructs | w.notRead) != 0;
    if (modal) {
        tag |= kStandardModalBlock | kStandardMotionInBlock << kStandardMotionShift;
        std::memcpy(at, reinterpret_cast<const char*>(&w) + kModalStart, kModalBytes);
        std::memcpy(at + kModalBytes, reinterpret_cast<const char*>(&w) + kModalRestStart, kModalRestBytes);
        at += kModalBytes + kModalRestBytes;
    } else {
        tag |= static_cast<uint32_t>(w.motion + 1) << kStandardMotionShift;
    }
    if (present & kStandardF) at = putRepeatable(at, w.f(), kept.lastF, tag, kStandardNarrowF, kStandardSameF);
    if (present & kStandardS) at = putRepeatable(at, w.s(), kept.lastS, tag, kStandardNarrowS, kStandardSameS);
    for (uint32_t rest = present & ~(kStandardF | kStandardS); rest != 0; rest &= rest - 1) {
        at = putDouble(at, w.values[std::countr_zero(rest)]);
    }
    std::memcpy(record, &tag, 4);
    return at;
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

namespace {

// Appends a group of records of either dialect: `put(i, at, end)` writes
// record i at `at` and returns where it ends, or nullptr when it is of no
// kind kept or finds no room before `end`; keeping stops there.
template <typename Put>
GCODE_ALWAYS_INLINE bool keepGroupOfRun(KeptLines& kept, size_t count, Put&& put) {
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
        char* const next = put(i, at, end);
        if (!next) break;
        at = next;
    }
    kept.used = static_cast<size_t>(at - base);
    if (i < count) {
        kept.open = false;  // finishKeptRun forgets the run's first records too
        return false;
    }
    return true;
}

// A header line's tag (2 or 4 bytes), its length and its text.
template <typename Tag>
GCODE_ALWAYS_INLINE char* putHeader(char* at, const char* end, Tag tag, uint32_t length, const char* text) {
    if (static_cast<size_t>(end - at) < sizeof(Tag) + 4 + size_t(length)) return nullptr;
    std::memcpy(at, &tag, sizeof(Tag));
    std::memcpy(at + sizeof(Tag), &length, 4);
    std::memcpy(at + sizeof(Tag) + 4, text, length);
    return at + sizeof(Tag) + 4 + size_t(length);
}

}  // namespace

bool keepRecordsOfRun(KeptLines& kept, const LineWords* records, size_t count, const char* text) {
    return keepGroupOfRun(kept, count, [&](size_t i, char* at, const char* end) -> char* {
        const LineWords& record = records[i];
        if ((record.present & ~kSlotBits) == 0) {
            return static_cast<size_t>(end - at) < kMostRecordBytes ? nullptr : putWords(at, record, kept);
        }
        if (record.present != kOtherRecord) return nullptr;  // not a record that converting makes
        const HeaderLineRecord header = std::bit_cast<HeaderLineRecord>(record);
        return putHeader(at, end, kKeptHeader, header.length, text + header.textOffset);
    });
}

bool keepStandardRecordsOfRun(KeptLines& kept, const StandardWords* records, size_t count, const char* text) {
    return keepGroupOfRun(kept, count, [&](size_t i, char* at, const char* end) -> char* {
        const StandardWords& record = records[i];
        if ((record.present & ~kStandardSlotBits) == 0) {
            return static_cast<size_t>(end - at) < kMostStandardRecordBytes ? nullptr
                                                                             : putStandardWords(at, record, kept);
        }
        if (record.present != kStandardHeader) return nullptr;  // not a record that reading makes
        return putHeader(at, end, kStandardKeptHeader, record.textLength, text + record.textOffset);
    });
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

size_t readKeptStandardRecords(const KeptLines& kept, KeptReader& reader, StandardWords* records, size_t room) {
    const char* const base = kept.bytes.get();
    const char* const end = base + kept.used;
    const char* from = base + reader.at;
    size_t count = 0;
    while (count < room && from < end) {
        uint32_t tag;
        std::memcpy(&tag, from, 4);
        from += 4;
        StandardWords& words = records[count++];
        clearStandardWords(words);  // absent values read as 0, as reading leaves them
        if (tag == kStandardKeptHeader) {
            uint32_t length;
            std::memcpy(&length, from, 4);
            makeStandardHeader(words, static_cast<uint32_t>(from + 4 - base), length);
            from += 4 + size_t(length);
            continue;
        }
        const uint32_t present = tag & kStandardSlotBits;
        words.present = present;
        if (tag & kStandardModalBlock) {
            std::memcpy(reinterpret_cast<char*>(&words) + kModalStart, from, kModalBytes);
            std::memcpy(reinterpret_cast<char*>(&words) + kModalRestStart, from + kModalBytes, kModalRestBytes);
            from += kModalBytes + kModalRestBytes;
        } else {
            // No modal field set and a motion of none, G0 or G1: plainClass's answer from the letters.
            const int motion = static_cast<int>((tag >> kStandardMotionShift) & 3) - 1;
            constexpr uint32_t kPlainWords = kStandardX | kStandardY | kStandardS | kStandardF;
            words.motion = static_cast<int8_t>(motion);
            words.plain = (present & ~kPlainWords) != 0 ? kPlainNone
                          : motion >= 0                ? static_cast<int8_t>(motion)
                          : (present & (kStandardX | kStandardY)) != 0 ? kPlainModal
                                                                       : kPlainModalNoPoint;
        }
        if (present & kStandardF) {
            if (!(tag & (1u << kStandardSameF))) reader.lastF = takeNarrowable(from, tag, kStandardNarrowF);
            words.values[kSlotF] = reader.lastF;
        }
        if (present & kStandardS) {
            if (!(tag & (1u << kStandardSameS))) reader.lastS = takeNarrowable(from, tag, kStandardNarrowS);
            words.values[kSlotS] = reader.lastS;
        }
        for (uint32_t rest = present & ~(kStandardF | kStandardS); rest != 0; rest &= rest - 1) {
            words.values[std::countr_zero(rest)] = takeDouble(from);
        }
    }
    reader.at = static_cast<size_t>(from - base);
    return count;
}
