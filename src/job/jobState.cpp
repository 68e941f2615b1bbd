/*
 * Holds the process-wide job record and cancel flag.
 */
#include "job/jobState.h"

JobState job;
std::atomic<bool> jobCancel{false};

void resetJobState() {
    job = JobState{};
    // A cancel raised before this is lost.
    jobCancel = false;
}
