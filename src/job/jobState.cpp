#include "job/jobState.h"

JobState job;

void resetJobState() {
    job = JobState{};
}
