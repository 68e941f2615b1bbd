// The firmware time model against times worked out by hand. Unless a case
// says otherwise: both axes 6000 mm/min and 1000 mm/s², junction deviation
// 0.01 mm, 80 steps/mm, 16 blocks (15 planned ahead). A move from rest to rest
// that reaches its speed v takes d / v + v / a; one too short for that,
// 2 * sqrt(d / a).
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <deque>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "motion/planner.h"

namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Op {
    enum Kind { work, rapid, stop, dwell, setPosition } kind;
    double x = 0, y = 0;  // mm; seconds for a dwell
    double feed = 600;    // mm/min
};

Op work(double x, double y, double feed = 600) { return {Op::work, x, y, feed}; }
Op rapid(double x, double y) { return {Op::rapid, x, y}; }

// Runs the operations from plannerStart to plannerFinish; the total time.
double run(const FirmwareMachine& machine, const std::vector<Op>& ops) {
    FirmwarePlanner planner;
    plannerStart(planner, machine);
    for (const Op& op : ops) {
        switch (op.kind) {
            case Op::work: plannerMove(planner, op.x, op.y, op.feed, false); break;
            case Op::rapid: plannerMove(planner, op.x, op.y, op.feed, true); break;
            case Op::stop: plannerStop(planner); break;
            case Op::dwell: plannerDwell(planner, op.x); break;
            case Op::setPosition: plannerSetPosition(planner, op.x, op.y); break;
        }
    }
    return plannerFinish(planner);
}

FirmwareMachine axes(double rateX, double rateY, double accelX, double accelY) {
    FirmwareMachine m;
    m.maxRate[0] = rateX;
    m.maxRate[1] = rateY;
    m.acceleration[0] = accelX;
    m.acceleration[1] = accelY;
    return m;
}

FirmwareMachine withSteps(double stepsPerUnit) {
    FirmwareMachine m;
    m.stepsPerUnit = stepsPerUnit;
    return m;
}

FirmwareMachine withBlocks(int32_t blocks) {
    FirmwareMachine m;
    m.plannerBlocks = blocks;
    return m;
}

// n collinear segments of `length` mm along X.
std::vector<Op> segmentsAlongX(int n, double length, double feed) {
    std::vector<Op> ops;
    for (int i = 1; i <= n; ++i) ops.push_back(work(i * length, 0, feed));
    return ops;
}


// The firmware's planner as it is written down: after every added block a
// reverse pass over all waiting blocks and a forward pass from the executing
// one, straight from the definitions, with none of the planner's shortcuts
// (running minimum, reuse along a row, rebased prefixes). Work moves only,
// F > 0, both axes alike.
struct ReferenceBlock {
    double mm, accel, nominal, maxEntrySqr, entrySqr;
};

double referenceTime(int32_t blocks, const std::vector<Op>& moves) {
    const double a = 1000, rate = 6000.0 / 60, deviation = 0.01, stepsPerMm = 80;
    std::deque<ReferenceBlock> ring;  // front: executing; its entry speed is final
    double total = 0, previous[2] = {0, 0}, previousNominal = 0;
    long position[2] = {0, 0};
    auto executeFront = [&] {
        const ReferenceBlock b = ring.front();
        ring.pop_front();
        const double exitSqr = ring.empty() ? 0 : ring.front().entrySqr;
        const double v0 = std::sqrt(b.entrySqr), v1 = std::sqrt(exitSqr), v = b.nominal;
        const double accelMm = (v * v - b.entrySqr) / (2 * b.accel);
        const double brakeMm = (v * v - exitSqr) / (2 * b.accel);
        if (accelMm + brakeMm < b.mm) {
            total += (v - v0) / b.accel + (v - v1) / b.accel + (b.mm - accelMm - brakeMm) / v;
        } else {
            const double peak = std::sqrt((2 * b.accel * b.mm + b.entrySqr + exitSqr) / 2);
            total += (peak - v0) / b.accel + (peak - v1) / b.accel;
        }
    };
    for (const Op& op : moves) {
        const long target[2] = {std::lround(op.x * stepsPerMm), std::lround(op.y * stepsPerMm)};
        const double dx = double(target[0] - position[0]) / stepsPerMm;
        const double dy = double(target[1] - position[1]) / stepsPerMm;
        if (dx == 0 && dy == 0) continue;
        const double mm = std::hypot(dx, dy), u[2] = {dx / mm, dy / mm};
        const double along = std::max(std::fabs(u[0]), std::fabs(u[1]));
        ReferenceBlock b{mm, a / along, std::min(rate / along, op.feed / 60), 0, 0};
        if (int32_t(ring.size()) == blocks - 1) executeFront();
        double junctionSqr = 0;
        if (!ring.empty()) {
            const double cosTheta = -(previous[0] * u[0] + previous[1] * u[1]);
            if (cosTheta < -0.999999) {
                junctionSqr = 1e300;
            } else if (cosTheta <= 0.999999) {
                const double j[2] = {u[0] - previous[0], u[1] - previous[1]};
                const double jAlong = std::max(std::fabs(j[0]), std::fabs(j[1])) / std::hypot(j[0], j[1]);
                const double jAccel = a / jAlong;
                const double sinHalf = std::sqrt(0.5 * (1 - cosTheta));
                junctionSqr = jAccel * deviation * sinHalf / (1 - sinHalf);
            }
        }
        b.maxEntrySqr = std::min({junctionSqr, b.nominal * b.nominal, previousNominal * previousNominal});
        ring.push_back(b);
        // Reverse: the newest block stops within itself; the executing one
        // (front) keeps its entry speed.
        const size_t n = ring.size();
        ring[n - 1].entrySqr = std::min(ring[n - 1].maxEntrySqr, 2 * ring[n - 1].accel * ring[n - 1].mm);
        for (size_t k = n - 1; k-- > 1;) {
            const double brakeFrom = ring[k + 1].entrySqr + 2 * ring[k].accel * ring[k].mm;
            ring[k].entrySqr = std::min(ring[k].maxEntrySqr, brakeFrom);
        }
        // Forward.
        for (size_t k = 1; k < n; ++k) {
            const double reachable = ring[k - 1].entrySqr + 2 * ring[k - 1].accel * ring[k - 1].mm;
            ring[k].entrySqr = std::min(ring[k].entrySqr, reachable);
        }
        position[0] = target[0];
        position[1] = target[1];
        previous[0] = u[0];
        previous[1] = u[1];
        previousNominal = b.nominal;
    }
    while (!ring.empty()) executeFront();
    return total;
}

}  // namespace

TEST(Planner, MoveTimes) {
    const Op stop{Op::stop};
    struct Case { const char* name; FirmwareMachine machine; std::vector<Op> ops; double want; };
    const std::vector<Case> cases = {
        // 10 mm/s: 100 / 10 + 10 / 1000.
        {"100 mm at F600", {}, {work(100, 0)}, 10.010},
        // 100 mm/s: 100 / 100 + 100 / 1000.
        {"G0 at maxRate, whatever the feed", {}, {rapid(100, 0)}, 1.1},
        {"work feed above maxRate is capped", {}, {work(100, 0, 12000)}, 1.1},
        {"infinite feed is capped", {}, {work(100, 0, kInf)}, 1.1},
        // 100 mm/s needs 5 mm to reach and 5 to brake: 2 * sqrt(1 / 1000).
        {"too short to cruise: a triangle", {}, {work(1, 0, 6000)}, 2 * std::sqrt(0.001)},
        // GRBL's floor of 1 mm/min: 1 / (1 / 60) + (1 / 60) / 1000.
        {"feed below 1 mm/min runs at 1 mm/min", {}, {work(1, 0, 0.5)}, 60 + 1.0 / 60000},
        // Along (0.6, 0.8): rate min(3000 / 0.6, 6000 / 0.8) = 5000 mm/min =
        // 83.333 mm/s, acceleration min(500 / 0.6, 1000 / 0.8) = 833.33:
        // 50 / 83.333 + 83.333 / 833.33 = 0.6 + 0.1.
        {"diagonal, X slower: rapid", axes(3000, 6000, 500, 1000), {rapid(30, 40)}, 0.7},
        // Along (0.8, 0.6): min(3750, 10000) mm/min = 62.5 mm/s, min(625,
        // 1666.7) mm/s²: 50 / 62.5 + 62.5 / 625 = 0.8 + 0.1.
        {"diagonal, X slower: work at F6000", axes(3000, 6000, 500, 1000), {work(40, 30, 6000)}, 0.9},
        // Two moves of 1.01 each: the junction speed of a reversal is 0.
        {"a 180 degree reversal stops", {}, {work(10, 0), work(0, 0)}, 2.02},
        // One move of 20 mm: 20 / 10 + 10 / 1000.
        {"straight on does not stop", {}, {work(10, 0), work(20, 0)}, 2.01},
        {"an explicit stop forces rest", {}, {work(10, 0), stop, work(20, 0)}, 2.02},
        {"dwell: a stop and its seconds", {}, {work(10, 0), {Op::dwell, 2.5}, work(20, 0)}, 2.02 + 2.5},
        {"dwell of no sensible length: the stop alone", {},
         {work(10, 0), {Op::dwell, -1}, {Op::dwell, kNan}, {Op::dwell, kInf}, work(20, 0)}, 2.02},
        // The firmware syncs on G92; the position jumps by 40 mm for free.
        {"set position: a stop, no motion", {}, {work(10, 0), {Op::setPosition, 50, 0}, work(60, 0)}, 2.02},
        // 0.4 steps round to none; 0.5 steps away from zero to one, 0.5 mm:
        // 0.5 / 10 + 10 / 1000.
        {"a move rounding to no step adds nothing", withSteps(2), {work(0.2, 0)}, 0},
        {"half a step rounds to one", withSteps(2), {work(0.25, 0)}, 0.06},
        {"half a step back rounds to one", withSteps(2), {work(-0.25, 0)}, 0.06},
        // Refused lines leave the position, so the last move is the 10 mm.
        {"F0, negative or NaN feed: the move is dropped", {},
         {work(10, 0, 0), work(10, 0, -5), work(10, 0, kNan), work(10, 0)}, 1.01},
        {"target not finite or beyond the steps: dropped", {},
         {work(kNan, 0), work(0, kInf), work(1e300, 0), work(10, 0)}, 1.01},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(run(c.machine, c.ops), c.want, 1e-9);
    }
}

TEST(Planner, SquareTakesCornersAtTheJunctionSpeed) {
    // Entering (0, 1) from (1, 0): cos(theta) = -(prev . next) = 0, so
    // sin(theta / 2) = sqrt(0.5); the corner direction (-1, 1) / sqrt(2)
    // allows 1000 * sqrt(2) mm/s². Junction speed² = a * delta * s / (1 - s)
    // = 1000 * sqrt(2) * 0.01 * sqrt(0.5) / (1 - sqrt(0.5)) = 10 * (2 + sqrt(2))
    // = 34.142 mm²/s², vj = 5.8431 mm/s (350.6 mm/min).
    const double vjSqr = 10 * (2 + std::sqrt(2.0));
    FirmwarePlanner planner;
    plannerStart(planner, {});
    plannerMove(planner, 10, 0, 600, false);
    plannerMove(planner, 10, 10, 600, false);
    EXPECT_NEAR(planner.ring[1].maxEntrySpeedSqr, vjSqr, 1e-9);
    plannerMove(planner, 0, 10, 600, false);
    plannerMove(planner, 0, 0, 600, false);
    // Each ramp between a speed u and the nominal V = 10 mm/s costs
    // (V - u)² / (2 a V) over cruising the same distance: two ramps from
    // rest (V / 2a each) and six from vj, so 40 / V + V / a + 6 (V - vj)² / (2 a V)
    // = 4 + 0.01 + 6 * 0.000864 = 4.015184 s.
    const double vj = std::sqrt(vjSqr);
    EXPECT_NEAR(plannerFinish(planner), 4.0 + 0.01 + 6 * (10 - vj) * (10 - vj) / (2 * 1000 * 10), 1e-9);
}

TEST(Planner, CollinearSegmentsAndTheLookahead) {
    // 1000 segments of 0.1 mm (8 steps each), a = 1000 mm/s². With N blocks
    // the controller plans N - 1 ahead: when a block executes, the N - 2
    // after it must be enough to stop in, so no block enters faster than
    // v² = 2 a (N - 2) 0.1. The first N - 2 blocks accelerate to v at full
    // acceleration and the last N - 2 brake from it (v / a each way); every
    // block between enters and leaves at v and, below the nominal speed, is
    // a triangle of its own: up to peak² = v² + a 0.1 and down again, in
    // 2 (peak - v) / a.
    auto lookahead = [](int blocks) {
        const double vSqr = 2 * 1000 * (blocks - 2) * 0.1;
        const double v = std::sqrt(vSqr), peak = std::sqrt(vSqr + 1000 * 0.1);
        return 2 * v / 1000 + (1000 - 2 * (blocks - 2)) * 2 * (peak - v) / 1000;
    };
    struct Case { const char* name; int32_t blocks; double feed, want; };
    const Case cases[] = {
        // 10 mm/s needs 0.05 mm to stop, well inside the lookahead.
        {"F600 equals one 100 mm move", 16, 600, 10.010},
        // v = sqrt(2800) = 52.9 mm/s, peak sqrt(2900) = 53.9 mm/s, far below
        // 100: 0.10583 + 972 * 0.0018731 = 1.926623 s, where one 100 mm move
        // takes 1.1 s.
        {"F6000 is held back by the lookahead", 16, 6000, lookahead(16)},
        {"F6000, 3 blocks", 3, 6000, lookahead(3)},
        // Nothing planned ahead: every 0.1 mm from rest to rest, 2 * sqrt(0.1 / 1000).
        {"F6000, 2 blocks: every segment stops", 2, 6000, 1000 * 2 * std::sqrt(0.0001)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(run(withBlocks(c.blocks), segmentsAlongX(1000, 0.1, c.feed)), c.want, 1e-9);
    }
    EXPECT_NEAR(lookahead(16), 1.926623, 1e-6);
    EXPECT_GT(run({}, segmentsAlongX(1000, 0.1, 6000)), run({}, {work(100, 0, 6000)}));
}

TEST(Planner, CircleOfChordsAtF600) {
    // Radius 10 mm cut into chords with at most 0.002 mm chord error: each
    // chord spans 2 acos(1 - 0.002 / 10) = 0.04 rad, so 158 chords. The turn
    // between chords (0.04 rad) allows far more than 10 mm/s: with s =
    // sin(theta / 2) = cos(0.02) the junction speed² is a * 0.01 * s / (1 - s),
    // over 50000 mm²/s². So the circle is one ramp up, a cruise and one ramp
    // down: length / v + v / (2 a1) + v / (2 an), the length being that of the
    // chords between the points rounded to steps, as the controller moves
    // them. The first chord goes from step (800, 0) to (799, 32), the last
    // from (799, -32) to (800, 0): mostly along Y, so a1 = an = 1000 /
    // (32 / sqrt(1025)) = 1000.49 mm/s². The analytic estimate of a true
    // circle, 2 pi r / v + v / a = 6.293185 s, is within 0.01 %.
    const double r = 10, pi = 3.141592653589793;
    const int n = int(std::ceil(pi / std::acos(1 - 0.002 / r)));
    ASSERT_EQ(n, 158);
    std::vector<Op> ops = {{Op::setPosition, r, 0}};
    double length = 0, px = r, py = 0;
    for (int i = 1; i <= n; ++i) {
        const double x = r * std::cos(2 * pi * i / n), y = r * std::sin(2 * pi * i / n);
        ops.push_back(work(x, y));
        const double sx = std::round(x * 80) / 80, sy = std::round(y * 80) / 80;
        length += std::hypot(sx - px, sy - py);
        px = sx;
        py = sy;
    }
    const double rampAccel = 1000 * std::sqrt(1025.0) / 32;
    const double circle = run({}, ops);
    EXPECT_NEAR(circle, length / 10 + 10 / rampAccel, 1e-9);
    EXPECT_NEAR(circle, 2 * pi * r / 10 + 10.0 / 1000, 6.293185 * 1e-4);
}

TEST(Planner, RingIsMadeOnceAndHoldsBlocksMinusOne) {
    FirmwarePlanner planner;
    plannerStart(planner, withBlocks(8));
    const PlannerBlock* ring = planner.ring.data();
    double last = 0;
    for (int i = 1; i <= 5000; ++i) {
        // Zig-zag rows with the odd stop and dwell.
        plannerMove(planner, (i % 100) * 0.3, (i / 100) * 0.1, 3000 + (i % 7) * 500, i % 100 == 0);
        if (i % 977 == 0) plannerStop(planner);
        if (i % 1511 == 0) plannerDwell(planner, 0.25);
        EXPECT_LE(planner.head - planner.tail, 7u);
        EXPECT_GE(planner.totalTime, last);
        last = planner.totalTime;
    }
    EXPECT_EQ(planner.ring.data(), ring);
    // A later job with fewer blocks keeps the allocation; the slots are the
    // next power of two.
    plannerStart(planner, withBlocks(3));
    EXPECT_EQ(planner.ring.data(), ring);
    EXPECT_EQ(planner.ring.size(), 4u);
}

TEST(Planner, MachineValidation) {
    auto changed = [](auto change) {
        FirmwareMachine m;
        change(m);
        return m;
    };
    struct Case { const char* name; FirmwareMachine machine; bool valid; };
    const Case cases[] = {
        {"defaults", {}, true},
        {"2 blocks", withBlocks(2), true},
        {"256 blocks", withBlocks(256), true},
        {"1 block", withBlocks(1), false},
        {"257 blocks", withBlocks(257), false},
        {"smallest and largest settings", axes(1e-6, 1e9, 1e9, 1e-6), true},
        {"rate 0", axes(0, 6000, 1000, 1000), false},
        {"negative acceleration", axes(6000, 6000, 1000, -1), false},
        {"acceleration beyond 1e9", axes(6000, 6000, 2e9, 1000), false},
        {"NaN rate", axes(6000, kNan, 1000, 1000), false},
        {"infinite acceleration", axes(6000, 6000, kInf, 1000), false},
        {"junction deviation 0", changed([](FirmwareMachine& m) { m.junctionDeviation = 0; }), false},
        {"steps per mm below 1e-6", withSteps(1e-7), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(firmwareMachineValid(c.machine), c.valid);
    }

    // An invalid machine, or none at all, times with the defaults.
    EXPECT_NEAR(run(withBlocks(0), {work(100, 0)}), 10.010, 1e-9);
    FirmwarePlanner neverStarted;
    plannerMove(neverStarted, 100, 0, 600, false);
    EXPECT_NEAR(plannerFinish(neverStarted), 10.010, 1e-9);
}

TEST(Planner, EqualsTheFirmwaresPassesWrittenOut) {
    // Random jobs of every kind of junction: raster rows (long runs in one
    // direction, reversals at row ends), polylines with turns of any angle,
    // tiny steps, feeds from crawling to beyond the top speed.
    std::mt19937 random(2024);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int job = 0; job < 60; ++job) {
        const int32_t blocks = 2 + job % 19;
        std::vector<Op> moves;
        double x = 0, y = 0, heading = 0;
        for (int i = 0; i < 400; ++i) {
            const double kind = unit(random);
            if (kind < 0.4) {
                x += (job % 2 ? 0.1 : 0.0125) * ((i / 50) % 2 ? -1 : 1);  // a row, then back
            } else if (kind < 0.8) {
                heading += (unit(random) - 0.5) * (job % 3 == 0 ? 6.3 : 0.5);
                const double length = unit(random) * (job % 4 == 0 ? 0.05 : 5);
                x += length * std::cos(heading);
                y += length * std::sin(heading);
            } else {
                x = unit(random) * 20;
                y = unit(random) * 20;
            }
            const double feed = job % 5 == 0 ? 600 : 30 + unit(random) * 9000;
            moves.push_back(work(x, y, feed));
        }
        SCOPED_TRACE("job " + std::to_string(job) + ", " + std::to_string(blocks) + " blocks");
        const double want = referenceTime(blocks, moves);
        EXPECT_NEAR(run(withBlocks(blocks), moves), want, want * 1e-9);
    }
}
