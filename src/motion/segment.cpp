#include "motion/segment.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

#include "base/jobState.h"
#include "parallel/handOff.h"

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kStopAngle = 175.0;      // degrees: a sharper corner stops the machine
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
double stretchTime(double d, double vmax, double accel) {
    if (!(accel >= 1.0)) accel = kAccelDown; // also catches NaN
    if (d > (vmax / accel) * vmax) return d / vmax + vmax / accel;
    return 2.0 * std::sqrt(d / accel);
}

// Times the open run as a chain of stretches, then empties it and makes
// closingFeed the feed of the run that follows.
void timeAndCloseRun(double closingFeed) {
    const std::vector<RunPoint>& pts = job.runPoints;
    const size_t n = pts.size();
    if (n != 0) {
        if (job.runFeed == 0) job.runFeed = kFeedPerSecond;
        const double speed = job.runFeed / kFeedPerSecond;
        // A run whose speed is not finite (an infinite or NaN feed) adds no
        // time: there is no sensible duration to give it, and totalTime must
        // stay finite.
        if (std::isfinite(speed)) {
            double accel = kAccelUp;
            for (size_t i = 1; i < n; ++i) {
                if (pts[i - 1].y > pts[i].y) {
                    accel = kAccelDown;
                    break;
                }
            }
            if (job.runFeed > kFastFeed) accel = kFastAccelFactor * closingFeed;
            const double vmax = std::max(1.0, speed);
            double d = 0;
            for (size_t j = 1; j < n; ++j) {
                // A segment whose length is not finite adds nothing to the stretch.
                const double length = segmentLength(pts[j - 1], pts[j]);
                if (std::isfinite(length)) d += length;
                if (j + 1 == n || cornerStops(pts[j - 1], pts[j], pts[j + 1])) {
                    const double t = stretchTime(d, vmax, accel);
                    if (std::isfinite(t)) job.totalTime += t;
                    d = 0;
                }
            }
        }
    }
    job.runPoints.clear(); // keeps its storage for the next run
    job.runFeed = closingFeed;
}

} // namespace

namespace segmentDetail {

void timeMove(const TimedMove& move) {
    if (move.opensRun) timeAndCloseRun(move.feed);
    job.runPoints.push_back({move.x, move.y});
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
bool cornerStops(const RunPoint& prev, const RunPoint& at, const RunPoint& next) {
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
        if (uv >= 0 || uv2 < kSurelyStops * norms) return true;   // cosine > kCosStop + margin
        if (uv2 > kSurelyGoesOn * norms) return false;            // cosine < kCosStop - margin
    }
    return cornerAngle(prev, at, next) < kStopAngle;
}

void handleSegment(int motionClass, double x, double y, double feed, double power, bool hasCoordinates) {
    handleSegmentIn(job.line, job.bounds, motionClass, x, y, feed, power, hasCoordinates);
}

void closeRun() {
    if (job.measuringPass) return;
    timeAndCloseRun(job.runFeed);
}

bool startTiming() {
    if (!passThreads.timing) {
        passThreads.timing = startHandOff<TimedMove>(timeMove);
        passThreads.timedRunHasPoints = !job.runPoints.empty();
    }
    return passThreads.timing != nullptr;
}

std::exception_ptr finishTiming() {
    return finishHandOff(passThreads.timing);
}
