// The scale a job draws at and the size of its Canvas.
#pragma once

#include <cstdint>

// The scale the job draws at: a scale that is not a positive finite number
// counts as 0, then the density floor (density / 10) applies.
double jobScale(double requested, double density);

// Lowers `scale` until a Canvas for a boundsWidth x boundsHeight job fits
// `maxBytes`, and is at most maxWidth x maxHeight pixels; returns the largest
// such scale (0 in the worst case, a 2 x 2 Canvas).
double fittingScale(double scale, double boundsWidth, double boundsHeight, int64_t maxBytes,
                    int64_t maxWidth = INT64_MAX, int64_t maxHeight = INT64_MAX);

// The most Canvas bytes a job may use under a limit of `maxPixels` pixels
// (at least 4, a 2 x 2 Canvas; infinity: only the byte cap applies).
int64_t canvasByteLimit(double maxPixels);

// Canvas side in pixels for an extent at a scale: extent x scale + 2.5, truncated
// toward zero; -1 when it does not fit a 32-bit integer.
int64_t canvasSide(double extent, double scale);
