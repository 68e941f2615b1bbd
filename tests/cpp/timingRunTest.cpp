// The timing run is walked as its points come and keeps nothing per point.
// These tests hold it to the straightforward algorithm that keeps every
// point and times the run when it closes: the same total, bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/jobState.h"
#include "motion/segment.h"

namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// --- The reference: every point kept, the run timed at its close.

double referenceLength(const RunPoint& a, const RunPoint& b) {
    const double dx = b.x - a.x;
    const double dy = b.y - a.y;
    const double squared = dx * dx + dy * dy;
    if (!(squared <= double(FLT_MAX))) return kInf;
    return double(std::sqrt(static_cast<float>(squared)));
}

double referenceStretchTime(double d, double vmax, double accel) {
    if (!(accel >= 1.0)) accel = 280.0;
    if (d > (vmax / accel) * vmax) return d / vmax + vmax / accel;
    return 2.0 * std::sqrt(d / accel);
}

struct Reference {
    std::vector<RunPoint> points;
    double runFeed = 0;
    double totalTime = 0;
};

void referenceClose(Reference& r, double closingFeed) {
    const std::vector<RunPoint>& pts = r.points;
    const size_t n = pts.size();
    if (n != 0) {
        if (r.runFeed == 0) r.runFeed = 60.0;
        const double speed = r.runFeed / 60.0;
        if (std::isfinite(speed)) {
            double accel = 2500.0;
            for (size_t i = 1; i < n; ++i) {
                if (pts[i - 1].y > pts[i].y) {
                    accel = 280.0;
                    break;
                }
            }
            if (r.runFeed > 2500.0) accel = 0.25 * closingFeed;
            const double vmax = std::max(1.0, speed);
            double d = 0;
            for (size_t j = 1; j < n; ++j) {
                const double length = referenceLength(pts[j - 1], pts[j]);
                if (std::isfinite(length)) d += length;
                if (j + 1 == n || cornerAngle(pts[j - 1], pts[j], pts[j + 1]) < 175.0) {
                    const double t = referenceStretchTime(d, vmax, accel);
                    if (std::isfinite(t)) r.totalTime += t;
                    d = 0;
                }
            }
        }
    }
    r.points.clear();
    r.runFeed = closingFeed;
}

// --- Scripts: moves as the plotting pass hands them over, and closes.

struct Step {
    TimedMove move;
    bool close; // closeRun() instead of a move
};

struct Script {
    std::vector<Step> steps;
    void open(double feed, RunPoint p) { steps.push_back({{p.x, p.y, feed, 1}, false}); }
    void add(RunPoint p) { steps.push_back({{p.x, p.y, 0, 0}, false}); }
    void close() { steps.push_back({{0, 0, 0, 0}, true}); }
};

uint64_t bits(double value) { return std::bit_cast<uint64_t>(value); }

// Runs the script through both and compares total time, run feed and run
// size after every close and at the end.
void expectSameTimes(const Script& script, const std::string& name) {
    SCOPED_TRACE(name);
    resetJobState();
    Reference r;
    size_t step = 0;
    auto same = [&] {
        return bits(job.totalTime) == bits(r.totalTime) && bits(job.runFeed) == bits(r.runFeed) &&
               job.runPoints.size() == r.points.size();
    };
    for (const Step& s : script.steps) {
        if (s.close) {
            closeRun();
            referenceClose(r, r.runFeed);
        } else {
            segmentDetail::timeMove(s.move);
            if (s.move.opensRun) referenceClose(r, s.move.feed);
            r.points.push_back({s.move.x, s.move.y});
        }
        if ((s.close || s.move.opensRun) && !same()) break;
        ++step;
    }
    closeRun();
    referenceClose(r, r.runFeed);
    EXPECT_TRUE(same()) << "after step " << step << " of " << script.steps.size() << ": totalTime "
                        << job.totalTime << " want " << r.totalTime << ", runFeed " << job.runFeed << " want "
                        << r.runFeed;
}

const double kFeeds[] = {0,    1000, 2500, std::nextafter(2500.0, kInf), 6000, 30, 1,      kNan,
                         kInf, -kInf, -100, 1e308,                        3000, 2,  4, 0.5};

// A zig-zag raster: rows of `cols` pixels, one unit apart, up or down the
// page; the row-to-row step is part of the run.
void raster(Script& s, int rows, int cols, double pitch, bool down) {
    for (int r = 0; r < rows; ++r) {
        const double y = (down ? -r : r) * pitch;
        for (int c = 0; c <= cols; ++c) s.add({(r % 2 ? cols - c : c) * pitch, y});
    }
}

// The corner of exactly 175 degrees and one just sharper (see the corner
// test in segmentTest.cpp).
const RunPoint kAt175[] = {{-10, -10}, {0, 0}, {0x1.9b62526cb1b9cp+2, 0x1.ea44b8b83244p+2}};
const RunPoint kSharper[] = {{-10, -10}, {0, 0}, {0x1.9b62526cb1b9cp+2, 0x1.ea44b8b832441p+2}};

// Lowers the number of lengths a fast run keeps in memory for one test.
struct KeptLengths {
    size_t saved = segmentDetail::keptLengthsBound;
    explicit KeptLengths(size_t bound) { segmentDetail::keptLengthsBound = bound; }
    ~KeptLengths() { segmentDetail::keptLengthsBound = saved; }
};

} // namespace

TEST(TimingRun, AdversarialRunsTimeAsIfEveryPointWereKept) {
    const KeptLengths kept(3); // fast runs spill after three stops
    struct Case { const char* name; void (*points)(Script&); };
    const Case shapes[] = {
        {"one point", [](Script& s) { s.add({1, 1}); }},
        {"up", [](Script& s) { s.add({0, 0}); s.add({0, 10}); }},
        {"down at the first step", [](Script& s) { s.add({0, 10}); s.add({0, 0}); s.add({5, 0}); s.add({5, 7}); }},
        {"down at the last step", [](Script& s) { s.add({0, 0}); s.add({0, 10}); s.add({5, 10}); s.add({5, 9}); }},
        {"never down, with corners", [](Script& s) { s.add({0, 0}); s.add({10, 0}); s.add({10, 10}); s.add({0, 10}); }},
        {"straight through", [](Script& s) { s.add({0, 0}); s.add({10, 0}); s.add({20, 0}); }},
        {"zero-length segments", [](Script& s) { s.add({1, 1}); s.add({1, 1}); s.add({1, 1}); s.add({2, 1}); s.add({2, 1}); }},
        {"reversals", [](Script& s) { for (int i = 0; i < 9; ++i) s.add({double(i % 2), 0}); }},
        {"exactly 175 degrees", [](Script& s) { for (const RunPoint& p : kAt175) s.add(p); }},
        {"just sharper than 175", [](Script& s) { for (const RunPoint& p : kSharper) s.add(p); }},
        {"segment beyond single precision", [](Script& s) { s.add({0, 0}); s.add({1e30, 0}); s.add({1e30, 10}); }},
        {"NaN point", [](Script& s) { s.add({0, 0}); s.add({kNan, 0}); s.add({0, 10}); s.add({0, 5}); }},
        {"infinite point", [](Script& s) { s.add({0, 0}); s.add({kInf, 0}); s.add({0, -kInf}); s.add({3, 3}); }},
        {"tiny triangles", [](Script& s) { for (int i = 0; i < 20; ++i) s.add({i * 1e-4, (i % 3) * 1e-4}); }},
        {"raster up", [](Script& s) { raster(s, 9, 12, 0.1, false); }},
        {"raster down", [](Script& s) { raster(s, 9, 12, 0.1, true); }},
    };
    // Every shape at every feed, each run closed by a move at the next feed
    // (which sets a fast run's acceleration) or by closeRun; the total
    // carries from run to run, so the order of the additions matters.
    Script all;
    const size_t feeds = std::size(kFeeds);
    for (const Case& shape : shapes) {
        for (size_t f = 0; f < feeds; ++f) {
            Script one;
            for (int closer = 0; closer < 3; ++closer) {
                one.open(kFeeds[f], {0, 0});
                shape.points(one);
                if (closer == 0) one.close();
                if (closer == 1) one.open(kFeeds[(f + 5) % feeds], {7, 7});
            }
            expectSameTimes(one, std::string(shape.name) + " at feed " + std::to_string(kFeeds[f]));
            all.steps.insert(all.steps.end(), one.steps.begin(), one.steps.end());
        }
    }
    expectSameTimes(all, "every case one after another");
}

TEST(TimingRun, RandomRunsTimeAsIfEveryPointWereKept) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    auto pick = [&](size_t n) { return size_t(rng() % n); };
    for (size_t bound : {size_t(1), size_t(2), size_t(5), size_t(64)}) {
        const KeptLengths kept(bound);
        for (int round = 0; round < 40; ++round) {
            Script s;
            const int runs = 1 + int(pick(30));
            RunPoint p{0, 0};
            for (int run = 0; run < runs; ++run) {
                // Mostly ordinary and fast feeds, now and then a strange one.
                const double feed = pick(4) ? (pick(2) ? 1500.0 : 6000.0) : kFeeds[pick(std::size(kFeeds))];
                s.open(feed, p);
                const int points = int(pick(5) ? pick(60) : pick(3000));
                const bool upOnly = pick(3) == 0;
                for (int i = 0; i < points; ++i) {
                    switch (pick(6)) {
                    case 0: break; // the same point again
                    case 1: p.x = -p.x; break; // a reversal through the origin
                    case 2: p.x += 1; break; // straight on or a corner
                    default: {
                        const double angle = unit(rng) * 6.283185307179586;
                        p.x += std::cos(angle) * unit(rng) * 5;
                        const double dy = std::sin(angle) * unit(rng) * 5;
                        p.y += upOnly ? std::fabs(dy) : dy;
                    }
                    }
                    s.add(p);
                }
                if (pick(8) == 0) s.close();
            }
            expectSameTimes(s, "bound " + std::to_string(bound) + ", round " + std::to_string(round));
        }
    }
}

// A raster joined into one run (the row-to-row steps are work moves too)
// used to keep 16 bytes per pixel until its end. Now a run keeps nothing per
// point, and a fast one at most the in-memory bound of stretch lengths; the
// rest goes to the temporary file and comes back in order.
TEST(TimingRun, OneLongRunKeepsItsMemoryBounded) {
    for (const double feed : {1500.0, 6000.0}) {
        SCOPED_TRACE(feed);
        Script s;
        s.open(feed, {0, 0});
        raster(s, 2 * int(segmentDetail::keptLengthsBound / 3), 5, 0.05, false); // three stops per two rows
        s.open(3000, {0, 0});
        expectSameTimes(s, "the default bound");
        resetJobState();
        for (size_t i = 0; i + 1 < s.steps.size(); ++i) segmentDetail::timeMove(s.steps[i].move);
        const TimingRun& run = job.runPoints;
        EXPECT_EQ(run.size(), s.steps.size() - 1);
        EXPECT_LE(run.lengths.capacity(), segmentDetail::keptLengthsBound);
        EXPECT_EQ(run.spilled != 0, feed > 2500);
        closeRun();
        EXPECT_EQ(run.spill, nullptr); // the file goes with the run
    }
}
