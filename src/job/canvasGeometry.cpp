#include "job/canvasGeometry.h"

#include <cmath>
#include <cstring>

#include "raster/canvas.h"

double jobScale(double requested, double density) {
    double scale = (std::isfinite(requested) && requested > 0) ? requested : 0;
    if (density / 10 > scale) scale = density / 10;
    return scale;
}

int64_t canvasSide(double extent, double scale) {
    if (scale == 0) return 2;  // every point maps to pixel 0, whatever the extent
    double side = extent * scale + 2.5;
    if (!(side < 2147483648.0)) return -1;  // also NaN
    return static_cast<int64_t>(side);      // side >= 2.5 for the non-negative extents used here
}

int64_t canvasByteLimit(double maxPixels) {
    constexpr double kCapPixels = double(kMaxCanvasBytes / 4);
    if (!(maxPixels < kCapPixels)) return kMaxCanvasBytes;  // also infinity and NaN
    return static_cast<int64_t>(std::fmax(maxPixels, 4.0)) * 4;
}

namespace {
struct CanvasLimit {
    int64_t maxBytes, maxWidth, maxHeight;
};

bool sidesFit(double scale, double boundsWidth, double boundsHeight, const CanvasLimit& limit) {
    int64_t w = canvasSide(boundsWidth, scale);
    int64_t h = canvasSide(boundsHeight, scale);
    return w >= 0 && h >= 0 && w * h <= limit.maxBytes / 4 && w <= limit.maxWidth && h <= limit.maxHeight;
}
}  // namespace

double fittingScale(double scale, double boundsWidth, double boundsHeight, int64_t maxBytes, int64_t maxWidth,
                    int64_t maxHeight) {
    const CanvasLimit limit{maxBytes, maxWidth, maxHeight};
    if (sidesFit(scale, boundsWidth, boundsHeight, limit)) return scale;
    // The Canvas only grows with the scale, so bisect on the bit patterns of
    // the non-negative doubles below `scale` for the largest one that fits.
    uint64_t lo = 0, hi;
    std::memcpy(&hi, &scale, sizeof hi);
    while (hi - lo > 1) {
        uint64_t mid = lo + (hi - lo) / 2;
        double candidate;
        std::memcpy(&candidate, &mid, sizeof candidate);
        if (sidesFit(candidate, boundsWidth, boundsHeight, limit)) lo = mid; else hi = mid;
    }
    double result;
    std::memcpy(&result, &lo, sizeof result);
    return result;
}
