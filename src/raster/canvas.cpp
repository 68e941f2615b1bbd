#include "raster/canvas.h"
// Placeholder until the primitives land.
bool canvasFits(int64_t, int64_t) { return false; }
bool makeCanvas(int32_t, int32_t) { return false; }
void releaseCanvas() {}
void plotLine(double, double, double, double, double) {}
void plotDot(double, double, double) {}
void plotLineAntialiased(int32_t, int32_t, int32_t, int32_t) {}
