#include "base/jobState.h"

#include <limits>

JobState job;

void resetJobState() {
    job = JobState{};
}

void startJob() {
    constexpr double kInfinity = std::numeric_limits<double>::infinity();
    job.totalTime = 0;
    job.line.posX = job.line.posY = 0;
    job.line.power = 0;
    job.line.engraveRunOpen = false;
    job.totalLines = 0;
    job.canvas.reset();
    job.grayCanvas = false;
    job.bounds = {kInfinity, kInfinity, -kInfinity, -kInfinity};
    job.measuringPass = true;
    job.runPoints.clear();
}
