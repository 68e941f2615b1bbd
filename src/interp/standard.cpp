#include "interp/standard.h"

#include <algorithm>
#include <cmath>

#include "interp/header.h"
#include "job/alwaysInline.h"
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
// where the last one ended. `st` is the record or a PlainFields copy.
template <typename State>
GCODE_ALWAYS_INLINE void engraveStepIn(State& st, double power) {
    if (!st.engraveRunOpen || st.motionCode != kWork || st.segmentPower != power) {
        st.motionCode = kWork;
        st.segmentPower = power;
        st.penX = pixelX(st.prevX);
        st.penY = pixelY(st.prevY);
    }
    st.engraveRunOpen = true;
    if (job.measuringPass) return;  // the pen is put back before the plotting pass
    const double endX = pixelX(st.posX);
    const double endY = pixelY(st.posY);
    if (power > 0) drawLine(st.penX, st.penY, endX, endY, power, job.powerFactor);
    st.penX = endX;
    st.penY = endY;
}

void engraveStep(double power) { engraveStepIn(job, power); }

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
    double offsetX = w.i(), offsetY = w.j();
    if (job.swapAxes) {
        std::swap(offsetX, offsetY);
        clockwise = !clockwise;
    }
    const ArcPlan plan = (w.present & kStandardR)
                             ? arcFromRadius(job.posX, job.posY, move.x, move.y, w.r(), clockwise)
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
        if (job.swapAxes) y = axisTarget(w.x(), job.posY); else x = axisTarget(w.x(), job.posX);
    }
    if (w.present & kStandardY) {
        if (job.swapAxes) x = axisTarget(w.y(), job.posX); else y = axisTarget(w.y(), job.posY);
    }
    // The u word, divided by rm, on the axis keyed 'u'.
    if (w.present & kStandardU) {
        const double value = w.u() / job.rm;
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

// --- The plain move: nearly every line of a job is a G0 or G1 (or a line
// of coordinates in their mode) with words among X, Y, S and F and no other
// command. Outside knife mode and without swapped axes, a batch executes
// those against a local copy of the fields they change, which the compiler
// keeps in registers, doing exactly what the general steps of
// executeStandardWords would do for them; a line read alone takes the same
// path on the record.

struct PlainFields {
    int8_t motionCode, motionMode;
    bool absoluteMode, engraveRunOpen, laserOn;
    double posX, posY, prevX, prevY, power, feed[2], segmentPower, penX, penY, modalFeed;
    double minX, minY, maxX, maxY;
};

template <typename To, typename From>
void copyPlainFields(To& to, const From& from) {
    to.motionCode = from.motionCode;
    to.motionMode = from.motionMode;
    to.absoluteMode = from.absoluteMode;
    to.engraveRunOpen = from.engraveRunOpen;
    to.laserOn = from.laserOn;
    to.posX = from.posX;
    to.posY = from.posY;
    to.prevX = from.prevX;
    to.prevY = from.prevY;
    to.power = from.power;
    to.feed[0] = from.feed[0];
    to.feed[1] = from.feed[1];
    to.segmentPower = from.segmentPower;
    to.penX = from.penX;
    to.penY = from.penY;
    to.modalFeed = from.modalFeed;
    to.minX = from.minX;
    to.minY = from.minY;
    to.maxX = from.maxX;
    to.maxY = from.maxY;
}

constexpr uint32_t kPlainWords = kStandardX | kStandardY | kStandardS | kStandardF;

// The motion (0 or 1) a plain line moves with, else -1.
inline int plainMotion(const StandardWords& w, int motionMode) {
    if ((w.present & ~kPlainWords) != 0) return -1;
    if ((w.plane | w.units | w.distance | w.laser | w.commands) != 0) return -1;
    const int motion = w.motion >= 0 ? w.motion : motionMode;
    return motion <= 1 ? motion : -1;
}

template <typename State>
GCODE_ALWAYS_INLINE void executePlainMove(State& st, const StandardWords& w, int motion) {
    const uint32_t present = w.present;
    st.prevX = st.posX;
    st.prevY = st.posY;
    if (present & kStandardS) st.power = std::min(w.s(), kMaxPower);
    if (present & kStandardF) st.modalFeed = w.f();
    if (w.motion >= 0) st.motionMode = w.motion;
    if (!(present & (kStandardX | kStandardY))) return;
    const double x = (present & kStandardX) ? (st.absoluteMode ? w.x() : w.x() + st.posX) : st.posX;
    const double y = (present & kStandardY) ? (st.absoluteMode ? w.y() : w.y() + st.posY) : st.posY;
    const double power = st.laserOn ? st.power : 0.0;
    handleSegmentIn(st, motion, x, y, st.modalFeed, power, true);
    if (motion == kTravel) {
        st.penX = pixelX(st.posX);
        st.penY = pixelY(st.posY);
    } else {
        engraveStepIn(st, power);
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
    const int plainMove = (!job.knifeStart && !job.swapAxes) ? plainMotion(w, job.motionMode) : -1;
    if (plainMove >= 0) {
        executePlainMove(job, w, plainMove);
        return;
    }
    const uint32_t present = w.present;
    job.prevX = job.posX;
    job.prevY = job.posY;

    // 1. Laser on or off, and the power in force.
    if (w.laser != 0) job.laserOn = w.laser != 5;
    if (present & kStandardS) job.power = std::min(w.s(), kMaxPower);

    // 2. Plane, units, distances, G92, G4 (knife mode: no G command but the motion's pen step).
    if (!job.knifeStart) {
        if (w.plane != 0) job.plane = w.plane;
        if (w.units != 0) job.inchUnits = w.units == 20;
        if (w.distance != 0) job.absoluteMode = w.distance == 90;
        if (w.commands & kStandardSetOrigin) {
            // Only the axes named; nothing moves.
            if (present & kStandardX) job.posX = w.x();
            if (present & kStandardY) job.posY = w.y();
        }
        if ((w.commands & kStandardDwell) && (present & kStandardP) && w.p() > 0 && std::isfinite(w.p())) {
            job.dwellTime += w.p();
        }
    }

    // 3. Feed.
    if (present & kStandardF) job.modalFeed = w.f();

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
        job.power = w.v() < 0 ? 0.0 : kMaxPower;
        drawPower = job.laserOn ? job.power : 0.0;
        movePower = job.laserOn ? w.v() : 0.0;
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
    PlainFields fields;
    copyPlainFields(fields, job);
    bool plain = !job.knifeStart && !job.swapAxes;
    try {
        for (size_t i = 0; i < count; ++i) {
            const StandardWords& record = records[i];
            const int motion = plain ? plainMotion(record, fields.motionMode) : -1;
            if (motion >= 0) {
                executePlainMove(fields, record, motion);
                continue;
            }
            copyPlainFields(job, fields);
            if (record.present & kStandardHeader) {
                header(record, context);
                plain = !job.knifeStart && !job.swapAxes;
            } else {
                executeStandardWords(record);
            }
            copyPlainFields(fields, job);
        }
    } catch (...) {
        copyPlainFields(job, fields);  // the record holds every line executed before the throw
        throw;
    }
    copyPlainFields(job, fields);
}
