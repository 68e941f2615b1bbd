// Where the moves' timing goes: the queues of the plotting pass's timing
// thread, handed down by the job runner (null: time in place).
#pragma once

#include "parallel/handOff.h"

struct TimedMove;       // motion/segment.h
struct PlannerCommand;  // motion/firmwareTime.h
struct PlannerStep;     // base/plannerRecord.h

struct MotionSinks {
    // The classic model's timing thread; while it runs it alone touches the
    // timing run, and the pass keeps track of whether the queued run has points.
    HandOff<TimedMove>* timing = nullptr;
    bool timedRunHasPoints = false;
    // The firmware model's planner on the timing thread, and, where it runs
    // in two stages, the second stage's thread, fed by the first (in three,
    // the middle one's sits between them, motion/firmwareTime.cpp).
    HandOff<PlannerCommand>* planner = nullptr;
    HandOff<PlannerStep>* plannerSteps = nullptr;
};
