// The records of the firmware time model (see motion/planner.h for the
// functions on them). They live here, below the job record, which holds a
// planner and the machine of the current call.
#pragma once

#include <cstdint>
#include <vector>

// The controller's settings, in its own units; the defaults are GRBL's
// stock ones for a small machine.
struct FirmwareMachine {
    double maxRate[3] = {6000, 6000, 6000};       // mm/min: top speed of the X, Y and Z axes ($110-$112)
    double acceleration[3] = {1000, 1000, 1000};  // mm/s²: of the X, Y and Z axes ($120-$122)
    double junctionDeviation = 0.01;        // mm: how far a corner may be rounded ($11)
    double stepsPerUnit = 80;               // steps/mm, every axis ($100-$102)
    int32_t plannerBlocks = 16;             // blocks in the buffer; plannerBlocks - 1 moves are planned ahead
    bool dwellMs = false;                   // G4 P in milliseconds, else seconds (as GRBL)
};

// One planned move, as the controller holds it until it has executed it: a
// cache line, what the profile and the passes read of it.
struct alignas(64) PlannerBlock {
    double millimeters;       // mm: length, from the step counts
    double inverseAccel;      // s²/mm: 1 / the acceleration along the move
    double nominalSpeed;      // mm/s: the feed, capped at the top speed along the move
    double inverseNominal;    // s/mm: 1 / nominalSpeed
    double twoAccelMm;        // mm²/s²: 2 × acceleration × millimeters, what speed² may change by
    double maxEntrySpeedSqr;  // mm²/s²: the junction's limit and both nominal speeds, squared
    double prefix;            // mm²/s²: twoAccelMm summed over the ring's blocks before this one
    double limitKey;          // mm²/s²: maxEntrySpeedSqr + prefix, kept with the prefix (planner.cpp)
};

// What the planner's geometry stage hands its sequential stage, in order,
// when the two run on two threads (motion/planner.h): a block worked out
// from its move and the one before it, or an operation on the ring. The
// sequential stage takes the block's inverses itself, a repeatedBlock's
// values from its newest block, and finishes a junctionBlock's junction
// speed (the second half of its roots and divisions).
enum class PlannerStepKind : uint64_t { block, repeatedBlock, junctionBlock, stop, dwell, time };
struct alignas(16) PlannerStep {
    double millimeters;       // a block's length, mm
    double acceleration;      // mm/s²: along it
    double nominalSpeed;      // mm/s
    double maxEntrySpeedSqr;  // mm²/s²; a junctionBlock's: the slower nominal speed, squared
    double seconds;           // a dwell's, or a cruise's time
    PlannerStepKind kind;
    double junction[3];       // a junctionBlock's: the unit vector from the previous direction to its own
    double cosTheta;          // and the cosine of the angle between them
};

// What the first of three planner stages hands the second (motion/planner.h):
// a move's length and direction, worked out from its steps, or a cruise's
// direction, a stop or a dwell. One cache line.
// unfinishedMove: in a PlannerBatch, a move whose length and direction are
// still to be worked out from the step deltas (mm) in unit.
enum class PlannerDirectionKind : uint64_t { move, repeatedMove, cruise, stop, dwell, unfinishedMove };
struct alignas(16) PlannerDirection {
    double millimeters;   // a move's length, mm
    double unit[3];       // mm/mm: its direction, or a cruise's (in its plane)
    double feed;          // mm/min: a move's or a cruise's
    double seconds;       // a dwell's, or a cruise's time
    PlannerDirectionKind kind;
    uint64_t rapid;       // 1: a rapid move
};

// The planner's three stages on one thread, a batch of commands at a time
// (motion/planner.h): the first stage's directions as the commands come,
// and the steps the other two make of them when the batch runs.
constexpr uint32_t kPlannerBatch = 64;
struct PlannerBatch {
    PlannerDirection directions[kPlannerBatch];
    PlannerStep steps[kPlannerBatch];
    uint32_t count = 0;  // directions waiting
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
    int64_t position[3] = {0, 0, 0};     // steps: where the last accepted move ends
    double previousUnit[3] = {0, 0, 0};  // mm/mm: direction of the last accepted move
    double previousNominal = 0;       // mm/s: nominal speed of the last accepted move
    // The newest block's limits along its direction and its nominal speed
    // (0 before the first), which a move in the same direction or at the
    // same speed takes instead of dividing again.
    double lastAccel = 0;             // mm/s²
    double lastInverseAccel = 0;      // s²/mm
    double lastTopSpeed = 0;          // mm/s; NaN: not worked out (below topFloor, see planner.cpp)
    double lastNominal = 0;           // mm/s
    double lastInverseNominal = 0;    // s/mm
    double lastMillimeters = 0;       // mm: the newest block's length
    double lastTwoAccelMm = 0;        // mm²/s²: and its twoAccelMm
    // Blocks in the ring as the geometry stage counts them (head - tail
    // once the sequential stage has caught up): from it alone the stage
    // knows whether the next block starts from rest.
    uint32_t queuedBlocks = 0;
    // The last coordinates rounded to steps, per axis, and their steps: a
    // raster row repeats its Y (and Z) on every move. NaN before the first.
    double roundedMm[3] = {0, 0, 0};
    int64_t roundedSteps[3] = {0, 0, 0};
    // The last accepted move, for the next one that repeats it (the same
    // steps on every axis, the same feed and kind): all {0, 0, 0} when
    // there is none to repeat, as after plannerStart or a cruise.
    int64_t repeatSteps[3] = {0, 0, 0};
    double repeatFeed = 0;
    bool repeatRapid = false;
    // The last exit and peak speeds² a repeated move's execution took the
    // roots of, and the roots: along a raster row they repeat.
    double rootedSqr[2] = {0, 0};
    double roots[2] = {0, 0};
    // Whether every axis has the same top speed, and the same acceleration:
    // the limit along a direction then takes one division, not one an axis.
    bool sameRates = false;
    bool sameAccels = false;
    // mm/s: no top speed along any direction is lower, so a work move at a
    // feed up to it runs at its feed without the top speed worked out.
    double topFloor = 0;
    // False: from the next plannerStart on, every move takes the general path
    // (none of the shortcuts above; tests compare the two). plannerStart
    // leaves it as it is.
    bool shortcuts = true;
    double totalTime = 0;             // seconds: executed blocks and dwells so far; never decreases
};
