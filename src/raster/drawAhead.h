// Drawing on threads of their own while the plotting pass goes on.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "base/streaming.h"
#include "parallel/handOff.h"
#include "raster/canvas.h"

// When the thread plan says so, the plotting pass hands its lines and dots
// to a drawing thread, or to two that each own one half of the Canvas's
// rows, which run them in the order given; the pass itself only works out where
// they go. Nothing else writes the Canvas meanwhile, and nothing reads it, so
// the picture is the one drawing in place makes: every pixel is written by
// one thread only, in the order of the commands.

// One cache line, written whole.
struct alignas(64) DrawCommand {
    double x0, y0, x1, y1;
    double power, powerFactor;  // the gray level is worked out by the drawing thread
    uint64_t dot;               // 1: a dot at (x0, y0), else a line
    uint64_t unused;
};

constexpr size_t kMaxDrawingThreads = 2;

// Where the plotting pass's drawing goes, handed down by the job runner: the
// drawing threads' queues (bands[1] only with two bands, splitRow the first
// row of the second), or none: drawing in place.
struct DrawSinks {
    HandOff<DrawCommand>* bands[kMaxDrawingThreads] = {nullptr, nullptr};
    double splitRow = 0;
};

namespace drawAheadDetail {

inline void queueDrawing(HandOff<DrawCommand>& h, double x0, double y0, double x1, double y1, double power,
                         double powerFactor, uint64_t dot) {
    DrawCommand& c = nextCommand(h);
    streamPair(&c.x0, x0, y0);
    streamPair(&c.x1, x1, y1);
    streamPair(&c.power, power, powerFactor);
    streamPair(&c.dot, dot, uint64_t(0));
    commitCommand(h);
}

// To the band or bands the command may write in. The rows a line or dot
// writes round from its end points' y and reach at most one row beyond them
// (a dot's block), so two rows of margin decide safely; a point that is not
// finite goes to both, which draw nothing of it.
inline void routeDrawing(const DrawSinks& sinks, double x0, double y0, double x1, double y1, double power,
                         double powerFactor, uint64_t dot) {
    HandOff<DrawCommand>* const* const drawing = sinks.bands;
    if (!drawing[1]) {
        queueDrawing(*drawing[0], x0, y0, x1, y1, power, powerFactor, dot);
        return;
    }
    const bool onlyFirst = std::max(y0, y1) + 2.0 < sinks.splitRow;
    const bool onlySecond = std::min(y0, y1) - 2.0 >= sinks.splitRow;
    if (!onlySecond) queueDrawing(*drawing[0], x0, y0, x1, y1, power, powerFactor, dot);
    if (!onlyFirst) queueDrawing(*drawing[1], x0, y0, x1, y1, power, powerFactor, dot);
}

}  // namespace drawAheadDetail

// Starts the drawing threads into `sinks`: two bands when `threads` is 2
// and the Canvas is gray (outside draw mode) and tall enough, else one. False
// (and drawing stays in place) when no thread can be started.
bool startDrawing(DrawSinks& sinks, size_t threads);

// plotLine and plotDot at the gray level of `power` under `powerFactor`
// (grayLevel), queued while drawing threads run, else at once.
inline void drawLine(const DrawSinks& sinks, double x0, double y0, double x1, double y1, double power,
                     double powerFactor) {
    using namespace drawAheadDetail;
    if (!sinks.bands[0]) {
        plotLine(x0, y0, x1, y1, grayLevel(power, powerFactor));
        return;
    }
    routeDrawing(sinks, x0, y0, x1, y1, power, powerFactor, 0);
}

inline void drawDot(const DrawSinks& sinks, double x, double y, double power, double powerFactor) {
    using namespace drawAheadDetail;
    if (!sinks.bands[0]) {
        plotDot(x, y, grayLevel(power, powerFactor));
        return;
    }
    routeDrawing(sinks, x, y, x, y, power, powerFactor, 1);
}

// Waits until everything queued is drawn: before anything else may touch the
// Canvas (the job run calls it before a header line that may make one).
void drainDrawing(const DrawSinks& sinks);

// Draws what is queued and stops the threads; drawing is in place again.
void finishDrawing(DrawSinks& sinks);
