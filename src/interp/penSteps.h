// The pen steps both dialects take after a move: an engraving run continues
// on the Canvas where the last work move ended, a dot is stamped where the
// head is.
#pragma once

#include "base/alwaysInline.h"
#include "base/jobState.h"
#include "motion/segment.h"
#include "raster/drawAhead.h"

inline double pixelX(double x) { return x * job.scale + job.originPxX; }
inline double pixelY(double y) { return y * job.scale + job.originPxY; }

// The s word stores at most full power.
constexpr double kMaxWordPower = 1000.0;

// While the job record says lines may take a dialect's plain-move path:
// outside knife mode and without swapped axes.
inline bool plainMovesApply() {
    return !job.header.knifeStart && !job.header.swapAxes;
}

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
GCODE_ALWAYS_INLINE void engraveStep(LineFields& st, double power) {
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
        drawLine(st.penX, st.penY, endX, endY, power, job.header.powerFactor);
    }
    st.penX = endX;
    st.penY = endY;
}

// Runs after a G25 move, with posX/posY at the dot. The pen stays where the
// engraving run left it.
inline void dotStep(const LineFields& st, double power) {
    if (power != 0) {
        drawDot(pixelX(st.posX), pixelY(st.posY), power, job.header.powerFactor);
    }
}
