// Per-move accounting: bounds of the lit toolpath, feed slots, position,
// motion class and the acceleration-based time estimate.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>

#include "base/alwaysInline.h"
#include "base/jobState.h"
#include "base/streaming.h"
#include "motion/firmwareTime.h"
#include "motion/motionSinks.h"
#include "parallel/handOff.h"

// Motion classes passed by the interpreter.
constexpr int kTravel = 0; // G0, feed slot 0
constexpr int kWork = 1;   // G1, G2, G3, feed slot 1
constexpr int kDot = 25;   // G25, feed slot 1

// One move of the plotting pass as the timing run sees it.
struct alignas(16) TimedMove {
    double x, y;       // job units: where the move ends
    double feed;       // job units per minute: the closing feed when it starts a run
    uint64_t opensRun; // 1: the open run is timed and closed first; kChainHead, kChainTail: a chain (below)
};

// The chords of an arc after its first, which continue its run with no stop
// between them (see queueTimedChain), come to the timing run as one chain in
// two moves: the head {before.x, before.y, length, kChainHead + 256 x
// stepsDown}, then the tail {last.x, last.y, points, kChainTail}.
constexpr uint64_t kChainHead = 2;
constexpr uint64_t kChainTail = 3;

// Points appended to the open timing run at once: `points` of them, the last
// two `before` and `last`, `length` the sum of their segments' lengths and
// `stepsDown` whether one of them steps toward lower Y. Only for points that
// continue the run and where the machine stops at none of them but the last.
struct TimedChain {
    RunPoint before, last;
    double length;
    uint64_t points;
    bool stepsDown;
};

namespace segmentDetail {

void timeMove(const TimedMove& move);

// A fast run keeps this many stretch lengths in memory (1 MiB) before it
// writes them to its temporary file; tests lower it.
extern size_t keptLengthsBound;

GCODE_ALWAYS_INLINE void widenBounds(Bounds& box, double x, double y) {
    // A point that is not finite would make the box useless for sizing.
    // x - x is 0 for a finite x and NaN otherwise: one test for both.
    if (!((x - x) + (y - y) == 0)) return;
    // Both operands are numbers here (the box holds finite values or
    // +-infinity), so min and max need no branches.
    box.minX = std::min(box.minX, x);
    box.maxX = std::max(box.maxX, x);
    box.minY = std::min(box.minY, y);
    box.maxY = std::max(box.maxY, y);
}

// The classic model: the move goes to the timing run, in place or through
// the timing thread.
GCODE_ALWAYS_INLINE void queueTimedMove(MotionSinks& sinks, const LineFields& st, int motionClass, int slot, double x,
                                        double y, double feed, double power) {
    // An empty run is never continued: the move opens one, so its feed
    // becomes the run's feed.
    HandOff<TimedMove>* const timing = sinks.timing;
    // While the timing thread runs (startTiming), it alone touches the
    // timing run; the pass keeps track of whether the run has points.
    const bool runHasPoints = timing ? sinks.timedRunHasPoints : !job.runPoints.empty();
    const bool continues = motionClass == st.motionCode && feed == st.feed[slot] && power != 0 && runHasPoints;
    if (timing) {
        TimedMove& move = nextCommand(*timing);
        streamPair(&move.x, x, y);
        streamPair(&move.feed, feed, uint64_t(!continues));
        commitCommand(*timing);
        sinks.timedRunHasPoints = true;
    } else {
        timeMove({x, y, feed, !continues});
    }
}

// A chain (TimedChain) for the open run, in place or through the timing thread.
inline void queueTimedChain(MotionSinks& sinks, const TimedChain& chain) {
    HandOff<TimedMove>* const timing = sinks.timing;
    const TimedMove head{chain.before.x, chain.before.y, chain.length, kChainHead + (chain.stepsDown ? 256u : 0u)};
    const TimedMove tail{chain.last.x, chain.last.y, double(chain.points), kChainTail};
    if (!timing) {
        timeMove(head);
        timeMove(tail);
        return;
    }
    for (const TimedMove& part : {head, tail}) {
        TimedMove& move = nextCommand(*timing);
        streamPair(&move.x, part.x, part.y);
        streamPair(&move.feed, part.feed, part.opensRun);
        commitCommand(*timing);
    }
}

}  // namespace segmentDetail

// Accounts one executed motion command ending at (x, y) in job units (and
// z, which only the firmware model plans), with its feed (job units per
// minute) and power. On return posX/posY hold (x, y)
// and motionCode holds the class. `st` and `box` are the record's line
// fields and bounds or the copies the interpreter holds while it executes a
// batch of lines; everything else is the record's. The interpreters reach it
// through their move gateway (interp/move.h) only.
//
// placeSegmentIn is what handleSegmentIn does besides the time: the feed
// slot, the bounds, the position and the class. An arc's chords take it
// alone (their time comes from timeArc or firmwareArc).
GCODE_ALWAYS_INLINE void placeSegmentIn(LineFields& st, Bounds& box, int motionClass, double x, double y, double feed,
                                        double power, bool hasCoordinates) {
    using namespace segmentDetail;
    // The class capped at 1; a negative class would otherwise index before the slots.
    const int slot = motionClass > 0 ? 1 : 0;
    st.feed[slot] = feed;
    if (hasCoordinates && motionClass != kTravel && power > 0) {
        widenBounds(box, x, y);
        // The start point counts only after a travel or work move.
        if ((st.motionCode == kTravel || st.motionCode == kWork) && motionClass == kWork) {
            widenBounds(box, st.posX, st.posY);
        }
    }
    st.posX = x;
    st.posY = y;
    st.motionCode = static_cast<int8_t>(motionClass);
}

GCODE_ALWAYS_INLINE void handleSegmentIn(LineFields& st, Bounds& box, MotionSinks& sinks, int motionClass, double x,
                                         double y, double feed, double power, bool hasCoordinates, double z = 0) {
    using namespace segmentDetail;
    if (!job.measuringPass) {
        // One predictable branch: a job keeps its model for the whole pass.
        if (job.timeModel == TimeModel::firmware) {
            firmwareMove(sinks, x, y, z, feed, motionClass == kTravel, hasCoordinates, power);
        } else {
            queueTimedMove(sinks, st, motionClass, motionClass > 0 ? 1 : 0, x, y, feed, power);
        }
    }
    placeSegmentIn(st, box, motionClass, x, y, feed, power, hasCoordinates);
}

// Times and closes the open timing run with the run's own feed as the closing
// feed. The job runner calls it at the end of the plotting pass so that a
// job's time includes its last run and no run carries into the next job.
void closeRun();

// When the thread plan says so, the plotting pass hands the timing run's
// moves to a thread of its own (sinks.timing), which times them in order;
// meanwhile that thread alone touches runPoints, runFeed and totalTime.
// False (and timing stays in place) when no thread can be started.
bool startTiming(MotionSinks& sinks);

// Times everything queued and stops the thread; timing is in place again.
// Returns what timing threw (running out of memory for a fast run's stretch
// lengths where no temporary file takes them), which ends the job as it
// would have in place.
std::exception_ptr finishTiming(MotionSinks& sinks);

// The corner angle at `at` in degrees, from the arc tangents of the directions
// back to `prev` and on to `next`, folded into 0..180.
double cornerAngle(const RunPoint& prev, const RunPoint& at, const RunPoint& next);

namespace segmentDetail {

constexpr double kStopAngle = 175.0;  // degrees: a sharper corner stops the machine

// cos(175 degrees), and a margin far wider than the rounding of the cosine
// below (about 1e-15) yet far narrower than any real corner: 1e-9 in the
// cosine is about 6e-7 degrees near 175.
constexpr double kCosStop = -0.99619469809174553;
constexpr double kCosMargin = 1e-9;

// Whether the machine stops at `at`: the corner angle is below 175 degrees.
// The cosine of the angle between the two directions decides away from the
// threshold without two arc tangents per point; near it, for zero-length or
// extreme vectors, the angle itself decides, so the result is always the one
// cornerAngle gives.
GCODE_ALWAYS_INLINE bool stopsAtCorner(const RunPoint& prev, const RunPoint& at, const RunPoint& next) {
    const double ux = prev.x - at.x, uy = prev.y - at.y;
    const double vx = next.x - at.x, vy = next.y - at.y;
    const double uu = ux * ux + uy * uy;
    const double vv = vx * vx + vy * vy;
    const double uv = ux * vx + uy * vy;
    const double norms = uu * vv;
    // Only well-scaled, non-zero vectors: no overflow, no underflow. The
    // cosine uv / sqrt(norms) is compared through squares, which saves the
    // root and the division: cosine < c (c < 0) exactly when uv < 0 and
    // uv^2 > c^2 * norms.
    if (norms > 1e-200 && norms < 1e200 && uu > 1e-150 && vv > 1e-150) {
        constexpr double kSurelyStops = (-kCosStop - kCosMargin) * (-kCosStop - kCosMargin);
        constexpr double kSurelyGoesOn = (-kCosStop + kCosMargin) * (-kCosStop + kCosMargin);
        const double uv2 = uv * uv;
        // One branch on both tests: whether uv >= 0 is as good as random at
        // the corners of a sketch, the two together nearly always true.
        if ((uv >= 0) | (uv2 < kSurelyStops * norms)) return true;   // cosine > kCosStop + margin
        if (uv2 > kSurelyGoesOn * norms) return false;            // cosine < kCosStop - margin
    }
    return cornerAngle(prev, at, next) < kStopAngle;
}

}  // namespace segmentDetail
