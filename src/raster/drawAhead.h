// Drawing on a thread of its own while the plotting pass goes on.
#pragma once

#include "raster/canvas.h"
#include "raster/handOff.h"

// Where cores are to spare, the plotting pass hands its lines and dots to a
// drawing thread, which runs them in the order given; the pass itself only
// works out where they go. Nothing else writes the Canvas meanwhile, and
// nothing reads it, so the picture is the one drawing in place makes.

namespace drawAheadDetail {

struct alignas(16) DrawCommand {
    double x0, y0, x1, y1, gray;
    bool dot;
};

// Only the plotting pass's thread starts, feeds and stops it.
extern HandOff<DrawCommand>* drawing;

}  // namespace drawAheadDetail

// Starts the drawing thread. False (and drawing stays in place) when no
// thread can be started.
bool startDrawing();

// plotLine and plotDot, queued while the drawing thread runs, else at once.
inline void drawLine(double x0, double y0, double x1, double y1, double gray) {
    using namespace drawAheadDetail;
    if (!drawing) {
        plotLine(x0, y0, x1, y1, gray);
        return;
    }
    queueCommand(*drawing, {x0, y0, x1, y1, gray, false});
}

inline void drawDot(double x, double y, double gray) {
    using namespace drawAheadDetail;
    if (!drawing) {
        plotDot(x, y, gray);
        return;
    }
    queueCommand(*drawing, {x, y, 0, 0, gray, true});
}

// Waits until everything queued is drawn: before anything else may touch the
// Canvas (a header line that makes one calls it).
void drainDrawing();

// Draws what is queued and stops the thread; drawing is in place again.
void finishDrawing();
