/*
 * Draws into the canvas held by the global `job` and compares the pixels that changed, or the raw
 * bytes, with an expectation. The expected pixels are listed by hand, computed by a plain
 * reference walk, or taken from a second drawing of the same commands in the other canvas layout.
 * Since the tests share `job`, they reset it, clear `measuringPass`, make a canvas and only then
 * set modes and draw. The pixel helpers read four bytes per pixel, so a canvas in the gray layout
 * has to be expanded before they can look at it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/jobState.h"
#include "raster/canvas.h"

namespace {

using Pixel = std::pair<int, int>; // column, row
using PixelSet = std::set<Pixel>;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Modes such as `drawMode` have to be set after this call, because it starts with a full reset. A
// failed assertion here leaves only this helper, not the test that called it.
void freshCanvas(int32_t w, int32_t h) {
    resetJobState();
    job.measuringPass = false;
    ASSERT_TRUE(makeCanvas(w, h));
}

// Does no bounds check, so the caller must pass a pixel inside the canvas. The row is widened
// first so that the product is computed in 64 bits. On a canvas 5 wide, column 3 of row 2 starts
// at byte (2 * 5 + 3) * 4 = 52.
const uint8_t* pixel(int c, int r) {
    return job.canvas.get() + (int64_t(r) * job.canvasWidth + c) * 4;
}

// Pixels whose bytes are no longer the fresh 255 white.
PixelSet touched() {
    // A pixel painted with gray 255 looks fresh and is not reported, so tests that rely on this
    // set draw in darker grays. Coverage pixels with alpha 255 are still found, because their
    // colour bytes are 0.
    PixelSet out;
    for (int r = 0; r < job.canvasHeight; ++r) {
        for (int c = 0; c < job.canvasWidth; ++c) {
            const uint8_t* p = pixel(c, r);
            if (p[0] != 255 || p[1] != 255 || p[2] != 255 || p[3] != 255) out.insert({c, r});
        }
    }
    return out;
}

std::string show(const PixelSet& s) {
    std::string out;
    for (const Pixel& p : s) out += "(" + std::to_string(p.first) + "," + std::to_string(p.second) + ")";
    return out;
}

// Both ends are included, and c0 greater than c1 gives an empty set.
PixelSet row(int r, int c0, int c1) {
    PixelSet out;
    for (int c = c0; c <= c1; ++c) out.insert({c, r});
    return out;
}

// The plain line walk, by repeated addition over its full length, kept
// to the pixels inside the canvas.
PixelSet referenceWalk(double x0, double y0, double x1, double y1) {
    // Reads the canvas size from `job`, so the canvas must exist before the walk is asked for.
    PixelSet out;
    auto put = [&](double x, double y) {
        // The range test is made on doubles, before the conversion to int, so a far point is
        // dropped without overflowing. Truncation goes toward zero: -0.7 + 0.5 = -0.2 gives column
        // 0, while -1.5 + 0.5 = -1 is dropped.
        const double c = std::trunc(x + 0.5), r = std::trunc(y + 0.5);
        if (c >= 0 && c < job.canvasWidth && r >= 0 && r < job.canvasHeight) out.insert({int(c), int(r)});
    };
    const double dx = x1 - x0, dy = y1 - y0;
    // An axis-aligned line takes its length straight from the difference, with no squaring and
    // root to round it.
    const double length = dx == 0 ? std::fabs(dy) : dy == 0 ? std::fabs(dx) : std::sqrt(dx * dx + dy * dy);
    double x = x0, y = y0;
    // A length of 3.2 puts points at i = 0, 1, 2 and 3; a length of exactly 3 stops after i = 2. A
    // zero length skips the loop, so the divisions by `length` are never reached with 0.
    for (double i = 0; i < length; i += 1) {
        put(x, y);
        x += dx / length;
        y += dy / length;
    }
    // The end point is put whatever the length, which is all that a zero-length line draws.
    put(x1, y1);
    return out;
}

} // namespace

TEST(Canvas, MakeCanvasSizesAndRefusals) {
    resetJobState();
    ASSERT_TRUE(makeCanvas(3, 2));
    EXPECT_EQ(job.canvasWidth, 3);
    EXPECT_EQ(job.canvasHeight, 2);
    EXPECT_EQ(job.canvasBytes, 24);
    for (int i = 0; i < 24; ++i) ASSERT_EQ(job.canvas[i], 255) << "byte " << i;

    struct Case { int32_t w, h; };
    // The last case is a single row one pixel over the cap, so it is refused for its size alone.
    const Case refused[] = {{-1, 5}, {5, -1}, {INT32_MAX, INT32_MAX}, {int32_t(kMaxCanvasBytes / 4) + 1, 1}};
    for (const Case& c : refused) {
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
        // Made anew for each case, so that there is an old canvas to drop and a known size, 3 x 2,
        // that the refusal must leave standing.
        ASSERT_TRUE(makeCanvas(3, 2));
        EXPECT_FALSE(makeCanvas(c.w, c.h));
        EXPECT_EQ(job.canvas, nullptr); // the old Canvas went first
        EXPECT_EQ(job.canvasWidth, 3);
        EXPECT_EQ(job.canvasHeight, 2);
    }

    // The cap is exact, and checked without 32-bit overflow.
    EXPECT_TRUE(canvasFits(kMaxCanvasBytes / 4, 1));
    EXPECT_FALSE(canvasFits(kMaxCanvasBytes / 4 + 1, 1));
    // The product is 2^64, which wraps to 0 in 64 bits, so a check that simply multiplied the
    // sides would accept it.
    EXPECT_FALSE(canvasFits(int64_t(1) << 32, int64_t(1) << 32));
    EXPECT_TRUE(canvasFits(0, INT32_MAX));

    ASSERT_TRUE(makeCanvas(3, 2));
    releaseCanvas();
    EXPECT_EQ(job.canvas, nullptr);
    // The sizes outlive the pixels, so a nonzero width does not show that there is a canvas to
    // draw on; the pointer does.
    EXPECT_EQ(job.canvasWidth, 3);
    EXPECT_EQ(job.canvasBytes, 24);
}

TEST(Canvas, NoCanvasOrEmptyCanvasIsNeverWritten) {
    // Gives 0 x 4 and then 4 x 0, so each side is zero once.
    for (int32_t w : {0, 4}) {
        SCOPED_TRACE(w);
        resetJobState();
        ASSERT_TRUE(makeCanvas(w, 4 - w));
        EXPECT_EQ(job.canvasBytes, 0);
        plotLine(0, 0, 3, 3, 0);
        plotDot(0, 0, 0);
        plotLineAntialiased(0, 0, 3, 3);
    }
    // Released: sizes stay, nothing may be drawn.
    resetJobState();
    ASSERT_TRUE(makeCanvas(4, 4));
    releaseCanvas();
    plotLine(0, 0, 3, 3, 0);
    plotDot(1, 1, 0);
    plotLineAntialiased(0, 0, 3, 3);
    EXPECT_EQ(job.canvas, nullptr);
}

TEST(Canvas, MeasuringPassDrawsNothing) {
    for (bool drawMode : {false, true}) {
        SCOPED_TRACE(drawMode);
        freshCanvas(10, 10);
        // Set after `freshCanvas`, which clears it. Both draw modes are tried because `plotLine`
        // draws in a different way in each.
        job.measuringPass = true;
        job.drawMode = drawMode;
        plotLine(1, 1, 8, 5, 0);
        plotDot(5, 5, 0);
        plotLineAntialiased(1, 1, 8, 5);
        EXPECT_TRUE(touched().empty()) << show(touched());
    }
}

TEST(Canvas, GrayLinePixels) {
    struct Case { const char* name; double x0, y0, x1, y1; PixelSet want; };
    // The canvas is 5 x 4. In the first case the walk visits x = 0.4, 1.4, 2.4 and 3.4, which
    // round to columns 0 to 3, and the end point 3.6 adds column 4. A column past the edge must be
    // tested on its own: in memory, column 5 of row 1 is column 0 of row 2.
    const std::vector<Case> cases = {
        {"walk of 3.2 plus end point", 0.4, 2, 3.6, 2, row(2, 0, 4)},
        {"zero length: only the rounded end", 2.2, 2.7, 2.2, 2.7, {{2, 3}}},
        {"length 0.3: start and end", 1.3, 1, 1.6, 1, {{1, 1}, {2, 1}}},
        {"-0.7 rounds to 0", -0.7, 1, -0.7, 1, {{0, 1}}},
        {"diagonal", 0, 0, 3, 3, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}},
        {"past the right edge is dropped, not wrapped", 3, 1, 6, 1, row(1, 3, 4)},
        {"before the left edge is dropped, not wrapped", -3, 2, 0, 2, {{0, 2}}},
        {"row -1 dropped", 1, -2, 2, -2, {}},
        {"row height dropped", 1, 3.5, 2, 3.5, {}},
        {"row -0.5 rounds to row 0", 1, -0.5, 2, -0.5, {{1, 0}, {2, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshCanvas(5, 4);
        plotLine(c.x0, c.y0, c.x1, c.y1, 100);
        EXPECT_EQ(touched(), c.want) << show(touched());
        // The colour takes the gray passed in, while alpha keeps the 255 of the fresh canvas.
        for (const Pixel& p : c.want) {
            const uint8_t* px = pixel(p.first, p.second);
            EXPECT_EQ(px[0], 100);
            EXPECT_EQ(px[1], 100);
            EXPECT_EQ(px[2], 100);
            EXPECT_EQ(px[3], 255);
        }
    }
}

TEST(Canvas, GrayFollowsPowerMonotonically) {
    struct Case { double gray; int want; };
    // Gray is clamped to 0..255 and its fraction cut off, so 127.9 gives 127 and 300 gives 255;
    // NaN gives 0.
    const Case cases[] = {{127.9, 127}, {300, 255}, {-1, 0}, {kNan, 0}, {0, 0}, {254.99, 254},
                          {255, 255}, {1e300, 255}, {-1e300, 0}, {kInf, 255}, {-0.5, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gray);
        freshCanvas(9, 9);
        // Seeds the alpha byte of pixel (4, 4) before drawing. Any write of four bytes instead of
        // three would replace the 77.
        job.canvas[(4 * 9 + 4) * 4 + 3] = 77; // alpha must survive
        plotLine(4, 4, 4, 4, c.gray);
        plotDot(1, 1, c.gray);
        // Reads the pixels directly instead of through `touched`, which could not see the cases
        // that paint 255 on white.
        for (const uint8_t* px : {pixel(4, 4), pixel(1, 1)}) {
            EXPECT_EQ(px[0], c.want);
            EXPECT_EQ(px[1], c.want);
            EXPECT_EQ(px[2], c.want);
        }
        EXPECT_EQ(pixel(4, 4)[3], 77);
        EXPECT_EQ(pixel(1, 1)[3], 255);
    }
}

TEST(Canvas, DotBlockAndBorderMargin) {
    PixelSet block;
    for (int r = 4; r <= 6; ++r)
        for (int c = 4; c <= 6; ++c) block.insert({c, r});
    // The block around column 3, row 6, where the dot at (3.0, 6.9) lands.
    PixelSet block3x6;
    for (int r = 5; r <= 7; ++r)
        for (int c = 2; c <= 4; ++c) block3x6.insert({c, r});
    struct Case { const char* name; double x, y; PixelSet want; };
    // A dot rounds down, without the half that lines add, so -0.5 falls in column -1 and is
    // dropped. The full 3 x 3 block needs a centre at least 3 from the low borders and 4 below the
    // size: on this 10 x 10 canvas, columns and rows 3 to 6. Nearer the border only the centre is
    // drawn, and outside the canvas nothing.
    const std::vector<Case> cases = {
        {"rounds down into the block", 5.7, 5.2, block},
        {"column 3 is inside the margin", 3.0, 6.9, block3x6},
        {"column 2: centre only", 2.5, 5.5, {{2, 5}}},
        {"row height-3: centre only", 5, 7, {{5, 7}}},
        {"column width-3: centre only", 7.9, 5, {{7, 5}}},
        {"column -1 dropped, not wrapped", -0.5, 5, {}},
        {"column width dropped, not wrapped", 10, 5, {}},
        {"row height dropped", 5, 10, {}},
        {"NaN", kNan, 5, {}},
        {"far away", 1e300, -1e300, {}},
    };
    for (bool drawMode : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (drawMode ? " (draw mode)" : ""));
            freshCanvas(10, 10);
            job.drawMode = drawMode; // dots stay gray in draw mode
            plotDot(c.x, c.y, 40);
            EXPECT_EQ(touched(), c.want) << show(touched());
            for (const Pixel& p : c.want) {
                EXPECT_EQ(pixel(p.first, p.second)[0], 40);
                EXPECT_EQ(pixel(p.first, p.second)[3], 255);
            }
        }
    }
}

TEST(Canvas, LongAndFarLinesMatchTheFullWalkInsideTheCanvas) {
    // The first rows are below the exact-walk limit, the later ones above it;
    // all of them are short enough for the reference to walk them in full.
    struct Case { double x0, y0, x1, y1; };
    const Case cases[] = {
        {-50.3, 2.2, 60.7, 7.9},     {-4000.37, 1.3, 9.6, 8.2},   {13.1, -3000.2, 2.4, 3000.7},
        {-1e5 + 0.3, 2.7, 20.2, 6.1}, {5.2, 5.1, 1e6 + 0.4, -3.3}, {-3e5, -2e5, 3e5, 2e5 + 0.37},
        {4.4, -7e5, 4.4, 7e5},        {1e6, 3.3, -1e6, 3.3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "(" << c.x0 << "," << c.y0 << ")-(" << c.x1 << "," << c.y1 << ")");
        freshCanvas(10, 10);
        plotLine(c.x0, c.y0, c.x1, c.y1, 0);
        const PixelSet want = referenceWalk(c.x0, c.y0, c.x1, c.y1);
        // Guards the comparison below, which two empty sets would also pass.
        EXPECT_FALSE(want.empty());
        EXPECT_EQ(touched(), want) << show(touched()) << " want " << show(want);
    }
}

// Random short lines inside, across and just beyond the borders, in both
// layouts: the walk without per-point tests (both ends a pixel inside) and
// the tested walk give the plain walk's pixels.
TEST(Canvas, ShortLinesMatchThePlainWalk) {
    // The fixed seed gives the same lines on every run. The range reaches 2.5 beyond a 12 x 12
    // canvas on either side, so ends fall inside, on the border and outside.
    std::mt19937 random(5);
    std::uniform_real_distribution<double> coordinate(-2.5, 14.5);
    for (int n = 0; n < 4000; ++n) {
        const double x0 = coordinate(random), y0 = coordinate(random);
        const double x1 = coordinate(random), y1 = coordinate(random);
        SCOPED_TRACE(::testing::Message() << "(" << x0 << "," << y0 << ")-(" << x1 << "," << y1 << ")");
        for (bool gray : {false, true}) {
            resetJobState();
            job.measuringPass = false;
            ASSERT_TRUE(gray ? makeGrayCanvas(12, 12) : makeCanvas(12, 12));
            plotLine(x0, y0, x1, y1, 0);
            // Needed for the gray layout, because `touched` reads four bytes per pixel. It is
            // called for the RGBA canvas too, which it must leave as it is.
            expandGrayCanvas();
            // Stops the test at the first line that differs, rather than reporting thousands of
            // them.
            ASSERT_EQ(touched(), referenceWalk(x0, y0, x1, y1));
        }
    }
    // Leaves the shared `job` in its reset state for whichever test runs next.
    resetJobState();
}

// Whole lengths are where a count of walk points is off by one most easily:
// the walk stops before the point at its length and the end point is drawn
// on its own. Inside the Canvas and reaching beyond it.
TEST(Canvas, LinesOfWholeLengthMatchThePlainWalk) {
    // From (1, 1) to (4, 5) the length is exactly 5: five walked points, i = 0 to 4, and then the
    // end point. With y1 at 5.0000001 the length is just above 5, so i = 5 is walked as well.
    const struct {
        double x0, y0, x1, y1;
    } cases[] = {
        {1.2, 2.0, 4.2, 2.0},   {9.0, 3.3, 9.0, 10.3},  {1.0, 1.0, 4.0, 5.0},   {10.0, 10.0, 4.0, 2.0},
        {1.0, 1.0, 1.0, 2.0},   {2.0, 2.0, 2.5, 2.0},   {1.0, 1.0, 4.0, 5.0000001}, {-2.0, 3.0, 1.0, 7.0},
        {5.0, 9.0, 5.0, 13.0},  {11.0, 11.0, 14.0, 7.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "(" << c.x0 << "," << c.y0 << ")-(" << c.x1 << "," << c.y1 << ")");
        for (bool gray : {false, true}) {
            resetJobState();
            job.measuringPass = false;
            ASSERT_TRUE(gray ? makeGrayCanvas(12, 12) : makeCanvas(12, 12));
            plotLine(c.x0, c.y0, c.x1, c.y1, 0);
            expandGrayCanvas();
            EXPECT_EQ(touched(), referenceWalk(c.x0, c.y0, c.x1, c.y1));
        }
    }
    resetJobState();
}

TEST(Canvas, ExtremeCoordinatesFinishAndStayInside) {
    // Where a pixel is below the coordinates' precision only the row is
    // certain, so those cases check that the line stays on it.
    struct Case { const char* name; double x0, y0, x1, y1; PixelSet want; bool exact; };
    // On the way to (1e12, 3) the line falls only 2 rows over the whole length, so inside the
    // canvas it stays on row 5, columns 5 to 9. In the overflow case x1 - x0 is itself infinite
    // although both ends are finite, and the line must still be drawn; lines with an end that is
    // not finite draw nothing.
    const std::vector<Case> cases = {
        {"far end point", 5, 5, 1e12, 3, row(5, 5, 9), true},
        {"far start point", 1e12, 3, 5, 5, row(5, 5, 9), true},
        {"beyond 32 bits on both ends", -1e300, 1, 1e300, 1, row(1, 0, 9), false},
        {"difference overflows", 1.7e308, 2, -1.7e308, 2, row(2, 0, 9), false},
        {"NaN draws nothing", kNan, 1, 5, 5, {}, true},
        {"infinity draws nothing", 2, 2, 5, kInf, {}, true},
        {"negative infinity draws nothing", -kInf, 2, 5, 5, {}, true},
    };
    for (bool drawMode : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (drawMode ? " (draw mode)" : ""));
            freshCanvas(10, 10);
            job.drawMode = drawMode;
            plotLine(c.x0, c.y0, c.x1, c.y1, 0);
            const PixelSet got = touched();
            if (!drawMode && c.exact) {
                EXPECT_EQ(got, c.want) << show(got);
            } else if (!drawMode) {
                EXPECT_FALSE(got.empty());
                // Any part of the row will do, as long as nothing lies off it.
                for (const Pixel& p : got) EXPECT_TRUE(c.want.count(p)) << show(got);
            } else if (c.want.empty()) {
                EXPECT_TRUE(touched().empty()) << show(touched());
            } else {
                // Coverage lines are two pixels wide and saturate at the
                // 32-bit range; they must still cross the canvas.
                EXPECT_FALSE(touched().empty());
            }
        }
    }
}

namespace {

// A pixel expected from a coverage line: its colour bytes are 0 and only `alpha` varies.
struct AlphaPixel {
    int c, r, alpha;
};

// The listed pixels must lie inside the canvas, since they are read without a bounds check.
// Comparing the sets at the end also catches pixels drawn but not listed.
void expectCoverage(const std::vector<AlphaPixel>& want) {
    PixelSet wantSet;
    for (const AlphaPixel& p : want) {
        wantSet.insert({p.c, p.r});
        const uint8_t* px = pixel(p.c, p.r);
        SCOPED_TRACE(::testing::Message() << "pixel (" << p.c << "," << p.r << ")");
        EXPECT_EQ(px[0], 0);
        EXPECT_EQ(px[1], 0);
        EXPECT_EQ(px[2], 0);
        EXPECT_EQ(px[3], p.alpha);
    }
    EXPECT_EQ(touched(), wantSet) << show(touched());
}

std::vector<AlphaPixel> coverageRow(int r, int c0, int c1, int alpha) {
    std::vector<AlphaPixel> out;
    for (int c = c0; c <= c1; ++c) out.push_back({c, r, alpha});
    return out;
}

std::vector<AlphaPixel> coverageColumn(int c, int r0, int r1, int alpha) {
    std::vector<AlphaPixel> out;
    for (int r = r0; r <= r1; ++r) out.push_back({c, r, alpha});
    return out;
}

// `a` is a copy of its own, so it can be extended and returned without changing the caller's list.
std::vector<AlphaPixel> join(std::vector<AlphaPixel> a, const std::vector<AlphaPixel>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

TEST(Canvas, DrawModeCoverage) {
    struct Case { const char* name; double x0, y0, x1, y1; std::vector<AlphaPixel> want; };
    // Each step along the longer axis writes two neighbours: A on the line and B one below it, or
    // one to its right when the line is steep. Their alphas are 255 * f and 255 * (1 - f), cut to
    // whole numbers, where f is the fraction of the position across. From (0, 0) to (4, 1), column
    // 1 has f = 0.25, which gives 63 and 191. At column 4, f is back to 0 and A has moved to row
    // 1.
    const std::vector<Case> cases = {
        {"horizontal", 2, 5, 6, 5, join(coverageRow(5, 2, 6, 0), coverageRow(6, 2, 6, 255))},
        {"reversed", 6, 5, 2, 5, join(coverageRow(5, 2, 6, 0), coverageRow(6, 2, 6, 255))},
        {"end points truncate", 2.9, 5.9, 6.9, 5.2, join(coverageRow(5, 2, 6, 0), coverageRow(6, 2, 6, 255))},
        {"vertical", 3, 2, 3, 6, join(coverageColumn(3, 2, 6, 0), coverageColumn(4, 2, 6, 255))},
        {"steep in the last column: B dropped, not wrapped", 9, 2, 9, 6, coverageColumn(9, 2, 6, 0)},
        {"shallow on the last row: B dropped", 1, 9, 3, 9, coverageRow(9, 1, 3, 0)},
        {"A takes f, B takes 1 - f",
         0, 0, 4, 1,
         {{0, 0, 0}, {0, 1, 255}, {1, 0, 63}, {1, 1, 191}, {2, 0, 127}, {2, 1, 127},
          {3, 0, 191}, {3, 1, 63}, {4, 1, 0}, {4, 2, 255}}},
        // Thirds: in double the B weights would come out 170 and 85; single
        // precision gives 169 and 84.
        {"single-precision weights",
         0, 0, 3, 1,
         {{0, 0, 0}, {0, 1, 255}, {1, 0, 85}, {1, 1, 169}, {2, 0, 170}, {2, 1, 84}, {3, 1, 0}, {3, 2, 255}}},
        {"diagonal is not steep", 1, 1, 3, 3,
         {{1, 1, 0}, {1, 2, 255}, {2, 2, 0}, {2, 3, 255}, {3, 3, 0}, {3, 4, 255}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshCanvas(10, 10);
        job.drawMode = true;
        // The gray of 200 must have no effect, because coverage pixels are expected with colour 0.
        plotLine(c.x0, c.y0, c.x1, c.y1, 200);
        expectCoverage(c.want);
    }
}

TEST(Canvas, CoverageLinesAcrossTheWhole32BitRange) {
    struct Case { const char* name; int32_t x0, y0, x1, y1; std::vector<AlphaPixel> want; };
    std::vector<AlphaPixel> diagonal;
    for (int k = 0; k < 10; ++k) {
        diagonal.push_back({k, k, 0});
        // At k = 9 the lower neighbour would be row 10, outside the canvas, so the last column has
        // one pixel only.
        if (k + 1 < 10) diagonal.push_back({k, k + 1, 255});
    }
    // The ends are 2^32 - 1 apart, more than a 32-bit signed difference can hold.
    const std::vector<Case> cases = {
        {"horizontal", INT32_MIN, 4, INT32_MAX, 4, join(coverageRow(4, 0, 9, 0), coverageRow(5, 0, 9, 255))},
        {"vertical", 7, INT32_MAX, 7, INT32_MIN, join(coverageColumn(7, 0, 9, 0), coverageColumn(8, 0, 9, 255))},
        {"diagonal", INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX, diagonal},
        {"misses the canvas", INT32_MIN, 1000, INT32_MAX, 1001, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshCanvas(10, 10);
        plotLineAntialiased(c.x0, c.y0, c.x1, c.y1);
        expectCoverage(c.want);
    }
}

// Drawing into the gray layout and expanding it gives the very bytes that
// drawing into RGBA gives: lines of every slope (clipped, far, one pixel),
// dots in the middle and at the borders, at sizes around the 16-pixel blocks
// of the expansion. A line in draw mode expands the gray layout first.
TEST(Canvas, GrayLayoutExpandsToTheRgbaPicture) {
    const std::pair<int32_t, int32_t> sizes[] = {{1, 1}, {3, 5}, {4, 4}, {17, 9}, {33, 2}, {101, 67}};
    for (const auto& [w, h] : sizes) {
        SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
        // The init captures make plain variables of the structured bindings, which a lambda cannot
        // portably capture by name before C++20.
        auto draw = [&, w = w, h = h] {
            for (int i = 0; i < 40; ++i) {
                const double a = i * 0.37;
                plotLine(w / 2.0, h / 2.0, w / 2.0 + std::cos(a) * (w + 5), h / 2.0 + std::sin(a) * (h + 5), i * 6.1);
                // The positions run from -1 to just under the size plus 1, so dots also fall just
                // outside the borders.
                plotDot(std::fmod(i * 7.3, w + 2.0) - 1, std::fmod(i * 3.1, h + 2.0) - 1, 255 - i);
            }
            plotLine(-1e9, h / 3.0, 1e9, h / 4.0, 17);
            plotLine(0.2, 0.2, 0.2, 0.2, 99);
        };
        freshCanvas(w, h);
        draw();
        // Copied out because the same `job` is reset and drawn on again below.
        const std::vector<uint8_t> rgba(job.canvas.get(), job.canvas.get() + job.canvasBytes);

        resetJobState();
        job.measuringPass = false;
        ASSERT_TRUE(makeGrayCanvas(w, h));
        EXPECT_TRUE(job.grayCanvas);
        // The byte count is already that of the RGBA picture while the canvas is still gray, so it
        // does not tell the two layouts apart; `grayCanvas` does.
        EXPECT_EQ(job.canvasBytes, w * h * 4);
        draw();
        expandGrayCanvas();
        EXPECT_FALSE(job.grayCanvas);
        EXPECT_TRUE(std::vector<uint8_t>(job.canvas.get(), job.canvas.get() + job.canvasBytes) == rgba);

        std::vector<uint8_t> inRgba;
        // RGBA must come first: its bytes are kept in `inRgba` for the gray round to compare with.
        for (bool gray : {false, true}) {
            resetJobState();
            job.measuringPass = false;
            job.drawMode = true;
            ASSERT_TRUE(gray ? makeGrayCanvas(w, h) : makeCanvas(w, h));
            // The dot goes into the gray layout before the line forces the expansion, so the
            // expansion has something to carry over.
            plotDot(w / 2.0, h / 2.0, 40);
            plotLine(0, 0, w - 1, h - 1, 0);
            EXPECT_FALSE(job.grayCanvas);
            const std::vector<uint8_t> bytes(job.canvas.get(), job.canvas.get() + job.canvasBytes);
            if (gray) {
                EXPECT_TRUE(bytes == inRgba) << "draw mode after gray dots";
            } else {
                inRgba = bytes;
            }
        }
    }
    resetJobState();
}

// A band of rows gets, command by command, exactly the rows of the picture
// plotLine and plotDot draw, and nothing outside it is written (two threads
// with a band each share the Canvas): every kind of line across the split
// rows (short, axis-aligned, clipped, far, a single point, not finite) and
// dots on and around them and the borders, each drawn over earlier ones in
// another gray, in both layouts.
TEST(Canvas, RowBandsDrawThePictureOfTheWhole) {
    constexpr int32_t w = 61, h = 47;
    // A dot uses only x0, y0 and `gray`; its other fields are filled with 0.
    struct Command {
        bool dot;
        double x0, y0, x1, y1, gray;
    };
    std::vector<Command> commands;
    std::mt19937 random(7);
    std::uniform_real_distribution<double> across(-3, 64), spread(-1e6, 1e6);
    for (int i = 0; i < 400; ++i) {
        // Stays between 0 and 249, so no command paints the 255 of an untouched pixel.
        const double gray = double(i % 250);
        switch (i % 5) {
        case 0: commands.push_back({false, across(random), across(random), across(random), across(random), gray}); break;
        case 1: commands.push_back({true, across(random), across(random), 0, 0, gray}); break;
        case 2: commands.push_back({true, across(random), 20 + i % 9 * 0.5, 0, 0, gray}); break;  // around row 23
        case 3: commands.push_back({false, across(random), 23.5, across(random), 23.49, gray}); break;
        default: commands.push_back({false, spread(random), spread(random), spread(random), spread(random), gray}); break;
        }
    }
    commands.push_back({false, 5, -1e300, 5, 1e300, 3});
    // Rounds to pixel (11, 23): the first row of the second band when the split is 23, and the
    // last row of the first band when it is 24.
    commands.push_back({false, 10.5, 22.5, 10.5, 22.5, 9});
    commands.push_back({false, kNan, 3, 4, 40, 0});
    commands.push_back({true, kInf, 3, 0, 0, 0});
    for (bool gray : {false, true}) {
        SCOPED_TRACE(gray ? "gray layout" : "RGBA");
        auto fresh = [&] {
            resetJobState();
            job.measuringPass = false;
            ASSERT_TRUE(gray ? makeGrayCanvas(w, h) : makeCanvas(w, h));
        };
        fresh();
        for (const Command& c : commands) {
            if (c.dot) plotDot(c.x0, c.y0, c.gray); else plotLine(c.x0, c.y0, c.x1, c.y1, c.gray);
        }
        const std::vector<uint8_t> whole(job.canvas.get(), job.canvas.get() + job.canvasBytes);
        // Nothing is expanded in this test, so a gray row takes one byte per pixel and the rows
        // are compared in the layout they were drawn in.
        const size_t rowBytes = size_t(w) * (gray ? 1 : 4);
        // 1 and h - 1 leave a band of a single row at the top and at the bottom; 23 and 24 cut
        // through the rows where many of the commands gather.
        for (int32_t split : {1, 2, 23, 24, h - 1}) {
            // A band includes `first` and excludes `end`, so the two halves share no row and leave
            // none out.
            for (RowBand band : {RowBand{0, split}, RowBand{split, h}}) {
                SCOPED_TRACE("rows " + std::to_string(band.first) + " to " + std::to_string(band.end - 1));
                fresh();
                for (const Command& c : commands) {
                    if (c.dot) {
                        plotDotInRows(band, c.x0, c.y0, c.gray);
                    } else {
                        plotLineInRows(band, c.x0, c.y0, c.x1, c.y1, c.gray);
                    }
                }
                for (int32_t r = 0; r < h; ++r) {
                    const uint8_t* got = job.canvas.get() + r * rowBytes;
                    const bool inBand = r >= band.first && r < band.end;
                    // Rows outside the band must still be all 255, which is the fresh value in
                    // both layouts.
                    const std::vector<uint8_t> want = inBand ? std::vector<uint8_t>(&whole[r * rowBytes], &whole[r * rowBytes] + rowBytes)
                                                             : std::vector<uint8_t>(rowBytes, 255);
                    EXPECT_TRUE(std::vector<uint8_t>(got, got + rowBytes) == want) << "row " << r;
                }
            }
        }
    }
    resetJobState();
}

// A Canvas big enough for the expansion to run on several threads, in
// stages that end at no 16-pixel boundary, expands to the bytes drawn in RGBA.
TEST(Canvas, ExpansionOnThreadsGivesTheRgbaPicture) {
    // Neither the width, 131 * 16 + 3, nor the pixel count is a multiple of 16, so blocks of 16
    // leave a remainder.
    constexpr int32_t w = 2099, h = 2101;
    auto draw = [] {
        for (int i = 0; i < 3000; ++i) {
            const double a = i * 0.61;
            // The gray stops at 254, so each line stays distinct from the white background.
            plotLine(w / 2.0, h / 2.0, w / 2.0 + std::cos(a) * w, h / 2.0 + std::sin(a) * h, i % 255);
            plotDot(std::fmod(i * 97.3, w), std::fmod(i * 53.1, h), (i * 7) % 255);
        }
    };
    resetJobState();
    job.measuringPass = false;
    ASSERT_TRUE(makeCanvas(w, h));
    draw();
    const std::vector<uint8_t> rgba(job.canvas.get(), job.canvas.get() + job.canvasBytes);
    resetJobState();
    job.measuringPass = false;
    ASSERT_TRUE(makeGrayCanvas(w, h));
    draw();
    expandGrayCanvas();
    EXPECT_TRUE(std::vector<uint8_t>(job.canvas.get(), job.canvas.get() + job.canvasBytes) == rgba);
    resetJobState();
}
