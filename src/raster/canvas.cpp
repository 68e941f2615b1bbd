#include "raster/canvas.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/alwaysInline.h"
#include "base/cores.h"
#include "base/jobState.h"
#include "base/pages.h"

namespace {

// A primitive draws only into a Canvas that exists and whose byte count
// covers its width and height; checked once per call, not per pixel.
bool canvasUsable() {
    if (!job.canvas || job.canvasWidth <= 0 || job.canvasHeight <= 0) return false;
    return int64_t(job.canvasWidth) * job.canvasHeight * 4 <= job.canvasBytes;
}

// Callers have checked 0 <= c < canvasWidth and 0 <= r < canvasHeight, so the
// 64-bit offset stays inside the buffer.
uint8_t* pixelAt(int64_t c, int64_t r) {
    return job.canvas.get() + (r * job.canvasWidth + c) * 4;
}

void setGray(uint8_t* px, uint8_t g) {
    px[0] = g;
    px[1] = g;
    px[2] = g;
}

// Truncate toward zero, then clamp, so more power never gives a lighter pixel.
// NaN fails both comparisons and gives 0.
uint8_t grayByte(double gray) {
    if (!(gray >= 0)) return 0;
    if (gray >= 255) return 255;
    return static_cast<uint8_t>(gray);
}

// Truncation toward zero with a defined result everywhere: saturates at the
// 32-bit range, NaN gives 0.
int32_t truncToInt32(double v) {
    if (!(v == v)) return 0;
    if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

// The Canvas fields a walk needs, in locals: writes through the byte pointer
// could otherwise alias the record's fields and force a reload per pixel.
// Only the rows of `band` are written (all of them outside a drawing thread).
struct CanvasView {
    uint8_t* base;
    int64_t width;
    double columns;
    bool gray;        // one byte per pixel (makeGrayCanvas)
    int64_t firstRow, endRow;  // the band's rows, within the Canvas
    // trunc(ty) lies in the band exactly when lowRow <= ty < endRow: for
    // the first row 0 that is -1 < ty, else firstRow <= ty.
    double lowRow, endRowValue;
    // A walk whose end points both round to rows walkTop .. walkBottom stays
    // in the band without a test per point: a pixel inside it, as for the
    // Canvas's own borders.
    double walkTop, walkBottom;
};

// Inlined: a short line would otherwise pay for every field, used or not.
GCODE_ALWAYS_INLINE CanvasView canvasView(const RowBand& band) {
    const int64_t first = std::max<int64_t>(band.first, 0);
    const int64_t end = std::min<int64_t>(band.end, job.canvasHeight);
    // The double next above -1: ty >= it exactly when ty > -1.
    constexpr double kAboveMinusOne = -0x1.fffffffffffffp-1;
    const double low = first == 0 ? kAboveMinusOne : double(first);
    return {job.canvas.get(), job.canvasWidth, double(job.canvasWidth), job.grayCanvas, first, end, low, double(end),
            first == 0 ? 0.0 : double(first) + 1.0, double(end) - 1.0};
}

// The gray write of pixel `index` (row * width + column), in either layout.
inline void writeGray(const CanvasView& view, int64_t index, uint8_t g) {
    if (view.gray) {
        view.base[index] = g;
    } else {
        setGray(view.base + index * 4, g);
    }
}

// Gray write at the rounded point (trunc(x + 0.5), trunc(y + 0.5)). The range
// test runs on the doubles, before any conversion: trunc(t) lies in [0, n)
// exactly when t lies in (-1, n).
inline void grayAtRounded(const CanvasView& view, double x, double y, uint8_t g) {
    const double tx = x + 0.5;
    const double ty = y + 0.5;
    if (!(tx > -1.0 && tx < view.columns && ty >= view.lowRow && ty < view.endRowValue)) return;
    writeGray(view, int64_t(ty) * view.width + int64_t(tx), g);
}

// Lines up to this many walk points are walked in full (repeated addition
// from the start point, every point range-tested). It is far above
// the longest line that fits inside the Canvas (its diagonal is below
// width + height), so every line that could be drawn in full is exact.
double exactWalkLimit() {
    return 2.0 * (double(job.canvasWidth) + double(job.canvasHeight)) + 4096.0;
}

// Indices k for which p0 + k * s lies in [lo, hi] on one axis, as a closed
// range of doubles (possibly infinite). False when no index does.
bool indexRange(double p0, double s, double lo, double hi, double& kLo, double& kHi) {
    if (s == 0) {
        kLo = -std::numeric_limits<double>::infinity();
        kHi = std::numeric_limits<double>::infinity();
        return p0 >= lo && p0 <= hi;
    }
    const double a = (lo - p0) / s;
    const double b = (hi - p0) / s;
    kLo = std::min(a, b);
    kHi = std::max(a, b);
    return true;
}

// The walk of a line longer than exactWalkLimit(): it starts at the first
// index whose ideal point x0 + k * sx, y0 + k * sy lies within 1.5 pixels of
// the Canvas (a band wider than the 0.5 pixel reach of the rounding), that
// point computed by multiplication and the rest by repeated addition, and it
// ends at the walk's last point, when it leaves the band again, or after as
// many points as the band's diagonal can hold. A far-away end point therefore
// costs no more than a line across the Canvas. With coordinates so large that
// a pixel is below their precision the start is approximate, as the full walk
// would be after that many additions.
void clippedWalk(const CanvasView& view, double x0, double y0, double x1, double y1, double length, uint8_t g) {
    double sx, sy;
    if (std::isfinite(length)) {
        sx = (x1 - x0) / length;
        sy = (y1 - y0) / length;
    } else {
        // The difference or its square overflowed: take the direction from
        // quarter-sized differences, which cannot overflow.
        const double qx = x1 * 0.25 - x0 * 0.25;
        const double qy = y1 * 0.25 - y0 * 0.25;
        const double qLength = qx == 0 ? std::fabs(qy) : qy == 0 ? std::fabs(qx) : std::hypot(qx, qy);
        if (!(qLength > 0 && std::isfinite(qLength))) return;
        sx = qx / qLength;
        sy = qy / qLength;
    }
    const double bandLeft = -2.0, bandRight = double(job.canvasWidth) + 1.0;
    const double bandTop = -2.0, bandBottom = double(job.canvasHeight) + 1.0;
    double xLo, xHi, yLo, yHi;
    if (!indexRange(x0, sx, bandLeft, bandRight, xLo, xHi)) return;
    if (!indexRange(y0, sy, bandTop, bandBottom, yLo, yHi)) return;
    const double lastIndex = std::ceil(length) - 1.0;
    const double kLo = std::floor(std::max({0.0, xLo, yLo}));
    if (!(kLo <= std::min({lastIndex, xHi, yHi}))) return; // the line misses the band
    const double maxCount = 2.0 * (bandRight - bandLeft + bandBottom - bandTop);
    const double count = std::min(lastIndex - kLo + 1.0, maxCount);
    double x = x0 + kLo * sx;
    double y = y0 + kLo * sy;
    bool entered = false;
    for (double i = 0; i < count; i += 1) {
        if (x >= bandLeft && x <= bandRight && y >= bandTop && y <= bandBottom) {
            entered = true;
        } else if (entered) {
            break;
        }
        grayAtRounded(view, x, y, g);
        x += sx;
        y += sy;
    }
}

// One step of the coverage line at major coordinate m and minor position t:
// pixel A at minor trunc(t) takes f, pixel B at minor trunc(t) + 1 takes 1 - f.
// Both lie on the same major line, so one range test on m covers both.
void coverageStep(bool steep, int64_t m, double t, int64_t majorSize, int64_t minorSize) {
    if (m < 0 || m >= majorSize) return;
    // trunc(t) must lie in [-1, minorSize) for A or B to be inside.
    if (!(t > -2.0 && t < double(minorSize))) return;
    const int64_t i = int64_t(t);
    const float f = static_cast<float>(t) - static_cast<float>(i);
    const float weightA = f * 255.0f;
    const float weightB = (1.0f - f) * 255.0f;
    // |f| stays small here, so both weights convert to int32 without overflow.
    const uint8_t alphaA = uint8_t(int32_t(weightA) & 0xFF);
    const uint8_t alphaB = uint8_t(int32_t(weightB) & 0xFF);
    if (i >= 0) {
        uint8_t* px = steep ? pixelAt(i, m) : pixelAt(m, i);
        setGray(px, 0);
        px[3] = alphaA;
    }
    if (i + 1 < minorSize) {
        uint8_t* px = steep ? pixelAt(i + 1, m) : pixelAt(m, i + 1);
        setGray(px, 0);
        px[3] = alphaB;
    }
}

} // namespace

bool canvasFits(int64_t width, int64_t height) {
    if (width < 0 || height < 0) return false;
    if (width == 0 || height == 0) return true;
    // width * height * 4 <= max, without forming the product.
    return width <= kMaxCanvasBytes / 4 / height;
}

namespace {

// Releases the Canvas, then allocates width x height RGBA pixels and makes
// them white: all bytes, or for the gray layout the first width x height.
bool allocateCanvas(int32_t width, int32_t height, bool gray) {
    job.canvas.reset();
    job.grayCanvas = false;
    if (!canvasFits(width, height)) return false;
    const int64_t bytes = int64_t(width) * height * 4;
    uint8_t* buffer = new (std::nothrow) uint8_t[size_t(bytes)];
    if (!buffer) return false;
    // Written all over, first by the white fill and the gray expansion.
    adviseHugePages(buffer, size_t(bytes));
    std::memset(buffer, 255, size_t(gray ? bytes / 4 : bytes));
    job.canvas.reset(buffer);
    job.canvasWidth = width;
    job.canvasHeight = height;
    job.canvasBytes = int32_t(bytes);
    job.grayCanvas = gray;
    return true;
}

} // namespace

bool makeCanvas(int32_t width, int32_t height) {
    return allocateCanvas(width, height, false);
}

void releaseCanvas() {
    job.canvas.reset();
    job.grayCanvas = false;
}

bool makeGrayCanvas(int32_t width, int32_t height) {
    return allocateCanvas(width, height, true);
}

namespace {

// Gray pixels [from, to) of the Canvas to RGBA, the last first: pixel i goes
// to bytes 4i .. 4i + 3, at or above i, so on its own this never overwrites
// a gray byte it has still to read.
void expandPixels(uint8_t* bytes, int64_t from, int64_t to) {
    int64_t i = to;
#if defined(__SSE2__)
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    while (i - from >= 16) {
        i -= 16;
        __m128i g;
        std::memcpy(&g, bytes + i, 16);
        const __m128i lo = _mm_unpacklo_epi8(g, g);
        const __m128i hi = _mm_unpackhi_epi8(g, g);
        const __m128i px[4] = {_mm_or_si128(_mm_unpacklo_epi16(lo, lo), alpha), _mm_or_si128(_mm_unpackhi_epi16(lo, lo), alpha),
                               _mm_or_si128(_mm_unpacklo_epi16(hi, hi), alpha), _mm_or_si128(_mm_unpackhi_epi16(hi, hi), alpha)};
        std::memcpy(bytes + 4 * i, px, 64);
    }
#endif
    while (i > from) {
        --i;
        const uint8_t g = bytes[i];
        uint8_t* px = bytes + 4 * i;
        px[0] = g;
        px[1] = g;
        px[2] = g;
        px[3] = 255;
    }
}

// Pixels [from, to) split between up to `threads` threads (the caller one of
// them); the pieces must not depend on each other.
void expandStage(uint8_t* bytes, int64_t from, int64_t to, unsigned threads) {
    inBands(size_t(to - from), threads, [&](unsigned, size_t first, size_t end) {
        expandPixels(bytes, from + int64_t(first), from + int64_t(end));
    });
}

}  // namespace

void expandGrayCanvas() {
    if (!job.grayCanvas) return;
    job.grayCanvas = false;
    if (!job.canvas) return;
    uint8_t* bytes = job.canvas.get();
    // Of n gray pixels still to expand, those from ceil(n / 4) on write at or
    // above byte n, beyond every gray byte still unread, so they may go in
    // any order and on several threads at once; then the same holds for the
    // quarter before them, and so on. A big Canvas spends most of this in
    // page faults of the three quarters first written here, which the
    // threads then share.
    const unsigned threads = std::min(usableCores(), kMaxBandThreads);
    int64_t end = int64_t(job.canvasWidth) * job.canvasHeight;
    while (threads > 1 && end >= int64_t(kThreadedPixels)) {
        const int64_t start = (end + 3) / 4;
        expandStage(bytes, start, end, threads);
        end = start;
    }
    expandPixels(bytes, 0, end);
}

void plotLine(double x0, double y0, double x1, double y1, double gray) {
    plotLineInRows(kAllRows, x0, y0, x1, y1, gray);
}

void plotLineInRows(const RowBand& band, double x0, double y0, double x1, double y1, double gray) {
    if (job.measuringPass) return;
    // x - x is 0 exactly for a finite x and NaN otherwise: one test for all four.
    if (!((x0 - x0) + (y0 - y0) + (x1 - x1) + (y1 - y1) == 0)) return;
    if (job.drawMode) {
        plotLineAntialiased(truncToInt32(x0), truncToInt32(y0), truncToInt32(x1), truncToInt32(y1));
        return;
    }
    if (!canvasUsable()) return;
    const uint8_t g = grayByte(gray);
    const CanvasView view = canvasView(band);
    const double dx = x1 - x0;
    const double dy = y1 - y0;
    const double length = dx == 0 ? std::fabs(dy) : dy == 0 ? std::fabs(dx) : std::sqrt(dx * dx + dy * dy);
    if (length > 0) {
        if (length <= exactWalkLimit()) {
            // Along an axis the steps are exactly +-1 and 0 (d / |d| and
            // 0 / L), so the divisions are skipped there.
            const double sx = dy == 0 ? std::copysign(1.0, dx) : dx == 0 ? 0.0 * dx : dx / length;
            const double sy = dx == 0 ? std::copysign(1.0, dy) : dy == 0 ? 0.0 * dy : dy / length;
            double x = x0;
            double y = y0;
            // Walk points lie between the end points (up to the rounding of
            // the additions), so when both end points round a pixel or more
            // inside the Canvas (and the band) every point does, and the
            // walk needs no test.
            const double tx0 = x0 + 0.5, ty0 = y0 + 0.5, tx1 = x1 + 0.5, ty1 = y1 + 0.5;
            const double lastColumn = view.columns - 1;
            // The points are those of i = 0, 1, ... while i < length: ceil(length)
            // of them, counted in an integer (length is below exactWalkLimit()).
            // Without std::ceil, a library call on the baseline instruction set.
            int64_t points = int64_t(length);
            points += double(points) < length;
            if (std::min(tx0, tx1) >= 0 && std::max(tx0, tx1) <= lastColumn && std::min(ty0, ty1) >= view.walkTop &&
                std::max(ty0, ty1) <= view.walkBottom) {
                for (int64_t i = 0; i < points; ++i) {
                    writeGray(view, int64_t(y + 0.5) * view.width + int64_t(x + 0.5), g);
                    x += sx;
                    y += sy;
                }
            } else {
                for (int64_t i = 0; i < points; ++i) {
                    grayAtRounded(view, x, y, g);
                    x += sx;
                    y += sy;
                }
            }
        } else {
            clippedWalk(view, x0, y0, x1, y1, length, g);
        }
    }
    grayAtRounded(view, x1, y1, g);
}

void plotDot(double x, double y, double gray) {
    plotDotInRows(kAllRows, x, y, gray);
}

void plotDotInRows(const RowBand& band, double x, double y, double gray) {
    if (job.measuringPass) return;
    if (!canvasUsable()) return;
    const double fx = std::floor(x);
    const double fy = std::floor(y);
    if (!(fx >= 0 && fx < double(job.canvasWidth) && fy >= 0 && fy < double(job.canvasHeight))) return;
    const int32_t c = int32_t(fx);
    const int32_t r = int32_t(fy);
    const uint8_t g = grayByte(gray);
    const CanvasView view = canvasView(band);
    auto inBand = [&](int64_t row) { return row >= view.firstRow && row < view.endRow; };
    if (inBand(r)) writeGray(view, int64_t(r) * view.width + c, g);
    // Dots within 3 pixels of a border of the Canvas stay single pixels.
    if (c > 2 && c < job.canvasWidth - 3 && r > 2 && r < job.canvasHeight - 3) {
        for (int32_t rr = r - 1; rr <= r + 1; ++rr) {
            if (!inBand(rr)) continue;
            for (int32_t cc = c - 1; cc <= c + 1; ++cc) writeGray(view, int64_t(rr) * view.width + cc, g);
        }
    }
}

void plotLineAntialiased(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    if (job.measuringPass) return;
    if (!canvasUsable()) return;
    expandGrayCanvas();  // coverage needs the alpha channel
    // 64-bit throughout: extents of int32 end points reach 2^32 - 1.
    const int64_t ex = std::abs(int64_t(x1) - x0);
    const int64_t ey = std::abs(int64_t(y1) - y0);
    const bool steep = ey > ex;
    int64_t major0 = steep ? y0 : x0;
    int64_t minor0 = steep ? x0 : y0;
    int64_t major1 = steep ? y1 : x1;
    int64_t minor1 = steep ? x1 : y1;
    if (major0 > major1) {
        std::swap(major0, major1);
        std::swap(minor0, minor1);
    }
    const double gradient = major1 == major0 ? 1.0 : double(minor1 - minor0) / double(major1 - major0);
    const int64_t majorSize = steep ? job.canvasHeight : job.canvasWidth;
    const int64_t minorSize = steep ? job.canvasWidth : job.canvasHeight;

    // Up to exactWalkLimit() steps the walk is exact: every step from major0,
    // t by repeated addition. Longer walks visit only the major coordinates
    // inside the Canvas whose ideal minor position minor0 + k * gradient lies
    // within a band around it, starting t by multiplication.
    if (double(major1 - major0) <= exactWalkLimit()) {
        double t = double(minor0);
        for (int64_t m = major0; m <= major1; ++m) {
            coverageStep(steep, m, t, majorSize, minorSize);
            t += gradient;
        }
        return;
    }
    int64_t mLo = std::max<int64_t>(major0, 0);
    int64_t mHi = std::min<int64_t>(major1, majorSize - 1);
    double kLo, kHi;
    if (!indexRange(double(minor0), gradient, -3.0, double(minorSize) + 1.0, kLo, kHi)) return;
    // Steps never exceed 2^32, so clamping the doubles to +-2^40 changes
    // nothing and keeps the conversions defined.
    constexpr double kClamp = 1099511627776.0;
    kLo = std::clamp(std::floor(kLo), -kClamp, kClamp);
    kHi = std::clamp(std::ceil(kHi), -kClamp, kClamp);
    mLo = std::max(mLo, major0 + int64_t(kLo));
    mHi = std::min(mHi, major0 + int64_t(kHi));
    if (mLo > mHi) return;
    double t = double(minor0) + double(mLo - major0) * gradient;
    for (int64_t m = mLo; m <= mHi; ++m) {
        coverageStep(steep, m, t, majorSize, minorSize);
        t += gradient;
    }
}
