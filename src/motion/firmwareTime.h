// The firmware time model on the job record. The dialects say what the
// controller would be sent (moves, stops, dwells, position changes);
// in the plotting pass of a job with timeModel firmware the planner
// (motion/planner.h) times it, in mm, and its total becomes totalTime. In
// any other pass, or with the classic model, every function here does nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>

#include "base/jobState.h"
#include "motion/motionSinks.h"

// One planner operation on the timing thread, in mm.
struct alignas(16) PlannerCommand {
    double x, y;    // mm: a move's end, or G92's new position
    double value;   // a move's feed (mm/min), a dwell's seconds
    uint64_t kind;  // work move, rapid move, stop, dwell, position (firmwareTime.cpp)
    double z;       // mm: with x and y
    uint64_t unused;
};

// Whether this pass feeds the planner.
inline bool firmwareTimed() { return job.timeModel == TimeModel::firmware && !job.measuringPass; }

// The plotting pass starts: the planner takes the call's machine and is at
// rest at 0, 0 (where the pass starts too), in mm, its time 0. `batched`:
// the planner runs a batch of commands at a time, on one thread or on its
// stages' threads (each stage with a batch of its own, run when full and
// at the end of each batch its hand-off delivers); else a move at a time.
void startFirmwareTime(bool batched = false);

// Where the thread plan gives the plotting pass a timing thread, the
// planner runs on it (sinks.planner): every function here hands it the
// operation in order, and meanwhile that thread alone touches
// job.firmware.planner. With `stages` 2 the planner runs on two threads
// (motion/planner.h): the first (sinks.planner) works out the blocks on
// job.firmware.geometry and hands them to the second (sinks.plannerSteps),
// which alone touches job.firmware.planner; one thread when a second cannot
// be started. With `stages` 3 on three: the first (sinks.planner) works out
// each move's length and direction on a record of its own and hands them
// to the second (a hand-off of its own), which works out the blocks on
// job.firmware.geometry for the third; two threads when a third cannot be
// started. False (and the planner runs in place) when no thread can be
// started.
bool startFirmwareThread(MotionSinks& sinks, size_t stages = 1);

// Runs what is queued and stops the threads; returns what the planner threw
// (nothing it does allocates, so nothing is expected).
std::exception_ptr finishFirmwareThread(MotionSinks& sinks);

// A motion command ending at (x, y, z), job units (the classic dialect's Z
// is 0), at feed (job units per minute), with the power the segment handler
// gets. One without coordinate
// words is no move; when its power differs from the last one seen, the
// controller synchronises (an S change on a line without motion). Called by
// the segment handler, which has checked firmwareTimed.
void firmwareMove(const MotionSinks& sinks, double x, double y, double z, double feed, bool rapid, bool hasCoordinates,
                  double power);

struct ArcPlan;

// An arc's plan.chords chords as work moves at `feed` with `power`, as
// firmwareMove would get them one by one. Where the chords are many, each
// turns the machine too little for its junction to limit the speed and the
// planner's buffer lets it cruise, the chords between the first and last
// plannerBlocks + 4 are not planned one by one: they cruise at their nominal
// speeds, and their time is summed in closed form (plannerCruise).
// A helical arc (startZ and endZ differ, mm) has Z spread evenly over its
// chords, each planned one by one. Returns how many chords it planned one by one.
uint32_t firmwareArc(const MotionSinks& sinks, const ArcPlan& plan, double feed, double power, double startZ,
                     double endZ);

// A laser command (M3, M4, M5): a stop; `power` is the power in force after it.
void firmwareLaser(const MotionSinks& sinks, double power);

// The controller synchronises (a laser command, or an S change on a line
// without motion, in a dialect that sees those itself).
void firmwareStop(const MotionSinks& sinks);

// G4: a stop and the dwell's seconds.
void firmwareDwell(const MotionSinks& sinks, double seconds);

// G92: a stop; the next move starts at (x, y, z), job units.
void firmwareSetPosition(const MotionSinks& sinks, double x, double y, double z = 0);

// Program end: totalTime becomes the planner's total, in seconds.
void finishFirmwareTime();
