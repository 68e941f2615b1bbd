#include "motion/segment.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <limits>

#include "base/jobState.h"
#include "parallel/handOff.h"

using segmentDetail::stopsAtCorner;

namespace {

// A chain's head (segment.h), until its tail comes.
struct TimingChainHead {
    RunPoint before;
    double length;
    bool stepsDown;
};

constexpr double kPi = 3.141592653589793;
constexpr double kFeedPerSecond = 60.0;   // feeds are per minute
constexpr double kAccelUp = 2500.0;       // run that never steps toward lower Y
constexpr double kAccelDown = 280.0;      // run with a step toward lower Y; also the floor replacement
constexpr double kFastFeed = 2500.0;      // above this run feed the closing feed sets the acceleration
constexpr double kFastAccelFactor = 0.25;

// Segment length in single precision, widened back. A squared length beyond
// the float range counts as not finite.
double segmentLength(const RunPoint& a, const RunPoint& b) {
    const double dx = b.x - a.x;
    const double dy = b.y - a.y;
    const double squared = dx * dx + dy * dy;
    if (!(squared <= double(FLT_MAX))) return std::numeric_limits<double>::infinity();
    return double(std::sqrt(static_cast<float>(squared)));
}

// Speed profile of one stretch between two stops:
//
//   speed
//     ^         vmax ___________
//     |            /            \     accelerate at a, cruise, brake at a:
//     |           /              \      t = d / vmax + vmax / a
//     |          /                \    too short to reach vmax (d <= vmax^2 / a):
//     |         /                  \     a triangle, t = 2 * sqrt(d / a)
//     +--------+--------------------+--> time
//            stop                  stop
//
// The machine stops at every corner sharper than 5 degrees (angle below 175)
// and at the last point of a run.
//
// The time of one stretch of length d at an acceleration of 1 or more (the
// callers count a lower one as 280), with brake = vmax / accel and cruiseFrom = brake
// * vmax worked out once per run: t = d / vmax + brake when d > cruiseFrom,
// else 2 * sqrt(d / accel).
GCODE_ALWAYS_INLINE double stretchTimeAt(double d, double vmax, double accel, double brake, double cruiseFrom) {
    if (d > cruiseFrom) return d / vmax + brake;
    return 2.0 * std::sqrt(d / accel);
}

// How a run's time is kept (TimingRun::kind).
constexpr int8_t kUntimed = 0;  // its speed is not finite (an infinite or NaN feed): it adds no time,
                                // since there is no sensible duration to give it and totalTime must stay finite
constexpr int8_t kBothTotals = 1; // the stretch times at 2500 and at 280 are summed as they come
constexpr int8_t kLengths = 2;  // runFeed above 2500: the closing feed sets a, so the lengths are kept

// Writes the kept lengths after those already in the spill file. False when
// there is no temporary file or it cannot be written; the lengths stay where
// they are.
bool spillLengths(TimingRun& run) {
    if (!run.spill) run.spill.reset(std::tmpfile()); // unlinked; goes when closed
    if (!run.spill) return false;
    const size_t count = run.lengths.size();
    std::fpos_t end;
    if (std::fgetpos(run.spill.get(), &end) != 0) return false;
    if (std::fwrite(run.lengths.data(), sizeof(double), count, run.spill.get()) != count) {
        // Whatever part was written is overwritten by the next spill.
        std::fsetpos(run.spill.get(), &end);
        return false;
    }
    run.spilled += count;
    run.lengths.clear(); // keeps its storage
    return true;
}

// Keeps a fast run's stretch length until the run closes.
void keepLength(TimingRun& run, double d) {
    const size_t bound = segmentDetail::keptLengthsBound;
    if (run.lengths.capacity() < bound) run.lengths.reserve(bound);
    // Past the bound only when no temporary file can be written: then the
    // lengths stay in memory, as much as it holds, and the file is tried
    // again at each further bound.
    if (run.lengths.size() >= bound && run.lengths.size() % bound == 0) spillLengths(run);
    run.lengths.push_back(d);
}

// The machine stops at the run's last point so far: the stretch up to it is
// timed (or kept) and a new one starts.
GCODE_ALWAYS_INLINE void endStretch(TimingRun& run) {
    const double d = run.stretch;
    run.stretch = 0;
    if (run.kind == kBothTotals) {
        // Added in the order, and skipped when not finite, as each would be
        // added to totalTime at the close. After a step toward lower Y only
        // the total at 280 can be the run's.
        if (!run.stepsDown) {
            const double up = stretchTimeAt(d, run.vmax, kAccelUp, run.brakeUp, run.cruiseUp);
            if (std::isfinite(up)) run.timeUp += up;
        }
        const double down = stretchTimeAt(d, run.vmax, kAccelDown, run.brakeDown, run.cruiseDown);
        if (std::isfinite(down)) run.timeDown += down;
    } else if (run.kind == kLengths) {
        keepLength(run, d);
    }
}

// The second point of a run, its first segment: how its time is kept, from
// the run's feed, which stays put until the run closes. totalTime does not
// change until then either, so both totals start from it and each addition
// is the one the close would make. A run of one point (such as the travel
// move between two dots) never gets here.
void startWalk(TimingRun& run) {
    const double feed = job.runFeed == 0 ? kFeedPerSecond : job.runFeed;
    const double speed = feed / kFeedPerSecond;
    if (!std::isfinite(speed)) {
        run.kind = kUntimed;
        return;
    }
    run.kind = feed > kFastFeed ? kLengths : kBothTotals;
    run.vmax = std::max(1.0, speed);
    run.brakeUp = run.vmax / kAccelUp;
    run.brakeDown = run.vmax / kAccelDown;
    run.cruiseUp = run.brakeUp * run.vmax;
    run.cruiseDown = run.brakeDown * run.vmax;
    run.timeUp = run.timeDown = job.totalTime;
}

// Appends a point to the open run. Whether the machine stops at the point
// before is known now: it takes the point after it.
// The points are copied a coordinate at a time: a point built in two halves
// and copied whole waits for both stores to drain (docs/performance.md).
GCODE_ALWAYS_INLINE void addRunPoint(double x, double y) {
    TimingRun& run = job.runPoints;
    const RunPoint at{x, y};
    if (run.points != 0) {
        if (run.points == 1) startWalk(run);
        if (run.kind != kUntimed) {
            if (run.points >= 2 && stopsAtCorner(run.before, run.last, at)) endStretch(run);
            // A segment whose length is not finite adds nothing to the stretch.
            const double length = segmentLength(run.last, at);
            if (std::isfinite(length)) run.stretch += length;
            // Without a branch: whether a step goes down is as good as random
            // along a sketch.
            run.stepsDown |= run.last.y > y;
            run.before.x = run.last.x;
            run.before.y = run.last.y;
        }
    }
    run.last.x = x;
    run.last.y = y;
    ++run.points;
}

// The chain's points, as addRunPoint would add them one by one where no
// corner between them stops: the stretch grows by their lengths.
void addRunChain(const TimedChain& chain) {
    TimingRun& run = job.runPoints;
    if (chain.points == 0) return;
    if (run.points == 1) startWalk(run);
    if (run.points != 0 && run.kind != kUntimed) {
        if (std::isfinite(chain.length)) run.stretch += chain.length;
        if (chain.stepsDown) run.stepsDown = true;
        run.before = chain.points >= 2 || run.points == 0 ? chain.before : run.last;
    }
    run.last = chain.last;
    run.points += chain.points;
}

// Adds the time of a fast run's stretches to totalTime, oldest first: the
// spilled ones, then those still in memory.
void addKeptLengths(TimingRun& run, double accel) {
    if (!(accel >= 1.0)) accel = kAccelDown; // also catches NaN
    const double brake = run.vmax / accel;
    const double cruiseFrom = brake * run.vmax;
    double chunk[512];
    if (run.spilled != 0 && std::fseek(run.spill.get(), 0, SEEK_SET) == 0) {
        // A length that cannot be read back adds nothing.
        for (uint64_t left = run.spilled; left != 0;) {
            const size_t want = size_t(std::min<uint64_t>(left, sizeof chunk / sizeof chunk[0]));
            const size_t got = std::fread(chunk, sizeof(double), want, run.spill.get());
            for (size_t i = 0; i < got; ++i) {
                const double t = stretchTimeAt(chunk[i], run.vmax, accel, brake, cruiseFrom);
                if (std::isfinite(t)) job.totalTime += t;
            }
            if (got != want) break;
            left -= got;
        }
    }
    for (const double d : run.lengths) {
        const double t = stretchTimeAt(d, run.vmax, accel, brake, cruiseFrom);
        if (std::isfinite(t)) job.totalTime += t;
    }
}

// Times the open run as a chain of stretches, then empties it and makes
// closingFeed the feed of the run that follows. The acceleration is 2500, or
// 280 when some step goes toward lower Y, or, for a run feed above 2500,
// 0.25 x the closing feed.
void timeAndCloseRun(double closingFeed) {
    TimingRun& run = job.runPoints;
    if (run.points != 0) {
        // A run of one point has no stretch; the last point of a longer one
        // always stops.
        if (run.points >= 2 && run.kind != kUntimed) {
            endStretch(run);
            if (run.kind == kLengths) {
                addKeptLengths(run, kFastAccelFactor * closingFeed);
            } else {
                job.totalTime = run.stepsDown ? run.timeDown : run.timeUp;
            }
        }
    }
    run.clear(); // keeps the lengths' storage for the next run
    job.runFeed = closingFeed;
}

} // namespace

namespace segmentDetail {

size_t keptLengthsBound = (size_t(1) << 20) / sizeof(double);

void timeMove(const TimedMove& move) {
    // A chain's head waits here for its tail; only whoever runs timeMove
    // (the timing thread, or the pass in place) touches it.
    static TimingChainHead head;
    if (move.opensRun >= kChainHead) {
        if ((move.opensRun & 255) == kChainHead) {
            head = {{move.x, move.y}, move.feed, (move.opensRun >> 8) != 0};
        } else {
            addRunChain({head.before, {move.x, move.y}, head.length, uint64_t(move.feed), head.stepsDown});
        }
        return;
    }
    if (move.opensRun) timeAndCloseRun(move.feed);
    addRunPoint(move.x, move.y);
}

}  // namespace segmentDetail

using namespace segmentDetail;

// Angle at `at` between the directions back to `prev` and on to `next`:
// 180 straight on, 0 a full reversal.
double cornerAngle(const RunPoint& prev, const RunPoint& at, const RunPoint& next) {
    const double back = std::atan2(prev.y - at.y, prev.x - at.x);
    const double on = std::atan2(next.y - at.y, next.x - at.x);
    double theta = std::fabs((back - on) * 180.0 / kPi);
    if (theta > 180.0) theta = 360.0 - theta;
    return theta;
}

void closeRun() {
    if (job.measuringPass) return;
    timeAndCloseRun(job.runFeed);
}

bool startTiming(MotionSinks& sinks) {
    if (!sinks.timing) {
        sinks.timing = startHandOff<TimedMove>(timeMove);
        sinks.timedRunHasPoints = !job.runPoints.empty();
    }
    return sinks.timing != nullptr;
}

std::exception_ptr finishTiming(MotionSinks& sinks) {
    return finishHandOff(sinks.timing);
}
