#include "interp/standard.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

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

// One coordinate word, in mm: in absolute mode the word (no magnitude
// rule) in work coordinates, so plus the axis's offset; in relative mode
// an offset from the position.
double axisTarget(double word, double position, double offset) {
    return job.line.absoluteMode ? word + offset : word + position;
}

// The offsets coordinate words are read with: the work offset in force plus G92's.
void updateOffset(StandardFields& modal) {
    for (int axis = 0; axis < 3; ++axis) {
        modal.offset[axis] = modal.workOffsets[modal.coordSystem][axis] + modal.originOffset[axis];
    }
}

// The X, Y and Z words of a line in mm, by the machine axis each drives
// (with swapped axes an x word drives Y): what G10 and G92 set.
struct AxisWords {
    bool has[3];
    double value[3];
};
AxisWords axisWords(const StandardWords& w, double unit) {
    AxisWords a{};
    const int xAxis = job.header.swapAxes ? 1 : 0;
    if (w.present & kStandardX) {
        a.has[xAxis] = true;
        a.value[xAxis] = w.x() * unit;
    }
    if (w.present & kStandardY) {
        a.has[1 - xAxis] = true;
        a.value[1 - xAxis] = w.y() * unit;
    }
    if (w.present & kStandardZ) {
        a.has[2] = true;
        a.value[2] = w.z() * unit;
    }
    return a;
}

// --- Every move of the standard dialect, an arc's chords too, comes here:
// what draws (the tool, the pen's height) and how dark are decided once,
// then the move goes through the gateway.

// The measuring pass: which feed moves would draw with the pen, and what
// the laser moves draw with. `level` is the highest Z of the move.
// `lastEnd` (a batch's plain moves): the pen box the last move's end point,
// where this one starts, went into, or null; set to this move's.
GCODE_ALWAYS_INLINE void measureMove(const LineFields& st, const StandardFields& modal, const Move& move,
                                     double level, const Bounds** lastEnd = nullptr) {
    StandardMeasure& m = job.measure;
    const Bounds* startIn = lastEnd ? *lastEnd : nullptr;
    if (lastEnd) *lastEnd = nullptr;
    if (level > m.topZ) {
        // The moves at the old top now ran below the new one.
        if (!boundsEmpty(m.penAtTop)) {
            segmentDetail::widenBounds(m.penBelow, m.penAtTop.minX, m.penAtTop.minY);
            segmentDetail::widenBounds(m.penBelow, m.penAtTop.maxX, m.penAtTop.maxY);
        }
        m.penAtTop = emptyBounds();
        m.topZ = level;
        startIn = nullptr;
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
    // A start point in the box already changes nothing (a plain move after
    // a plain feed move): one widening a move instead of two.
    if (startIn != &box) segmentDetail::widenBounds(box, st.posX, st.posY);
    segmentDetail::widenBounds(box, move.x, move.y);
    if (lastEnd) *lastEnd = &box;
    if (m.servoLow >= 0 && modal.servo == m.servoLow) {
        segmentDetail::widenBounds(m.penServo, st.posX, st.posY);
        segmentDetail::widenBounds(m.penServo, move.x, move.y);
    }
}

// The plotting pass: what the move draws with, by the tool the measuring
// pass chose. `level`: the move's highest Z, mm.
GCODE_ALWAYS_INLINE void decideDrawing(const StandardFields& modal, Move& move, double level) {
    const StandardDrawing& d = job.drawing;
    if (d.tool == Tool::pen) {
        const bool down = d.servoPen ? modal.servo == d.servoDown : !d.anyZ || level < d.topZ;
        move.drawPower = move.motion == kWork && modal.laserOn && down ? kMaxWordPower : 0.0;
        move.powerFactor = 1.0;
    } else {
        move.drawPower = std::min(move.drawPower, d.maxPower);
        move.powerFactor = d.powerFactor;
    }
}

// `move.power`: S while the laser is on, else 0. `level`: the move's highest Z, mm.
// `lastEnd`: measureMove's.
GCODE_ALWAYS_INLINE void standardMove(LineFields& st, Bounds& box, const StandardFields& modal, MoveSinks& sinks,
                                      Move move, double level, const Bounds** lastEnd = nullptr) {
    if (job.measuringPass) {
        measureMove(st, modal, move, level, lastEnd);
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
    // P n: n whole turns (P1 is the arc as without P); the caller refused any other P.
    const uint32_t turns = (w.present & kStandardP) ? static_cast<uint32_t>(w.p()) : 1;
    const double startX = job.line.posX, startY = job.line.posY;
    ArcPlan plan = (w.present & kStandardR)
                             ? arcFromRadius(startX, startY, move.x, move.y, w.r() * unit, clockwise)
                             : arcFromCenter(startX, startY, move.x, move.y, offsetX, offsetY, clockwise);
    // Turns beyond the first full one draw nothing new: the picture takes the
    // arc plus at most one more turn (the whole circle, ending at the end
    // point), however many turns P asks for.
    ArcPlan drawPlan = plan;
    if (turns > 1 && std::fabs(drawPlan.sweep) < 2 * std::numbers::pi) addArcTurns(drawPlan, 1);
    addArcTurns(plan, turns - 1);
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
            if (m.servoLow >= 0 && modal.servo == m.servoLow) widenArcBounds(m.penServo, plan);
        }
    } else {
        const uint32_t timed = job.timeModel == TimeModel::firmware
                                   ? firmwareArc(sinks.motion, plan, move.feed, move.power, startZ, move.z)
                                   : timeArc(sinks.motion, st, plan, move.feed, move.power);
        job.arcMostTimed = std::max(job.arcMostTimed, timed);
        decideDrawing(modal, move, level);
    }
    if (lit) widenArcBounds(job.bounds, plan);
    const uint32_t drawn = job.measuringPass || !(move.drawPower > 0) ? 1 : arcDrawChords(drawPlan, job.scale);
    // What the job fuzzer checks against the canvas: the arcs inside it, the
    // lit ones and the pen's (a v word may draw an arc that widens nothing).
    if (lit || (job.drawing.tool == Tool::pen && move.drawPower > 0)) {
        job.arcMostDrawn = std::max(job.arcMostDrawn, drawn);
    }
    for (uint32_t k = 1; k <= drawn; ++k) {
        arcPointAt(drawPlan, k, drawn, move.x, move.y);
        executeTimedElsewhere(st, job.bounds, sinks, move);
    }
}

// G2 / G3 in plane G18 (Z then X, centre from K and I) or G19 (Y then Z,
// from J and K), turning as seen from the plane's positive normal; the other
// axis runs linearly. Each chord is a move in space through the gateway, so
// the firmware model plans it with its Z and the classic one times its
// projection onto X/Y; the box also takes the arc's extreme on the drawn
// axis, which a chord's end may miss by up to kArcTolerance. The chords are
// at most kMaxArcChords, a cancel stops their walk.
void planeArcMove(MoveSinks& sinks, Move move, double startZ, const StandardWords& w, bool clockwise, int plane) {
    const double unit = wordUnit(job.standard);
    const uint32_t turns = (w.present & kStandardP) ? static_cast<uint32_t>(w.p()) : 1;
    // Where each word's axis is drawn: X and Y trade places with swapped axes.
    const bool swap = job.header.swapAxes;
    const int wordX = swap ? 1 : 0, wordY = swap ? 0 : 1;
    const double start[3] = {job.line.posX, job.line.posY, startZ};
    const double end[3] = {move.x, move.y, move.z};
    const int first = plane == 18 ? 2 : wordY, second = plane == 18 ? wordX : 2, linear = plane == 18 ? wordY : wordX;
    const double offsetFirst = (plane == 18 ? w.k() : w.j()) * unit;
    const double offsetSecond = (plane == 18 ? w.i() : w.k()) * unit;
    // The plane is the words' own (Z and X, or Y and Z), whichever way X
    // and Y are drawn, so a swap turns it no other way.
    ArcPlan plan = (w.present & kStandardR)
                       ? arcFromRadius(start[first], start[second], end[first], end[second], w.r() * unit, clockwise)
                       : arcFromCenter(start[first], start[second], end[first], end[second], offsetFirst,
                                       offsetSecond, clockwise);
    addArcTurns(plan, turns - 1);
    const double level = std::max(startZ, move.z);
    if (plan.chords == 0) {
        standardMove(job.line, job.bounds, job.standard, sinks, move, level);
        return;
    }
    const uint32_t count = plan.chords;
    double point[3] = {start[0], start[1], start[2]};
    for (uint32_t k = 1; k <= count; ++k) {
        if ((k & 1023) == 0 && jobCancel.load(std::memory_order_relaxed)) return;
        const double z = point[2];
        arcPointAt(plan, k, count, point[first], point[second]);
        point[linear] = k == count ? end[linear] : start[linear] + (end[linear] - start[linear]) * k / count;
        move.x = point[0];
        move.y = point[1];
        move.z = point[2];
        standardMove(job.line, job.bounds, job.standard, sinks, move, std::max(z, point[2]));
    }
    // The arc's extreme on the drawn axis of its plane, on the line's path.
    if (move.hasEndPoint && move.power > 0) {
        Bounds inPlane = emptyBounds();
        widenArcBounds(inPlane, plan);
        const int drawn = plane == 18 ? second : first;
        const double low = drawn == first ? inPlane.minX : inPlane.minY;
        const double high = drawn == first ? inPlane.maxX : inPlane.maxY;
        for (const double extreme : {low, high}) {
            if (!std::isfinite(extreme)) continue;
            double at[2] = {end[0], end[1]};
            at[drawn] = extreme;
            segmentDetail::widenBounds(job.bounds, at[0], at[1]);
        }
    }
}

// The end point of a motion from the coordinate words, each on the axis it
// drives, with the axes' offsets (`offset`: X, Y, Z).
void targetOf(const StandardWords& w, double unit, const double* offset, double& x, double& y) {
    const LineFields& st = job.line;
    x = st.posX;
    y = st.posY;
    if (w.present & kStandardX) {
        const double value = w.x() * unit;
        if (job.header.swapAxes) y = axisTarget(value, st.posY, offset[1]); else x = axisTarget(value, st.posX, offset[0]);
    }
    if (w.present & kStandardY) {
        const double value = w.y() * unit;
        if (job.header.swapAxes) x = axisTarget(value, st.posX, offset[0]); else y = axisTarget(value, st.posY, offset[1]);
    }
    // The u word, divided by rm, on the axis keyed 'u'.
    if (w.present & kStandardU) {
        const double value = w.u() / job.header.rm;
        if (job.header.horizontalKey == 'u') {
            x = axisTarget(value, st.posX, offset[0]);
        } else if (job.header.verticalKey == 'u') {
            y = axisTarget(value, st.posY, offset[1]);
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
// of coordinates in their mode), or a G25 dot with a point, with words
// among X, Y, S and F and no other command. Outside knife mode and without
// swapped axes, a batch executes those against its local copies of the line
// fields and the bounds and the record's standard modal state, doing exactly
// what the general steps of executeStandardWords would do for them; a line
// read alone takes the same path on the record.

static_assert(kDot == 25, "plainClass's G25");

// The motion (0, 1 or kDot) a plain line moves with, else -1: the reader
// classified the line (plainClass); only what depends on the motion in
// force is left.
template <typename Words>
GCODE_ALWAYS_INLINE int plainMotion(const Words& w, int motionMode) {
    const int plain = w.plain;
    if (plain >= 0) return plain;  // the line's own motion word
    if (plain == kPlainNone) return -1;
    if (motionMode <= 1) return motionMode;
    // A dot without a point is stamped where the head is: the general path's.
    return motionMode == kDot && plain == kPlainModal ? kDot : -1;
}

// What a plain line reads of the modal state and of the plotting pass's
// drawing decision. No plain line changes any of it (units, distance mode,
// work offset, laser on, Z, servo), so a batch works it out once after each
// line that takes the general path, and its plain lines read it from
// registers instead of the record.
struct PlainFrame {
    double unit;              // wordUnit
    bool absolute;            // G90: a word plus the work offset, else plus the position
    double offsetX, offsetY;  // the offsets an x and a y word are read with
    bool laserOn;
    double z;                 // the Z in force: every plain move's Z and level
    // The plotting pass, as decideDrawing decides for a move at Z `z`:
    bool pen;
    double penWorkPower;      // what the pen draws a feed move with (a travel or a dot: nothing)
    double maxPower, powerFactor;
};

GCODE_ALWAYS_INLINE PlainFrame plainFrame(const LineFields& st, const StandardFields& modal) {
    const StandardDrawing& d = job.drawing;
    const bool down = d.servoPen ? modal.servo == d.servoDown : !d.anyZ || modal.posZ < d.topZ;
    return {wordUnit(modal),
            st.absoluteMode,
            modal.offset[0],
            modal.offset[1],
            modal.laserOn,
            modal.posZ,
            d.tool == Tool::pen,
            modal.laserOn && down ? kMaxWordPower : 0.0,
            d.maxPower,
            d.powerFactor};
}

// A plain line, as the general path of executeStandardWords executes it:
// the same operations on the same values, in the same order. `w`: its
// StandardWords or PlainWords.
template <InPass pass = InPass::any, typename Words>
GCODE_ALWAYS_INLINE void executePlainMove(LineFields& st, Bounds& box, StandardFields& modal, MoveSinks& sinks,
                                          const PlainFrame& frame, const Words& w, int motion,
                                          const Bounds** lastEnd = nullptr) {
    const uint32_t present = w.present;
    const double powerBefore = st.power;
    if (present & kStandardS) st.power = w.s();
    if (present & kStandardF) modal.modalFeed = w.f() * frame.unit;
    if (w.motion >= 0) modal.motionMode = w.motion;
    if (!(present & (kStandardX | kStandardY))) {
        if (st.power != powerBefore) firmwareStop(sinks.motion);  // an S change without motion
        return;
    }
    const double x =
        (present & kStandardX) ? w.x() * frame.unit + (frame.absolute ? frame.offsetX : st.posX) : st.posX;
    const double y =
        (present & kStandardY) ? w.y() * frame.unit + (frame.absolute ? frame.offsetY : st.posY) : st.posY;
    const double power = frame.laserOn ? st.power : 0.0;
    Move move{motion, x, y, modal.modalFeed, power, power, 1.0, true, frame.z};
    if (pass == InPass::measuring || (pass == InPass::any && job.measuringPass)) {
        measureMove(st, modal, move, frame.z, lastEnd);
        executeMove<InPass::measuring>(st, box, sinks, move);
        return;
    }
    if (frame.pen) {
        move.drawPower = motion == kWork ? frame.penWorkPower : 0.0;
    } else {
        move.drawPower = std::min(power, frame.maxPower);
        move.powerFactor = frame.powerFactor;
    }
    executeMove<InPass::plotting>(st, box, sinks, move);
}

// Notes what the line holds that the dialect does not read (measuring pass).
void noteNotRead(const StandardWords& w) {
    if (!job.measuringPass) return;
    if (w.notRead != 0) noteWarning(WarningCode::notRead, w.notRead, 0);
    for (const uint8_t bit : {kNotReadParameter, kNotReadExpression, kNotReadOWord}) {
        if (w.notReadConstructs & bit) noteWarning(WarningCode::notRead, -int64_t(bit), 0);
    }
}



// A dwell of P (G4, G82, G89): seconds, or milliseconds with
// machine.dwellUnit 'ms'. P0 synchronises too.
void dwell(double p, MoveSinks& sinks) {
    const bool ms = job.machine.dwellMs;
    const double seconds = ms ? p / 1000 : p;
    if (seconds > 0 && std::isfinite(seconds)) job.standard.dwellTime += seconds;
    if (seconds > kLongDwellSeconds && job.measuringPass) noteWarning(WarningCode::longDwell, 0, p, ms ? 1 : 0);
    firmwareDwell(sinks.motion, seconds);
}

// --- Drilling cycles. A line with more moves than this is not read: the
// work of a line stays bounded whatever its L and Q.
constexpr double kMaxCycleMoves = 65536;
// How far G73 backs off to break the chip, and G83 stops above the last
// peck's bottom before it feeds again, mm (0.010 inch).
constexpr double kPeckClearance = 0.254;

// Z alone to `z`, rapid or at the feed: for the firmware planner and the
// pen's height.
void cycleZMove(MoveSinks& sinks, double z, bool rapid) {
    LineFields& st = job.line;
    StandardFields& modal = job.standard;
    const double from = modal.posZ;
    modal.posZ = z;
    const double power = modal.laserOn ? st.power : 0.0;
    standardMove(st, job.bounds, modal, sinks,
                 {rapid ? kTravel : kWork, st.posX, st.posY, modal.modalFeed, power, power, 1.0, false, z, true},
                 std::max(from, z));
}

// The hole: a dot where the head is, black for the pen, at the power in
// force for the laser; it counts as drawn for either.
void holeDot(MoveSinks& sinks) {
    LineFields& st = job.line;
    const StandardFields& modal = job.standard;
    const double power = modal.laserOn ? st.power : 0.0;
    Move dot{kDot, st.posX, st.posY, modal.modalFeed, power, power, 1.0, true, modal.posZ};
    if (job.measuringPass) {
        StandardMeasure& m = job.measure;
        ++m.feedMoves;
        if (power > 0) {
            ++m.poweredMoves;
            m.laserPower = std::max(m.laserPower, power);
        }
        if (modal.laserOn) {
            segmentDetail::widenBounds(m.penBelow, st.posX, st.posY);
            segmentDetail::widenBounds(m.penServo, st.posX, st.posY);
        }
        executeMove<InPass::measuring>(st, job.bounds, sinks, dot);
        return;
    }
    const StandardDrawing& d = job.drawing;
    if (d.tool == Tool::pen) {
        dot.drawPower = modal.laserOn ? kMaxWordPower : 0.0;
    } else {
        dot.drawPower = std::min(power, d.maxPower);
        dot.powerFactor = d.maxPower / kMaxWordPower;
    }
    executeMove<InPass::plotting>(st, job.bounds, sinks, dot);
}

// One line of a drilling cycle: R (the plane the drill starts from), Z (the
// bottom), Q (the peck), P (the dwell) stay in force; in G91 R is from the
// Z where the line starts and Z from R. L holes: in G91 each one the X and
// Y words further on, in G90 the same hole again. Each hole: up to R if
// below it, a rapid over the hole, a rapid down to R, the cycle's moves,
// then back up to R (G99) or to the higher of R and the Z where the run of
// cycles began (G98). A line without R or Z in force, with Z not below R,
// without Q for a pecking cycle, an L that is no whole number from 1, or
// more than kMaxCycleMoves moves is not read.
void drillCycle(const StandardWords& w, double unit, const double* offset, MoveSinks& sinks, int motion) {
    LineFields& st = job.line;
    StandardFields& modal = job.standard;
    const uint32_t present = w.present;
    const bool relative = !st.absoluteMode;
    double r = modal.cycleR, bottom = modal.cycleZ, q = modal.cycleQ, p = modal.cycleP;
    if (present & kStandardR) r = w.r() * unit + (relative ? modal.posZ : offset[2]);
    if (present & kStandardZ) bottom = w.z() * unit + (relative ? r : offset[2]);
    if (present & kStandardQ) q = w.q() * unit;
    if (present & kStandardP) p = w.p();
    const bool pecks = motion == 73 || motion == 83;
    const double holes = (present & kStandardL) ? w.l() : 1;
    const double depth = r - bottom;
    const double pecksPerHole = pecks ? std::ceil(depth / q) : 1;
    const bool readable = depth > 0 && std::isfinite(depth) && (!pecks || q > 0) && holes >= 1 &&
                          holes == std::floor(holes) && holes * (6 + 3 * pecksPerHole) <= kMaxCycleMoves;
    if (!readable) {
        if (job.measuringPass) noteWarning(WarningCode::notRead, 1 + motion * 10, 0);
        return;
    }
    modal.cycleR = r;
    modal.cycleZ = bottom;
    modal.cycleQ = q;
    modal.cycleP = p;
    const double clear = modal.retractToR ? r : std::max(modal.cycleStartZ, r);
    const double power = modal.laserOn ? st.power : 0.0;
    for (int hole = 0; hole < int(holes); ++hole) {
        if ((hole & 255) == 255 && jobCancel.load(std::memory_order_relaxed)) return;
        Move over{kTravel, 0, 0, modal.modalFeed, power, 0.0, 1.0, true, modal.posZ};
        targetOf(w, unit, offset, over.x, over.y);
        if (modal.posZ < r) cycleZMove(sinks, r, true);
        over.z = modal.posZ;
        standardMove(st, job.bounds, modal, sinks, over, modal.posZ);
        holeDot(sinks);
        if (modal.posZ > r) cycleZMove(sinks, r, true);
        if (pecks) {
            for (double at = r; at > bottom;) {
                double next = std::max(at - q, bottom);
                if (!(next < at)) next = bottom;  // a peck lost in the rounding of a large Z
                if (motion == 83 && at < r) cycleZMove(sinks, at + kPeckClearance, true);  // back down
                cycleZMove(sinks, next, false);
                if (motion == 83) {
                    cycleZMove(sinks, r, true);  // out of the hole
                } else if (next > bottom) {
                    cycleZMove(sinks, next + kPeckClearance, true);  // the chip broken
                }
                at = next;
            }
            cycleZMove(sinks, clear, true);
        } else {
            cycleZMove(sinks, bottom, false);
            if (motion == 82 || motion == 89) dwell(p, sinks);
            cycleZMove(sinks, clear, motion == 81 || motion == 82);  // G85 and G89 back out at the feed
        }
    }
}

// After M2 or M30: a line that would move is told (measuring pass).
void noteAfterEnd(const StandardWords& w) {
    if (!job.measuringPass) return;
    const uint32_t moving = kStandardX | kStandardY | kStandardZ | kStandardU | kStandardI | kStandardJ | kStandardR;
    if ((w.present & moving) || w.motion == kDot || (w.commands & (kStandardHome | kStandardHome2))) {
        noteWarning(WarningCode::notRead, kNotReadAfterEnd, 0);
    }
}

// M2, M30: the line runs, then the program ends; the firmware synchronises.
void endProgram(const StandardWords& w, MoveSinks& sinks) {
    if (!(w.commands & kStandardEnd)) return;
    job.standard.ended = true;
    firmwareStop(sinks.motion);
}

// M300 S: the servo's value. The measuring pass keeps the smallest (pen
// down by convention), and the bounds of the feed moves made at it.
void noteServo(StandardFields& modal, double value) {
    modal.servo = value;
    if (!job.measuringPass || !(value >= 0)) return;
    StandardMeasure& m = job.measure;
    if (m.servoLow < 0) {
        m.servoLow = value;
    } else if (value != m.servoLow) {
        m.servoTwo = true;
        if (value < m.servoLow) {
            m.servoLow = value;
            m.penServo = emptyBounds();  // the moves at the old value ran above this one
        }
    }
}

// G10 L2 Pn sets work offset n to the words; G10 L20 Pn so that the
// position is the words in it; P0 the one in force. Axes not named keep
// theirs. Any other L or P: nothing (noted as G10 not read).
void setWorkOffset(const StandardWords& w, double unit, MoveSinks& sinks) {
    StandardFields& modal = job.standard;
    const double l = w.l(), p = (w.present & kStandardP) ? w.p() : -1;
    const bool l2 = (w.present & kStandardL) && l == 2, l20 = (w.present & kStandardL) && l == 20;
    if (!(l2 || l20) || !(p >= 0 && p <= 6 && p == std::floor(p))) {
        if (job.measuringPass) noteWarning(WarningCode::notRead, 1 + 100, 0);  // G10 as notRead holds it
        return;
    }
    const int system = p == 0 ? modal.coordSystem : static_cast<int>(p) - 1;
    const AxisWords a = axisWords(w, unit);
    const double position[3] = {job.line.posX, job.line.posY, modal.posZ};
    for (int axis = 0; axis < 3; ++axis) {
        if (!a.has[axis]) continue;
        modal.workOffsets[system][axis] = l2 ? a.value[axis] : position[axis] - modal.originOffset[axis] - a.value[axis];
    }
    updateOffset(modal);
    firmwareStop(sinks.motion);  // written to the firmware's settings
}

// G28 / G30 as GRBL 1.1: with coordinate words a rapid through the point
// they give (read as any motion's, offsets and distance mode included),
// then a rapid of the axes they name to the stored position ("G91 G28 Z0"
// homes Z alone); without words every axis goes there. Never drawn.
void goHome(const StandardWords& w, double unit, MoveSinks& sinks, int which) {
    LineFields& st = job.line;
    StandardFields& modal = job.standard;
    const double power = modal.laserOn ? st.power : 0.0;
    const double* stored = modal.stored[which];
    double home[3] = {stored[0], stored[1], stored[2]};
    if (w.present & (kStandardX | kStandardY | kStandardU | kStandardZ)) {
        Move through{kTravel, 0, 0, modal.modalFeed, power, 0.0, 1.0, true, modal.posZ};
        targetOf(w, unit, modal.offset, through.x, through.y);
        const double startZ = modal.posZ;
        if (w.present & kStandardZ) through.z = modal.posZ = axisTarget(w.z() * unit, modal.posZ, modal.offset[2]);
        standardMove(st, job.bounds, modal, sinks, through, std::max(startZ, modal.posZ));
        // The axes the words drive (an x word drives Y with swapped axes; u the axis keyed 'u').
        const bool swap = job.header.swapAxes;
        bool named[3] = {false, false, (w.present & kStandardZ) != 0};
        if (w.present & kStandardX) named[swap ? 1 : 0] = true;
        if (w.present & kStandardY) named[swap ? 0 : 1] = true;
        if (w.present & kStandardU) {
            if (job.header.horizontalKey == 'u') named[0] = true;
            if (job.header.verticalKey == 'u') named[1] = true;
        }
        const double position[3] = {st.posX, st.posY, modal.posZ};
        for (int axis = 0; axis < 3; ++axis) {
            if (!named[axis]) home[axis] = position[axis];
        }
    }
    const double startZ = modal.posZ;
    modal.posZ = home[2];
    standardMove(st, job.bounds, modal, sinks, {kTravel, home[0], home[1], modal.modalFeed, power, 0.0, 1.0, true,
                                                home[2]},
                 std::max(startZ, home[2]));
}

}  // namespace

void startStandardPass() {
    job.standard = StandardFields{};  // offsets 0, G54, stored positions at machine 0
    job.line.absoluteMode = true;
}

void startStandardMeasure() {
    job.measure = StandardMeasure{};
    job.measure.topZ = -std::numeric_limits<double>::infinity();
    job.measure.penBelow = job.measure.penAtTop = job.measure.penServo = emptyBounds();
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
    // Without Z, a servo pen (M300) with two values or more is down at the
    // smallest (pen down 30, up 50 is the common convention).
    d.servoPen = !m.zWord && m.servoTwo;
    d.servoDown = m.servoLow;
    if (d.tool == Tool::pen && d.servoPen) {
        job.bounds = m.penServo;
    } else if (d.tool == Tool::pen) {
        Bounds pen = m.penBelow;
        if (!d.anyZ && !boundsEmpty(m.penAtTop)) {
            segmentDetail::widenBounds(pen, m.penAtTop.minX, m.penAtTop.minY);
            segmentDetail::widenBounds(pen, m.penAtTop.maxX, m.penAtTop.maxY);
        }
        job.bounds = pen;
    }
    d.maxPower = job.maxPower > 0 ? job.maxPower : m.laserPower > 0 ? m.laserPower : kMaxWordPower;
    d.powerFactor = d.maxPower / kMaxWordPower;
}

void executeStandardWords(const StandardWords& w, MoveSinks& sinks) {
    if (isEmptyLine(w)) return;
    LineFields& st = job.line;
    StandardFields& modal = job.standard;
    if (modal.ended) {
        noteAfterEnd(w);
        return;
    }
    const int plainMove = plainMovesApply() ? plainMotion(w, modal.motionMode) : -1;
    if (plainMove >= 0) {
        executePlainMove(st, job.bounds, modal, sinks, plainFrame(st, modal), w, plainMove);
        return;
    }
    noteNotRead(w);
    // A value the dialect cannot work out, or a code that could move the
    // tool in a way it does not read: the line does nothing rather than
    // something wrong.
    if (w.notReadConstructs != 0 || (w.commands & kStandardHeld)) return;
    const uint32_t present = w.present;
    st.prevX = st.posX;
    st.prevY = st.posY;

    // 1. Laser on or off, and the power in force; the firmware synchronises
    // on every M3, M4 and M5. The S of M300 is the servo's, of M106 and
    // M107 the fan's: neither is the laser's power.
    if (w.laser != 0) {
        modal.laserOn = w.laser != 5;
        firmwareStop(sinks.motion);
    }
    const double powerBefore = st.power;
    if (w.commands & kStandardServo) {
        if (present & kStandardS) noteServo(modal, w.s());
    } else if ((present & kStandardS) && !(w.commands & kStandardFan)) {
        st.power = w.s();
    }

    // 2. Plane, units, distances, coordinate systems, G92, G4 (knife mode: no
    // G command but the motion's pen step).
    if (!job.header.knifeStart) {
        if (w.plane != 0) modal.plane = w.plane;
        if (w.units != 0) modal.inchUnits = w.units == 20;
        if (w.distance != 0) st.absoluteMode = w.distance == 90;
        if (w.coordSystem != 0) {
            modal.coordSystem = static_cast<int8_t>(w.coordSystem - 1);
            updateOffset(modal);
        }
    }
    const double unit = wordUnit(modal);
    if (present & kStandardZ) job.measure.zWord = true;
    if (!job.header.knifeStart) {
        if (w.commands & kStandardSetOffset) setWorkOffset(w, unit, sinks);
        if (w.commands & kStandardSetOrigin) {
            // Only the axes named; nothing moves: the position in work
            // coordinates becomes the words.
            const AxisWords a = axisWords(w, unit);
            const double position[3] = {st.posX, st.posY, modal.posZ};
            for (int axis = 0; axis < 3; ++axis) {
                if (a.has[axis]) {
                    modal.originOffset[axis] = position[axis] - modal.workOffsets[modal.coordSystem][axis] - a.value[axis];
                }
            }
            updateOffset(modal);
        }
        if (w.commands & kStandardClearOrigin) {
            for (double& offset : modal.originOffset) offset = 0;
            updateOffset(modal);
        }
        if ((w.commands & kStandardDwell) && (present & kStandardP)) dwell(w.p(), sinks);
        // The position stored for G28 or G30, in machine coordinates; the
        // firmware writes it to its settings and synchronises.
        if (w.commands & (kStandardStoreHome | kStandardStoreHome2)) {
            double* stored = modal.stored[(w.commands & kStandardStoreHome) ? 0 : 1];
            stored[0] = st.posX;
            stored[1] = st.posY;
            stored[2] = modal.posZ;
            firmwareStop(sinks.motion);
        }
    }

    // 3. Feed.
    if (present & kStandardF) modal.modalFeed = w.f() * unit;

    // 4. The motion in force, when the line gives it an end point. G92, G10,
    // G4, G28 and G30 take the line's coordinates for themselves. A run of
    // drilling cycles remembers the Z it began at (G98 goes back to it).
    if (w.retract != 0) modal.retractToR = w.retract == 99;
    if (w.motion >= 0) {
        if (isDrillCycle(w.motion) && !isDrillCycle(modal.motionMode)) modal.cycleStartZ = modal.posZ;
        modal.motionMode = w.motion;
    }
    const int motion = modal.motionMode;
    if ((w.commands & (kStandardHome | kStandardHome2)) && !job.header.knifeStart) {
        goHome(w, unit, sinks, (w.commands & kStandardHome) ? 0 : 1);
    }
    if (w.commands & kStandardOwnWords) {
        endProgram(w, sinks);
        return;
    }
    // G53: this line's words in machine coordinates.
    static constexpr double kNoOffset[3] = {0, 0, 0};
    const double* offset = (w.commands & kStandardMachine) ? kNoOffset : modal.offset;
    // G80: no motion in force, so coordinates move nothing; a drilling cycle
    // drills when the line gives any of its words.
    if (motion == 80 || (isDrillCycle(motion) && !job.header.knifeStart)) {
        if (st.power != powerBefore) firmwareStop(sinks.motion);  // an S change without motion
        const uint32_t cycleWords = kStandardX | kStandardY | kStandardU | kStandardZ | kStandardR | kStandardL;
        if (motion != 80 && (present & cycleWords)) drillCycle(w, unit, offset, sinks, motion);
        endProgram(w, sinks);
        return;
    }
    const uint32_t endWords = (motion == 2 || motion == 3)
                                  ? (kStandardX | kStandardY | kStandardU | kStandardI | kStandardJ | kStandardR |
                                     (modal.plane == 17 ? 0u : kStandardK))
                                  : (kStandardX | kStandardY | kStandardU);
    const bool hasEndPoint = (present & endWords) != 0;
    // An arc's P counts whole turns; anything but a whole number from 1 to
    // kMaxArcTurns leaves the line unread: it moves nothing, Z included.
    if ((motion == 2 || motion == 3) && (present & kStandardP)) {
        const double turns = w.p();
        if (!(turns >= 1 && turns <= kMaxArcTurns && turns == std::floor(turns))) {
            if (job.measuringPass) noteWarning(WarningCode::notRead, 1 + motion * 10, 0);
            endProgram(w, sinks);
            return;
        }
    }
    const double startZ = modal.posZ;
    if ((present & kStandardZ) && !job.header.knifeStart) {
        modal.posZ = axisTarget(w.z() * unit, modal.posZ, offset[2]);
    }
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
        endProgram(w, sinks);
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
        endProgram(w, sinks);
        return;
    }
    // G0 never draws; G2 and G3 outside plane G17 go straight to the end point.
    Move move{motion == kTravel || motion == kDot ? motion : kWork, 0, 0, modal.modalFeed, movePower, drawPower, 1.0,
              hasEndPoint, modal.posZ};
    targetOf(w, unit, offset, move.x, move.y);
    if ((motion == 2 || motion == 3) && modal.plane == 17) {
        arcMove(sinks, move, startZ, level, w, motion == 2);
    } else if ((motion == 2 || motion == 3) && hasEndPoint) {
        planeArcMove(sinks, move, startZ, w, motion == 2, modal.plane);
    } else {
        standardMove(st, job.bounds, modal, sinks, move, level);
    }
    endProgram(w, sinks);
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

namespace {

// executeStandardRecords in a pass the caller knows, for records of either
// form: `whole(record)` is the StandardWords of a record that is not plain.
template <InPass pass, typename Words, typename Whole>
void executeStandardRecordsIn(MoveSinks& sinks, const Words* records, size_t count, Whole whole,
                              StandardHeaderFn header, void* context, uint64_t firstLine) {
    // Local copies of the line fields and the bounds, which the compiler
    // keeps in registers, as the classic interpreter does; the record is
    // brought up to date around every line that takes the general path. The
    // modal state is used in place: it is large, and copying it twice for
    // every general line (a block copy, slow on some processors while other
    // threads run) cost more than the plain moves gain from a copy.
    LineFields line = job.line;
    Bounds bounds = job.bounds;
    StandardFields& modal = job.standard;
    auto store = [&] {
        job.line = line;
        job.bounds = bounds;
    };
    // Whether plain lines take their path, and what they read: both change
    // only on a line that takes the general path.
    bool plain = false;
    PlainFrame frame;
    auto load = [&] {
        line = job.line;
        bounds = job.bounds;
        plain = plainMovesApply() && !modal.ended;
        frame = plainFrame(line, modal);
    };
    load();
    const Bounds* lastEnd = nullptr;  // measureMove's, from one plain move to the next
    uint64_t plainMoves = 0;  // the G0 and G1 lines among the plain ones, as the classic dialect counts them
    try {
        for (size_t i = 0; i < count; ++i) {
            const int motion = plain ? plainMotion(records[i], modal.motionMode) : -1;
            if (motion >= 0) {
                executePlainMove<pass>(line, bounds, modal, sinks, frame, records[i], motion, &lastEnd);
                if constexpr (pass == InPass::measuring) plainMoves += motion != kDot;
                continue;
            }
            const StandardWords& record = whole(records[i]);
            store();
            lastEnd = nullptr;
            if (record.present & kStandardHeader) {
                header(record, sinks, context);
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
    // What the plotting pass's plan reads: a share of lines the caller runs cheaply.
    if constexpr (pass == InPass::measuring) job.measuredPlainMoves += plainMoves;
}

}  // namespace

void executeStandardRecords(MoveSinks& sinks, const StandardWords* records, size_t count, StandardHeaderFn header,
                            void* context, uint64_t firstLine) {
    auto whole = [](const StandardWords& record) -> const StandardWords& { return record; };
    if (job.measuringPass) {
        executeStandardRecordsIn<InPass::measuring>(sinks, records, count, whole, header, context, firstLine);
    } else {
        executeStandardRecordsIn<InPass::plotting>(sinks, records, count, whole, header, context, firstLine);
    }
}

void executePlainRecords(MoveSinks& sinks, const PlainWords* records, size_t count,
                         const StandardWords* wholes, StandardHeaderFn header, void* context, uint64_t firstLine) {
    // A plain line the general path executes (in a motion in force other
    // than G0 and G1, in knife mode, after the program's end) has no whole
    // record: it is made from the short one, as the reader made it.
    StandardWords scratch;
    auto whole = [wholes, &scratch](const PlainWords& record) -> const StandardWords& {
        if (record.plain == kPlainNone) return wholes[record.general];
        clearStandardWords(scratch);
        scratch.present = record.present;
        scratch.textOffset = record.general;
        scratch.motion = record.motion;
        scratch.plain = record.plain;
        scratch.values[kSlotF] = record.f();
        scratch.values[kSlotS] = record.s();
        scratch.values[kSlotX] = record.x();
        scratch.values[kSlotY] = record.y();
        return scratch;
    };
    if (job.measuringPass) {
        executeStandardRecordsIn<InPass::measuring>(sinks, records, count, whole, header, context, firstLine);
    } else {
        executeStandardRecordsIn<InPass::plotting>(sinks, records, count, whole, header, context, firstLine);
    }
}
