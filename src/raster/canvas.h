// The Canvas (RGBA, 8 bits a channel, rows from row 0, owned by the job record)
// and the primitives that draw into it. Every primitive does nothing while the
// measuring pass is set and never writes outside the Canvas.
#pragma once

#include <cstdint>

// Largest Canvas in bytes. The byte count lives in a 32-bit signed field; a
// build may lower the cap (fuzzers do) so that huge coordinates stay cheap.
#ifndef GCODE_MAX_CANVAS_BYTES
#define GCODE_MAX_CANVAS_BYTES 2147483647LL
#endif
constexpr int64_t kMaxCanvasBytes = GCODE_MAX_CANVAS_BYTES;

// True when a width x height Canvas fits kMaxCanvasBytes (both at least 0).
bool canvasFits(int64_t width, int64_t height);

// Releases the existing Canvas, then makes a width x height one, all bytes 255.
// Returns false, leaving no Canvas (canvas empty, sizes unchanged), when the
// size does not fit or the allocation fails.
bool makeCanvas(int32_t width, int32_t height);

// Releases the Canvas bytes; canvas is empty afterwards, the sizes stay.
void releaseCanvas();

// As makeCanvas, but until expandGrayCanvas the first width x height bytes
// hold one gray byte per pixel (255). Outside draw mode every pixel the
// primitives write is (g, g, g, 255), so a plotting pass draws into a quarter
// of the memory, which keeps far more of a big Canvas in the caches; the rest
// of the allocation stays untouched until the expansion.
bool makeGrayCanvas(int32_t width, int32_t height);

// Turns a gray Canvas into RGBA in place, (g, g, g, 255) per pixel; does
// nothing to an RGBA one.
void expandGrayCanvas();

// The gray level of a laser power: power 0 is white (255), power 1000 *
// powerFactor black; a factor of zero or below has no sensible mapping and
// gives black.
inline double grayLevel(double power, double powerFactor) {
    if (powerFactor <= 0) return 0.0;
    return (1000.0 - power / powerFactor) * 255.0 / 1000.0;
}

// Gray line from (x0, y0) to (x1, y1) in Canvas pixels; gray 255 is white.
// In draw mode the line goes to plotLineAntialiased instead.
void plotLine(double x0, double y0, double x1, double y1, double gray);

// A dot at (x, y): 3 x 3 pixels, a single pixel within 3 pixels of a border.
void plotDot(double x, double y, double gray);

// Rows first .. end - 1 of the Canvas.
struct RowBand {
    int32_t first;
    int32_t end;
};

// Every row of whatever Canvas there is when the primitive runs.
constexpr RowBand kAllRows{0, INT32_MAX};

// plotLine and plotDot that write only the pixels in the band's rows (rows
// beyond the Canvas count as none): exactly the ones plotLine and plotDot
// write there, so that drawing threads with bands of their own may share the
// Canvas. A line in draw mode ignores the band (one thread draws those).
void plotLineInRows(const RowBand& band, double x0, double y0, double x1, double y1, double gray);
void plotDotInRows(const RowBand& band, double x, double y, double gray);

// Black line with two-pixel alpha coverage between integer pixel points.
void plotLineAntialiased(int32_t x0, int32_t y0, int32_t x1, int32_t y1);
