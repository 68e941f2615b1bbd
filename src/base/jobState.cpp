#include "base/jobState.h"

JobState job;

void resetJobState() {
    job = JobState{};
}
