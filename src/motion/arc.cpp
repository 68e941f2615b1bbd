#include "motion/arc.h"

#include <cmath>
#include <numbers>

namespace {

constexpr double kTwoPi = 2 * std::numbers::pi;

// Chords for a sweep at a radius: a chord spanning the angle a strays
// r (1 - cos(a / 2)) = 2 r sin^2(a / 4) from the arc, so the widest allowed
// angle is 4 asin(sqrt(tolerance / 2r)), which stays accurate for radii far
// beyond the job's size where 1 - cos would round to 0. The count is
// bounded before it is converted, so a huge or non-finite radius gives
// kMaxArcChords, not an overflow.
uint32_t chordCount(double sweep, double radius) {
    const double ratio = kArcTolerance / (2 * radius);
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

void arcChordEnd(const ArcPlan& plan, uint32_t k, double& x, double& y) {
    if (k >= plan.chords) {
        x = plan.endX;
        y = plan.endY;
        return;
    }
    const double t = static_cast<double>(k) / plan.chords;
    const double angle = plan.startAngle + plan.sweep * t;
    const double radius = plan.startRadius + (plan.endRadius - plan.startRadius) * t;
    x = plan.centerX + radius * std::cos(angle);
    y = plan.centerY + radius * std::sin(angle);
}
