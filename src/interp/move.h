// The one way a move goes through the core. Every dialect and every way of
// reading a pass hands each move, as a Move record, to executeMove: the
// segment handler (bounds, feeds, position, the classic timing run or the
// firmware planner), then the pen step that draws it. A new consumer of
// moves is added here once.
#pragma once

#include <cstdint>

#include "base/alwaysInline.h"
#include "base/jobState.h"
#include "motion/motionSinks.h"
#include "motion/segment.h"
#include "raster/drawAhead.h"

// Where a pass's moves go besides the record: the queues of the plotting
// pass's drawing and timing threads, which the job runner starts, hands
// down and stops. All null: everything is done in place.
struct MoveSinks {
    MotionSinks motion;
    DrawSinks drawing;
};

// One move as the interpreters hand it over.
struct Move {
    int motion;          // kTravel, kWork or kDot
    double x, y;         // job units: where it ends
    double feed;         // job units per minute
    double power;        // what the segment handler gets (bounds, timing runs, the firmware's S changes)
    double drawPower;    // what the pen step draws it at ...
    double powerFactor;  // ... under this factor (grayLevel)
    bool hasEndPoint;    // the line gave it coordinates (a G25 without them stamps where the head is)
    double z = 0;        // mm: where Z ends (the standard dialect; the classic one has no Z)
    bool zOnly = false;  // a move of Z alone: only the firmware planner takes it
};

inline double pixelX(double x) { return x * job.scale + job.originPxX; }
inline double pixelY(double y) { return y * job.pixelSignY * job.scale + job.originPxY; }

// The s word stores at most full power.
constexpr double kMaxWordPower = 1000.0;

// While the job record says lines may take a dialect's plain-move path:
// outside knife mode and without swapped axes.
inline bool plainMovesApply() {
    return !job.header.knifeStart && !job.header.swapAxes;
}

// --- The pen steps: an engraving run continues on the Canvas where the last
// work move ended, a dot is stamped where the head is. Knife mode takes them
// without a move.

// The pen goes to the head without drawing (after a travel move).
GCODE_ALWAYS_INLINE void penToHead(LineFields& st) {
    st.penX = pixelX(st.posX);
    st.penY = pixelY(st.posY);
}

// Runs after a work move, with prevX/prevY at the move's start and posX/posY
// at its end. An engraving run is a chain of work moves at one power: each
// line starts where the last one ended on the canvas. A run never continues
// across jobs (the runner clears engraveRunOpen at job start). `st` is the
// record's line fields or a batch's copy of them.
GCODE_ALWAYS_INLINE void engraveStep(LineFields& st, const DrawSinks& sinks, double power, double powerFactor) {
    if (!st.engraveRunOpen || st.motionCode != kWork || st.segmentPower != power) {
        st.motionCode = kWork;
        st.segmentPower = power;
        st.penX = pixelX(st.prevX);
        st.penY = pixelY(st.prevY);
    }
    st.engraveRunOpen = true;
    // The measuring pass draws nothing, and the pen it would move is put back
    // before the plotting pass, so only the run's bookkeeping above counts there.
    if (job.measuringPass) return;
    const double endX = pixelX(st.posX);
    const double endY = pixelY(st.posY);
    if (power > 0) {
        drawLine(sinks, st.penX, st.penY, endX, endY, power, powerFactor);
    }
    st.penX = endX;
    st.penY = endY;
}

// Runs after a G25 move, with posX/posY at the dot. The pen stays where the
// engraving run left it.
inline void dotStep(const LineFields& st, const DrawSinks& sinks, double power, double powerFactor) {
    if (power != 0) {
        drawDot(sinks, pixelX(st.posX), pixelY(st.posY), power, powerFactor);
    }
}

// --- The gateway

// Which pass a caller knows it runs in; `any` asks the record.
enum class InPass : uint8_t { any, measuring, plotting };

// Executes one move against `st` and `box` (the record's line fields and
// bounds, or an interpreter's local copies of them). In the measuring pass
// the pen step is left out: all it changes there is the pen and the
// engraving run, which the runner puts back before the plotting pass and
// which the next job opens afresh.
template <InPass pass = InPass::any>
GCODE_ALWAYS_INLINE void executeMove(LineFields& st, Bounds& box, MoveSinks& sinks, const Move& move) {
    if (move.zOnly) {
        if (!job.measuringPass && job.timeModel == TimeModel::firmware) {
            firmwareMove(sinks.motion, move.x, move.y, move.z, move.feed, move.motion == kTravel, true, move.power);
        }
        return;
    }
    st.prevX = st.posX;
    st.prevY = st.posY;
    handleSegmentIn(st, box, sinks.motion, move.motion, move.x, move.y, move.feed, move.power, move.hasEndPoint,
                    move.z);
    if constexpr (pass == InPass::measuring) {
        return;
    } else {
        if (pass == InPass::any && job.measuringPass) return;
        if (move.motion == kTravel) {
            penToHead(st);
        } else if (move.motion == kDot) {
            dotStep(st, sinks.drawing, move.drawPower, move.powerFactor);
        } else {
            engraveStep(st, sinks.drawing, move.drawPower, move.powerFactor);
        }
    }
}

// executeMove for a work move whose time was given already, for the whole
// of which it is a part (an arc's chords: timeArc, firmwareArc): the segment
// handler without the time, then the pen step.
GCODE_ALWAYS_INLINE void executeTimedElsewhere(LineFields& st, Bounds& box, MoveSinks& sinks, const Move& move) {
    st.prevX = st.posX;
    st.prevY = st.posY;
    placeSegmentIn(st, box, kWork, move.x, move.y, move.feed, move.power, move.hasEndPoint);
    if (!job.measuringPass) engraveStep(st, sinks.drawing, move.drawPower, move.powerFactor);
}
