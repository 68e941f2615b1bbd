// The firmware time model: how long a GRBL 1.1 style controller in laser mode
// takes for a job's straight moves, with its lookahead planner, junction
// speeds and trapezoid speed profiles. Plain records and free functions on
// the C++ standard library alone; the caller owns the FirmwarePlanner (the job
// record holds one) and feeds it every move in machine units (mm), in order.
//
//   FirmwarePlanner planner;
//   plannerStart(planner, machine);            // a job starts: at rest at 0, 0
//   plannerMove(planner, x, y, feed, rapid);   // every G0/G1 or chord, lit or not
//   plannerStop(planner);                      // M3/M4/M5, S alone on a line
//   plannerDwell(planner, seconds);            // G4 P
//   double seconds = plannerFinish(planner);   // program end
//
// None of these allocates except plannerStart, and only when the ring needs
// more slots than any earlier job of the same planner. A move costs a small
// constant time, however full the ring.
#pragma once

#include <cstdint>
#include <vector>

// The controller's settings, in its own units; the defaults are GRBL's
// stock ones for a small machine.
struct FirmwareMachine {
    double maxRate[2] = {6000, 6000};       // mm/min: top speed of the X and Y axes ($110, $111)
    double acceleration[2] = {1000, 1000};  // mm/s²: of the X and Y axes ($120, $121)
    double junctionDeviation = 0.01;        // mm: how far a corner may be rounded ($11)
    double stepsPerUnit = 80;               // steps/mm, both axes ($100, $101)
    int32_t plannerBlocks = 16;             // blocks in the buffer; plannerBlocks - 1 moves are planned ahead
};

// Bounds of firmwareMachineValid: wide enough for any machine, narrow enough
// that no time, speed or distance the planner works out can overflow.
constexpr double kFirmwareSettingMin = 1e-6;
constexpr double kFirmwareSettingMax = 1e9;
constexpr int32_t kFirmwareBlocksMin = 2;
constexpr int32_t kFirmwareBlocksMax = 256;

// True when every number of the machine (both maxRate, both acceleration,
// junctionDeviation, stepsPerUnit) is finite and within kFirmwareSettingMin ..
// kFirmwareSettingMax, and plannerBlocks is within 2 .. 256. The Node face
// checks a JavaScript number for being an integer before it stores it in
// plannerBlocks.
bool firmwareMachineValid(const FirmwareMachine& machine);

// One planned move, as the controller holds it until it has executed it.
struct PlannerBlock {
    double millimeters;       // mm: length, from the step counts
    double acceleration;      // mm/s²: every axis's limit, along the move
    double inverseAccel;      // s²/mm: 1 / acceleration
    double topSpeed;          // mm/s: every axis's top speed, along the move
    double nominalSpeed;      // mm/s: the feed, capped at topSpeed
    double inverseNominal;    // s/mm: 1 / nominalSpeed
    double twoAccelMm;        // mm²/s²: 2 × acceleration × millimeters, what speed² may change by
    double maxEntrySpeedSqr;  // mm²/s²: the junction's limit and both nominal speeds, squared
    double prefix;            // mm²/s²: twoAccelMm summed over the ring's blocks before this one
};

// The whole state of the model. Blocks are numbered in the order they come
// (wrapping at 2^32) and block n lives in ring slot n & ringMask. The block at
// tail executes next, head is the number the next move takes, and the ring
// is full with plannerBlocks - 1 blocks, as the controller's. `window` lists,
// oldest first, the numbers of the blocks whose entry limit can still bind an
// earlier block's entry speed (see planner.cpp).
struct FirmwarePlanner {
    FirmwareMachine machine;          // settings of the job, from plannerStart
    double mmPerStep = 0;             // mm/step: 1 / machine.stepsPerUnit
    std::vector<PlannerBlock> ring;   // slots: the power of two >= plannerBlocks; empty before plannerStart
    std::vector<uint32_t> window;     // block numbers, as many slots as the ring
    uint32_t ringMask = 0;            // ring slots - 1
    uint32_t tail = 0;                // block number: oldest block not yet executed
    uint32_t head = 0;                // block number: the next block's; tail == head when nothing is planned
    uint32_t windowFront = 0;         // window position of the first entry
    uint32_t windowBack = 0;          // window position after the last entry
    double endPrefix = 0;             // mm²/s²: twoAccelMm summed over every block in the ring
    double tailEntrySqr = 0;          // mm²/s²: final entry speed² of the tail block (0 at rest)
    double tailEntrySpeed = 0;        // mm/s: its square root
    int64_t position[2] = {0, 0};     // steps: where the last accepted move ends
    double previousUnit[2] = {0, 0};  // mm/mm: direction of the last accepted move
    double previousNominal = 0;       // mm/s: nominal speed of the last accepted move
    double totalTime = 0;             // seconds: executed blocks and dwells so far; never decreases
};

// A job starts: the planner takes the machine (the defaults when it fails
// firmwareMachineValid), is at rest at 0, 0 with nothing planned, and its time
// is 0. The ring and the window are sized here and nowhere else.
void plannerStart(FirmwarePlanner& planner, const FirmwareMachine& machine);

// One straight move to (x, y) in mm. A rapid move runs at the axes' top speed
// and ignores feed; a work move runs at feed (mm/min), capped at the top
// speed. Dropped, adding nothing and leaving the position: a move whose target
// rounds (to the nearest step, halves away from zero) to the steps it starts
// from; a work move whose feed is 0, negative or NaN, which the firmware
// refuses; a target that is not finite or lies beyond 2^52 steps. When the
// ring is full the oldest block executes first. A planner never started is
// started with the default machine.
void plannerMove(FirmwarePlanner& planner, double x, double y, double feed, bool rapid);

// The controller synchronises: every planned block executes and the machine
// ends at rest. The next move starts from rest.
void plannerStop(FirmwarePlanner& planner);

// G4: a stop, then the dwell's seconds (a dwell that is not finite or not
// positive adds nothing beyond the stop).
void plannerDwell(FirmwarePlanner& planner, double seconds);

// A position change without motion (G92): a stop, as the firmware
// synchronises on a change of work offsets, then (x, y) in mm is where the
// next move starts. A target the move rules would drop leaves the position.
void plannerSetPosition(FirmwarePlanner& planner, double x, double y);

// Program end: a stop; returns totalTime in seconds. The planner may go on
// with more moves afterwards.
double plannerFinish(FirmwarePlanner& planner);
