#include "motion/planner.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr double kSecondsPerMinute = 60.0;
constexpr double kMinFeed = 1.0 / kSecondsPerMinute;  // mm/s: the firmware's slowest feed, 1 mm/min
constexpr double kMinJunctionSqr = 0.0;               // mm²/s²: speed² through a reversal
constexpr double kStraightCos = -0.999999;            // below: a straight junction, no limit
constexpr double kReversalCos = 0.999999;             // above: a reversal, kMinJunctionSqr
constexpr double kNoLimit = std::numeric_limits<double>::infinity();
constexpr double kMaxSteps = 4503599627370496.0;      // 2^52: every step count below is exact

bool settingValid(double value) { return value >= kFirmwareSettingMin && value <= kFirmwareSettingMax; }

int32_t nextIndex(const FirmwarePlanner& p, int32_t index) {
    return index + 1 == int32_t(p.ring.size()) ? 0 : index + 1;
}

int32_t previousIndex(const FirmwarePlanner& p, int32_t index) {
    return (index == 0 ? int32_t(p.ring.size()) : index) - 1;
}

// lround for |value| <= 2^52, without the library call: the fraction left
// after truncation is exact there.
int64_t roundToStep(double value) {
    int64_t steps = int64_t(value);
    const double fraction = value - double(steps);
    if (fraction >= 0.5) ++steps;
    if (fraction <= -0.5) --steps;
    return steps;
}

// The largest value along the unit vector (ux, uy) that keeps every axis
// within its own limit.
double limitAlong(const double (&limit)[2], double ux, double uy) {
    double value = kNoLimit;
    if (ux != 0) value = std::min(value, std::fabs(limit[0] / ux));
    if (uy != 0) value = std::min(value, std::fabs(limit[1] / uy));
    return value;
}

// The highest speed², mm²/s², at which the machine may pass from a move along
// the unit vector `previous` into one along (ux, uy): the corner is rounded
// by a circle that stays within junctionDeviation of it, taken at the
// centripetal acceleration the axes allow in the corner's direction. No
// trigonometry: sin(theta / 2) comes from the half-angle identity.
double junctionSpeedSqr(const FirmwareMachine& m, const double (&previous)[2], double ux, double uy) {
    const double cosTheta = -(previous[0] * ux + previous[1] * uy);
    if (cosTheta > kReversalCos) return kMinJunctionSqr;
    if (cosTheta < kStraightCos) return kNoLimit;
    double jx = ux - previous[0], jy = uy - previous[1];
    const double inverse = 1.0 / std::sqrt(jx * jx + jy * jy);
    jx *= inverse;
    jy *= inverse;
    const double accel = limitAlong(m.acceleration, jx, jy);
    const double sinHalf = std::sqrt(0.5 * (1.0 - cosTheta));
    return std::max(kMinJunctionSqr, accel * m.junctionDeviation * sinHalf / (1.0 - sinHalf));
}

// Speed profile of one executed block (speeds in mm/s):
//
//   speed
//     ^     nominal +-----------+           accelerate at `acceleration`,
//     |            /             \          cruise at nominal, brake
//     |     entry +               \         to the exit speed (the next
//     |           |                + exit   block's entry speed)
//     |           |                |
//     +-----------+----------------+--> time
//
//   too short to reach nominal: a triangle, accelerate to the peak speed at
//   which braking at once still ends at the exit speed.
//
// Over a ramp speed² changes linearly with distance, d = (v1² - v0²) / 2a,
// and the ramp takes d / ((v0 + v1) / 2), which stays precise when the two
// speeds are close.
double blockTime(const PlannerBlock& b, double exitSqr) {
    const double entrySqr = b.entrySpeedSqr;
    const double entry = std::sqrt(entrySqr);
    const double exit = std::sqrt(exitSqr);
    const double halfInverseAccel = 0.5 / b.acceleration;
    const double nominalSqr = b.nominalSpeed * b.nominalSpeed;
    const double accelMm = (nominalSqr - entrySqr) * halfInverseAccel;
    const double brakeMm = (nominalSqr - exitSqr) * halfInverseAccel;
    const double cruiseMm = b.millimeters - accelMm - brakeMm;
    if (cruiseMm > 0) {
        const double nominal = b.nominalSpeed;
        return 2.0 * accelMm / (entry + nominal) + cruiseMm / nominal + 2.0 * brakeMm / (nominal + exit);
    }
    // Planned entry and exit speeds are always within reach of each other;
    // the floor keeps rounding from making a ramp of negative length.
    const double peakSqr = std::max({0.5 * (entrySqr + exitSqr + b.twoAccelMm), entrySqr, exitSqr});
    const double peak = std::sqrt(peakSqr);
    if (peak == 0) return 0;
    return 2.0 * (peakSqr - entrySqr) * halfInverseAccel / (entry + peak) +
           2.0 * (peakSqr - exitSqr) * halfInverseAccel / (peak + exit);
}

// Executes (times) the block at tail with the exit speed the plan gives it
// now, and frees its slot; the block after it becomes the first and its entry
// speed is final.
void executeOldest(FirmwarePlanner& p) {
    const int32_t after = nextIndex(p, p.tail);
    const double exitSqr = after == p.head ? 0.0 : p.ring[size_t(after)].entrySpeedSqr;
    p.totalTime += blockTime(p.ring[size_t(p.tail)], exitSqr);
    if (p.tail == p.planned) p.planned = after;
    p.tail = after;
}

// Replans entry speeds after a block was added at the end, as the firmware's
// planner does:
//  1. reverse, from the new block (which must be able to stop within itself)
//     back to `planned`: no entry speed above the one from which the block
//     can still brake to the next block's entry speed;
//  2. forward, from `planned`: no entry speed above the one the block before
//     can accelerate to.
// Blocks up to `planned` cannot gain from any later block: they accelerate
// at full acceleration or enter at their limit, so both passes stop there and
// a long job costs a few blocks per move, not the whole ring.
void recalculate(FirmwarePlanner& p) {
    int32_t index = previousIndex(p, p.head);
    if (index == p.planned) return;  // the new block alone is plannable
    PlannerBlock* current = &p.ring[size_t(index)];
    current->entrySpeedSqr = std::min(current->maxEntrySpeedSqr, current->twoAccelMm);
    index = previousIndex(p, index);
    while (index != p.planned) {
        const PlannerBlock* next = current;
        current = &p.ring[size_t(index)];
        if (current->entrySpeedSqr != current->maxEntrySpeedSqr) {
            current->entrySpeedSqr = std::min(current->maxEntrySpeedSqr, next->entrySpeedSqr + current->twoAccelMm);
        }
        index = previousIndex(p, index);
    }

    PlannerBlock* next = &p.ring[size_t(p.planned)];
    for (index = nextIndex(p, p.planned); index != p.head; index = nextIndex(p, index)) {
        current = next;
        next = &p.ring[size_t(index)];
        if (current->entrySpeedSqr < next->entrySpeedSqr) {
            const double reachable = current->entrySpeedSqr + current->twoAccelMm;
            if (reachable < next->entrySpeedSqr) {
                next->entrySpeedSqr = reachable;
                p.planned = index;  // accelerating all the way: final
            }
        }
        if (next->entrySpeedSqr == next->maxEntrySpeedSqr) p.planned = index;
    }
}

// Step position of a coordinate in mm; false when the firmware could not
// hold it.
bool toSteps(const FirmwareMachine& m, double mm, int64_t& steps) {
    const double value = mm * m.stepsPerUnit;
    if (!(std::fabs(value) <= kMaxSteps)) return false;  // also NaN
    steps = roundToStep(value);
    return true;
}

}  // namespace

bool firmwareMachineValid(const FirmwareMachine& m) {
    return settingValid(m.maxRate[0]) && settingValid(m.maxRate[1]) && settingValid(m.acceleration[0]) &&
           settingValid(m.acceleration[1]) && settingValid(m.junctionDeviation) && settingValid(m.stepsPerUnit) &&
           m.plannerBlocks >= kFirmwareBlocksMin && m.plannerBlocks <= kFirmwareBlocksMax;
}

void plannerStart(FirmwarePlanner& p, const FirmwareMachine& machine) {
    p.machine = firmwareMachineValid(machine) ? machine : FirmwareMachine{};
    p.ring.assign(size_t(p.machine.plannerBlocks), PlannerBlock{});  // keeps a big enough allocation
    p.tail = p.head = p.planned = 0;
    p.position[0] = p.position[1] = 0;
    p.previousUnit[0] = p.previousUnit[1] = 0;
    p.previousNominal = 0;
    p.totalTime = 0;
}

void plannerMove(FirmwarePlanner& p, double x, double y, double feed, bool rapid) {
    if (p.ring.empty()) plannerStart(p, FirmwareMachine{});
    const FirmwareMachine& m = p.machine;

    // 1. Steps: the move's length and direction come from the step counts,
    //    as the firmware moves whole steps.
    if (!rapid && !(feed > 0)) return;
    int64_t target[2];
    if (!toSteps(m, x, target[0]) || !toSteps(m, y, target[1])) return;
    const int64_t stepsX = target[0] - p.position[0];
    const int64_t stepsY = target[1] - p.position[1];
    if (stepsX == 0 && stepsY == 0) return;
    const double dx = double(stepsX) / m.stepsPerUnit;
    const double dy = double(stepsY) / m.stepsPerUnit;
    const double mm = std::sqrt(dx * dx + dy * dy);
    const double ux = dx / mm, uy = dy / mm;

    // 2. The block's limits along its direction.
    PlannerBlock block;
    block.millimeters = mm;
    block.acceleration = limitAlong(m.acceleration, ux, uy);
    block.twoAccelMm = 2.0 * block.acceleration * mm;
    const double topSpeed = limitAlong(m.maxRate, ux, uy) / kSecondsPerMinute;
    block.nominalSpeed = std::max(kMinFeed, rapid ? topSpeed : std::min(topSpeed, feed / kSecondsPerMinute));

    // 3. A full ring waits for its oldest block.
    if (nextIndex(p, p.head) == p.tail) executeOldest(p);

    // 4. The junction with the previous block; with nothing planned the
    //    machine is at rest and the block starts from rest.
    double junctionSqr = kMinJunctionSqr;
    if (p.head != p.tail) junctionSqr = junctionSpeedSqr(m, p.previousUnit, ux, uy);
    const double slower = std::min(block.nominalSpeed, p.previousNominal);
    block.maxEntrySpeedSqr = std::min(junctionSqr, slower * slower);
    block.entrySpeedSqr = 0;

    // 5. Append and replan.
    p.ring[size_t(p.head)] = block;
    p.head = nextIndex(p, p.head);
    p.position[0] = target[0];
    p.position[1] = target[1];
    p.previousUnit[0] = ux;
    p.previousUnit[1] = uy;
    p.previousNominal = block.nominalSpeed;
    recalculate(p);
}

void plannerStop(FirmwarePlanner& p) {
    while (p.tail != p.head) executeOldest(p);
}

void plannerDwell(FirmwarePlanner& p, double seconds) {
    plannerStop(p);
    if (seconds > 0 && std::isfinite(seconds)) p.totalTime += seconds;
}

void plannerSetPosition(FirmwarePlanner& p, double x, double y) {
    if (p.ring.empty()) plannerStart(p, FirmwareMachine{});
    plannerStop(p);
    int64_t target[2];
    if (!toSteps(p.machine, x, target[0]) || !toSteps(p.machine, y, target[1])) return;
    p.position[0] = target[0];
    p.position[1] = target[1];
}

double plannerFinish(FirmwarePlanner& p) {
    plannerStop(p);
    return p.totalTime;
}
