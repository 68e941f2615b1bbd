// Arcs (G2, G3) cut into chords.
#pragma once

#include <cstdint>

#include "base/jobState.h"
#include "motion/motionSinks.h"

// The most a chord may stray from the true arc, in job units: the chords
// the time is taken over (those the firmware would cut the arc into).
constexpr double kArcTolerance = 0.002;
// The most a drawn chord may stray from the arc, in pixels of the canvas: the
// picture needs no more chords than that, however large the radius.
constexpr double kArcPixelTolerance = 0.125;
// Up to this many chords, the classic time walks them one by one; beyond,
// no corner between two of them stops the machine (each turns less than
// 1.5 degrees) and they are timed as one chain.
constexpr uint32_t kWalkedArcChords = 256;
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

// The most whole turns one arc line may add (P on G2/G3): each costs chords
// and quarter-turn steps of the bounds, and past this a line is refused.
constexpr uint32_t kMaxArcTurns = 1024;

// Adds `extraTurns` whole turns in the arc's direction and cuts it into the
// chords the longer sweep needs (still at most kMaxArcChords).
void addArcTurns(ArcPlan& plan, uint32_t extraTurns);

// The end of chord k of `count` equal chords (1 <= k <= count); chord count
// ends exactly at the arc's end point.
void arcPointAt(const ArcPlan& plan, uint32_t k, uint32_t count, double& x, double& y);

inline void arcChordEnd(const ArcPlan& plan, uint32_t k, double& x, double& y) {
    arcPointAt(plan, k, plan.chords, x, y);
}

// The chords the picture needs at `scale` pixels per job unit: those within
// kArcPixelTolerance pixels, or kArcTolerance units where that is coarser;
// never more than plan.chords.
uint32_t arcDrawChords(const ArcPlan& plan, double scale);

// Widens `box` by the points of the arc farthest along each axis that its
// sweep passes (the end points are the caller's, as for any move), on the
// arc itself rather than at a chord's end.
void widenArcBounds(Bounds& box, const ArcPlan& plan);

// The classic time of the arc's plan.chords chords, as if each were a work
// move at `feed` and `power` after the line state `st` (before the arc):
// up to kWalkedArcChords one by one, beyond that the first alone and the
// rest as one chain of the timing run (their lengths summed in closed form).
// Returns how many chords it timed one by one.
uint32_t timeArc(MotionSinks& sinks, const LineFields& st, const ArcPlan& plan, double feed, double power);
