#include "motion/firmwareTime.h"

#include "base/streaming.h"
#include "motion/planner.h"
#include "parallel/handOff.h"

namespace {

constexpr double kMmPerInch = 25.4;

// PlannerCommand::kind.
constexpr uint64_t kWorkMove = 0;
constexpr uint64_t kRapidMove = 1;
constexpr uint64_t kStop = 2;
constexpr uint64_t kDwell = 3;        // value: seconds
constexpr uint64_t kSetPosition = 4;

void runCommand(const PlannerCommand& command) {
    FirmwarePlanner& planner = job.firmware.planner;
    switch (command.kind) {
        case kWorkMove:
        case kRapidMove:
            plannerMove(planner, command.x, command.y, command.value, command.kind == kRapidMove);
            break;
        case kStop: plannerStop(planner); break;
        case kDwell: plannerDwell(planner, command.value); break;
        case kSetPosition: plannerSetPosition(planner, command.x, command.y); break;
    }
}

// To the planner, in place or through the timing thread, in order.
void plan(const MotionSinks& sinks, double x, double y, double value, uint64_t kind) {
    HandOff<PlannerCommand>* const thread = sinks.planner;
    if (!thread) {
        runCommand({x, y, value, kind});
        return;
    }
    PlannerCommand& command = nextCommand(*thread);
    streamPair(&command.x, x, y);
    streamPair(&command.value, value, kind);
    commitCommand(*thread);
}

}  // namespace

void startFirmwareTime() {
    if (!firmwareTimed()) return;
    FirmwareTiming& fw = job.firmware;
    plannerStart(fw.planner, job.machine);
    fw.mmPerUnit = 1;
    fw.power = job.line.power;
}

bool startFirmwareThread(MotionSinks& sinks) {
    if (!sinks.planner) sinks.planner = startHandOff<PlannerCommand>(runCommand);
    return sinks.planner != nullptr;
}

std::exception_ptr finishFirmwareThread(MotionSinks& sinks) {
    return finishHandOff(sinks.planner);
}

void firmwareMove(const MotionSinks& sinks, double x, double y, double feed, bool rapid, bool hasCoordinates, double power) {
    FirmwareTiming& fw = job.firmware;
    if (hasCoordinates) {
        const double unit = fw.mmPerUnit;
        plan(sinks, x * unit, y * unit, feed * unit, rapid ? kRapidMove : kWorkMove);
    } else if (power != fw.power) {
        plan(sinks, 0, 0, 0, kStop);
    }
    fw.power = power;
}

void firmwareLaser(const MotionSinks& sinks, double power) {
    if (!firmwareTimed()) return;
    plan(sinks, 0, 0, 0, kStop);
    job.firmware.power = power;
}

void firmwareStop(const MotionSinks& sinks) {
    if (!firmwareTimed()) return;
    plan(sinks, 0, 0, 0, kStop);
}

void firmwareDwell(const MotionSinks& sinks, double seconds) {
    if (!firmwareTimed()) return;
    plan(sinks, 0, 0, seconds, kDwell);
}

void firmwareSetPosition(const MotionSinks& sinks, double x, double y) {
    if (!firmwareTimed()) return;
    const double unit = job.firmware.mmPerUnit;
    plan(sinks, x * unit, y * unit, 0, kSetPosition);
}

void firmwareUnits(bool inches) {
    if (!firmwareTimed()) return;
    job.firmware.mmPerUnit = inches ? kMmPerInch : 1;
}

void finishFirmwareTime() {
    if (!firmwareTimed()) return;
    job.totalTime = plannerFinish(job.firmware.planner);
}
