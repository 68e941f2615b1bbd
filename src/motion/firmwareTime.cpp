#include "motion/firmwareTime.h"

#include "motion/planner.h"

namespace {

constexpr double kMmPerInch = 25.4;

}  // namespace

void startFirmwareTime() {
    if (!firmwareTimed()) return;
    FirmwareTiming& fw = job.firmware;
    plannerStart(fw.planner, job.machine);
    fw.mmPerUnit = 1;
    fw.power = job.line.power;
}

void firmwareMove(double x, double y, double feed, bool rapid, bool hasCoordinates, double power) {
    FirmwareTiming& fw = job.firmware;
    if (hasCoordinates) {
        const double unit = fw.mmPerUnit;
        plannerMove(fw.planner, x * unit, y * unit, feed * unit, rapid);
    } else if (power != fw.power) {
        plannerStop(fw.planner);
    }
    fw.power = power;
}

void firmwareLaser(double power) {
    if (!firmwareTimed()) return;
    plannerStop(job.firmware.planner);
    job.firmware.power = power;
}

void firmwareStop() {
    if (!firmwareTimed()) return;
    plannerStop(job.firmware.planner);
}

void firmwareDwell(double seconds) {
    if (!firmwareTimed()) return;
    plannerDwell(job.firmware.planner, seconds);
}

void firmwareSetPosition(double x, double y) {
    if (!firmwareTimed()) return;
    const double unit = job.firmware.mmPerUnit;
    plannerSetPosition(job.firmware.planner, x * unit, y * unit);
}

void firmwareUnits(bool inches) {
    if (!firmwareTimed()) return;
    job.firmware.mmPerUnit = inches ? kMmPerInch : 1;
}

void finishFirmwareTime() {
    if (!firmwareTimed()) return;
    job.totalTime = plannerFinish(job.firmware.planner);
}
