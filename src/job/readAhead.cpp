#include "job/readAhead.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

#include "base/alwaysInline.h"
#include "base/jobState.h"
#include "base/pages.h"
#include "base/streaming.h"
#include "interp/header.h"
#include "interp/interpreter.h"
#include "interp/move.h"
#include "interp/standard.h"
#include "job/keptPass.h"
#include "lines/keptLines.h"
#include "lines/lineReader.h"
#include "lines/lineWords.h"
#include "lines/standardWords.h"
#include "parallel/batchRing.h"
#include "raster/drawAhead.h"

namespace {

// Text bytes after which a batch is handed over; the records it may need
// (every line that holds a byte takes two with its line feed)...
constexpr size_t kBatchTextGoal = size_t(64) << 10;
constexpr size_t kBatchLines = kBatchTextGoal / 2 + 1;
// The first batch of a pass is handed over sooner: the caller waits for it.
constexpr size_t kFirstBatchTextGoal = size_t(8) << 10;
// ...and the most it holds: the goal and the line that crosses it, when that
// line is one a header may be.
constexpr size_t kBatchTextBytes = kBatchTextGoal + kMaxHeaderLineBytes + 1;
// Batches in flight besides one per converter: about 1 MiB of text ahead of
// the caller, so that a converting thread woken late does not leave it waiting.
constexpr size_t kBaseSlots = 12;

struct LineBatch {
    bool standard = false;       // the pass reads the standard dialect: standardLines, not lines
    PageArray<LineWords> lines;  // kBatchLines records, the converted lines that hold a byte
    PageArray<StandardWords> standardLines;  // instead of `lines` in the standard dialect
    // With `shortForm` (a standard pass that keeps no lines): the records the
    // caller executes, plain lines' own fields, the others' in standardLines.
    bool shortForm = false;
    PageArray<PlainWords> plainLines;
    PageArray<char> text;   // kBatchTextBytes and the padding: complete lines, each with its line feed
    size_t count = 0;       // records
    size_t textUsed = 0;
    uint64_t lineCount = 0; // lines of the pass in this batch, empty ones too
    uint64_t bytesRead = 0; // file bytes read when the batch was handed over
    bool preconverted = false;  // one record the reader converted; no text
    // The text is the file's bytes [fileStart, fileEnd) as they are (no line
    // feed added, no line converted by the reader): its records may be kept.
    bool verbatim = true;
    uint64_t fileStart = 0;
    uint64_t fileEnd = 0;
};

using Ring = BatchRing<LineBatch, kBaseSlots + kMaxConverters>;

// The buffers of the slots in use: no index reaches a slot past slotCount.
bool allocateRing(Ring& ring, bool standard, bool shortForm) {
    for (size_t slot = 0; slot < ring.slotCount; ++slot) {
        LineBatch& batch = ring.slots[slot];
        batch.standard = standard;
        batch.shortForm = shortForm;
        if (standard) {
            batch.standardLines = allocatePageArray<StandardWords>(kBatchLines);
            if (shortForm && !(batch.plainLines = allocatePageArray<PlainWords>(kBatchLines))) return false;
        } else {
            batch.lines = allocatePageArray<LineWords>(kBatchLines);
        }
        batch.text = allocatePageArray<char>(kBatchTextBytes + kLinePadding);
        if (!(batch.lines || batch.standardLines) || !batch.text) return false;
    }
    return true;
}

// Streams a converted record field by field: loading the record 16 bytes
// at a time right after it was written in pieces would wait for those
// stores to drain.
void storeLineWords(LineWords& to, const LineWords& from) {
#if defined(__x86_64__)
    static_assert(offsetof(LineWords, g) == 4 && offsetof(LineWords, m) == 8 && offsetof(LineWords, unused) == 12 &&
                  offsetof(LineWords, f) == 16 && offsetof(LineWords, u) == 32 && offsetof(LineWords, x) == 48);
    streamPair(&to.present, uint64_t(from.present) | uint64_t(uint32_t(from.g)) << 32,  // little-endian
               uint64_t(uint32_t(from.m)) | uint64_t(from.unused) << 32);
    streamPair(&to.f, from.f, from.s);
    streamPair(&to.u, from.u, from.v);
    streamPair(&to.x, from.x, from.y);
#else
    to = from;
#endif
}

// The same for a standard record: the fields before the values put together
// from their own loads, the values in pairs, the rest behind them. Padding
// bytes are stored as 0, as clearStandardWords leaves them: every byte of
// the record's three cache lines is written.
void storeStandardWords(StandardWords& to, const StandardWords& from) {
#if defined(__x86_64__)
    static_assert(offsetof(StandardWords, textOffset) == 4 && offsetof(StandardWords, motion) == 8 &&
                  offsetof(StandardWords, plain) == 9 && offsetof(StandardWords, plane) == 10 &&
                  offsetof(StandardWords, units) == 11 && offsetof(StandardWords, distance) == 12 &&
                  offsetof(StandardWords, laser) == 13 && offsetof(StandardWords, coordSystem) == 14 &&
                  offsetof(StandardWords, retract) == 15 && offsetof(StandardWords, values) == 16 &&
                  offsetof(StandardWords, commands) == 16 + 8 * kStandardSlots &&
                  offsetof(StandardWords, notReadConstructs) == offsetof(StandardWords, commands) + 2 &&
                  offsetof(StandardWords, notRead) == offsetof(StandardWords, commands) + 4 &&
                  offsetof(StandardWords, textLength) == offsetof(StandardWords, commands) + 8 &&
                  sizeof(StandardWords) == offsetof(StandardWords, commands) + 16 && kStandardSlots % 2 == 0);
    auto byte = [](int8_t value) { return uint64_t(uint8_t(value)); };
    streamPair(&to.present, uint64_t(from.present) | uint64_t(from.textOffset) << 32,  // little-endian
               byte(from.motion) | byte(from.plain) << 8 | byte(from.plane) << 16 | byte(from.units) << 24 |
                   byte(from.distance) << 32 | byte(from.laser) << 40 | byte(from.coordSystem) << 48 |
                   byte(from.retract) << 56);
    for (int slot = 0; slot < kStandardSlots; slot += 2) {
        streamPair(&to.values[slot], from.values[slot], from.values[slot + 1]);
    }
    char* const rest = reinterpret_cast<char*>(&to.commands);
    streamPair(rest,
               uint64_t(from.commands) | uint64_t(from.notReadConstructs) << 16 | uint64_t(from.notRead) << 32,
               uint64_t(from.textLength));
#else
    to = from;
#endif
}

// The short form of a record: a plain line's fields and its line in the
// batch, or for any other line the index of its whole record (`general`).
void storePlainWords(PlainWords& to, const StandardWords& from, uint32_t general) {
#if defined(__x86_64__)
    static_assert(offsetof(PlainWords, general) == 4 && offsetof(PlainWords, motion) == 8 &&
                  offsetof(PlainWords, plain) == 9 && offsetof(PlainWords, values) == 16);
    const bool plain = from.plain != kPlainNone;
    streamPair(&to.present, uint64_t(from.present) | uint64_t(general) << 32,  // little-endian
               uint64_t(uint8_t(from.motion)) | uint64_t(uint8_t(from.plain)) << 8);
    streamPair(&to.values[0], plain ? from.f() : 0.0, plain ? from.s() : 0.0);
    streamPair(&to.values[2], plain ? from.x() : 0.0, plain ? from.y() : 0.0);
#else
    to = PlainWords{from.present, general, from.motion, from.plain, {from.f(), from.s(), from.x(), from.y()}};
#endif
}

// The record of a classic line that holds a byte, inside `text`: its words,
// or for a header line its place in `text`. False for a header line too long
// for applyHeaderLine, which would ignore it: it is only counted.
GCODE_ALWAYS_INLINE bool lineRecord(char* line, size_t length, const char* text, LineWords& record,
                                    RepeatedWords& repeats) {
    if (line[0] != '#') {
        readLineWords(line, length, record, &repeats);
        return true;
    }
    if (length > kMaxHeaderLineBytes) return false;
    const HeaderLineRecord header{kOtherRecord, static_cast<uint32_t>(line - text), static_cast<uint32_t>(length), {}};
    record = std::bit_cast<LineWords>(header);
    return true;
}

// The record of a standard line that holds a byte, inside `text`, `index`
// its line's within the batch or group (which a warning names), or for a
// header line its place in `text`. False for a line that gets none: an
// empty one (a comment, '%') would change nothing, and applyHeaderLine would
// ignore a header line too long for it.
GCODE_ALWAYS_INLINE bool standardRecord(char* line, size_t length, const char* text, uint64_t index,
                                        StandardWords& record) {
    if (line[0] != '#') {
        readStandardWords(line, length, record);
        if (isEmptyLine(record)) return false;
        record.textOffset = static_cast<uint32_t>(index);
    } else {
        if (length > kMaxHeaderLineBytes) return false;
        makeStandardHeader(record, static_cast<uint32_t>(line - text), static_cast<uint32_t>(length));
    }
    return true;
}

// Splits the batch's text into lines and hands each one that holds a byte
// to convert(count, line, length, index), `index` its line's within the
// batch, which returns whether it stored a record at `count`.
template <typename Convert>
GCODE_ALWAYS_INLINE void convertLines(LineBatch& batch, Convert&& convert) {
    size_t count = 0;
    uint64_t lines = 0;
    forEachLine(batch.text.get(), batch.textUsed, [&](char* line, size_t length) {
        ++lines;
        if (length > 0 && convert(count, line, length, lines - 1)) ++count;
    });
    batch.count = count;
    batch.lineCount = lines;
}

// Converts the batch's lines. A header line becomes a record of its own
// unless it is too long for applyHeaderLine, which would ignore it; in the
// standard dialect an empty line (a comment, '%') gets none, since it would
// change nothing.
void convertBatch(LineBatch& batch) {
    if (batch.preconverted) return;
    const char* const text = batch.text.get();
    if (batch.shortForm) {
        size_t wholes = 0;
        convertLines(batch, [&](size_t count, char* line, size_t length, uint64_t index) {
            StandardWords record;
            if (!standardRecord(line, length, text, index, record)) return false;
            if (record.plain != kPlainNone) {
                storePlainWords(batch.plainLines[count], record, record.textOffset);
            } else {
                storePlainWords(batch.plainLines[count], record, static_cast<uint32_t>(wholes));
                storeStandardWords(batch.standardLines[wholes++], record);
            }
            return true;
        });
        streamingDone();
        return;
    }
    if (batch.standard) {
        convertLines(batch, [&](size_t count, char* line, size_t length, uint64_t index) {
            StandardWords record;
            if (!standardRecord(line, length, text, index, record)) return false;
            storeStandardWords(batch.standardLines[count], record);
            return true;
        });
        streamingDone();
        return;
    }
    RepeatedWords repeats;
    convertLines(batch, [&](size_t count, char* line, size_t length, uint64_t) {
        LineWords converted;
        if (!lineRecord(line, length, text, converted, repeats)) return false;
        storeLineWords(batch.lines[count], converted);
        return true;
    });
    streamingDone();
}

// --- The reader thread

// What the reader keeps between the runs of text readRuns gives it.
struct Reader {
    Ring& ring;
    LineBatch* batch;       // the batch being filled
    size_t goal;            // text after which the batch is handed over
    uint64_t bytesRead;
    uint64_t uncounted;     // lines in no batch: over-long headers
    bool stopped;           // the caller abandoned the pass: touch no batch again
    uint64_t offset;        // where the next text appended is in the file
};

void startBatch(Reader& r, LineBatch& next) {
    r.batch = &next;
    next.count = 0;
    next.textUsed = 0;
    next.lineCount = 0;
    next.preconverted = false;
    next.verbatim = true;
    next.fileStart = next.fileEnd = r.offset;
}

// The batch's stores done, its padding cleared.
void completeBatch(Reader& r) {
    streamingDone();
    r.batch->bytesRead = r.bytesRead;
    // Bytes a conversion may look at past the last line are not stale.
    std::memset(r.batch->text.get() + r.batch->textUsed, 0, kLinePadding);
}

void handOver(Reader& r) {
    r.goal = kBatchTextGoal;
    completeBatch(r);
    if (LineBatch* next = handOverBatch(r.ring, convertBatch)) {
        startBatch(r, *next);
    } else {
        r.stopped = true;
    }
}

// Copies file bytes at r.offset into the batch.
void copyText(Reader& r, const char* text, size_t bytes) {
    if (r.batch->textUsed == 0) r.batch->fileStart = r.offset;
    copyStreaming(r.batch->text.get() + r.batch->textUsed, text, bytes);
    r.batch->textUsed += bytes;
    r.offset += bytes;
    r.batch->fileEnd = r.offset;
}

void append(Reader& r, const char* text, size_t bytes) {
    copyText(r, text, bytes);
    if (r.batch->textUsed >= r.goal) handOver(r);
}

// A line too long for a batch, without its line feed and carriage return:
// more than a header may hold, so a header is only counted, another line
// converted here.
void appendLongLine(Reader& r, char* line, size_t length) {
    if (line[0] == '#') {
        ++r.uncounted;
        r.batch->verbatim = false;  // its text skips the line
        return;
    }
    if (r.batch->textUsed > 0) {
        handOver(r);  // the lines before it come first
        if (r.stopped) return;
    }
    if (r.batch->standard) {
        readStandardWords(line, length, r.batch->standardLines[0]);
        if (r.batch->shortForm) {
            // The general path executes it, plain or not: it gives the same.
            r.batch->standardLines[0].plain = kPlainNone;
            storePlainWords(r.batch->plainLines[0], r.batch->standardLines[0], 0);
            streamingDone();
        }
    } else {
        readLineWords(line, length, r.batch->lines[0]);
    }
    r.batch->count = 1;
    r.batch->lineCount = 1;
    r.batch->preconverted = true;
    r.batch->verbatim = false;
    handOver(r);
}

// Complete lines, the file's bytes from `offset` on: into the batch up to
// the line that crosses its goal.
void appendLines(Reader& r, char* text, size_t bytes, uint64_t offset) {
    while (bytes > 0 && !r.stopped) {
        r.offset = offset;
        const size_t room = r.goal - r.batch->textUsed;  // the goal is never reached here
        if (bytes <= room) {
            append(r, text, bytes);
            return;
        }
        // Up to the line feed of the line that crosses the goal.
        char* feed = static_cast<char*>(std::memchr(text + room - 1, '\n', bytes - room + 1));
        const size_t piece = static_cast<size_t>(feed - text) + 1;
        if (r.batch->textUsed + piece <= kBatchTextBytes) {
            append(r, text, piece);
        } else {
            // That line is too long for a batch: the lines before it, then it alone.
            const char* before = findLast(text, room, '\n');
            const size_t lead = before ? static_cast<size_t>(before - text) + 1 : 0;
            if (lead > 0) copyText(r, text, lead);
            char* const line = text + lead;
            appendLongLine(r, line, withoutCarriageReturn(line, piece - 1 - lead));
        }
        text += piece;
        bytes -= piece;
        offset += piece;
    }
}

// One line without its line feed (the end of the file, or the first part of
// a line longer than the read buffer may grow).
void appendSingle(Reader& r, char* line, size_t length) {
    if (r.stopped) return;
    if (length + 1 > kBatchTextBytes) {
        appendLongLine(r, line, withoutCarriageReturn(line, length));
        return;
    }
    if (r.batch->textUsed + length + 1 > kBatchTextBytes) {
        handOver(r);
        if (r.stopped) return;
    }
    line[length] = '\n';  // a complete line now; the byte is the read buffer's padding
    r.batch->verbatim = false;
    append(r, line, length + 1);
}

void readAhead(FILE* file, Reader& r) {
    startBatch(r, r.ring.slots[0]);
    readRuns(
        file, [&](char* text, size_t bytes, uint64_t offset) { appendLines(r, text, bytes, offset); },
        [&](char* line, size_t length) { appendSingle(r, line, length); },
        [&](size_t bytes) {
            r.bytesRead += bytes;
            return !r.stopped;
        },
        r.offset);
    if (!r.stopped) completeBatch(r);
    finishReading(r.ring, !r.stopped, convertBatch);  // the last batch, possibly empty
}

// --- The caller

// `firstLine`: the 1-based number of the batch's first line.
void executeBatch(const LineBatch& batch, MoveSinks& sinks, uint64_t firstLine) {
    if (batch.shortForm) {
        executePlainRecords(sinks, batch.plainLines.get(), batch.count, batch.standardLines.get(),
                            executeStandardHeaderRecord, batch.text.get(), firstLine);
        return;
    }
    if (batch.standard) {
        executeStandardRecords(sinks, batch.standardLines.get(), batch.count, executeStandardHeaderRecord,
                               batch.text.get(), firstLine);
        return;
    }
    executeLineRecords(sinks, batch.lines.get(), batch.count, executeHeaderRecord, batch.text.get());
}

// Keeps a batch's records after they were executed, as one run, when they
// are the file's lines as read.
void keepBatch(KeptLines& kept, const LineBatch& batch) {
    if (!batch.verbatim) {
        stopKeeping(kept);
        return;
    }
    if (batch.lineCount == 0) return;
    const size_t mark = keptMark(kept);
    if (batch.standard) {
        keepGroup(kept, batch.standardLines.get(), batch.count, batch.text.get());
    } else {
        keepGroup(kept, batch.lines.get(), batch.count, batch.text.get());
    }
    finishKeptRun(kept, mark, batch.lineCount, batch.fileStart, batch.fileEnd);
}

// Executes the batches in order as they come; the lines they held.
uint64_t executeBatches(Ring& ring, PassProgress& progress, MoveSinks& sinks, KeptLines* kept) {
    uint64_t lines = 0;
    uint64_t reported = 0;
    for (uint64_t next = 0;; ++next) {
        if (jobCancel.load(std::memory_order_relaxed)) return lines;  // the caller abandons the ring
        LineBatch* batch = awaitBatch(ring, next, convertBatch);
        if (!batch) return lines;  // finished, and every batch executed
        if (batch->bytesRead > reported) {
            reportBytes(progress, static_cast<size_t>(batch->bytesRead - reported));
            reported = batch->bytesRead;
        }
        executeBatch(*batch, sinks, lines + 1);
        if (kept) keepBatch(*kept, *batch);
        lines += batch->lineCount;
        releaseBatch(ring);
    }
}

// Lines the calling thread converts before it executes them together when
// it reads alone, as a batch's are: plain moves then take their path. Each
// read run of whole lines is kept as one run, group by group.
constexpr size_t kHereRecords = 256;

// What a pass read alone does with each block read: reports it, and goes on
// unless the job was cancelled.
auto reportingTo(PassProgress& progress) {
    return [&progress](size_t bytes) {
        reportBytes(progress, bytes);
        return !jobCancel.load(std::memory_order_relaxed);
    };
}

}  // namespace

void executeHeaderRecord(const LineWords& record, MoveSinks& sinks, void* text) {
    const HeaderLineRecord header = std::bit_cast<HeaderLineRecord>(record);
    executeHeaderLine(static_cast<const char*>(text) + header.textOffset, header.length, sinks);
}

void executeStandardHeaderRecord(const StandardWords& record, MoveSinks& sinks, void* text) {
    executeHeaderLine(static_cast<const char*>(text) + record.textOffset, record.textLength, sinks);
}

uint64_t readStandardPassHere(FILE* file, PassProgress& progress, MoveSinks& sinks, KeptLines* kept,
                              uint64_t startOffset) {
    StandardWords records[kHereRecords];
    uint64_t lines = 0;
    auto execute = [&](size_t count, char* text, uint64_t linesBefore) {
        executeStandardRecords(sinks, records, count, executeStandardHeaderRecord, text, linesBefore + 1);
        if (kept) keepGroup(*kept, records, count, text);
    };
    auto complete = [&](char* text, size_t bytes, uint64_t offset) {
        size_t count = 0;
        uint64_t groupStart = lines;  // the lines before the group's first
        const uint64_t linesBefore = lines;
        const size_t mark = kept ? keptMark(*kept) : 0;
        forEachLine(text, bytes, [&](char* line, size_t length) {
            const uint64_t index = lines++;
            if (length == 0) return;
            if (!standardRecord(line, length, text, index - groupStart, records[count])) return;
            if (++count == kHereRecords) {
                execute(count, text, groupStart);
                count = 0;
                groupStart = lines;
            }
        });
        execute(count, text, groupStart);
        if (kept) finishKeptRun(*kept, mark, lines - linesBefore, offset, offset + bytes);
    };
    auto single = [&](char* line, size_t length) {
        if (kept) stopKeeping(*kept);  // not a whole line of the file as it stands
        length = withoutCarriageReturn(line, length);
        job.lineNumber = ++lines;
        if (length > 0 && line[0] == '#') {
            executeHeaderLine(line, length, sinks);
        } else {
            interpretStandardLine(line, length, sinks);
        }
    };
    readRuns(
        file, complete, single,
        reportingTo(progress), startOffset);
    return lines;
}

uint64_t readPassHereInGroups(FILE* file, PassProgress& progress, MoveSinks& sinks, KeptLines* kept,
                              uint64_t startOffset) {
    LineWords records[kHereRecords];
    RepeatedWords repeats;
    uint64_t lines = 0;
    auto execute = [&](size_t count, char* text) {
        executeLineRecords(sinks, records, count, executeHeaderRecord, text);
        if (kept) keepGroup(*kept, records, count, text);
    };
    auto complete = [&](char* text, size_t bytes, uint64_t offset) {
        size_t count = 0;
        const uint64_t linesBefore = lines;
        const size_t mark = kept ? keptMark(*kept) : 0;
        forEachLine(text, bytes, [&](char* line, size_t length) {
            ++lines;
            if (length > 0 && lineRecord(line, length, text, records[count], repeats) && ++count == kHereRecords) {
                execute(count, text);
                count = 0;
            }
        });
        execute(count, text);
        if (kept) finishKeptRun(*kept, mark, lines - linesBefore, offset, offset + bytes);
    };
    auto single = [&](char* line, size_t length) {
        if (kept) stopKeeping(*kept);  // not a whole line of the file as it stands
        length = withoutCarriageReturn(line, length);
        if (length > 0 && line[0] == '#') {
            executeHeaderLine(line, length, sinks);
        } else {
            interpretPaddedLine(line, length, sinks);
        }
        ++lines;
    };
    readRuns(
        file, complete, single,
        reportingTo(progress), startOffset);
    return lines;
}

void executeHeaderLine(const char* line, size_t length, const MoveSinks& sinks) {
    // A header line makes a Canvas only when there is none: what a drawing
    // thread still holds goes to the Canvas it was meant for.
    if (!job.canvas) drainDrawing(sinks.drawing);
    applyHeaderLine(line, length);
}

bool readPassAhead(FILE* file, size_t converters, PassProgress& progress, uint64_t& lines, MoveSinks& sinks,
                   KeptLines* kept, uint64_t startOffset) {
    std::unique_ptr<Ring> ring(new (std::nothrow) Ring);
    if (!ring) return false;
    ring->slotCount = kBaseSlots + std::min(converters, kMaxConverters);
    // A pass that keeps its records keeps them whole.
    const bool standard = job.dialect == Dialect::standard;
    if (!allocateRing(*ring, standard, standard && !kept)) return false;
    Reader reader{*ring, nullptr, kFirstBatchTextGoal, 0, 0, false, startOffset};
    auto read = [file, &reader] {
        try {
            readAhead(file, reader);
        } catch (...) {
            failReading(reader.ring, std::current_exception());
        }
    };
    if (!startReadingThreads(*ring, converters, read, convertBatch)) {
        return false;
    }
    try {
        lines += executeBatches(*ring, progress, sinks, kept);
        if (jobCancel.load(std::memory_order_relaxed)) abandonRing(*ring);
    } catch (...) {
        // Executing a line threw (out of memory): stop the other threads
        // before the ring goes, then let the caller have the exception.
        abandonRing(*ring);
        joinReadingThreads();
        throw;
    }
    joinReadingThreads();
    if (ring->readerError) std::rethrow_exception(ring->readerError);
    lines += reader.uncounted;
    return true;
}
