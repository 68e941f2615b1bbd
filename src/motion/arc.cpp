#include "motion/arc.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numbers>

#include "motion/segment.h"

namespace {

constexpr double kTwoPi = 2 * std::numbers::pi;

// Chords for a sweep at a radius: a chord spanning the angle a strays
// r (1 - cos(a / 2)) = 2 r sin^2(a / 4) from the arc, so the widest allowed
// angle is 4 asin(sqrt(tolerance / 2r)), which stays accurate for radii far
// beyond the job's size where 1 - cos would round to 0. The count is
// bounded before it is converted, so a huge or non-finite radius gives
// kMaxArcChords, not an overflow.
uint32_t chordCount(double sweep, double radius, double tolerance = kArcTolerance) {
    const double ratio = tolerance / (2 * radius);
    const double widest = ratio >= 1 ? kTwoPi : 4 * std::asin(std::sqrt(ratio));
    const double count = std::ceil(std::fabs(sweep) / widest);
    if (!(count < double(kMaxArcChords))) return kMaxArcChords;  // also NaN
    return count < 1 ? 1 : static_cast<uint32_t>(count);
}

ArcPlan noArc(double endX, double endY) {
    ArcPlan plan{};
    plan.endX = endX;
    plan.endY = endY;
    return plan;
}

bool finite(double a, double b) { return std::isfinite(a) && std::isfinite(b); }

}  // namespace

ArcPlan arcFromCenter(double startX, double startY, double endX, double endY, double offsetX, double offsetY,
                      bool clockwise) {
    ArcPlan plan = noArc(endX, endY);
    if (!finite(startX, startY) || !finite(endX, endY) || !finite(offsetX, offsetY)) return plan;
    plan.centerX = startX + offsetX;
    plan.centerY = startY + offsetY;
    plan.startRadius = std::hypot(offsetX, offsetY);
    plan.endRadius = std::hypot(endX - plan.centerX, endY - plan.centerY);
    if (!(plan.startRadius > 0) || !std::isfinite(plan.startRadius) || !std::isfinite(plan.endRadius)) {
        return noArc(endX, endY);
    }
    // From the centre: towards the start, and towards the end.
    const double fromX = 0.0 - offsetX, fromY = 0.0 - offsetY;
    const double toX = endX - plan.centerX, toY = endY - plan.centerY;
    plan.startAngle = std::atan2(fromY, fromX);
    if (endX == startX && endY == startY) {
        plan.sweep = clockwise ? -kTwoPi : kTwoPi;
    } else {
        // The angle between the two directions from their cross and dot
        // products: exact for the tiny angles of a huge radius, where the
        // difference of two arc tangents rounds to 0 (a full circle).
        double sweep = std::atan2(fromX * toY - fromY * toX, fromX * toX + fromY * toY);
        if (std::isnan(sweep)) return noArc(endX, endY);  // the products overflowed
        if (clockwise) {
            if (sweep >= 0) sweep -= kTwoPi;
        } else if (sweep <= 0) {
            sweep += kTwoPi;
        }
        plan.sweep = sweep;
    }
    plan.chords = chordCount(plan.sweep, std::fmax(plan.startRadius, plan.endRadius));
    return plan;
}

ArcPlan arcFromRadius(double startX, double startY, double endX, double endY, double radius, bool clockwise) {
    if (!finite(startX, startY) || !finite(endX, endY) || !std::isfinite(radius)) return noArc(endX, endY);
    const double dx = endX - startX;
    const double dy = endY - startY;
    const double chord = std::hypot(dx, dy);
    const double r = std::fabs(radius);
    if (!(chord > 0) || !(chord <= 2 * r) || !std::isfinite(chord)) return noArc(endX, endY);
    // The centre lies on the chord's perpendicular bisector, h from its
    // middle: to the right of the direction of travel for a clockwise arc
    // of at most half a circle, to the left for a counter-clockwise one,
    // and on the other side for the longer arc.
    const double half = chord / 2;
    const double h = std::sqrt(std::fmax(0.0, (r - half) * (r + half)));
    double side = clockwise ? 1 : -1;
    if (radius < 0) side = -side;
    const double rightX = dy / chord;
    const double rightY = -dx / chord;
    const double offsetX = dx / 2 + side * h * rightX;
    const double offsetY = dy / 2 + side * h * rightY;
    return arcFromCenter(startX, startY, endX, endY, offsetX, offsetY, clockwise);
}

void addArcTurns(ArcPlan& plan, uint32_t extraTurns) {
    if (plan.chords == 0 || extraTurns == 0) return;
    plan.sweep += (plan.sweep < 0 ? -kTwoPi : kTwoPi) * extraTurns;
    plan.chords = chordCount(plan.sweep, std::fmax(plan.startRadius, plan.endRadius));
}

void arcPointAt(const ArcPlan& plan, uint32_t k, uint32_t count, double& x, double& y) {
    if (k >= count) {
        x = plan.endX;
        y = plan.endY;
        return;
    }
    const double t = static_cast<double>(k) / count;
    const double angle = plan.startAngle + plan.sweep * t;
    const double radius = plan.startRadius + (plan.endRadius - plan.startRadius) * t;
    x = plan.centerX + radius * std::cos(angle);
    y = plan.centerY + radius * std::sin(angle);
}

uint32_t arcDrawChords(const ArcPlan& plan, double scale) {
    // A scale that is not a positive number draws nothing anyway: the fewest chords.
    const double tolerance = scale > 0 ? std::fmax(kArcTolerance, kArcPixelTolerance / scale) : kTwoPi;
    const uint32_t drawn = chordCount(plan.sweep, std::fmax(plan.startRadius, plan.endRadius), tolerance);
    return std::min(drawn, plan.chords);
}

void widenArcBounds(Bounds& box, const ArcPlan& plan) {
    if (plan.chords == 0) return;
    // The axis directions (multiples of a quarter turn) the sweep passes,
    // each at the radius the arc has there.
    const double quarter = std::numbers::pi / 2;
    const double from = std::fmin(plan.startAngle, plan.startAngle + plan.sweep);
    const double to = std::fmax(plan.startAngle, plan.startAngle + plan.sweep);
    for (double q = std::ceil(from / quarter); q * quarter <= to; ++q) {
        const double angle = q * quarter;
        const double t = (angle - plan.startAngle) / plan.sweep;
        const double radius = plan.startRadius + (plan.endRadius - plan.startRadius) * t;
        // The four directions exactly, where cos and sin of q * pi / 2 would round.
        const int turn = static_cast<int>(std::fmod(std::fmod(q, 4) + 4, 4));
        const double dx = turn == 0 ? 1 : turn == 2 ? -1 : 0;
        const double dy = turn == 1 ? 1 : turn == 3 ? -1 : 0;
        segmentDetail::widenBounds(box, plan.centerX + radius * dx, plan.centerY + radius * dy);
    }
}

namespace {

// Whether one of chords first..last (1-based, of count) ends lower in Y than
// it starts. Chord k turns about the centre from angle a + (k - 1) d to
// a + k d; sin rises or falls with the cosine at its middle angle m, so the
// chord steps down where d cos(m) < 0: on a half turn of middle angles. The
// chords' middle angles span a range from its first to its last; a range
// of a half turn or more always holds such a chord, a shorter one holds one
// only where one of its ends does.
bool chordsStepDown(const ArcPlan& plan, uint32_t first, uint32_t last, uint32_t count) {
    const double d = plan.sweep / count;
    const double from = plan.startAngle + (first - 0.5) * d;
    const double to = plan.startAngle + (last - 0.5) * d;
    if (std::fabs(to - from) >= std::numbers::pi) return true;
    return d * std::cos(from) < 0 || d * std::cos(to) < 0;
}

}  // namespace

uint32_t timeArc(MotionSinks& sinks, const LineFields& st, const ArcPlan& plan, double feed, double power) {
    using namespace segmentDetail;
    const uint32_t count = plan.chords;
    double x, y;
    arcPointAt(plan, 1, count, x, y);
    queueTimedMove(sinks, st, kWork, 1, x, y, feed, power);
    if (count == 1) return 1;
    // After the first chord: a work move at this feed, as the others see it.
    LineFields after = st;
    after.motionCode = kWork;
    after.feed[1] = feed;
    if (count <= kWalkedArcChords || power == 0) {
        // At power 0 every chord opens a run of its own point, which adds no
        // time: only the last one's run stays open.
        for (uint32_t k = power == 0 ? count : 2; k <= count; ++k) {
            arcPointAt(plan, k, count, x, y);
            queueTimedMove(sinks, after, kWork, 1, x, y, feed, power);
        }
        return power == 0 ? 2 : count;
    }
    // Chords 2..count: equal angles, so equal lengths where the radius is
    // constant (with a radius that changes, the one halfway along). Each
    // length is taken in single precision, as the timing run takes it.
    const double halfway = 0.5 + 0.5 / count;
    const double radius = plan.startRadius + (plan.endRadius - plan.startRadius) * halfway;
    const double step = (plan.endRadius - plan.startRadius) / count;
    const double across = 2 * radius * std::sin(std::fabs(plan.sweep) / (2 * count));
    const double squared = across * across + step * step;
    const double length = squared <= double(FLT_MAX) ? double(std::sqrt(static_cast<float>(squared)))
                                                     : std::numeric_limits<double>::infinity();
    TimedChain chain;
    arcPointAt(plan, count - 1, count, chain.before.x, chain.before.y);
    chain.last = {plan.endX, plan.endY};
    chain.length = length * (count - 1);
    chain.points = count - 1;
    chain.stepsDown = chordsStepDown(plan, 2, count, count);
    queueTimedChain(sinks, chain);
    return 1;
}
