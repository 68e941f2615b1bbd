/*
 * Drives the segment handler on the global job record and reads back the total time, the queued
 * points, the motion state and the bounding box. In the plotting pass, moves that continue one
 * another collect in job.runPoints and add nothing to job.totalTime until the run ends, through a
 * move that does not continue it or through closeRun(). A timing case therefore queues its points,
 * ends the run and compares the total with a time worked out by hand. With job.measuringPass set,
 * the same calls update the state and the box but queue and time nothing. The last test leaves the
 * job alone and checks the corner decision against the plain angle.
 */
#include <gtest/gtest.h>

#include <iomanip>
#include <random>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/jobState.h"
#include "motion/segment.h"

namespace {

// The segment handler on the job record, timing in place.
void handleSegment(int motionClass, double x, double y, double feed, double power, bool hasCoordinates) {
    MotionSinks inPlace;
    // The line state and the box are passed in by reference to the global job, which is why the
    // tests can read the outcome from job.line and job.bounds afterwards.
    handleSegmentIn(job.line, job.bounds, inPlace, motionClass, x, y, feed, power, hasCoordinates);
}

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kPower = 500;

// Plotting pass of a fresh job: empty box, timing on.
void startPlotting() {
    // The job is global, so every case has to start from here or it would inherit the box, time
    // and open run of the case before it.
    resetJobState();
    startJob();
    // A measuring pass queues no points, so the timing tests would read 0 with this flag on.
    job.measuringPass = false;
}

struct Point {
    double x, y;
};

// Leaves the run open: the caller must end it with a closing move or closeRun() before
// job.totalTime holds the time of these points.
void workRun(const std::vector<Point>& points, double feed) {
    for (const Point& p : points) handleSegment(kWork, p.x, p.y, feed, kPower, true);
}

// An inverted range on either axis is enough to count as empty; a box around a single point has
// min equal to max and is not empty.
bool boxEmpty() { return job.bounds.minX > job.bounds.maxX || job.bounds.minY > job.bounds.maxY; }

} // namespace

// The speed is feed / 60, and a stretch of length d from rest to rest takes d / v + v / a when it
// is long enough to reach v. Feed 1000 is 16.667 units per second, so 10 units at a = 2500 take
// 0.6 + 0.006667 s. A stretch too short to reach v takes 2 * sqrt(d / a).
TEST(Segment, RunTimes) {
    // closingFeed < 0 closes with closeRun() instead of a travel move.
    struct Case { const char* name; std::vector<Point> points; double runFeed, closingFeed, want; };
    // The fast runs are 0.5 long at 100 units per second and never reach full speed, so their time
    // shows which a was used. It is a quarter of the closing feed: 3000 gives 750 and 2 * sqrt(0.5
    // / 750) = 0.051640. A closing feed of 4 gives 1, while one below 4 or NaN falls back to 280.
    const std::vector<Case> cases = {
        {"straight up, cruise", {{0, 0}, {0, 10}}, 1000, 1000, 0.606667},
        {"toward lower Y brakes at 280", {{0, 10}, {0, 0}}, 1000, 1000, 0.659524},
        {"90 degree corner stops", {{0, 0}, {10, 0}, {10, 10}}, 1000, 1000, 1.213333},
        {"straight through", {{0, 0}, {10, 0}, {20, 0}}, 1000, 1000, 1.206667},
        {"fast run: closing feed sets a", {{0, 0}, {0.5, 0}}, 6000, 3000, 0.051640},
        {"fast run, closing feed below 4: 280", {{0, 0}, {0.5, 0}}, 6000, 2, 2 * std::sqrt(0.5 / 280)},
        {"fast run, closing feed 4: a = 1", {{0, 0}, {0.5, 0}}, 6000, 4, 2 * std::sqrt(0.5)},
        {"fast run, NaN closing feed: 280", {{0, 0}, {0.5, 0}}, 6000, kNan, 2 * std::sqrt(0.5 / 280)},
        {"closeRun times the last run", {{0, 0}, {0, 10}}, 1000, -1, 0.606667},
        {"closeRun on a fast run uses its own feed", {{0, 0}, {0.5, 0}}, 6000, -1, 2 * std::sqrt(0.5 / 1500)},
        {"speed below 1 is raised to 1", {{0, 0}, {0, 10}}, 30, 30, 10 + 1.0 / 2500},
        {"single point adds nothing", {{3, 3}}, 1000, 1000, 0},
        {"zero-length stretch adds nothing", {{1, 1}, {1, 1}}, 1000, 1000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startPlotting();
        workRun(c.points, c.runFeed);
        EXPECT_EQ(job.totalTime, 0); // nothing until the run ends
        // A NaN closing feed compares false here and so takes the travel branch, as its case
        // needs.
        if (c.closingFeed < 0) {
            closeRun();
            EXPECT_EQ(job.runFeed, c.runFeed);
        } else {
            // Travel is another class than the work run, so this call ends the run and hands its
            // own feed to the timing as the closing feed.
            handleSegment(kTravel, 0, 0, c.closingFeed, 0, true);
            ASSERT_EQ(job.runPoints.size(), 1u); // the travel opened its own run
        }
        EXPECT_NEAR(job.totalTime, c.want, 1e-6);
        if (c.closingFeed < 0) {
            EXPECT_TRUE(job.runPoints.empty());
        }
    }
}

TEST(Segment, CornerStopsBelow175Degrees) {
    // The run comes from (-10, -10) to (0, 0), heading at 45 degrees, and
    // turns toward `next`. The first two y values differ by one unit in the
    // last place: the first gives an angle of exactly 175 (no stop), the
    // second one just below (a stop).
    const double pi = 3.141592653589793;
    // The point lies about 10 units from the corner in a direction of 50 degrees. The way back
    // from the corner points to -135 degrees, so the two directions are 185 degrees apart, and 360
    // - 185 gives the angle of 175.
    const double nx = 0x1.9b62526cb1b9cp+2;
    const double yAt175 = 0x1.ea44b8b83244p+2;
    const double ySharper = 0x1.ea44b8b832441p+2;
    // The fixture depends on atan2 rounding; check it lands where intended.
    if (360 - std::fabs((std::atan2(-10.0, -10.0) - std::atan2(yAt175, nx)) * 180 / pi) != 175.0) {
        // Skips instead of failing because a last-bit difference in atan2 moves the fixture off
        // the threshold, and the first two cases would then prove nothing.
        GTEST_SKIP() << "this libm's atan2 does not give exactly 175 degrees for the fixture";
    }
    const double stopCost = (1000.0 / 60) / 2500; // one more brake and start
    // Gives a point 10 units from the corner in an absolute direction. Since the run arrives at 45
    // degrees, 45 + 4.9 leaves an angle of 175.1 and 45 - 5.1 one of 174.9, so the two sides of
    // the limit are also tried with turns to opposite sides.
    auto heading = [&](double degrees) { return Point{10 * std::cos(degrees * pi / 180), 10 * std::sin(degrees * pi / 180)}; };
    struct Case { const char* name; Point next; double extraStop; };
    const Case cases[] = {
        {"exactly 175: straight on", {nx, yAt175}, 0},
        {"sharper than 175: stop", {nx, ySharper}, stopCost},
        {"4.9 degree turn: straight on", heading(45 + 4.9), 0},
        {"5.1 degree turn: stop", heading(45 - 5.1), stopCost},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startPlotting();
        workRun({{-10, -10}, {0, 0}, c.next}, 1000);
        closeRun();
        const double d = std::sqrt(200.0) + std::hypot(c.next.x, c.next.y);
        // The first stopCost is the start and end that the run pays in any case. One extra stop
        // costs 0.006667 s, far above the tolerance of 1e-5, so a wrong corner decision cannot
        // pass.
        EXPECT_NEAR(job.totalTime, d / (1000.0 / 60) + stopCost + c.extraStop, 1e-5);
    }
}

TEST(Segment, RunContinuesOnlyWithSameClassFeedAndPower) {
    struct Case { const char* name; int motionClass; double feed, power; bool continues; };
    const Case cases[] = {
        {"same class, feed and power", kWork, 1000, kPower, true},
        {"negative power continues", kWork, 1000, -5, true},
        {"power 0 closes", kWork, 1000, 0, false},
        {"other feed closes", kWork, 1200, kPower, false},
        {"other class closes", kDot, 1000, kPower, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startPlotting();
        workRun({{0, 0}, {0, 10}}, 1000);
        // Goes 10 units further up in the same direction, so a continued run has no corner to stop
        // at and its time differs from two separate runs.
        handleSegment(c.motionClass, 0, 20, c.feed, c.power, true);
        closeRun();
        // One stretch of 20 when continued; 10 and a lone point otherwise.
        EXPECT_NEAR(job.totalTime, c.continues ? 1.206667 : 0.606667, 1e-6);
    }
}

TEST(Segment, EmptyRunIsOpenedNotContinued) {
    // The measuring pass leaves class 1 and feed 1000 behind, so the first
    // plotting move matches them; with no points queued it must still open
    // a run at its own feed instead of one timed at 1 unit per second.
    resetJobState();
    job.measuringPass = true;
    handleSegment(kWork, 0, 10, 1000, kPower, true);
    // The move has updated the class and feed in force but queued nothing, which sets up the state
    // this test is about.
    EXPECT_TRUE(job.runPoints.empty());
    job.measuringPass = false;
    handleSegment(kWork, 0, 0, 1000, kPower, true);
    EXPECT_EQ(job.runFeed, 1000);
    handleSegment(kWork, 0, 10, 1000, kPower, true);
    closeRun();
    // Timed at 1 unit per second, the 10 units would take over 10 s, so this value shows that the
    // run took the feed of 1000.
    EXPECT_NEAR(job.totalTime, 0.606667, 1e-6);
}

TEST(Segment, FeedZeroRunsAt60) {
    startPlotting();
    workRun({{0, 0}, {0, 10}}, 0);
    closeRun();
    // The expected value is 10 units at 1 unit per second, which is a feed of 60, plus 1 / 2500 s
    // for starting and braking.
    EXPECT_NEAR(job.totalTime, 10 + 1.0 / 2500, 1e-9);
}

TEST(Segment, MeasuringPassKeepsStateButTimesNothing) {
    startPlotting();
    workRun({{1, 1}, {1, 5}}, 1000);
    // The two plotting moves have already widened the box, and their x of 1 would hide the minimum
    // of 2 expected below.
    job.bounds = emptyBounds();
    job.measuringPass = true;
    handleSegment(kTravel, 2, 3, 5000, 0, true);
    handleSegment(kWork, 6, 8, 1000, kPower, true);
    // Closing during the measuring pass must leave the open plotting run as it is: no time is
    // added, and its two points and its feed stay.
    closeRun();
    EXPECT_EQ(job.totalTime, 0);
    EXPECT_EQ(job.runPoints.size(), 2u);
    EXPECT_EQ(job.runFeed, 1000);
    // Slot 0 keeps the feed of travel moves and slot 1 that of the other classes, so the work move
    // does not overwrite the 5000.
    EXPECT_EQ(job.line.feed[0], 5000);
    EXPECT_EQ(job.line.feed[1], 1000);
    EXPECT_EQ(job.line.posX, 6);
    EXPECT_EQ(job.line.posY, 8);
    EXPECT_EQ(job.line.motionCode, kWork);
    // The minimum is the travel's end point. The travel itself is not lit, but the lit work move
    // after it starts there.
    EXPECT_EQ(job.bounds.minX, 2);
    EXPECT_EQ(job.bounds.minY, 3);
    EXPECT_EQ(job.bounds.maxX, 6);
    EXPECT_EQ(job.bounds.maxY, 8);
}

TEST(Segment, BoundsOfTheLitToolpath) {
    struct Move { int motionClass; double x, y, power; bool hasCoordinates = true; };
    struct Box { double minX, minY, maxX, maxY; };
    struct Case { const char* name; int firstCode; std::vector<Move> moves; bool empty; Box box; };
    // A lit work move adds its start point only when the code in force before it is travel or
    // work. Cases that begin with code 92 use this to keep the job's initial position out of the
    // box.
    const std::vector<Case> cases = {
        {"travel only", 0, {{kTravel, 3, 4, kPower}, {kTravel, 8, 9, kPower}}, true, {}},
        {"power 0 and negative", 0, {{kWork, 3, 4, 0}, {kWork, 8, 9, -10}, {kDot, 1, 1, 0}}, true, {}},
        {"work after travel: start and end", 0, {{kTravel, 1, 2, 0}, {kWork, 5, 7, kPower}}, false, {1, 2, 5, 7}},
        {"work after work: start and end", 1, {{kWork, 1, 9, 0}, {kWork, 5, 7, kPower}}, false, {1, 7, 5, 9}},
        {"work after dot: end only", 0, {{kDot, 1, 2, 0}, {kWork, 5, 7, kPower}}, false, {5, 7, 5, 7}},
        {"work after another G number: end only", 92, {{kWork, 5, 7, kPower}}, false, {5, 7, 5, 7}},
        {"dot widens by its point only", 0, {{kDot, 4, 6, kPower}}, false, {4, 6, 4, 6}},
        {"no coordinates: untouched", 0, {{kWork, 4, 6, kPower, false}}, true, {}},
        {"NaN x", 92, {{kWork, kNan, 6, kPower}}, true, {}},
        {"infinite y", 92, {{kWork, 4, kInf, kPower}}, true, {}},
        {"non-finite start point", 0,
         {{kTravel, -kInf, 2, 0}, {kWork, 3, 4, kPower}, {kWork, 5, kNan, kPower}, {kWork, 6, 1, kPower}},
         false, {3, 1, 6, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startPlotting();
        // Stands in for the command before the first move, which decides whether that move's start
        // point counts.
        job.line.motionCode = static_cast<int8_t>(c.firstCode);
        for (const Move& m : c.moves) handleSegment(m.motionClass, m.x, m.y, 1000, m.power, m.hasCoordinates);
        if (c.empty) {
            EXPECT_TRUE(boxEmpty()) << job.bounds.minX << " " << job.bounds.minY << " " << job.bounds.maxX << " " << job.bounds.maxY;
        } else {
            EXPECT_EQ(job.bounds.minX, c.box.minX);
            EXPECT_EQ(job.bounds.minY, c.box.minY);
            EXPECT_EQ(job.bounds.maxX, c.box.maxX);
            EXPECT_EQ(job.bounds.maxY, c.box.maxY);
        }
        // Class and feed must be kept even when the last move leaves the box untouched, for
        // instance without power, coordinates or a finite point.
        const Move& last = c.moves.back();
        EXPECT_EQ(job.line.motionCode, last.motionClass);
        EXPECT_EQ(job.line.feed[last.motionClass == kTravel ? 0 : 1], 1000);
    }
}

TEST(Segment, MoveWithoutCoordinatesIsStillQueued) {
    startPlotting();
    workRun({{0, 0}, {0, 10}}, 1000);
    handleSegment(kWork, 0, 10, 1000, kPower, false);
    // The third point is the repeated one: the missing coordinates keep a move out of the box but
    // not out of the run.
    EXPECT_EQ(job.runPoints.size(), 3u);
    closeRun();
    // The repeated point has direction 0, an angle of 90: a stop with a
    // zero-length stretch after it.
    EXPECT_NEAR(job.totalTime, 0.606667, 1e-6);
}

TEST(Segment, TimeStaysFiniteOnExtremeInput) {
    struct Case { const char* name; std::vector<Point> points; double feed, want; };
    // In the first case 1e30 fits in single precision but its square does not. That stretch is
    // dropped, while the 10 units after the corner still count with their usual 0.606667 s.
    const std::vector<Case> cases = {
        {"segment too long for single precision adds nothing", {{0, 0}, {1e30, 0}, {1e30, 10}}, 1000, 0.606667},
        {"NaN point", {{0, 0}, {kNan, 0}, {0, 10}}, 1000, 0},
        {"infinite point", {{0, 0}, {kInf, 0}, {0, 10}}, 1000, 0},
        {"infinite feed: no time", {{0, 0}, {0, 10}}, kInf, 0},
        {"NaN feed: no time", {{0, 0}, {0, 10}}, kNan, 0},
        {"huge feed", {{0, 0}, {0, 10}}, 1e308, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startPlotting();
        workRun(c.points, c.feed);
        handleSegment(kTravel, 0, 0, c.feed, 0, true);
        // The travel move has ended the work run and left a single point of its own, so this
        // second close must add nothing.
        closeRun();
        EXPECT_TRUE(std::isfinite(job.totalTime)) << job.totalTime;
        EXPECT_NEAR(job.totalTime, c.want, 1e-6);
    }
}

// The stop test skips the arc tangents where the cosine decides; it must give
// the angle test's answer for every corner, near the threshold included.
TEST(Segment, CornerStopTestEqualsTheAngleTest) {
    // The fixed seed gives the same engine sequence on every run, so a failing corner comes up
    // again with the same library.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_real_distribution<double> near(-1e-6, 1e-6);
    auto check = [](const RunPoint& a, const RunPoint& b, const RunPoint& c) {
        // An angle that comes out as NaN is not below 175, so for such points the expected answer
        // is no stop.
        const bool expected = cornerAngle(a, b, c) < 175.0;
        if (segmentDetail::stopsAtCorner(a, b, c) != expected) {
            // Seventeen significant digits are enough to restore a double exactly, so a reported
            // corner can be copied into a case of its own.
            ADD_FAILURE() << std::setprecision(17) << "(" << a.x << "," << a.y << ") (" << b.x << "," << b.y
                          << ") (" << c.x << "," << c.y << ")";
        }
    };
    const double deg = 3.141592653589793 / 180.0;
    // The moduli 13, 3, 5 and 2 used below share no factor, so each combination of scale, kind of
    // turn, jitter and side comes up once in every 390 steps.
    for (int i = 0; i < 200000; ++i) {
        const double scale = std::pow(10.0, double(i % 13) - 6.0);
        // The corner may lie 100 times further from the origin than its neighbours lie from it, so
        // the differences between points carry rounding error.
        RunPoint at{unit(rng) * scale * 100, unit(rng) * scale * 100};
        RunPoint prev{at.x + unit(rng) * scale, at.y + unit(rng) * scale};
        // The next point on a direction close to 175 degrees from the back direction.
        const double back = std::atan2(prev.y - at.y, prev.x - at.x);
        // Every third corner aims at exactly 175 degrees and the others fall between 90 and 180.
        // The jitter is 0 when i is a multiple of 5 and otherwise at most 4e-6 radians, which puts
        // many corners just beside the threshold.
        const double turn = (i % 3 == 0 ? 175.0 : 90.0 + 90.0 * std::fabs(unit(rng))) * deg + near(rng) * (i % 5);
        // The length stays between 0.1 and 1.1 times the scale, so the random part never makes a
        // zero-length next segment; the fixed cases cover those.
        const double length = scale * (0.1 + std::fabs(unit(rng)));
        const double dir = back + (i % 2 ? turn : -turn);
        RunPoint next{at.x + length * std::cos(dir), at.y + length * std::sin(dir)};
        check(prev, at, next);
    }
    // Raster rows, reversals, zero-length segments, extreme and non-finite points.
    const double big = 1e300, tiny = 1e-300;
    // The square of 1e300 overflows to infinity and that of 1e-300 underflows to 0, so a cosine
    // built from squared lengths cannot decide there. The negative zero matters because atan2
    // tells 180 from -180 degrees by the sign of a zero.
    const RunPoint cases[][3] = {
        {{0, 0}, {0.1, 0}, {0.2, 0}}, {{0.2, 0}, {0.1, 0}, {0, 0}}, {{0, 0}, {1, 0}, {0, 0}},
        {{0, 0}, {0, 0}, {1, 0}}, {{1, 0}, {1, 0}, {1, 0}}, {{0, 0}, {1, 0}, {1, 0}},
        {{-big, 0}, {0, 0}, {big, 0}}, {{-tiny, 0}, {0, 0}, {tiny, tiny}}, {{0, -0.0}, {1, 0}, {2, 0.0}},
        {{0, 0}, {1, 1}, {2, NAN}}, {{0, 0}, {1, 1}, {INFINITY, 2}}, {{0, 0}, {10, 0}, {10, 10}},
    };
    for (const auto& c : cases) check(c[0], c[1], c[2]);
}
