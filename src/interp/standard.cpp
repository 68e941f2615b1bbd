#include "interp/standard.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/alwaysInline.h"
#include "base/jobState.h"
#include "base/warnings.h"
#include "interp/header.h"
#include "interp/move.h"
#include "motion/arc.h"
#include "motion/firmwareTime.h"

namespace {

constexpr double kMmPerInch = 25.4;

// Millimetres per unit of the words that follow: G20 inches, else mm.
inline double wordUnit(const StandardFields& modal) { return modal.inchUnits ? kMmPerInch : 1.0; }

// One coordinate word, in mm: as written in absolute mode (no magnitude
// rule), an offset from the position in relative mode.
double axisTarget(double word, double position) {
    return job.line.absoluteMode ? word : word + position;
}

// --- Every move of the standard dialect, an arc's chords too, comes here:
// what draws (the tool, the pen's height) and how dark are decided once,
// then the move goes through the gateway.

// The measuring pass: which feed moves would draw with the pen, and what
// the laser moves draw with. `level` is the highest Z of the move.
GCODE_ALWAYS_INLINE void measureMove(const LineFields& st, const StandardFields& modal, const Move& move,
                                     double level) {
    StandardMeasure& m = job.measure;
    if (level > m.topZ) {
        // The moves at the old top now ran below the new one.
        if (!boundsEmpty(m.penAtTop)) {
            segmentDetail::widenBounds(m.penBelow, m.penAtTop.minX, m.penAtTop.minY);
            segmentDetail::widenBounds(m.penBelow, m.penAtTop.maxX, m.penAtTop.maxY);
        }
        m.penAtTop = emptyBounds();
        m.topZ = level;
    }
    const bool feedMove = move.motion == kWork && move.hasEndPoint;
    if (move.power > 0 && (feedMove || move.motion == kDot)) {
        ++m.poweredMoves;
        m.laserPower = std::max(m.laserPower, move.drawPower);
    }
    if (!feedMove) return;
    ++m.feedMoves;
    if (!modal.laserOn) return;
    Bounds& box = level < m.topZ ? m.penBelow : m.penAtTop;
    segmentDetail::widenBounds(box, st.posX, st.posY);
    segmentDetail::widenBounds(box, move.x, move.y);
}

// The plotting pass: what the move draws with, by the tool the measuring
// pass chose. `level`: the move's highest Z, mm.
GCODE_ALWAYS_INLINE void decideDrawing(const StandardFields& modal, Move& move, double level) {
    const StandardDrawing& d = job.drawing;
    if (d.tool == Tool::pen) {
        const bool down = !d.anyZ || level < d.topZ;
        move.drawPower = move.motion == kWork && modal.laserOn && down ? kMaxWordPower : 0.0;
        move.powerFactor = 1.0;
    } else {
        move.drawPower = std::min(move.drawPower, d.maxPower);
        move.powerFactor = d.maxPower / kMaxWordPower;
    }
}

// `move.power`: S while the laser is on, else 0. `level`: the move's highest Z, mm.
GCODE_ALWAYS_INLINE void standardMove(LineFields& st, Bounds& box, const StandardFields& modal, MoveSinks& sinks,
                                      Move move, double level) {
    if (job.measuringPass) {
        measureMove(st, modal, move, level);
        if (move.hasEndPoint || move.motion == kDot) executeMove<InPass::measuring>(st, box, sinks, move);
        return;
    }
    decideDrawing(modal, move, level);
    if (move.hasEndPoint || move.motion == kDot || move.zOnly) executeMove<InPass::plotting>(st, box, sinks, move);
}

// G2 / G3 in plane G17, like a chain of G1 moves; R wins over I and J.
// Without an arc (a radius too small, zero or not finite) a straight move to
// the end. The work is bounded by what each part needs, whatever the radius:
// the time is that of the plan's chords (within kArcTolerance), worked out
// without walking them where they are many; the bounds come from the arc
// itself (the pen's too); the picture gets the chords its scale needs
// (arcDrawChords), and the measuring pass, which draws nothing, one. The
// chords go through the gateway as moves whose time the arc gave
// (executeTimedElsewhere), with what the tool draws decided once for the arc.
void arcMove(MoveSinks& sinks, Move move, double startZ, double level, const StandardWords& w, bool clockwise) {
    const double unit = wordUnit(job.standard);
    // With the axes swapped the picture is mirrored, and so is the turn.
    double offsetX = w.i() * unit, offsetY = w.j() * unit;
    if (job.header.swapAxes) {
        std::swap(offsetX, offsetY);
        clockwise = !clockwise;
    }
    const double startX = job.line.posX, startY = job.line.posY;
    const ArcPlan plan = (w.present & kStandardR)
                             ? arcFromRadius(startX, startY, move.x, move.y, w.r() * unit, clockwise)
                             : arcFromCenter(startX, startY, move.x, move.y, offsetX, offsetY, clockwise);
    if (plan.chords == 0) {
        standardMove(job.line, job.bounds, job.standard, sinks, move, level);
        return;
    }
    LineFields& st = job.line;
    StandardFields& modal = job.standard;
    const bool lit = move.hasEndPoint && move.power > 0;
    if (job.measuringPass) {
        measureMove(st, modal, move, level);
        // The pen's box takes the arc's extent as the laser's does.
        if (modal.laserOn && move.hasEndPoint) {
            StandardMeasure& m = job.measure;
            widenArcBounds(level < m.topZ ? m.penBelow : m.penAtTop, plan);
        }
    } else {
        const uint32_t timed = job.timeModel == TimeModel::firmware
                                   ? firmwareArc(sinks.motion, plan, move.feed, move.power, startZ, move.z)
                                   : timeArc(sinks.motion, st, plan, move.feed, move.power);
        job.arcMostTimed = std::max(job.arcMostTimed, timed);
        decideDrawing(modal, move, level);
    }
    if (lit) widenArcBounds(job.bounds, plan);
    const uint32_t drawn = job.measuringPass || !(move.drawPower > 0) ? 1 : arcDrawChords(plan, job.scale);
    // What the job fuzzer checks against the canvas: the arcs inside it, the
    // lit ones and the pen's (a v word may draw an arc that widens nothing).
    if (lit || (job.drawing.tool == Tool::pen && move.drawPower > 0)) {
        job.arcMostDrawn = std::max(job.arcMostDrawn, drawn);
    }
    for (uint32_t k = 1; k <= drawn; ++k) {
        arcPointAt(plan, k, drawn, move.x, move.y);
        executeTimedElsewhere(st, job.bounds, sinks, move);
    }
}

// The end point of a motion from the coordinate words, each on the axis it drives.
void targetOf(const StandardWords& w, double unit, double& x, double& y) {
    const LineFields& st = job.line;
    x = st.posX;
    y = st.posY;
    if (w.present & kStandardX) {
        const double value = w.x() * unit;
        if (job.header.swapAxes) y = axisTarget(value, st.posY); else x = axisTarget(value, st.posX);
    }
    if (w.present & kStandardY) {
        const double value = w.y() * unit;
        if (job.header.swapAxes) x = axisTarget(value, st.posX); else y = axisTarget(value, st.posY);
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
    const double factor = job.drawing.maxPower / kMaxWordPower;
    drawPower = std::min(drawPower, job.drawing.maxPower);
    if (motion == kTravel) {
        penToHead(st);
    } else if (motion == kDot) {
        dotStep(st, sinks, drawPower, factor);
    } else {
        engraveStep(st, sinks, drawPower, factor);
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
    if ((w.plane | w.units | w.distance | w.laser | w.commands | w.notReadConstructs | w.notRead) != 0) return -1;
    const int motion = w.motion >= 0 ? w.motion : motionMode;
    return motion <= 1 ? motion : -1;
}

GCODE_ALWAYS_INLINE void executePlainMove(LineFields& st, Bounds& box, StandardFields& modal, MoveSinks& sinks,
                                          const StandardWords& w, int motion) {
    const uint32_t present = w.present;
    const double powerBefore = st.power;
    const double unit = wordUnit(modal);
    if (present & kStandardS) st.power = w.s();
    if (present & kStandardF) modal.modalFeed = w.f() * unit;
    if (w.motion >= 0) modal.motionMode = w.motion;
    if (!(present & (kStandardX | kStandardY))) {
        if (st.power != powerBefore) firmwareStop(sinks.motion);  // an S change without motion
        return;
    }
    const double x = (present & kStandardX) ? (st.absoluteMode ? w.x() * unit : w.x() * unit + st.posX) : st.posX;
    const double y = (present & kStandardY) ? (st.absoluteMode ? w.y() * unit : w.y() * unit + st.posY) : st.posY;
    const double power = modal.laserOn ? st.power : 0.0;
    standardMove(st, box, modal, sinks, {motion, x, y, modal.modalFeed, power, power, 1.0, true, modal.posZ},
                 modal.posZ);
}

// Notes what the line holds that the dialect does not read (measuring pass).
void noteNotRead(const StandardWords& w) {
    if (!job.measuringPass) return;
    if (w.notRead != 0) noteWarning(WarningCode::notRead, w.notRead, 0);
    for (const uint8_t bit : {kNotReadParameter, kNotReadExpression, kNotReadOWord}) {
        if (w.notReadConstructs & bit) noteWarning(WarningCode::notRead, -int64_t(bit), 0);
    }
}

}  // namespace

void startStandardPass() {
    job.standard = StandardFields{};
    job.line.absoluteMode = true;
}

void startStandardMeasure() {
    job.measure = StandardMeasure{};
    job.measure.topZ = -std::numeric_limits<double>::infinity();
    job.measure.penBelow = job.measure.penAtTop = emptyBounds();
}

void resolveStandardDrawing() {
    const StandardMeasure& m = job.measure;
    StandardDrawing& d = job.drawing;
    d.tool = job.tool != Tool::automatic ? job.tool : boundsEmpty(job.bounds) ? Tool::pen : Tool::laser;
    // The pen is down below the highest Z the moves reach. Without a Z word,
    // or when no feed move ever ran below that height (a job at one Z, which
    // says nothing of up and down), it is down on every feed move.
    d.anyZ = m.zWord && !boundsEmpty(m.penBelow);
    d.topZ = m.topZ;
    if (d.tool == Tool::pen) {
        Bounds pen = m.penBelow;
        if (!d.anyZ && !boundsEmpty(m.penAtTop)) {
            segmentDetail::widenBounds(pen, m.penAtTop.minX, m.penAtTop.minY);
            segmentDetail::widenBounds(pen, m.penAtTop.maxX, m.penAtTop.maxY);
        }
        job.bounds = pen;
    }
    d.maxPower = job.maxPower > 0 ? job.maxPower : m.laserPower > 0 ? m.laserPower : kMaxWordPower;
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
    noteNotRead(w);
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
    if (present & kStandardS) st.power = w.s();

    // 2. Plane, units, distances, G92, G4 (knife mode: no G command but the motion's pen step).
    if (!job.header.knifeStart) {
        if (w.plane != 0) modal.plane = w.plane;
        if (w.units != 0) modal.inchUnits = w.units == 20;
        if (w.distance != 0) st.absoluteMode = w.distance == 90;
    }
    const double unit = wordUnit(modal);
    if (present & kStandardZ) job.measure.zWord = true;
    if (!job.header.knifeStart) {
        if (w.commands & kStandardSetOrigin) {
            // Only the axes named; nothing moves.
            if (present & kStandardX) st.posX = w.x() * unit;
            if (present & kStandardY) st.posY = w.y() * unit;
            if (present & kStandardZ) modal.posZ = w.z() * unit;
            firmwareSetPosition(sinks.motion, st.posX, st.posY, modal.posZ);
        }
        if ((w.commands & kStandardDwell) && (present & kStandardP)) {
            if (w.p() > 0 && std::isfinite(w.p())) modal.dwellTime += w.p();
            if (w.p() > kLongDwellSeconds && job.measuringPass) noteWarning(WarningCode::longDwell, 0, w.p());
            firmwareDwell(sinks.motion, w.p());  // P0 synchronises too
        }
    }

    // 3. Feed.
    if (present & kStandardF) modal.modalFeed = w.f() * unit;

    // 4. The motion in force, when the line gives it an end point. G92 and
    // G4 take the line's coordinates for themselves.
    if (w.motion >= 0) modal.motionMode = w.motion;
    const int motion = modal.motionMode;
    if (w.commands & (kStandardSetOrigin | kStandardDwell)) return;
    const uint32_t endWords = (motion == 2 || motion == 3)
                                  ? (kStandardX | kStandardY | kStandardU | kStandardI | kStandardJ | kStandardR)
                                  : (kStandardX | kStandardY | kStandardU);
    const bool hasEndPoint = (present & endWords) != 0;
    const double startZ = modal.posZ;
    if ((present & kStandardZ) && !job.header.knifeStart) modal.posZ = axisTarget(w.z() * unit, modal.posZ);
    const double level = std::max(startZ, modal.posZ);
    if (!hasEndPoint && w.motion != kDot) {  // a G25 word stamps where the head is
        if (st.power != powerBefore) firmwareStop(sinks.motion);  // an S change without motion
        // A move of Z alone: the height the pen is measured against, and a
        // move for the firmware planner.
        if ((present & kStandardZ) && !job.header.knifeStart) {
            const double power = modal.laserOn ? st.power : 0.0;
            standardMove(st, job.bounds, modal, sinks,
                         {motion == kTravel ? kTravel : kWork, st.posX, st.posY, modal.modalFeed, power, power, 1.0,
                          false, modal.posZ, true},
                         level);
        }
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
    Move move{motion == kTravel || motion == kDot ? motion : kWork, 0, 0, modal.modalFeed, movePower, drawPower, 1.0,
              hasEndPoint, modal.posZ};
    targetOf(w, unit, move.x, move.y);
    if ((motion == 2 || motion == 3) && modal.plane == 17) {
        arcMove(sinks, move, startZ, level, w, motion == 2);
    } else {
        standardMove(st, job.bounds, modal, sinks, move, level);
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
                            void* context, uint64_t firstLine) {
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
                job.lineNumber = firstLine + record.textOffset;  // a G-code record's line within the batch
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
