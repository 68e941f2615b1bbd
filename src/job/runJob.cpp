#include "job/runJob.h"

#include <cerrno>
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <limits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "interp/header.h"
#include "interp/interpreter.h"
#include "interp/lineWords.h"
#include "job/cores.h"
#include "job/fileOpen.h"
#include "job/jobState.h"
#include "job/pages.h"
#include "raster/canvas.h"
#include "raster/drawAhead.h"
#include "raster/segment.h"
#include "job/streaming.h"

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Everything a line can change, captured when the measuring pass begins and
// put back before the plotting pass, so that the plotting pass replays exactly
// what was measured (a relative-mode job is drawn where it was measured).
struct LineState {
    double posX, posY, prevX, prevY, power, feed0, feed1, segmentPower, penX, penY;
    char lastLetter;
    int8_t motionCode;
    bool absoluteMode, engraveRunOpen;
    double rm, offsetX, offsetY, startX, startY, powerFactor;
    int32_t sizeW, sizeH;
    bool knifeStart, swapAxes;
    char horizontalKey, verticalKey;
};

LineState captureLineState() {
    return {job.posX, job.posY, job.prevX, job.prevY, job.power, job.feed[0], job.feed[1],
            job.segmentPower, job.penX, job.penY, job.lastLetter, job.motionCode, job.absoluteMode,
            job.engraveRunOpen, job.rm, job.offsetX, job.offsetY, job.startX, job.startY,
            job.powerFactor, job.sizeW, job.sizeH, job.knifeStart, job.swapAxes,
            job.horizontalKey, job.verticalKey};
}

void restoreLineState(const LineState& s) {
    job.posX = s.posX; job.posY = s.posY; job.prevX = s.prevX; job.prevY = s.prevY;
    job.power = s.power; job.feed[0] = s.feed0; job.feed[1] = s.feed1;
    job.segmentPower = s.segmentPower; job.penX = s.penX; job.penY = s.penY;
    job.lastLetter = s.lastLetter; job.motionCode = s.motionCode; job.absoluteMode = s.absoluteMode;
    job.engraveRunOpen = s.engraveRunOpen; job.rm = s.rm; job.offsetX = s.offsetX;
    job.offsetY = s.offsetY; job.startX = s.startX; job.startY = s.startY;
    job.powerFactor = s.powerFactor; job.sizeW = s.sizeW; job.sizeH = s.sizeH;
    job.knifeStart = s.knifeStart; job.swapAxes = s.swapAxes;
    job.horizontalKey = s.horizontalKey; job.verticalKey = s.verticalKey;
}

struct PassProgress {
    ProgressFn report;
    void* context;
    double totalBytes;  // both passes
    double doneBytes;
};

void reportBytes(PassProgress& progress, size_t bytes) {
    progress.doneBytes += static_cast<double>(bytes);
    if (progress.report && progress.totalBytes > 0) {
        progress.report(std::fmin(1.0, progress.doneBytes / progress.totalBytes), progress.context);
    }
}

// The first read of a pass.
constexpr size_t kFirstReadBytes = size_t(64) << 10;

// Bytes after the end of the read buffer that are always allocated, so that a
// conversion may load whole words past the end of a text.
constexpr size_t kBufferPadding = kLinePadding + 1;

// The last `byte` in [from, from + bytes), or null.
const char* findLast(const char* from, size_t bytes, char byte) {
    while (bytes > 0) {
        if (from[--bytes] == byte) return from + bytes;
    }
    return nullptr;
}

// Reads one pass in blocks and hands over runs of text: `complete(text,
// bytes)` gets whole lines (text[bytes - 1] is a line feed), `single(line,
// length)` one line without its line feed (the first kMaxLineBytes of a line
// that long, or the text after the last line feed), with kBufferPadding
// writable bytes after it; the text belongs to the reader and may be changed
// in place. A UTF-8 byte-order mark at the very start is not part of the
// first line. Only a line that crosses a block boundary is moved to the
// buffer's front. Each block read goes to `onRead(bytes)` before its text;
// when it returns false the pass stops there.
template <typename Complete, typename Single, typename OnRead>
void readRuns(FILE* file, Complete&& complete, Single&& single, OnRead&& onRead) {
    size_t capacity = kReadBlockBytes;
    std::unique_ptr<char[]> buffer(new char[capacity + kBufferPadding]);
    size_t held = 0;         // bytes of an unfinished line at the buffer's front
    bool skipping = false;   // inside an over-long line: drop bytes up to its line feed
    bool first = true;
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
                held = 0;
                skipping = true;
            }
        }
        // The first read is short, so that the first lines go on while the
        // rest of the first block is read (and its buffer pages faulted in).
        const size_t want = first ? std::min(capacity - held, kFirstReadBytes) : capacity - held;
        size_t got = std::fread(buffer.get() + held, 1, want, file);
        if (got == 0) break;
        if (!onRead(got)) return;
        char* data = buffer.get();
        size_t start = 0;
        size_t end = held + got;
        if (first) {
            first = false;
            if (end >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0) start = 3;
        }
        std::memset(data + end, 0, kLinePadding);
        size_t scan = held > start ? held : start;  // the held bytes hold no line feed
        if (skipping) {
            const char* feed = static_cast<const char*>(std::memchr(data + scan, '\n', end - scan));
            if (!feed) {
                held = 0;
                continue;
            }
            skipping = false;
            start = scan = static_cast<size_t>(feed - data) + 1;
        }
        if (const char* last = findLast(data + scan, end - scan, '\n')) {
            const size_t stop = static_cast<size_t>(last - data) + 1;
            complete(data + start, stop - start);
            start = stop;
        }
        held = end - start;
        if (held > 0 && start > 0) std::memmove(data, data + start, held);
    }
    if (held > 0 && !skipping) {
        std::memset(buffer.get() + held, 0, kLinePadding);
        single(buffer.get(), held);
    }
}

// The lines of a pass: lines end at a line feed, a carriage return right
// before it is dropped, an empty line is a line, and text after the last line
// feed is a line when it holds a byte. Lines are split in place inside the
// block buffer (forEachLine), with line[length] writable and kBufferPadding - 1
// more bytes readable.

// --- Reading ahead
//
// Tokenizing and converting a line needs nothing of the job record, so while
// the calling thread executes lines, a reader thread reads ahead and copies
// whole runs of complete lines into batches, and every thread with nothing
// better to do splits and converts a batch: the reader when it has no free
// slot (or always, without helpers), the calling thread when the batch it
// needs next is not converted yet (in a measuring pass it has little else to
// do), and on machines with cores to spare up to four more threads. Batches
// are executed in file order by the calling thread, which alone touches the
// record, reports progress and owns the Canvas, exactly as when it reads
// alone. The lines are the lines of a pass: empty lines and header lines
// too long to be parsed are only counted, and a line too long for a batch is
// converted by the reader.

// Text bytes after which a batch is handed over; the records it may need
// (every line that holds a byte takes two with its line feed)...
constexpr size_t kBatchTextGoal = size_t(64) << 10;
constexpr size_t kBatchLines = kBatchTextGoal / 2 + 1;
// The first batch of a pass is handed over sooner: the caller waits for it.
constexpr size_t kFirstBatchTextGoal = size_t(8) << 10;
// ...and the most it holds: the goal and the line that crosses it, when that
// line is one a header may be.
constexpr size_t kBatchTextBytes = kBatchTextGoal + kMaxHeaderLineBytes + 1;
// Converting a line takes about three times as long as executing it in the
// measuring pass, so that pass keeps up to four helpers busy (with two it
// waited for conversions about a quarter of its time on the raster job).
constexpr size_t kMaxHelpers = 4;
// Batches in flight besides one a helper: about 1 MiB of text ahead of the
// caller, so that a converting thread woken late does not leave it waiting
// (with four, the measuring pass waited for batches a fifth of its time).
constexpr size_t kBaseSlots = 12;
constexpr size_t kBatchSlots = kBaseSlots + kMaxHelpers;

// After conversion a header line is a record of its own: the offset of its
// text in `g`, its length in `spare`.
constexpr uint32_t kHeaderRecord = kOtherRecord;

struct LineBatch {
    PageArray<LineWords> lines;  // kBatchLines records, the converted lines that hold a byte
    PageArray<char> text;  // kBatchTextBytes and the padding: complete lines, each with its line feed
    size_t count = 0;       // records
    size_t textUsed = 0;
    uint64_t lineCount = 0; // lines of the pass in this batch, empty ones too
    uint64_t bytesRead = 0; // file bytes read when the batch was handed over
    bool preconverted = false;  // one record the reader converted; no text
    bool converted = false;
};

struct BatchRing {
    LineBatch slots[kBatchSlots];
    size_t slotCount = kBaseSlots;  // slots in use: kBaseSlots + helpers
    size_t helpers = 0;     // threads that only convert
    bool callerWaiting = false;  // the caller waits for the next batch to be handed over
    std::mutex mutex;
    // One condition each for the caller, the helpers and the reader, so that a
    // change wakes only the thread that waits for it: with one for all, every
    // batch woke every thread (about 20 microseconds a batch on the caller).
    std::condition_variable forCaller;   // a batch handed over or converted
    std::condition_variable forHelpers;  // a batch to convert
    std::condition_variable forReader;   // a slot free
    uint64_t produced = 0;  // batches handed over
    uint64_t claimed = 0;   // batches taken for conversion, in order
    uint64_t consumed = 0;  // batches executed
    bool finished = false;  // the reader is done; `lines` holds the lines in no batch
    bool abandoned = false; // the caller gave up (an exception): stop as soon as possible
    uint64_t lines = 0;
};

// With the lock held: the reader finished or the caller gave up.
void notifyEveryone(BatchRing& ring) {
    ring.forCaller.notify_all();
    ring.forHelpers.notify_all();
    ring.forReader.notify_all();
}

bool allocateRing(BatchRing& ring) {
    for (LineBatch& batch : ring.slots) {
        batch.lines = allocatePageArray<LineWords>(kBatchLines);
        batch.text = allocatePageArray<char>(kBatchTextBytes + kLinePadding);
        if (!batch.lines || !batch.text) return false;
    }
    return true;
}

// Streams a converted record field by field: loading the record 16 bytes
// at a time right after it was written in pieces would wait for those
// stores to drain.
void storeLineWords(LineWords& to, const LineWords& from) {
#if defined(__x86_64__)
    static_assert(offsetof(LineWords, g) == 4 && offsetof(LineWords, m) == 8 && offsetof(LineWords, spare) == 12 &&
                  offsetof(LineWords, f) == 16 && offsetof(LineWords, u) == 32 && offsetof(LineWords, x) == 48);
    streamPair(&to.present, uint64_t(from.present) | uint64_t(uint32_t(from.g)) << 32,  // little-endian
               uint64_t(uint32_t(from.m)) | uint64_t(from.spare) << 32);
    streamPair(&to.f, from.f, from.s);
    streamPair(&to.u, from.u, from.v);
    streamPair(&to.x, from.x, from.y);
#else
    to = from;
#endif
}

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

// Calls `line(start, length)` for each line of text[0, bytes), complete lines
// (text[bytes - 1] is a line feed), without its line feed and a carriage
// return right before it. 63 bytes after the text are readable: the line
// feeds are found 64 bytes at a time, which costs a line a few instructions
// where a memchr call a line cost dozens.
template <typename Line>
GCODE_ALWAYS_INLINE void forEachLine(char* text, size_t bytes, Line&& line) {
    char* start = text;
    for (size_t block = 0; block < bytes; block += 64) {
        uint64_t feeds = lineFeedBits(text + block);
        if (bytes - block < 64) feeds &= (uint64_t(1) << (bytes - block)) - 1;
        while (feeds != 0) {
            char* const feed = text + block + std::countr_zero(feeds);
            feeds &= feeds - 1;
            size_t length = static_cast<size_t>(feed - start);
            if (length > 0 && start[length - 1] == '\r') --length;
            line(start, length);
            start = feed + 1;
        }
    }
}

// The record of a line that holds a byte, inside `text`: its converted words,
// or for a header line its place in `text`. False for a header line too long
// to be parsed (applyHeaderLine would ignore it), which is only counted.
inline bool lineRecord(char* line, size_t length, const char* text, LineWords& record) {
    if (line[0] != '#') {
        readLineWords(line, length, record);
        return true;
    }
    if (length > kMaxHeaderLineBytes) return false;
    record = LineWords{};
    record.present = kHeaderRecord;
    record.g = static_cast<int32_t>(line - text);
    record.spare = static_cast<uint32_t>(length);
    return true;
}

// Splits the batch's text into lines and converts them.
void convertBatch(LineBatch& batch) {
    if (batch.preconverted) return;
    char* const text = batch.text.get();
    size_t count = 0;
    uint64_t lines = 0;
    forEachLine(text, batch.textUsed, [&](char* line, size_t length) {
        ++lines;
        LineWords converted;
        if (length > 0 && lineRecord(line, length, text, converted)) storeLineWords(batch.lines[count++], converted);
    });
    streamingDone();
    batch.count = count;
    batch.lineCount = lines;
}

// With the lock held: takes the oldest batch nobody converts yet, converts it
// without the lock, and tells the others. False when there is none.
bool convertOne(BatchRing& ring, std::unique_lock<std::mutex>& lock) {
    if (ring.claimed == ring.produced || ring.abandoned) return false;
    LineBatch& batch = ring.slots[ring.claimed++ % ring.slotCount];
    lock.unlock();
    convertBatch(batch);
    lock.lock();
    batch.converted = true;  // published under the lock, with the records
    ring.forCaller.notify_one();
    return true;
}

void readAhead(FILE* file, BatchRing& ring) {
    uint64_t bytesRead = 0;
    uint64_t uncounted = 0;  // lines in no batch: over-long headers
    bool stopped = false;  // the caller abandoned the pass: touch no batch again
    LineBatch* batch = nullptr;
    size_t goal = kFirstBatchTextGoal;  // text after which the batch is handed over
    auto startBatch = [&](LineBatch& next) {
        batch = &next;
        batch->count = 0;
        batch->textUsed = 0;
        batch->lineCount = 0;
        batch->preconverted = false;
        batch->converted = false;
    };
    startBatch(ring.slots[0]);
    auto handOver = [&] {
        goal = kBatchTextGoal;
        streamingDone();
        batch->bytesRead = bytesRead;
        // Bytes a conversion may look at past the last line are not stale.
        std::memset(batch->text.get() + batch->textUsed, 0, kLinePadding);
        std::unique_lock<std::mutex> lock(ring.mutex);
        ++ring.produced;
        ring.forHelpers.notify_one();
        ring.forCaller.notify_one();
        // Without helpers the reader converts what it filled; with them it
        // only converts instead of waiting for a free slot.
        for (;;) {
            if (ring.abandoned) {
                stopped = true;
                return;
            }
            const bool slotFree = ring.produced - ring.consumed < ring.slotCount;
            // The batch the caller waits for is left to the caller.
            const bool callerTakesIt = ring.callerWaiting && ring.claimed == ring.consumed;
            if ((!slotFree || ring.helpers == 0) && !callerTakesIt && convertOne(ring, lock)) continue;
            if (slotFree) break;
            ring.forReader.wait(lock);
        }
        startBatch(ring.slots[ring.produced % ring.slotCount]);
    };
    auto append = [&](const char* text, size_t bytes) {
        copyStreaming(batch->text.get() + batch->textUsed, text, bytes);
        batch->textUsed += bytes;
        if (batch->textUsed >= goal) handOver();
    };
    // A line too long for a batch, without its line feed: more than a header
    // may hold, so a header is only counted, another line converted here.
    auto longLine = [&](char* line, size_t length) {
        if (length > 0 && line[length - 1] == '\r') --length;
        if (line[0] == '#') {
            ++uncounted;
            return;
        }
        if (batch->textUsed > 0) {
            handOver();  // the lines before it come first
            if (stopped) return;
        }
        readLineWords(line, length, batch->lines[0]);
        batch->count = 1;
        batch->lineCount = 1;
        batch->preconverted = true;
        handOver();
    };
    auto complete = [&](char* text, size_t bytes) {
        while (bytes > 0 && !stopped) {
            const size_t room = goal - batch->textUsed;  // the goal is never reached here
            if (bytes <= room) {
                append(text, bytes);
                return;
            }
            // Up to the line feed of the line that crosses the goal.
            char* feed = static_cast<char*>(std::memchr(text + room - 1, '\n', bytes - room + 1));
            const size_t piece = static_cast<size_t>(feed - text) + 1;
            if (batch->textUsed + piece <= kBatchTextBytes) {
                append(text, piece);
            } else {
                // That line is too long for a batch: the lines before it, then it alone.
                const char* before = findLast(text, room, '\n');
                const size_t lead = before ? static_cast<size_t>(before - text) + 1 : 0;
                if (lead > 0) {
                    copyStreaming(batch->text.get() + batch->textUsed, text, lead);
                    batch->textUsed += lead;
                }
                longLine(text + lead, piece - 1 - lead);
            }
            text += piece;
            bytes -= piece;
        }
    };
    auto single = [&](char* line, size_t length) {
        if (stopped) return;
        if (length + 1 > kBatchTextBytes) {
            longLine(line, length);
            return;
        }
        if (batch->textUsed + length + 1 > kBatchTextBytes) {
            handOver();
            if (stopped) return;
        }
        line[length] = '\n';  // a complete line now; the byte is the read buffer's padding
        append(line, length + 1);
    };
    readRuns(file, complete, single, [&](size_t bytes) {
        bytesRead += bytes;
        return !stopped;
    });
    std::unique_lock<std::mutex> lock(ring.mutex);
    if (stopped || ring.abandoned) {
        ring.finished = true;
        notifyEveryone(ring);
        return;
    }
    streamingDone();
    batch->bytesRead = bytesRead;
    std::memset(batch->text.get() + batch->textUsed, 0, kLinePadding);
    ++ring.produced;  // the last batch, possibly empty
    ring.lines = uncounted;
    ring.finished = true;
    notifyEveryone(ring);
    while (convertOne(ring, lock)) {
    }
}

void helpConverting(BatchRing& ring) {
    std::unique_lock<std::mutex> lock(ring.mutex);
    for (;;) {
        if (convertOne(ring, lock)) continue;
        if (ring.finished || ring.abandoned) return;
        ring.forHelpers.wait(lock);
    }
}

void executeHeaderRecord(const LineWords& record, void* text) {
    applyHeaderLine(static_cast<const char*>(text) + record.g, record.spare);
}

void executeBatch(const LineBatch& batch) {
    executeLineRecords(batch.lines.get(), batch.count, executeHeaderRecord, batch.text.get());
}

// Lines the calling thread converts before it executes them together, as
// the batches of reading ahead are: the plain moves then take their path.
constexpr size_t kHereRecords = 256;

// The calling thread reads alone: the lines of a pass, each run of
// complete lines converted and executed in groups of kHereRecords records
// like a batch (a header line too long to be parsed only counted), the
// rest of the file one line at a time.
uint64_t readPassHere(FILE* file, PassProgress& progress) {
    LineWords records[kHereRecords];
    uint64_t lines = 0;
    auto complete = [&](char* text, size_t bytes) {
        size_t count = 0;
        forEachLine(text, bytes, [&](char* line, size_t length) {
            ++lines;
            if (length > 0 && lineRecord(line, length, text, records[count])) ++count;
            if (count == kHereRecords) {
                executeLineRecords(records, count, executeHeaderRecord, text);
                count = 0;
            }
        });
        executeLineRecords(records, count, executeHeaderRecord, text);
    };
    auto single = [&](char* line, size_t length) {
        if (length > 0 && line[length - 1] == '\r') --length;
        interpretPaddedLine(line, length);
        ++lines;
    };
    readRuns(file, complete, single, [&](size_t bytes) {
        reportBytes(progress, bytes);
        return true;
    });
    return lines;
}

int requestedHelpers = -1;  // setReadHelpers; -1: by the cores
int requestedDrawing = -1;  // setPlotThreads; -1: by the cores
int requestedTiming = -1;

// The caller, the reader, a helper, the timing thread and two drawing threads.
constexpr unsigned kTwoDrawingThreadsCores = 6;

// Threads that may convert besides the reader and the caller: none on up to
// three cores, where those two already keep them busy.
size_t helperCount() {
    if (requestedHelpers >= 0) return std::min<size_t>(size_t(requestedHelpers), kMaxHelpers);
    const unsigned cores = usableCores();
    return cores >= 4 ? std::min<size_t>(cores - 3, kMaxHelpers) : 0;
}

// False when the reader thread could not be set up; nothing was read then.
bool readPassAhead(FILE* file, PassProgress& progress, uint64_t& lines) {
    std::unique_ptr<BatchRing> ring(new (std::nothrow) BatchRing);
    if (!ring || !allocateRing(*ring)) return false;
    const size_t wanted = helperCount();
    ring->slotCount = kBaseSlots + wanted;
    std::thread reader;
    try {
        reader = std::thread(readAhead, file, std::ref(*ring));
    } catch (...) {
        return false;  // no thread to be had: the caller reads alone
    }
    std::thread helpers[kMaxHelpers];
    for (size_t i = 0; i < wanted; ++i) {
        // Not under the lock: the reader would wait for it while the thread is made.
        try {
            helpers[i] = std::thread(helpConverting, std::ref(*ring));
        } catch (...) {
            break;  // fewer helpers
        }
        std::lock_guard<std::mutex> lock(ring->mutex);
        ++ring->helpers;
    }
    auto joinAll = [&] {
        reader.join();
        for (std::thread& helper : helpers) {
            if (helper.joinable()) helper.join();
        }
    };
    try {
        uint64_t reported = 0;
        for (uint64_t next = 0;; ++next) {
            LineBatch* batch;
            {
                std::unique_lock<std::mutex> lock(ring->mutex);
                ring->callerWaiting = true;
                ring->forCaller.wait(lock, [&] { return next < ring->produced || ring->finished; });
                ring->callerWaiting = false;
                if (next == ring->produced) break;  // finished, and every batch executed
                batch = &ring->slots[next % ring->slotCount];
                // The caller converts instead of waiting: the batch it needs next
                // when nobody has taken it, else a later one.
                while (!batch->converted) {
                    if (!convertOne(*ring, lock)) ring->forCaller.wait(lock);
                }
            }
            if (batch->bytesRead > reported) {
                reportBytes(progress, static_cast<size_t>(batch->bytesRead - reported));
                reported = batch->bytesRead;
            }
            executeBatch(*batch);
            lines += batch->lineCount;
            {
                std::lock_guard<std::mutex> lock(ring->mutex);
                ++ring->consumed;
                ring->forReader.notify_one();
            }
        }
    } catch (...) {
        // Executing a line threw (out of memory): stop the other threads
        // before the ring goes, then let the caller have the exception.
        {
            std::lock_guard<std::mutex> lock(ring->mutex);
            ring->abandoned = true;
            notifyEveryone(*ring);
        }
        joinAll();
        throw;
    }
    joinAll();
    lines += ring->lines;
    return true;
}

ReadMode readMode = ReadMode::automatic;

// On a single core a reader thread only takes turns with the caller, and
// handing the lines over costs more than it saves: the caller reads alone.
bool readsAhead(long long fileBytes) {
    return readMode == ReadMode::readAhead ||
           (readMode == ReadMode::automatic && fileBytes >= kReadAheadMinBytes && usableCores() > 1);
}

uint64_t readPass(FILE* file, PassProgress& progress, long long fileBytes) {
    uint64_t lines = 0;
    if (readsAhead(fileBytes) && readPassAhead(file, progress, lines)) return lines;
    return readPassHere(file, progress);
}

}  // namespace

void setReadMode(ReadMode mode) { readMode = mode; }

void setReadHelpers(int count) { requestedHelpers = count; }

void setPlotThreads(int drawing, int timing) {
    requestedDrawing = drawing;
    requestedTiming = timing;
}

int32_t savedLineCount(uint64_t lines) {
    return lines > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())
               ? std::numeric_limits<int32_t>::max()
               : static_cast<int32_t>(lines);
}

double jobScale(double requested, double density) {
    double scale = (std::isfinite(requested) && requested > 0) ? requested : 0;
    if (density / 10 > scale) scale = density / 10;
    return scale;
}

int64_t canvasSide(double extent, double scale) {
    if (scale == 0) return 2;  // every point maps to pixel 0, whatever the extent
    double side = extent * scale + 2.5;
    if (!(side < 2147483648.0)) return -1;  // also NaN
    return static_cast<int64_t>(side);      // side >= 2.5 for the non-negative extents used here
}

namespace {
bool sidesFit(double scale, double boundsWidth, double boundsHeight, int64_t maxBytes) {
    int64_t w = canvasSide(boundsWidth, scale);
    int64_t h = canvasSide(boundsHeight, scale);
    return w >= 0 && h >= 0 && w * h <= maxBytes / 4;
}
}  // namespace

double fittingScale(double scale, double boundsWidth, double boundsHeight, int64_t maxBytes) {
    if (sidesFit(scale, boundsWidth, boundsHeight, maxBytes)) return scale;
    // The Canvas only grows with the scale, so bisect on the bit patterns of
    // the non-negative doubles below `scale` for the largest one that fits.
    uint64_t lo = 0, hi;
    std::memcpy(&hi, &scale, sizeof hi);
    while (hi - lo > 1) {
        uint64_t mid = lo + (hi - lo) / 2;
        double candidate;
        std::memcpy(&candidate, &mid, sizeof candidate);
        if (sidesFit(candidate, boundsWidth, boundsHeight, maxBytes)) lo = mid; else hi = mid;
    }
    double result;
    std::memcpy(&result, &lo, sizeof result);
    return result;
}

int runJob(const char* path, ProgressFn progressFn, void* context) {
    // 1. Open. A FIFO or a device is refused before it is opened (ESPIPE: it
    // cannot be read twice, and opening or reading it may never end).
    errno = 0;
    const bool special = isSpecialFileUtf8(path);
    FILE* file = special ? nullptr : openFileUtf8(path, "rb");
    int openError = special ? ESPIPE : file ? 0 : (errno != 0 ? errno : EIO);
    if (file && isDirectory(file)) {
        std::fclose(file);
        file = nullptr;
        openError = EISDIR;
    }
    if (!file) {
        std::fputs("open file error\n", stdout);
        std::fflush(stdout);
        return openError;
    }
    // Closes the job file however the run ends (a line may throw).
    struct FileCloser {
        FILE*& file;
        ~FileCloser() {
            if (file) std::fclose(file);
        }
    } closer{file};
    long long size = fileSize(file);
    PassProgress progress{progressFn, context, size > 0 ? 2.0 * static_cast<double>(size) : 0, 0};
    if (progressFn) progressFn(0, context);

    // 2. Job start. The box starts empty; nothing of an earlier job's timing
    // run or engraving run carries into this one.
    job.totalTime = 0;
    job.posX = job.posY = 0;
    job.power = 0;
    job.totalLines = 0;
    releaseCanvas();
    job.minX = job.minY = kInfinity;
    job.maxX = job.maxY = -kInfinity;
    job.measuringPass = true;
    job.runPoints.clear();
    job.engraveRunOpen = false;
    job.scale = jobScale(job.scale, 0);
    const LineState atStart = captureLineState();

    // 3. Measuring pass.
    readPass(file, progress, size);

    // 4. Scale: at least density / 10.
    job.scale = jobScale(job.scale, job.density);

    // 5. A job without extent gets one white pixel and no plotting pass.
    if (job.minX > job.maxX || job.minY > job.maxY) {
        std::fclose(file);
        file = nullptr;
        makeCanvas(1, 1);
        job.measuringPass = false;
        if (progressFn) progressFn(1, context);
        return 0;
    }

    // 6. Canvas geometry, at the largest scale up to the requested one whose
    // Canvas fits the 32-bit byte count and can be allocated.
    job.boundsWidth = job.maxX - job.minX;
    job.boundsHeight = job.maxY - job.minY;
    int64_t maxBytes = kMaxCanvasBytes;
    for (;;) {
        job.scale = fittingScale(job.scale, job.boundsWidth, job.boundsHeight, maxBytes);
        int32_t width = static_cast<int32_t>(canvasSide(job.boundsWidth, job.scale));
        int32_t height = static_cast<int32_t>(canvasSide(job.boundsHeight, job.scale));
        // 7. Canvas allocation (releases any provisional one first).
        // Outside draw mode the pass draws gray bytes, expanded at its end.
        const bool made = job.drawMode ? makeCanvas(width, height) : makeGrayCanvas(width, height);
        if (made || job.scale == 0) break;
        maxBytes = static_cast<int64_t>(width) * height * 4 / 2;  // allocation failed: ask for less
    }
    job.originPxX = -job.minX * job.scale;
    job.originPxY = -job.minY * job.scale;

    // 8. Plotting pass from the state the measuring pass began with.
    job.measuringPass = false;
    restoreLineState(atStart);

    // 9. Reopen.
    std::fclose(file);
    file = openFileUtf8(path, "rb");
    uint64_t lines = 0;
    if (file) {
        // 10. Plotting pass, counting lines. With cores to spare for helpers,
        // one more thread draws the lines and dots the pass works out (two,
        // each on half of the rows, with six cores or more) and another
        // times its moves.
        {
            struct HelpersEnd {
                ~HelpersEnd() {  // also when a line throws
                    finishDrawing();
                    finishTiming();
                }
            } helpersEnd;
            const bool spare = readsAhead(size) && helperCount() > 0;
            const int drawing = requestedDrawing >= 0 ? requestedDrawing
                                : !spare ? 0 : usableCores() >= kTwoDrawingThreadsCores ? 2 : 1;
            if (drawing > 0) startDrawing(static_cast<size_t>(drawing));
            if (requestedTiming >= 0 ? requestedTiming > 0 : spare) startTiming();
            lines = readPass(file, progress, size);
            if (std::exception_ptr error = finishTiming()) std::rethrow_exception(error);
        }
        std::fclose(file);
        file = nullptr;
    }
    closeRun();
    expandGrayCanvas();

    // 11. Finish.
    job.totalLines = savedLineCount(lines);
    if (progressFn) progressFn(1, context);
    return 0;
}
