#include "interp/standard.h"

#include <algorithm>
#include <cmath>

#include "base/alwaysInline.h"
#include "base/jobState.h"
#include "interp/header.h"
#include "interp/move.h"
#include "motion/arc.h"
#include "motion/firmwareTime.h"

namespace {

// One coordinate word: as written in absolute mode (no magnitude rule), an
// offset from the position in relative mode.
double axisTarget(double word, double position) {
    return job.line.absoluteMode ? word : word + position;
}

// G2 / G3 in plane G17, like a chain of G1 moves; R wins over I and J.
// Without an arc (a radius too small, zero or not finite) a straight move to
// the end. The work is bounded by what each part needs, whatever the radius:
// the time is that of the plan's chords (within kArcTolerance), worked out
// without walking them where they are many; the bounds come from the arc
// itself; the picture gets the chords its scale needs (arcDrawChords), and
// the measuring pass, which draws nothing, one. The chords go through the
// gateway as moves whose time the arc gave (executeTimedElsewhere).
void arcMove(MoveSinks& sinks, Move move, const StandardWords& w, bool clockwise) {
    // With the axes swapped the picture is mirrored, and so is the turn.
    double offsetX = w.i(), offsetY = w.j();
    if (job.header.swapAxes) {
        std::swap(offsetX, offsetY);
        clockwise = !clockwise;
    }
    const double startX = job.line.posX, startY = job.line.posY;
    const ArcPlan plan = (w.present & kStandardR)
                             ? arcFromRadius(startX, startY, move.x, move.y, w.r(), clockwise)
                             : arcFromCenter(startX, startY, move.x, move.y, offsetX, offsetY, clockwise);
    if (plan.chords == 0) {
        executeMove(job.line, job.bounds, sinks, move);
        return;
    }
    LineFields& st = job.line;
    const bool lit = move.hasEndPoint && move.power > 0;
    if (!job.measuringPass) {
        const uint32_t timed = job.timeModel == TimeModel::firmware
                                   ? firmwareArc(sinks.motion, plan, move.feed, move.power)
                                   : timeArc(sinks.motion, st, plan, move.feed, move.power);
        job.arcMostTimed = std::max(job.arcMostTimed, timed);
    }
    if (lit) widenArcBounds(job.bounds, plan);
    const uint32_t drawn = job.measuringPass || !(move.drawPower > 0) ? 1 : arcDrawChords(plan, job.scale);
    if (lit) job.arcMostDrawn = std::max(job.arcMostDrawn, drawn);
    for (uint32_t k = 1; k <= drawn; ++k) {
        arcPointAt(plan, k, drawn, move.x, move.y);
        executeTimedElsewhere(st, job.bounds, sinks, move);
    }
}

// The end point of a motion from the coordinate words, each on the axis it drives.
void targetOf(const StandardWords& w, double& x, double& y) {
    const LineFields& st = job.line;
    x = st.posX;
    y = st.posY;
    if (w.present & kStandardX) {
        if (job.header.swapAxes) y = axisTarget(w.x(), st.posY); else x = axisTarget(w.x(), st.posX);
    }
    if (w.present & kStandardY) {
        if (job.header.swapAxes) x = axisTarget(w.y(), st.posX); else y = axisTarget(w.y(), st.posY);
    }
    // The u word, divided by rm, on the axis keyed 'u'.
    if (w.present & kStandardU) {
        const double value = w.u() / job.header.rm;
        if (job.header.horizontalKey == 'u') {
            x = axisTarget(value, st.posX);
        } else if (job.header.verticalKey == 'u') {
            y = axisTarget(value, st.posY);
        }
    }
}

// Knife mode: G commands move nothing; the pen step runs at the position as in classic.
void knifeStep(const DrawSinks& sinks, int motion, double drawPower) {
    LineFields& st = job.line;
    st.prevX = st.posX;
    st.prevY = st.posY;
    if (motion == kTravel) {
        penToHead(st);
    } else if (motion == kDot) {
        dotStep(st, sinks, drawPower);
    } else {
        engraveStep(st, sinks, drawPower);
    }
}

// --- The plain move: nearly every line of a job is a G0 or G1 (or a line
// of coordinates in their mode) with words among X, Y, S and F and no other
// command. Outside knife mode and without swapped axes, a batch executes
// those against its local copies of the line fields, the bounds and the
// standard modal state, doing exactly what the general steps of
// executeStandardWords would do for them; a line read alone takes the same
// path on the record.

constexpr uint32_t kPlainWords = kStandardX | kStandardY | kStandardS | kStandardF;

// The motion (0 or 1) a plain line moves with, else -1.
inline int plainMotion(const StandardWords& w, int motionMode) {
    if ((w.present & ~kPlainWords) != 0) return -1;
    if ((w.plane | w.units | w.distance | w.laser | w.commands) != 0) return -1;
    const int motion = w.motion >= 0 ? w.motion : motionMode;
    return motion <= 1 ? motion : -1;
}

GCODE_ALWAYS_INLINE void executePlainMove(LineFields& st, Bounds& box, StandardFields& modal, MoveSinks& sinks,
                                          const StandardWords& w, int motion) {
    const uint32_t present = w.present;
    const double powerBefore = st.power;
    if (present & kStandardS) st.power = std::min(w.s(), kMaxWordPower);
    if (present & kStandardF) modal.modalFeed = w.f();
    if (w.motion >= 0) modal.motionMode = w.motion;
    if (!(present & (kStandardX | kStandardY))) {
        if (st.power != powerBefore) firmwareStop(sinks.motion);  // an S change without motion
        return;
    }
    const double x = (present & kStandardX) ? (st.absoluteMode ? w.x() : w.x() + st.posX) : st.posX;
    const double y = (present & kStandardY) ? (st.absoluteMode ? w.y() : w.y() + st.posY) : st.posY;
    const double power = modal.laserOn ? st.power : 0.0;
    executeMove(st, box, sinks, {motion, x, y, modal.modalFeed, power, power, true});
}

}  // namespace

void startStandardPass() {
    job.standard = StandardFields{};
    job.line.absoluteMode = true;
}

void executeStandardWords(const StandardWords& w, MoveSinks& sinks) {
    if (isEmptyLine(w)) return;
    LineFields& st = job.line;
    StandardFields& modal = job.standard;
    const int plainMove = plainMovesApply() ? plainMotion(w, modal.motionMode) : -1;
    if (plainMove >= 0) {
        executePlainMove(st, job.bounds, modal, sinks, w, plainMove);
        return;
    }
    const uint32_t present = w.present;
    st.prevX = st.posX;
    st.prevY = st.posY;

    // 1. Laser on or off, and the power in force; the firmware synchronises
    // on every M3, M4 and M5.
    if (w.laser != 0) {
        modal.laserOn = w.laser != 5;
        firmwareStop(sinks.motion);
    }
    const double powerBefore = st.power;
    if (present & kStandardS) st.power = std::min(w.s(), kMaxWordPower);

    // 2. Plane, units, distances, G92, G4 (knife mode: no G command but the motion's pen step).
    if (!job.header.knifeStart) {
        if (w.plane != 0) modal.plane = w.plane;
        if (w.units != 0) {
            modal.inchUnits = w.units == 20;
            firmwareUnits(modal.inchUnits);
        }
        if (w.distance != 0) st.absoluteMode = w.distance == 90;
        if (w.commands & kStandardSetOrigin) {
            // Only the axes named; nothing moves.
            if (present & kStandardX) st.posX = w.x();
            if (present & kStandardY) st.posY = w.y();
            firmwareSetPosition(sinks.motion, st.posX, st.posY);
        }
        if ((w.commands & kStandardDwell) && (present & kStandardP)) {
            if (w.p() > 0 && std::isfinite(w.p())) modal.dwellTime += w.p();
            firmwareDwell(sinks.motion, w.p());  // P0 synchronises too
        }
    }

    // 3. Feed.
    if (present & kStandardF) modal.modalFeed = w.f();

    // 4. The motion in force, when the line gives it an end point. G92 and
    // G4 take the line's coordinates for themselves.
    if (w.motion >= 0) modal.motionMode = w.motion;
    const int motion = modal.motionMode;
    if (w.commands & (kStandardSetOrigin | kStandardDwell)) return;
    const uint32_t endWords = (motion == 2 || motion == 3)
                                  ? (kStandardX | kStandardY | kStandardU | kStandardI | kStandardJ | kStandardR)
                                  : (kStandardX | kStandardY | kStandardU);
    const bool hasEndPoint = (present & endWords) != 0;
    if (!hasEndPoint && w.motion != kDot) {  // a G25 word stamps where the head is
        if (st.power != powerBefore) firmwareStop(sinks.motion);  // an S change without motion
        return;
    }

    // The power of a move: S while the laser is on, else 0; a v word as in classic.
    double drawPower = modal.laserOn ? st.power : 0.0;
    double movePower = drawPower;
    if (present & kStandardV) {
        st.power = w.v() < 0 ? 0.0 : kMaxWordPower;
        drawPower = modal.laserOn ? st.power : 0.0;
        movePower = modal.laserOn ? w.v() : 0.0;
    }
    if (job.header.knifeStart) {
        knifeStep(sinks.drawing, motion, drawPower);
        return;
    }
    // G0 never draws; G2 and G3 outside plane G17 go straight to the end point.
    Move move{motion == kTravel || motion == kDot ? motion : kWork, 0, 0, modal.modalFeed, movePower, drawPower,
              hasEndPoint};
    targetOf(w, move.x, move.y);
    if ((motion == 2 || motion == 3) && modal.plane == 17) {
        arcMove(sinks, move, w, motion == 2);
    } else {
        executeMove(st, job.bounds, sinks, move);
    }
}

void interpretStandardLine(char* line, size_t length, MoveSinks& sinks) {
    if (length == 0) return;
    if (line[0] == '#') {
        applyHeaderLine(line, length);
        return;
    }
    StandardWords words;
    readStandardWords(line, length, words);
    executeStandardWords(words, sinks);
}

void executeStandardRecords(MoveSinks& sinks, const StandardWords* records, size_t count, StandardHeaderFn header,
                            void* context) {
    // Local copies, which the compiler keeps in registers, as the classic
    // interpreter does; the record is brought up to date around every line
    // that takes the general path.
    LineFields line = job.line;
    Bounds bounds = job.bounds;
    StandardFields modal = job.standard;
    auto store = [&] {
        job.line = line;
        job.bounds = bounds;
        job.standard = modal;
    };
    auto load = [&] {
        line = job.line;
        bounds = job.bounds;
        modal = job.standard;
    };
    bool plain = plainMovesApply();
    try {
        for (size_t i = 0; i < count; ++i) {
            const StandardWords& record = records[i];
            const int motion = plain ? plainMotion(record, modal.motionMode) : -1;
            if (motion >= 0) {
                executePlainMove(line, bounds, modal, sinks, record, motion);
                continue;
            }
            store();
            if (record.present & kStandardHeader) {
                header(record, sinks, context);
                plain = plainMovesApply();
            } else {
                executeStandardWords(record, sinks);
            }
            load();
        }
    } catch (...) {
        store();  // the record holds every line executed before the throw
        throw;
    }
    store();
}
