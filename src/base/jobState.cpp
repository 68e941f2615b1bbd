/*
 * Defines the shared job record, with one full reset and one partial reset that leaves jobCancel
 * alone.
 */
#include "base/jobState.h"

JobState job;
std::atomic<bool> jobCancel{false};

void resetJobState() {
    job = JobState{};
    jobCancel = false;
}

void startJob() {
    job.totalTime = 0;
    job.arcMostTimed = job.arcMostDrawn = 0;
    job.line.posX = job.line.posY = 0;
    job.line.power = 0;
    job.line.engraveRunOpen = false;
    job.totalLines = 0;
    job.canvas.reset();
    job.grayCanvas = false;
    // Zeros would not do: boundsEmpty needs min above max, and 0 > 0 is false.
    job.bounds = emptyBounds();
    job.measuringPass = true;
    job.measuredPlainMoves = 0;
    job.runPoints.clear();
    job.warnings.clear();
    job.lineNumber = 0;
    job.pixelSignY = 1;
}
