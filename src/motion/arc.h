// Arcs (G2, G3) cut into chords.
#pragma once

#include <cstdint>

// The most a chord may stray from the true arc, in job units.
constexpr double kArcTolerance = 0.002;
// The most chords one arc is cut into, whatever its radius: a hostile radius
// costs at most this many moves.
constexpr uint32_t kMaxArcChords = 65536;

// An arc from its start point around a centre to its end point. The radius
// runs linearly from the start's to the end's, so that the last chord ends
// exactly at the end point even when the two radii differ a little.
struct ArcPlan {
    double centerX, centerY;  // job units
    double startAngle;        // radians, of the start point seen from the centre
    double sweep;             // radians: > 0 counter-clockwise, < 0 clockwise
    double startRadius, endRadius;  // job units
    double endX, endY;        // job units
    uint32_t chords;          // 0: no arc can be made, move straight to the end
};

// The arc from (startX, startY) to (endX, endY) around the centre at the
// offsets (offsetX, offsetY) from the start. An end equal to the start is a
// full circle. A radius of 0 or one that is not finite gives no arc.
ArcPlan arcFromCenter(double startX, double startY, double endX, double endY, double offsetX, double offsetY,
                      bool clockwise);

// The arc of radius |radius| from start to end: the shorter one for a
// positive radius, the one longer than half a circle for a negative one. A
// radius too small for the chord, or an end equal to the start, gives no arc.
ArcPlan arcFromRadius(double startX, double startY, double endX, double endY, double radius, bool clockwise);

// The end of chord k (1 <= k <= plan.chords); chord plan.chords ends exactly
// at the arc's end point.
void arcChordEnd(const ArcPlan& plan, uint32_t k, double& x, double& y);
