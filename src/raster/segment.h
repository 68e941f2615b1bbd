// Per-move accounting: bounds of the lit toolpath, feed slots, position,
// motion class and the acceleration-based time estimate.
#pragma once

#include "job/jobState.h"

// Motion classes passed by the interpreter.
constexpr int kTravel = 0; // G0, feed slot 0
constexpr int kWork = 1;   // G1, G2, G3, feed slot 1
constexpr int kDot = 25;   // G25, feed slot 1

// Accounts one executed motion command ending at (x, y) in job units, with
// its feed (job units per minute) and power. On return posX/posY hold (x, y)
// and motionCode holds the class.
void handleSegment(int motionClass, double x, double y, double feed, double power, bool hasCoordinates);

// Times and closes the open timing run with the run's own feed as the closing
// feed. The job runner calls it at the end of the plotting pass so that a
// job's time includes its last run and no run carries into the next job.
void closeRun();

// The corner angle at `at` in degrees, from the arc tangents of the directions
// back to `prev` and on to `next`, folded into 0..180.
double cornerAngle(const RunPoint& prev, const RunPoint& at, const RunPoint& next);

// Whether the machine stops at `at` (cornerAngle below 175 degrees), decided
// without arc tangents wherever that is safe; always equal to the angle test.
bool cornerStops(const RunPoint& prev, const RunPoint& at, const RunPoint& next);
