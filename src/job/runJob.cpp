#include "job/runJob.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "interp/header.h"
#include "interp/interpreter.h"
#include "interp/lineWords.h"
#include "job/fileOpen.h"
#include "job/jobState.h"
#include "raster/canvas.h"
#include "raster/segment.h"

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

// Bytes after the end of the read buffer that are always allocated, so that a
// conversion may load whole words past the end of a text.
constexpr size_t kBufferPadding = kLinePadding + 1;

// Reads one pass: lines end at a line feed, a carriage return right before it
// is dropped, an empty line is a line, and text after the last line feed is a
// line when it holds a byte. A UTF-8 byte-order mark at the very start is not
// part of the first line. Lines are split in place inside the block buffer;
// only a line that crosses a block boundary is moved to the buffer's front.
// Each line goes to `sink(line, length)`, with line[length] writable and
// kBufferPadding - 1 more bytes readable; each block read goes to
// `onRead(bytes)` before its lines. Returns the number of lines.
template <typename Sink, typename OnRead>
uint64_t readLines(FILE* file, Sink&& sink, OnRead&& onRead) {
    size_t capacity = kReadBlockBytes;
    std::unique_ptr<char[]> buffer(new char[capacity + kBufferPadding]);
    size_t held = 0;         // bytes of an unfinished line at the buffer's front
    bool skipping = false;   // inside an over-long line: drop bytes up to its line feed
    bool first = true;
    uint64_t lines = 0;

    auto emit = [&](char* line, size_t length) {
        if (length > 0 && line[length - 1] == '\r') --length;
        sink(line, length);
        ++lines;
    };

    for (;;) {
        if (held == capacity) {
            // One line fills the buffer: grow it up to the line limit, then
            // interpret what is held and skip the rest of that line.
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
                emit(buffer.get(), held);
                held = 0;
                skipping = true;
            }
        }
        size_t got = std::fread(buffer.get() + held, 1, capacity - held, file);
        if (got == 0) break;
        onRead(got);
        char* data = buffer.get();
        size_t start = 0;
        size_t end = held + got;
        if (first) {
            first = false;
            if (end >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0) start = 3;
        }
        // Word reads may look into the bytes after the data: no stale bytes
        // of an earlier block, nor unwritten ones, stand there.
        std::memset(data + end, 0, kLinePadding);
        size_t scan = held > start ? held : start;  // the held bytes hold no line feed
        for (;;) {
            char* feed = static_cast<char*>(std::memchr(data + scan, '\n', end - scan));
            if (!feed) break;
            size_t stop = static_cast<size_t>(feed - data);
            if (skipping) {
                skipping = false;
            } else {
                emit(data + start, stop - start);
            }
            start = stop + 1;
            scan = start;
        }
        if (skipping) {
            held = 0;
        } else {
            held = end - start;
            if (held > 0 && start > 0) std::memmove(data, data + start, held);
        }
    }
    if (held > 0 && !skipping) emit(buffer.get(), held);
    return lines;
}

// One line as interpretLine takes it, with the conversions allowed to read
// into the buffer's padding.
void interpretPaddedLine(char* line, size_t length) {
    if (length == 0) return;
    if (line[0] == '#') {
        applyHeaderLine(line, length);
        return;
    }
    LineWords words;
    readLineWords(line, length, words);
    executeWords(words);
}

uint64_t readPassHere(FILE* file, PassProgress& progress) {
    return readLines(file, interpretPaddedLine, [&](size_t bytes) { reportBytes(progress, bytes); });
}

// --- Reading ahead on a second thread
//
// Tokenizing and converting a line needs nothing of the job record, so a
// reader thread does it for the lines ahead while this thread executes the
// lines already read, in file order. Lines travel in batches through a ring
// of kBatchSlots; each batch holds converted lines and copies of its header
// lines (the read buffer is the reader's alone). Empty lines and header lines
// too long to be parsed are only counted. The executing thread is the one
// that touches the record, reports progress and owns the Canvas, exactly as
// when it reads alone.

constexpr size_t kBatchLines = 8192;
constexpr size_t kBatchSlots = 3;
// Header texts of one batch; a batch is handed over before a header that
// would not fit, and every parsed header fits an empty batch.
constexpr size_t kBatchTextBytes = 2 * kMaxHeaderLineBytes;
// A header line's record; its text is the next `spare` bytes of the batch text.
constexpr uint32_t kHeaderRecord = uint32_t(1) << 31;

struct LineBatch {
    std::unique_ptr<LineWords[]> lines;
    std::unique_ptr<char[]> text;
    size_t count = 0;
    size_t textUsed = 0;
    uint64_t bytesRead = 0;  // file bytes read when the batch was handed over
};

struct BatchRing {
    LineBatch slots[kBatchSlots];
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t produced = 0;  // batches handed over
    uint64_t consumed = 0;  // batches executed
    bool finished = false;  // the reader is done; `lines` holds the pass's count
    uint64_t lines = 0;
};

bool allocateRing(BatchRing& ring) {
    for (LineBatch& batch : ring.slots) {
        batch.lines.reset(new (std::nothrow) LineWords[kBatchLines]);
        batch.text.reset(new (std::nothrow) char[kBatchTextBytes]);
        if (!batch.lines || !batch.text) return false;
    }
    return true;
}

void readAhead(FILE* file, BatchRing& ring) {
    uint64_t bytesRead = 0;
    LineBatch* batch = &ring.slots[0];
    auto handOver = [&] {
        batch->bytesRead = bytesRead;
        std::unique_lock<std::mutex> lock(ring.mutex);
        ++ring.produced;
        ring.changed.notify_all();
        ring.changed.wait(lock, [&] { return ring.produced - ring.consumed < kBatchSlots; });
        batch = &ring.slots[ring.produced % kBatchSlots];
        batch->count = 0;
        batch->textUsed = 0;
    };
    batch->count = 0;
    batch->textUsed = 0;
    auto sink = [&](char* line, size_t length) {
        if (length == 0) return;
        if (line[0] == '#') {
            if (length > kMaxHeaderLineBytes) return;  // applyHeaderLine would ignore it
            if (batch->textUsed + length > kBatchTextBytes) handOver();
            LineWords& words = batch->lines[batch->count++];
            words.present = kHeaderRecord;
            words.spare = static_cast<uint32_t>(length);
            std::memcpy(batch->text.get() + batch->textUsed, line, length);
            batch->textUsed += length;
        } else {
            readLineWords(line, length, batch->lines[batch->count++]);
        }
        if (batch->count == kBatchLines) handOver();
    };
    const uint64_t lines = readLines(file, sink, [&](size_t bytes) { bytesRead += bytes; });
    batch->bytesRead = bytesRead;
    std::lock_guard<std::mutex> lock(ring.mutex);
    ++ring.produced;  // the last batch, possibly empty
    ring.lines = lines;
    ring.finished = true;
    ring.changed.notify_all();
}

void executeBatch(LineBatch& batch) {
    const char* text = batch.text.get();
    for (size_t i = 0; i < batch.count; ++i) {
        const LineWords& words = batch.lines[i];
        if (words.present == kHeaderRecord) {
            applyHeaderLine(text, words.spare);
            text += words.spare;
        } else {
            executeWords(words);
        }
    }
}

// False when the reader thread could not be set up; nothing was read then.
bool readPassAhead(FILE* file, PassProgress& progress, uint64_t& lines) {
    std::unique_ptr<BatchRing> ring(new (std::nothrow) BatchRing);
    if (!ring || !allocateRing(*ring)) return false;
    std::thread reader;
    try {
        reader = std::thread(readAhead, file, std::ref(*ring));
    } catch (...) {
        return false;  // no thread to be had: the caller reads alone
    }
    uint64_t reported = 0;
    for (;;) {
        LineBatch* batch;
        bool last;
        {
            std::unique_lock<std::mutex> lock(ring->mutex);
            ring->changed.wait(lock, [&] { return ring->consumed < ring->produced; });
            batch = &ring->slots[ring->consumed % kBatchSlots];
            last = ring->finished && ring->consumed + 1 == ring->produced;
        }
        if (batch->bytesRead > reported) {
            reportBytes(progress, static_cast<size_t>(batch->bytesRead - reported));
            reported = batch->bytesRead;
        }
        executeBatch(*batch);
        {
            std::lock_guard<std::mutex> lock(ring->mutex);
            ++ring->consumed;
            ring->changed.notify_all();
        }
        if (last) break;
    }
    reader.join();
    lines = ring->lines;
    return true;
}

ReadMode readMode = ReadMode::automatic;

uint64_t readPass(FILE* file, PassProgress& progress, long long fileBytes) {
    const bool ahead = readMode == ReadMode::readAhead ||
                       (readMode == ReadMode::automatic && fileBytes >= kReadAheadMinBytes);
    uint64_t lines = 0;
    if (ahead && readPassAhead(file, progress, lines)) return lines;
    return readPassHere(file, progress);
}

}  // namespace

void setReadMode(ReadMode mode) { readMode = mode; }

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
        if (makeCanvas(width, height) || job.scale == 0) break;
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
        // 10. Plotting pass, counting lines.
        lines = readPass(file, progress, size);
        std::fclose(file);
    }
    closeRun();

    // 11. Finish.
    job.totalLines = savedLineCount(lines);
    if (progressFn) progressFn(1, context);
    return 0;
}
