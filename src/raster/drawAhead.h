// Drawing on a thread of its own while the plotting pass goes on.
#pragma once

#include <cstdint>

#include "job/streaming.h"
#include "raster/canvas.h"
#include "raster/handOff.h"

// Where cores are to spare, the plotting pass hands its lines and dots to a
// drawing thread, which runs them in the order given; the pass itself only
// works out where they go. Nothing else writes the Canvas meanwhile, and
// nothing reads it, so the picture is the one drawing in place makes.

namespace drawAheadDetail {

struct DrawCommand;

// Only the plotting pass's thread starts, feeds and stops it.
extern HandOff<DrawCommand>* drawing;

// One cache line, written whole.
struct alignas(64) DrawCommand {
    double x0, y0, x1, y1;
    double power, powerFactor;  // the gray level is worked out by the drawing thread
    uint64_t dot;               // 1: a dot at (x0, y0), else a line
    uint64_t unused;
};

inline void queueDrawing(double x0, double y0, double x1, double y1, double power, double powerFactor, uint64_t dot) {
    DrawCommand& c = nextCommand(*drawing);
    streamPair(&c.x0, x0, y0);
    streamPair(&c.x1, x1, y1);
    streamPair(&c.power, power, powerFactor);
    streamPair(&c.dot, dot, uint64_t(0));
    commitCommand(*drawing);
}


}  // namespace drawAheadDetail

// Starts the drawing thread. False (and drawing stays in place) when no
// thread can be started.
bool startDrawing();

// plotLine and plotDot at the gray level of `power` under `powerFactor`
// (grayLevel), queued while the drawing thread runs, else at once.
inline void drawLine(double x0, double y0, double x1, double y1, double power, double powerFactor) {
    using namespace drawAheadDetail;
    if (!drawing) {
        plotLine(x0, y0, x1, y1, grayLevel(power, powerFactor));
        return;
    }
    queueDrawing(x0, y0, x1, y1, power, powerFactor, 0);
}

inline void drawDot(double x, double y, double power, double powerFactor) {
    using namespace drawAheadDetail;
    if (!drawing) {
        plotDot(x, y, grayLevel(power, powerFactor));
        return;
    }
    queueDrawing(x, y, 0, 0, power, powerFactor, 1);
}

// Waits until everything queued is drawn: before anything else may touch the
// Canvas (a header line that makes one calls it).
void drainDrawing();

// Draws what is queued and stops the thread; drawing is in place again.
void finishDrawing();
