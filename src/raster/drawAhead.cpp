#include "raster/drawAhead.h"

namespace drawAheadDetail {

HandOff<DrawCommand>* drawing = nullptr;

}  // namespace drawAheadDetail

using namespace drawAheadDetail;

bool startDrawing() {
    if (!drawing) {
        drawing = startHandOff<DrawCommand>([](const DrawCommand& c) {
            const double gray = grayLevel(c.power, c.powerFactor);
            if (c.dot) {
                plotDot(c.x0, c.y0, gray);
            } else {
                plotLine(c.x0, c.y0, c.x1, c.y1, gray);
            }
        });
    }
    return drawing != nullptr;
}

void drainDrawing() {
    if (drawing) drainHandOff(*drawing);
}

void finishDrawing() {
    finishHandOff(drawing);  // drawing never throws
}
