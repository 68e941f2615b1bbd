#include "raster/drawAhead.h"

#include "base/jobState.h"

namespace {

// Below this many rows one thread draws: halves that thin would share most
// of their commands.
constexpr int32_t kMinSplitRows = 64;

HandOff<DrawCommand>* startBand(RowBand band) {
    return startHandOff<DrawCommand>([band](const DrawCommand& c) {
        const double gray = grayLevel(c.power, c.powerFactor);
        if (c.dot) {
            plotDotInRows(band, c.x0, c.y0, gray);
        } else {
            plotLineInRows(band, c.x0, c.y0, c.x1, c.y1, gray);
        }
    });
}

}  // namespace

bool startDrawing(DrawSinks& sinks, size_t threads) {
    HandOff<DrawCommand>** const drawing = sinks.bands;
    if (drawing[0]) return true;
    const int32_t rows = job.canvasHeight;
    if (threads >= 2 && job.grayCanvas && !job.drawMode && rows >= 2 * kMinSplitRows) {
        const int32_t split = rows / 2;
        drawing[0] = startBand({0, split});
        if (drawing[0]) drawing[1] = startBand({split, rows});
        if (drawing[1]) {
            sinks.splitRow = split;
            return true;
        }
        finishHandOff(drawing[0]);  // nothing queued yet: one thread for all rows instead
    }
    drawing[0] = startBand(kAllRows);  // a header line may make the Canvas meanwhile
    return drawing[0] != nullptr;
}

void drainDrawing(const DrawSinks& sinks) {
    for (HandOff<DrawCommand>* h : sinks.bands) {
        if (h) drainHandOff(*h);
    }
}

void finishDrawing(DrawSinks& sinks) {
    for (HandOff<DrawCommand>*& h : sinks.bands) finishHandOff(h);  // drawing never throws
}
