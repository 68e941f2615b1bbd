#include "interp/standard.h"

#include <algorithm>
#include <cmath>

#include "interp/header.h"
#include "job/jobState.h"
#include "motion/arc.h"
#include "raster/drawAhead.h"
#include "raster/segment.h"

namespace {

// An s word stores at most full power, as on a classic G line.
constexpr double kMaxPower = 1000.0;

double pixelX(double x) { return x * job.scale + job.originPxX; }
double pixelY(double y) { return y * job.scale + job.originPxY; }

// After a work move (or chord) from prevX/prevY to posX/posY: an engraving
// run is a chain of work moves at one power, each continuing on the canvas
// where the last one ended.
void engraveStep(double power) {
    if (!job.engraveRunOpen || job.motionCode != kWork || job.segmentPower != power) {
        job.motionCode = kWork;
        job.segmentPower = power;
        job.penX = pixelX(job.prevX);
        job.penY = pixelY(job.prevY);
    }
    job.engraveRunOpen = true;
    if (job.measuringPass) return;  // the pen is put back before the plotting pass
    const double endX = pixelX(job.posX);
    const double endY = pixelY(job.posY);
    if (power > 0) drawLine(job.penX, job.penY, endX, endY, power, job.powerFactor);
    job.penX = endX;
    job.penY = endY;
}

void dotStep(double power) {
    if (power != 0) drawDot(pixelX(job.posX), pixelY(job.posY), power, job.powerFactor);
}

// One coordinate word: as written in absolute mode (no magnitude rule), an
// offset from the position in relative mode.
double axisTarget(double word, double position) {
    return job.absoluteMode ? word : word + position;
}

struct Move {
    double x, y;        // job units: the end point
    double feed;        // job units per minute
    double movePower;   // handed to the segment handler
    double drawPower;   // what the line is drawn at
    bool hasEndPoint;
};

// A straight work move, or one chord of an arc.
void workMove(const Move& move, double x, double y) {
    job.prevX = job.posX;
    job.prevY = job.posY;
    handleSegmentIn(job, kWork, x, y, move.feed, move.movePower, move.hasEndPoint);
    engraveStep(move.drawPower);
}

// G2 / G3 in plane G17: chords through the segment handler and the plotting
// primitives, like G1 moves; R wins over I and J. Without an arc (a radius
// too small, zero or not finite) a straight move to the end.
void arcMove(const Move& move, const StandardWords& w, bool clockwise) {
    // With the axes swapped the picture is mirrored, and so is the turn.
    double offsetX = w.i, offsetY = w.j;
    if (job.swapAxes) {
        std::swap(offsetX, offsetY);
        clockwise = !clockwise;
    }
    const ArcPlan plan = (w.present & kStandardR)
                             ? arcFromRadius(job.posX, job.posY, move.x, move.y, w.r, clockwise)
                             : arcFromCenter(job.posX, job.posY, move.x, move.y, offsetX, offsetY, clockwise);
    if (plan.chords == 0) {
        workMove(move, move.x, move.y);
        return;
    }
    for (uint32_t k = 1; k <= plan.chords; ++k) {
        double x, y;
        arcChordEnd(plan, k, x, y);
        workMove(move, x, y);
    }
}

// The end point of a motion from the coordinate words, each on the axis it drives.
void targetOf(const StandardWords& w, double& x, double& y) {
    x = job.posX;
    y = job.posY;
    if (w.present & kStandardX) {
        if (job.swapAxes) y = axisTarget(w.x, job.posY); else x = axisTarget(w.x, job.posX);
    }
    if (w.present & kStandardY) {
        if (job.swapAxes) x = axisTarget(w.y, job.posX); else y = axisTarget(w.y, job.posY);
    }
    // The u word, divided by rm, on the axis keyed 'u'.
    if (w.present & kStandardU) {
        const double value = w.u / job.rm;
        if (job.horizontalKey == 'u') {
            x = axisTarget(value, job.posX);
        } else if (job.verticalKey == 'u') {
            y = axisTarget(value, job.posY);
        }
    }
}

// Knife mode: G commands move nothing; the pen step runs at the position as in classic.
void knifeStep(int motion, double drawPower) {
    job.prevX = job.posX;
    job.prevY = job.posY;
    if (motion == 0) {
        job.penX = pixelX(job.posX);
        job.penY = pixelY(job.posY);
    } else if (motion == kDot) {
        dotStep(drawPower);
    } else {
        engraveStep(drawPower);
    }
}

}  // namespace

void startStandardPass() {
    job.absoluteMode = true;
    job.plane = 17;
    job.inchUnits = false;
    job.laserOn = true;
    job.motionMode = 0;
    job.modalFeed = 0;
    job.dwellTime = 0;
}

void executeStandardWords(const StandardWords& w) {
    if (isEmptyLine(w)) return;
    const uint32_t present = w.present;
    job.prevX = job.posX;
    job.prevY = job.posY;

    // 1. Laser on or off, and the power in force.
    if (w.laser != 0) job.laserOn = w.laser != 5;
    if (present & kStandardS) job.power = std::min(w.s, kMaxPower);

    // 2. Plane, units, distances, G92, G4 (knife mode: no G command but the motion's pen step).
    if (!job.knifeStart) {
        if (w.plane != 0) job.plane = w.plane;
        if (w.units != 0) job.inchUnits = w.units == 20;
        if (w.distance != 0) job.absoluteMode = w.distance == 90;
        if (w.commands & kStandardSetOrigin) {
            // Only the axes named; nothing moves.
            if (present & kStandardX) job.posX = w.x;
            if (present & kStandardY) job.posY = w.y;
        }
        if ((w.commands & kStandardDwell) && (present & kStandardP) && w.p > 0 && std::isfinite(w.p)) {
            job.dwellTime += w.p;
        }
    }

    // 3. Feed.
    if (present & kStandardF) job.modalFeed = w.f;

    // 4. The motion in force, when the line gives it an end point. G92 and
    // G4 take the line's coordinates for themselves.
    if (w.motion >= 0) job.motionMode = w.motion;
    const int motion = job.motionMode;
    if (w.commands & (kStandardSetOrigin | kStandardDwell)) return;
    const uint32_t endWords = (motion == 2 || motion == 3)
                                  ? (kStandardX | kStandardY | kStandardU | kStandardI | kStandardJ | kStandardR)
                                  : (kStandardX | kStandardY | kStandardU);
    const bool hasEndPoint = (present & endWords) != 0;
    if (!hasEndPoint && w.motion != kDot) return;  // a G25 word stamps where the head is

    // The power of a move: S while the laser is on, else 0; a v word as in classic.
    double drawPower = job.laserOn ? job.power : 0.0;
    double movePower = drawPower;
    if (present & kStandardV) {
        job.power = w.v < 0 ? 0.0 : kMaxPower;
        drawPower = job.laserOn ? job.power : 0.0;
        movePower = job.laserOn ? w.v : 0.0;
    }
    if (job.knifeStart) {
        knifeStep(motion, drawPower);
        return;
    }
    Move move{0, 0, job.modalFeed, movePower, drawPower, hasEndPoint};
    targetOf(w, move.x, move.y);
    switch (motion) {
    case 0:
        handleSegmentIn(job, kTravel, move.x, move.y, move.feed, movePower, hasEndPoint);
        job.penX = pixelX(job.posX);  // G0 never draws
        job.penY = pixelY(job.posY);
        break;
    case kDot:
        handleSegmentIn(job, kDot, move.x, move.y, move.feed, movePower, hasEndPoint);
        dotStep(drawPower);
        break;
    case 2:
    case 3:
        if (job.plane == 17) {
            arcMove(move, w, motion == 2);
            break;
        }
        [[fallthrough]];  // G18, G19: straight to the end point
    default:
        workMove(move, move.x, move.y);
        break;
    }
}

void interpretStandardLine(char* line, size_t length) {
    if (length == 0) return;
    if (line[0] == '#') {
        applyHeaderLine(line, length);
        return;
    }
    StandardWords words;
    readStandardWords(line, length, words);
    executeStandardWords(words);
}

void executeStandardRecords(const StandardWords* records, size_t count, StandardHeaderFn header, void* context) {
    for (size_t i = 0; i < count; ++i) {
        if (records[i].present & kStandardHeader) {
            header(records[i], context);
        } else {
            executeStandardWords(records[i]);
        }
    }
}
