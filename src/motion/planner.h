// The firmware time model: how long a GRBL 1.1 style controller in laser mode
// takes for a job's straight moves, with its lookahead planner, junction
// speeds and trapezoid speed profiles. Plain records and free functions on
// the C++ standard library alone; the caller owns the FirmwarePlanner (the job
// record holds one) and feeds it every move in machine units (mm), in order.
//
//   FirmwarePlanner planner;
//   plannerStart(planner, machine);            // a job starts: at rest at 0, 0
//   plannerMove(planner, x, y, feed, rapid, z); // every G0/G1 or chord, lit or not
//   plannerStop(planner);                      // M3/M4/M5, S alone on a line
//   plannerDwell(planner, seconds);            // G4 P
//   double seconds = plannerFinish(planner);   // program end
//
// None of these allocates except plannerStart, and only when the ring needs
// more slots than any earlier job of the same planner. A move costs a small
// constant time, however full the ring.
#pragma once

#include <cstdint>

#include "base/plannerRecord.h"

// Bounds of firmwareMachineValid: wide enough for any machine, narrow enough
// that no time, speed or distance the planner works out can overflow.
constexpr double kFirmwareSettingMin = 1e-6;
constexpr double kFirmwareSettingMax = 1e9;
constexpr int32_t kFirmwareBlocksMin = 2;
constexpr int32_t kFirmwareBlocksMax = 256;

// True when every number of the machine (the three maxRate, the three
// acceleration, junctionDeviation, stepsPerUnit) is finite and within kFirmwareSettingMin ..
// kFirmwareSettingMax, and plannerBlocks is within 2 .. 256. The Node face
// checks a JavaScript number for being an integer before it stores it in
// plannerBlocks.
bool firmwareMachineValid(const FirmwareMachine& machine);

// A job starts: the planner takes the machine (the defaults when it fails
// firmwareMachineValid), is at rest at 0, 0 with nothing planned, and its time
// is 0. The ring and the window are sized here and nowhere else.
void plannerStart(FirmwarePlanner& planner, const FirmwareMachine& machine);

// One straight move to (x, y, z) in mm, Z a third axis as in GRBL: its
// length and direction, and so its speed and acceleration limits and its
// junctions, are three-dimensional. A rapid move runs at the axes' top speed
// and ignores feed; a work move runs at feed (mm/min) along the move, capped
// at the top speed. Dropped, adding nothing and leaving the position: a move whose target
// rounds (to the nearest step, halves away from zero) to the steps it starts
// from; a work move whose feed is 0, negative or NaN, which the firmware
// refuses; a target that is not finite or lies beyond 2^52 steps. When the
// ring is full the oldest block executes first. A planner never started is
// started with the default machine.
void plannerMove(FirmwarePlanner& planner, double x, double y, double feed, bool rapid, double z = 0);

// Moves that are not planned one by one, because they cruise: a chain of
// short moves each turning too little for its junction to limit the speed,
// each long enough for the planner's buffer to let it run at its nominal
// speed. Adds `seconds` (their time, which the caller worked out) and leaves
// the planner as after them: at (x, y) in mm, heading from (fromX, fromY),
// at the nominal speed `feed` (mm/min) gives that way. The blocks in the ring
// stay; they execute as the next moves come.
void plannerCruise(FirmwarePlanner& planner, double fromX, double fromY, double x, double y, double feed,
                   double seconds);

// The nominal speed, mm/s, of a work move at `feed` (mm/min) along the unit
// vector (ux, uy): the feed, capped by the axes' top speeds, at least the
// firmware's slowest feed.
double plannerNominalSpeed(const FirmwareMachine& machine, double feed, double ux, double uy);

// The controller synchronises: every planned block executes and the machine
// ends at rest. The next move starts from rest.
void plannerStop(FirmwarePlanner& planner);

// G4: a stop, then the dwell's seconds (a dwell that is not finite or not
// positive adds nothing beyond the stop).
void plannerDwell(FirmwarePlanner& planner, double seconds);

// A position change without motion (G92): a stop, as the firmware
// synchronises on a change of work offsets, then (x, y, z) in mm is where
// the next move starts. A target the move rules would drop leaves the position.
void plannerSetPosition(FirmwarePlanner& planner, double x, double y, double z = 0);

// Program end: a stop; returns totalTime in seconds. The planner may go on
// with more moves afterwards.
double plannerFinish(FirmwarePlanner& planner);

// The same planner in two stages, for two threads, each with a planner
// record of its own started with the same machine (of which each touches
// only its own fields):
//
//   geometry stage (planner g)                  sequential stage (planner s)
//   plannerMoveGeometry(g, ...) -> step     ->  plannerRunStep(s, step)
//   plannerStopGeometry(g)          {stop}  ->  plannerRunStep(s, step)
//   ...                                         plannerFinish(s)
//
// The geometry stage works out each block from the machine, its move and
// the one before it, and counts the ring to know whether anything is
// planned; the sequential stage keeps the ring, executes blocks and sums the
// time. Every step arithmetic is that of plannerMove, in the same order: the
// total is the same to the bit. plannerMove is the two stages on one record.

// plannerMove's geometry: true, with `step` the block to run, unless the
// move is dropped.
bool plannerMoveGeometry(FirmwarePlanner& g, double x, double y, double feed, bool rapid, double z,
                         PlannerStep& step);

// plannerCruise's geometry: true when the cruise counts, and a step of kind
// time with its seconds is to run.
bool plannerCruiseGeometry(FirmwarePlanner& g, double fromX, double fromY, double x, double y, double feed);

// The geometry of a stop (of plannerStop, plannerDwell) and of
// plannerSetPosition; a step of kind stop (dwell: with its seconds) is to run.
void plannerStopGeometry(FirmwarePlanner& g);
void plannerSetPositionGeometry(FirmwarePlanner& g, double x, double y, double z);

// The geometry stage in two halves, for a third thread before the other
// two, each half with a record of its own started with the same machine:
//
//   direction stage (d)              geometry stage (g)                 sequential stage (s)
//   plannerMoveDirection(d, ...) ->  plannerLimitsStep(g, dir, step) ->  plannerRunStep(s, step)
//
// The first takes the steps, the length and the direction (the position,
// the rounding and the repeat fields of its record); the second the limits,
// the nominal speed and the junction's first half, and counts the ring. A
// cruise's first half is plannerCruiseDirection; a stop, a dwell and a
// position change hand the second a direction of kind stop or dwell (a
// position change after plannerSetPositionGeometry on the first record).
// The arithmetic is plannerMoveGeometry's, in the same order.

// True, with `direction` filled in, unless the move is dropped.
bool plannerMoveDirection(FirmwarePlanner& d, double x, double y, double feed, bool rapid, double z,
                          PlannerDirection& direction);

// True when the cruise counts, with `direction` filled in (its seconds too).
bool plannerCruiseDirection(FirmwarePlanner& d, double fromX, double fromY, double x, double y, double feed,
                            double seconds, PlannerDirection& direction);

// The second half: the step for the sequential stage (every kind gives one).
void plannerLimitsStep(FirmwarePlanner& g, const PlannerDirection& direction, PlannerStep& step);

// The sequential stage: runs one step of the geometry stage.
void plannerRunStep(FirmwarePlanner& s, const PlannerStep& step);

// The three stages on one thread, a batch at a time, with a record each
// (d, g, s as above) and a PlannerBatch: each command's direction into
// batch.directions[batch.count++] (a move's by plannerBatchDirection, a
// cruise's, a stop's, a dwell's as for three threads), and
// plannerRunBatch(g, s, batch) when batch.count is kPlannerBatch and
// before the total is read.
//
// plannerRunBatch works out the batch's lengths and directions, then its
// limits and steps, then its junctions' roots and divisions, then runs the
// steps: the roots and divisions of one move no longer wait for the
// previous move's ring, and each pass takes two moves' at once (SSE2's
// packed instructions, where there are). Every value is the same as one
// move at a time gives.

// plannerMoveDirection for a batch: true unless the move is dropped; a
// move that needs a root has its length and direction left for
// plannerRunBatch (kind unfinishedMove, the step deltas in mm in unit).
bool plannerBatchDirection(FirmwarePlanner& d, double x, double y, double feed, bool rapid, double z,
                           PlannerDirection& direction);

// Runs the batch's directions through the other two stages; empties the batch.
void plannerRunBatch(FirmwarePlanner& g, FirmwarePlanner& s, PlannerBatch& batch);

// plannerRunBatch in its parts, for the stages a batch at a time on threads
// of their own (the batch's count as the stage sets it; neither empties it):
//
//   direction stage (d)            geometry stage (g)            sequential stage (s)
//   plannerBatchDirection(d, ...)
//   plannerFinishDirections(b)  -> plannerBatchSteps(g, b)  ->  plannerRunStep(s, b.steps[i])
//
// with the directions handed from one batch to another between threads
// (each batch's own count, wherever the stage runs it). plannerFinishDirections
// works out b's unfinished moves' lengths and directions; plannerBatchSteps
// makes b.steps of b.directions, all finished, with every junction's limit
// worked out (steps of kind block, not junctionBlock).
void plannerFinishDirections(PlannerBatch& batch);
void plannerBatchSteps(FirmwarePlanner& g, PlannerBatch& batch);
