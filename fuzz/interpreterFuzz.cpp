// A sequence of G-code lines through interpretPaddedLine, drawing into a small
// Canvas. The first byte picks the settings (draw mode, scale, origin, Canvas
// size, pass); the rest is the job text, split at line feeds. AddressSanitizer
// catches any write outside the Canvas; the checks below catch broken state.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "interp/interpreter.h"
#include "interp/move.h"
#include "lines/lineWords.h"
#include "base/jobState.h"
#include "raster/canvas.h"

namespace {

void fail(const char* what) {
    std::fprintf(stderr, "interpreter check failed: %s\n", what);
    std::abort();
}

constexpr double kScales[4] = {10, 1, 0.37, 1e6};
constexpr int32_t kSizes[4][2] = {{40, 30}, {1, 1}, {7, 5}, {3, 200}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t settings = data[0];
    ++data;
    --size;

    resetJobState();
    job.drawMode = (settings & 1) != 0;
    job.scale = kScales[(settings >> 1) & 3];
    const int32_t* canvasSize = kSizes[(settings >> 3) & 3];
    if (!makeCanvas(canvasSize[0], canvasSize[1])) fail("small Canvas");
    switch ((settings >> 5) & 3) {
        case 0: job.originPxX = job.originPxY = 0; break;
        case 1: job.originPxX = canvasSize[0] / 2.0; job.originPxY = canvasSize[1] / 2.0; break;
        case 2: job.originPxX = -1e9; job.originPxY = 3e9; break;
        default: job.originPxX = -0.5; job.originPxY = canvasSize[1] - 0.5; break;
    }
    job.measuringPass = (settings & 0x80) != 0;
    job.bounds = {INFINITY, INFINITY, -INFINITY, -INFINITY};  // as startJob leaves it; the Canvas stays
    const uint8_t* const pixels = job.canvas.get();

    // Every line in a buffer of exactly its length and the padding a read
    // buffer has: the line entry may use those and nothing beyond.
    MoveSinks sinks;
    size_t start = 0;
    while (start <= size) {
        const uint8_t* feed = static_cast<const uint8_t*>(std::memchr(data + start, '\n', size - start));
        const size_t stop = feed ? static_cast<size_t>(feed - data) : size;
        const size_t length = stop - start;
        std::unique_ptr<char[]> line(new char[length + 1 + kLinePadding]);
        if (length > 0) std::memcpy(line.get(), data + start, length);
        std::memset(line.get() + length, '7', 1 + kLinePadding);
        interpretPaddedLine(line.get(), length, sinks);
        if (!feed) break;
        start = stop + 1;
    }

    // The Canvas that existed stays, untouched in size; a header's "size"
    // never replaces an existing one.
    if (job.canvas.get() != pixels || job.canvasWidth != canvasSize[0] || job.canvasHeight != canvasSize[1] ||
        job.canvasBytes != canvasSize[0] * canvasSize[1] * 4) {
        fail("the Canvas changed");
    }
    // Every pixel stays gray (R = G = B); gray lines leave alpha opaque.
    for (int64_t i = 0; i < job.canvasBytes; i += 4) {
        if (pixels[i] != pixels[i + 1] || pixels[i] != pixels[i + 2]) fail("a pixel that is not gray");
        if (!job.drawMode && pixels[i + 3] != 255) fail("alpha written outside draw mode");
        if (job.measuringPass && (pixels[i] != 255 || pixels[i + 3] != 255)) fail("drawn in the measuring pass");
    }
    // The box is empty or finite; the time is a finite, non-negative sum.
    const bool empty = job.bounds.minX == INFINITY && job.bounds.maxX == -INFINITY && job.bounds.minY == INFINITY && job.bounds.maxY == -INFINITY;
    const bool finiteBox = std::isfinite(job.bounds.minX) && std::isfinite(job.bounds.maxX) && std::isfinite(job.bounds.minY) &&
                           std::isfinite(job.bounds.maxY) && job.bounds.minX <= job.bounds.maxX && job.bounds.minY <= job.bounds.maxY;
    if (!empty && !finiteBox) fail("bounds neither empty nor a finite box");
    if (!(std::isfinite(job.totalTime) && job.totalTime >= 0)) fail("time not finite and non-negative");
    if (job.measuringPass && (job.totalTime != 0 || !job.runPoints.empty())) fail("timed in the measuring pass");
    resetJobState();  // frees what the input allocated, so a leak shows as one
    return 0;
}
