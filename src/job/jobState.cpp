#include "job/jobState.h"

#include <new>

JobState job;

void resetJobState() {
    // Rebuilt in place: the record is too large to pass through a temporary on the stack.
    job.~JobState();
    new (&job) JobState();
}
