// The way the tests' jobs read their passes.
#pragma once

#include <cstdlib>
#include <cstring>

#include "job/runJob.h"

// GCODE_TEST_READ=here or =ahead runs every job of the test binary that way
// (ctest runs the job tests once more reading ahead); otherwise the size decides.
inline ReadMode modeFromEnvironment() {
    const char* mode = std::getenv("GCODE_TEST_READ");
    if (mode && std::strcmp(mode, "here") == 0) return ReadMode::here;
    if (mode && std::strcmp(mode, "ahead") == 0) return ReadMode::readAhead;
    return ReadMode::automatic;
}

// Puts the plan back as it was when the scope ends, also when an assertion
// returns early.
struct PlanRestorer {
    PassPlan saved = passPlan();
    ~PlanRestorer() { setPassPlan(saved); }
};
