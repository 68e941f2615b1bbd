// A whole job file through runJob, the summary and the PNG export into
// memory. The file lives in an in-memory file (memfd) opened by its
// /proc/self/fd path, so the runner's open, reopen and reads are the real
// ones. The input's size picks the scale, the draw mode, the dialect and the
// time model, and a hash of its bytes the tool, the way up and maxPower,
// which keeps every byte of the input job text. Checked: the run
// succeeds, the summary parses as JSON, the time is finite and not negative,
// the Canvas is consistent and within the cap, the line count is the
// file's, a blank preview has a warning, the PNG decodes to the Canvas exactly, and (for one input in four,
// by its bytes) a second run from the same start, reading ahead on other
// threads, gives the same summary and pixels. That second run starts threads
// and maps the batch ring for each pass, which costs more than all the rest
// of an input.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "export/png.h"
#include "base/jobState.h"
#include "job/runJob.h"
#include "job/summary.h"
#include "motion/arc.h"
#include "raster/canvas.h"

#define LODEPNG_NO_COMPILE_CPP
extern "C" {
#include "lodepng.h"
}

namespace {

void fail(const char* what) {
    std::fprintf(stderr, "job check failed: %s\n", what);
    std::abort();
}

constexpr double kScales[4] = {10, 1, 40, 1e300};

int jobFile() {
    static int fd = memfd_create("gcode-fuzz-job", 0);
    if (fd < 0) fail("memfd_create");
    return fd;
}

void writeJob(const uint8_t* data, size_t size) {
    const int fd = jobFile();
    if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) fail("truncate the job file");
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) fail("write the job file");
        done += static_cast<size_t>(n);
    }
}

// Lines as the runner splits them: text after the last line feed counts when
// it holds a byte; a UTF-8 byte-order mark at the start is no part of it.
uint64_t lineCount(const uint8_t* data, size_t size) {
    size_t start = size >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
    uint64_t lines = 0;
    size_t lastFeed = start;
    for (size_t i = start; i < size; ++i) {
        if (data[i] == '\n') {
            ++lines;
            lastFeed = i + 1;
        }
    }
    return lines + (lastFeed < size ? 1 : 0);
}

// A hash of the input's bytes, so that a replay picks the same.
uint32_t inputHash(const uint8_t* data, size_t size) {
    uint32_t hash = 2166136261u;  // FNV-1a
    for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619u;
    return hash;
}

// One input in four.
bool picksSecondRun(uint32_t hash) { return (hash >> 29 & 3) == 0; }

// The tool, which way is up and the power that draws black, by other bits of the hash.
struct Drawing {
    Tool tool;
    YAxis yAxis;
    double maxPower;
};
Drawing drawingOf(uint32_t hash) {
    static constexpr double kMaxPowers[] = {0, 1, 255, 1e6};  // 0: 'auto'
    return {static_cast<Tool>(hash % 3), static_cast<YAxis>((hash >> 2) & 1), kMaxPowers[(hash >> 3) & 3]};
}

struct Outcome {
    std::string summary;
    std::vector<uint8_t> pixels;
};

Outcome runOnce(const std::string& path, double scale, bool drawMode, Dialect dialect, TimeModel timeModel,
                const Drawing& drawing) {
    resetJobState();
    job.scale = scale;
    job.drawMode = drawMode;
    job.dialect = dialect;
    job.timeModel = timeModel;
    job.tool = drawing.tool;
    job.yAxis = drawing.yAxis;
    job.maxPower = drawing.maxPower;
    if (runJob(path.c_str()) != 0) fail("runJob did not run");
    Outcome outcome{formatSummary(), {}};
    if (!job.canvas) fail("no Canvas after a job");
    outcome.pixels.assign(job.canvas.get(), job.canvas.get() + job.canvasBytes);
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    writeJob(data, size);
    const std::string path = "/proc/self/fd/" + std::to_string(jobFile());
    const double scale = kScales[(size >> 1) & 3];
    const bool drawMode = (size & 1) != 0;
    // Bit 4 beside the drawing threads' (size >> 4) % 3 below: six sizes in a
    // row give every pair of the two.
    const Dialect dialect = ((size >> 4) & 1) != 0 ? Dialect::standard : Dialect::classic;
    const TimeModel timeModel = ((size >> 5) & 1) != 0 ? TimeModel::firmware : TimeModel::classic;

    const uint32_t hash = inputHash(data, size);
    const Drawing drawing = drawingOf(hash);
    const Outcome first = runOnce(path, scale, drawMode, dialect, timeModel, drawing);
    if (!nlohmann::json::accept(first.summary)) fail("the summary is not JSON");
    if (!(job.totalTime >= 0 && job.totalTime < std::numeric_limits<double>::infinity())) fail("a time not finite or negative");
    if (job.canvasWidth <= 0 || job.canvasHeight <= 0) fail("an empty Canvas");
    if (int64_t(job.canvasWidth) * job.canvasHeight * 4 != job.canvasBytes) fail("Canvas bytes");
    if (job.canvasBytes > kMaxCanvasBytes) fail("a Canvas beyond the cap");
    // A job without extent is one white pixel; in the classic dialect with
    // 0 lines and 0 s, in the standard one counted and timed as any other.
    const bool empty = job.bounds.minX > job.bounds.maxX || job.bounds.minY > job.bounds.maxY;
    const bool classic = dialect == Dialect::classic;
    if (empty && !(job.canvasWidth == 1 && job.canvasHeight == 1 && std::memcmp(job.canvas.get(), "\xff\xff\xff\xff", 4) == 0 &&
                   (!classic || (job.totalLines == 0 && job.totalTime == 0)))) {
        fail("a job without extent that is not one white pixel");
    }
    if ((!empty || !classic) && job.totalLines != savedLineCount(lineCount(data, size))) fail("line count");
    if (empty && job.warnings.empty()) fail("a blank preview without a warning");
    // An arc's work is bounded whatever its radius (docs/reliability.md):
    // timed one by one up to kWalkedArcChords chords in the classic model,
    // or, in the firmware's, kMaxArcChords where its chords cannot cruise
    // (with the default machine, a circle's up to a radius of 87 m, whose
    // junctions step rounding may bend, or a spiral's whose radius shrinks
    // to where they can); drawn with at most
    // (pi / sqrt(2)) sqrt((w + h) / kArcPixelTolerance) + 1 chords a turn
    // when it lies within the w x h canvas, and at most two turns (an arc
    // with P turns draws itself and one more).
    const uint32_t timedBound = timeModel == TimeModel::classic ? kWalkedArcChords : kMaxArcChords;
    const double drawnBound =
        2 * 2.23 * std::sqrt((job.canvasWidth + job.canvasHeight) / kArcPixelTolerance) + 1;
    if (job.arcMostTimed > timedBound) fail("an arc timed over too many chords");
    if (job.arcMostDrawn > drawnBound) fail("an arc drawn with more chords than the canvas needs");

    std::vector<unsigned char> png;
    if (encodePng(png, job.canvas.get(), job.canvasWidth, job.canvasHeight) != 0) fail("PNG encoding");
    unsigned char* decoded = nullptr;
    unsigned width = 0, height = 0;
    if (lodepng_decode_memory(&decoded, &width, &height, png.data(), png.size(), LCT_RGBA, 8) != 0) {
        fail("PNG decoding");
    }
    const bool sameImage = width == unsigned(job.canvasWidth) && height == unsigned(job.canvasHeight) &&
                           std::memcmp(decoded, job.canvas.get(), size_t(job.canvasBytes)) == 0;
    std::free(decoded);
    if (!sameImage) fail("the PNG is not the Canvas");

    // The second run reads ahead on other threads (with converter threads or
    // without, drawing on 0, 1 or 2 threads, timing in place or on a thread,
    // the measured lines kept or the file read again, by the input's size;
    // the first run kept them), which must change nothing.
    if (!picksSecondRun(hash)) {
        resetJobState();
        return 0;
    }
    setPassPlan({ReadMode::readAhead, ((size >> 3) & 1) != 0 ? 2 : 0, static_cast<int>((size >> 4) % 3),
                 static_cast<int>((size >> 6) & 1), static_cast<int>((size >> 7) & 1)});
    const Outcome second = runOnce(path, scale, drawMode, dialect, timeModel, drawing);
    setPassPlan(PassPlan{});
    if (second.summary != first.summary) fail("a second run, reading ahead, gave another summary");
    if (second.pixels != first.pixels) fail("a second run, reading ahead, gave other pixels");
    // Everything the run allocated goes again, so a leak shows as one.
    resetJobState();
    return 0;
}
