// File to lines: the one splitter every way of reading a pass shares.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/alwaysInline.h"
#include "lines/lineWords.h"

// Bytes read from the file at a time.
constexpr size_t kReadBlockBytes = size_t(1) << 20;

// The most one line may hold. The bytes of a longer line past this limit are
// skipped up to its line feed, so that a file without line feeds cannot
// exhaust memory; the first kMaxLineBytes bytes are interpreted as the line.
constexpr size_t kMaxLineBytes = size_t(256) << 20;

// Bytes after the end of a read buffer that are always allocated, so that a
// conversion may load whole words past the end of a text.
constexpr size_t kBufferPadding = kLinePadding + 1;

// The length of a line without the carriage return right before its line
// feed (`length` excludes the line feed).
inline size_t withoutCarriageReturn(const char* line, size_t length) {
    return length > 0 && line[length - 1] == '\r' ? length - 1 : length;
}

namespace lineReaderDetail {
// Bit i: text[i] is a line feed, for the 64 bytes from `text`.
inline uint64_t lineFeedBits(const char* text) {
    uint64_t bits = 0;
#if defined(__SSE2__)
    const __m128i feed = _mm_set1_epi8('\n');
    for (int i = 0; i < 4; ++i) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + 16 * i));
        bits |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, feed)))) << (16 * i);
    }
#else
    for (int i = 0; i < 64; ++i) bits |= uint64_t(text[i] == '\n') << i;
#endif
    return bits;
}
}  // namespace lineReaderDetail

// Calls each(line, length) for every line of `text` (text[bytes - 1] is a line
// feed), without its line feed and carriage return: an empty line is a line.
// 63 bytes after the text are readable (the buffers' padding): the line feeds
// are found 64 bytes at a time rather than with a memchr call a line.
static_assert(kLinePadding >= 63);
template <typename Each>
GCODE_ALWAYS_INLINE void forEachLine(char* text, size_t bytes, Each&& each) {
    char* start = text;
    for (size_t block = 0; block < bytes; block += 64) {
        uint64_t feeds = lineReaderDetail::lineFeedBits(text + block);
        if (bytes - block < 64) feeds &= (uint64_t(1) << (bytes - block)) - 1;
        while (feeds != 0) {
            char* const feed = text + block + std::countr_zero(feeds);
            feeds &= feeds - 1;
            each(start, withoutCarriageReturn(start, static_cast<size_t>(feed - start)));
            start = feed + 1;
        }
    }
}

// The last `byte` in [from, from + bytes), or null.
inline const char* findLast(const char* from, size_t bytes, char byte) {
    while (bytes > 0) {
        if (from[--bytes] == byte) return from + bytes;
    }
    return nullptr;
}

namespace lineReaderDetail {
// The first read of a pass.
constexpr size_t kFirstReadBytes = size_t(64) << 10;
}  // namespace lineReaderDetail

// Reads one pass in blocks and hands over runs of text: `complete(text,
// bytes, offset)` gets whole lines (text[bytes - 1] is a line feed) that
// are the file's bytes from `offset` on, `single(line,
// length)` one line without its line feed (the first kMaxLineBytes of a line
// that long, or the text after the last line feed), with kBufferPadding
// writable bytes after it; the text belongs to the reader and may be changed
// in place. A UTF-8 byte-order mark at the very start is not part of the
// first line. Only a line that crosses a block boundary is moved to the
// buffer's front. Each block read goes to `onRead(bytes)` before its text;
// when it returns false the pass stops there. `startOffset` is where the
// file stands: after its start there is no byte-order mark to drop.
template <typename Complete, typename Single, typename OnRead>
void readRuns(FILE* file, Complete&& complete, Single&& single, OnRead&& onRead, uint64_t startOffset = 0) {
    size_t capacity = kReadBlockBytes;
    std::unique_ptr<char[]> buffer(new char[capacity + kBufferPadding]);
    size_t held = 0;         // bytes of an unfinished line at the buffer's front
    bool skipping = false;   // inside an over-long line: drop bytes up to its line feed
    bool first = true;
    const bool atFileStart = startOffset == 0;  // only there may a byte-order mark stand
    uint64_t bufferOffset = startOffset;  // where the buffer's first byte is in the file
    for (;;) {
        if (held == capacity) {
            if (capacity < kMaxLineBytes) {
                size_t grown = capacity * 2 < kMaxLineBytes ? capacity * 2 : kMaxLineBytes;
                std::unique_ptr<char[]> bigger(new (std::nothrow) char[grown + kBufferPadding]);
                if (bigger) {
                    std::memcpy(bigger.get(), buffer.get(), held);
                    buffer = std::move(bigger);
                    capacity = grown;
                }
            }
            if (held == capacity) {
                std::memset(buffer.get() + held, 0, kLinePadding);
                single(buffer.get(), held);
                bufferOffset += held;
                held = 0;
                skipping = true;
            }
        }
        // The first read is short, so that the first lines go on while the
        // rest of the first block is read (and its buffer pages faulted in).
        const size_t want = first ? std::min(capacity - held, lineReaderDetail::kFirstReadBytes) : capacity - held;
        size_t got = std::fread(buffer.get() + held, 1, want, file);
        if (got == 0) break;
        if (!onRead(got)) return;
        char* data = buffer.get();
        size_t start = 0;
        size_t end = held + got;
        if (first) {
            first = false;
            if (atFileStart && end >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0) start = 3;
        }
        std::memset(data + end, 0, kLinePadding);
        size_t scan = held > start ? held : start;  // the held bytes hold no line feed
        if (skipping) {
            const char* feed = static_cast<const char*>(std::memchr(data + scan, '\n', end - scan));
            if (!feed) {
                bufferOffset += end;
                held = 0;
                continue;
            }
            skipping = false;
            start = scan = static_cast<size_t>(feed - data) + 1;
        }
        if (const char* last = findLast(data + scan, end - scan, '\n')) {
            const size_t stop = static_cast<size_t>(last - data) + 1;
            complete(data + start, stop - start, bufferOffset + start);
            start = stop;
        }
        held = end - start;
        bufferOffset += start;
        if (held > 0 && start > 0) std::memmove(data, data + start, held);
    }
    if (held > 0 && !skipping) {
        std::memset(buffer.get() + held, 0, kLinePadding);
        single(buffer.get(), held);
    }
}
