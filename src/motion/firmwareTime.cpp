#include "motion/firmwareTime.h"

#include <algorithm>
#include <cmath>

#include "base/alwaysInline.h"
#include "base/streaming.h"
#include "motion/arc.h"
#include "motion/planner.h"
#include "parallel/handOff.h"

namespace {

// PlannerCommand::kind.
constexpr uint64_t kWorkMove = 0;
constexpr uint64_t kRapidMove = 1;
constexpr uint64_t kStop = 2;
constexpr uint64_t kDwell = 3;        // value: seconds
constexpr uint64_t kSetPosition = 4;
constexpr uint64_t kCruiseFrom = 5;   // x, y: where the cruise's last move starts; value: seconds
constexpr uint64_t kCruiseTo = 6;     // x, y: where it ends; value: feed (mm/min)

// A step that carries no block.
PlannerStep controlStep(PlannerStepKind kind, double seconds) {
    PlannerStep step{};
    step.kind = kind;
    step.seconds = seconds;
    return step;
}

// The direction stage's record where the planner runs on three threads,
// or a batch at a time. Not in the job record: another planner
// record there moves the fields after it, and the standard dialect's pass
// with them, which made it slower where no planner runs
// (docs/performance.md).
alignas(64) FirmwarePlanner directionPlanner;

// The planner on one thread (in place, or on the timing thread): the three
// stages a batch at a time (motion/planner.h), the batch run when full and
// before the total is read. On two or three threads, the batch of the
// stage after the first.
alignas(64) PlannerBatch plannerBatch;
bool batchedPlanner = false;

void runBatch() { plannerRunBatch(job.firmware.geometry, job.firmware.planner, plannerBatch); }

// The planner on one thread, a move at a time (plannerMove).
void runMove(const PlannerCommand& command) {
    FirmwarePlanner& planner = job.firmware.planner;
    // A cruise comes in two commands; only whoever runs them (the timing
    // thread, or the pass in place) touches the first until the second comes.
    static PlannerCommand cruiseFrom;
    switch (command.kind) {
        case kCruiseFrom: cruiseFrom = command; break;
        case kCruiseTo:
            plannerCruise(planner, cruiseFrom.x, cruiseFrom.y, command.x, command.y, command.value, cruiseFrom.value);
            break;
        case kWorkMove:
        case kRapidMove:
            plannerMove(planner, command.x, command.y, command.value, command.kind == kRapidMove, command.z);
            break;
        case kStop: plannerStop(planner); break;
        case kDwell: plannerDwell(planner, command.value); break;
        case kSetPosition: plannerSetPosition(planner, command.x, command.y, command.z); break;
    }
}

// Hands a step to the sequential stage's thread.
void handOn(const PlannerStep& step, HandOff<PlannerStep>& steps) {
    PlannerStep& next = nextCommand(steps);
    streamPair(&next.millimeters, step.millimeters, step.acceleration);
    streamPair(&next.nominalSpeed, step.nominalSpeed, step.maxEntrySpeedSqr);
    streamPair(&next.seconds, step.seconds, uint64_t(step.kind));
    streamPair(&next.junction[0], step.junction[0], step.junction[1]);
    streamPair(&next.junction[2], step.junction[2], step.cosTheta);
    commitCommand(steps);
}

// The planner on two threads: the first runs the geometry stage of each
// command and hands the steps that come of it to the second, in order.
void runGeometry(const PlannerCommand& command, HandOff<PlannerStep>& steps) {
    FirmwarePlanner& geometry = job.firmware.geometry;
    static PlannerCommand cruiseFrom;  // as in runMove
    PlannerStep step{};  // every field is handed on, the ones a kind leaves as 0
    switch (command.kind) {
        case kCruiseFrom: cruiseFrom = command; return;
        case kCruiseTo:
            if (!plannerCruiseGeometry(geometry, cruiseFrom.x, cruiseFrom.y, command.x, command.y, command.value)) {
                return;
            }
            step = controlStep(PlannerStepKind::time, cruiseFrom.value);
            break;
        case kWorkMove:
        case kRapidMove:
            if (!plannerMoveGeometry(geometry, command.x, command.y, command.value, command.kind == kRapidMove,
                                     command.z, step)) {
                return;
            }
            break;
        case kStop:
            plannerStopGeometry(geometry);
            step = controlStep(PlannerStepKind::stop, 0);
            break;
        case kDwell:
            plannerStopGeometry(geometry);
            step = controlStep(PlannerStepKind::dwell, command.value);
            break;
        case kSetPosition:
            plannerSetPositionGeometry(geometry, command.x, command.y, command.z);
            step = controlStep(PlannerStepKind::stop, 0);
            break;
        default: return;
    }
    handOn(step, steps);
}

// The middle thread of the three, fed by sinks.planner and feeding
// sinks.plannerSteps; kept here rather than in the sinks, which the pass
// hands down everywhere, so that their layout stays as it is.
HandOff<PlannerDirection>* plannerDirections = nullptr;

// The direction stage of a command: false when it makes no direction
// (half a cruise, a dropped move). kBatch: for the planner a batch at a time,
// a move's root and division left for the batch.
template <bool kBatch>
GCODE_ALWAYS_INLINE bool directionOf(const PlannerCommand& command, PlannerDirection& direction) {
    FirmwarePlanner& first = directionPlanner;
    static PlannerCommand cruiseFrom;  // as in runMove
    switch (command.kind) {
        case kCruiseFrom: cruiseFrom = command; return false;
        case kCruiseTo:
            return plannerCruiseDirection(first, cruiseFrom.x, cruiseFrom.y, command.x, command.y, command.value,
                                          cruiseFrom.value, direction);
        case kWorkMove:
        case kRapidMove:
            if constexpr (kBatch) {
                return plannerBatchDirection(first, command.x, command.y, command.value, command.kind == kRapidMove,
                                             command.z, direction);
            } else {
                return plannerMoveDirection(first, command.x, command.y, command.value, command.kind == kRapidMove,
                                            command.z, direction);
            }
        case kStop: direction.kind = PlannerDirectionKind::stop; return true;
        case kDwell:
            direction.kind = PlannerDirectionKind::dwell;
            direction.seconds = command.value;
            return true;
        case kSetPosition:
            plannerSetPositionGeometry(first, command.x, command.y, command.z);
            direction.kind = PlannerDirectionKind::stop;
            return true;
        default: return false;
    }
}

// The planner on three threads: the first runs the direction stage of each
// command and hands the second (which runs runLimits) what comes of it, in
// order.
// Hands a direction to the middle thread.
GCODE_ALWAYS_INLINE void handDirectionOn(const PlannerDirection& direction, HandOff<PlannerDirection>& directions) {
    PlannerDirection& next = nextCommand(directions);
    streamPair(&next.millimeters, direction.millimeters, direction.unit[0]);
    streamPair(&next.unit[1], direction.unit[1], direction.unit[2]);
    streamPair(&next.feed, direction.feed, direction.seconds);
    streamPair(&next.kind, uint64_t(direction.kind), direction.rapid);
    commitCommand(directions);
}

void runDirection(const PlannerCommand& command, HandOff<PlannerDirection>& directions) {
    PlannerDirection direction{};  // every field is handed on, the ones a kind leaves as 0
    if (directionOf<false>(command, direction)) handDirectionOn(direction, directions);
}

// The planner on one thread, in place or on the timing thread.
void runCommand(const PlannerCommand& command) {
    if (!batchedPlanner) {
        runMove(command);
        return;
    }
    if (directionOf<true>(command, plannerBatch.directions[plannerBatch.count]) &&
        ++plannerBatch.count == kPlannerBatch) {
        runBatch();
    }
}

// The stages a batch at a time on two or three threads (batchedPlanner):
// each stage collects what it is handed in a batch of its own and runs it
// when full and at the end of each of its hand-off's batches (its last
// included), so that everything reaches the next stage before that one's
// hand-off is drained. The first of three threads collects its directions
// here; the stage after the first runs its batch in plannerBatch.
alignas(64) PlannerBatch directionBatch;

// The steps of plannerBatch's directions (all finished), to the sequential
// stage's thread.
void handStepsOn(HandOff<PlannerStep>& steps) {
    plannerBatchSteps(job.firmware.geometry, plannerBatch);
    for (uint32_t i = 0; i < plannerBatch.count; ++i) handOn(plannerBatch.steps[i], steps);
    plannerBatch.count = 0;
}

// Two threads: the first collects the directions and makes steps of them.
void finishGeometryBatch(HandOff<PlannerStep>& steps) {
    plannerFinishDirections(plannerBatch);
    handStepsOn(steps);
}

void collectGeometry(const PlannerCommand& command, HandOff<PlannerStep>& steps) {
    if (directionOf<true>(command, plannerBatch.directions[plannerBatch.count]) &&
        ++plannerBatch.count == kPlannerBatch) {
        finishGeometryBatch(steps);
    }
}

// Three threads: the first finishes its batch's directions and hands them
// to the second, which collects them and makes steps of them.
void finishDirectionBatch(HandOff<PlannerDirection>& directions) {
    plannerFinishDirections(directionBatch);
    for (uint32_t i = 0; i < directionBatch.count; ++i) handDirectionOn(directionBatch.directions[i], directions);
    directionBatch.count = 0;
}

void collectDirection(const PlannerCommand& command, HandOff<PlannerDirection>& directions) {
    if (directionOf<true>(command, directionBatch.directions[directionBatch.count]) &&
        ++directionBatch.count == kPlannerBatch) {
        finishDirectionBatch(directions);
    }
}

void collectLimits(const PlannerDirection& direction, HandOff<PlannerStep>& steps) {
    plannerBatch.directions[plannerBatch.count] = direction;
    if (++plannerBatch.count == kPlannerBatch) handStepsOn(steps);
}

void runLimits(const PlannerDirection& direction, HandOff<PlannerStep>& steps) {
    PlannerStep step{};
    plannerLimitsStep(job.firmware.geometry, direction, step);
    handOn(step, steps);
}

void runStep(const PlannerStep& step) { plannerRunStep(job.firmware.planner, step); }

// To the planner, in place or through the timing thread, in order.
void plan(const MotionSinks& sinks, double x, double y, double value, uint64_t kind, double z = 0) {
    HandOff<PlannerCommand>* const thread = sinks.planner;
    if (!thread) {
        runCommand({x, y, value, kind, z, 0});
        return;
    }
    PlannerCommand& command = nextCommand(*thread);
    streamPair(&command.x, x, y);
    streamPair(&command.value, value, kind);
    streamPair(&command.z, z, uint64_t(0));
    commitCommand(*thread);
}

}  // namespace

void startFirmwareTime(bool batched) {
    if (!firmwareTimed()) return;
    FirmwareTiming& fw = job.firmware;
    plannerStart(fw.planner, job.machine);
    plannerStart(fw.geometry, job.machine);
    plannerStart(directionPlanner, job.machine);
    plannerBatch.count = 0;
    batchedPlanner = batched;
    fw.power = job.line.power;
}

namespace {

// A stage's worker: with a batch of its own (collect each command, end at
// the end of each hand-off batch) where the planner is batched, else a
// move at a time (run).
template <typename Command, typename Collect, typename End, typename Run>
HandOff<Command>* startStage(Collect collect, End end, Run run) {
    return batchedPlanner ? startHandOff<Command>(collect, end) : startHandOff<Command>(run);
}

}  // namespace

bool startFirmwareThread(MotionSinks& sinks, size_t stages) {
    if (sinks.planner) return true;
    directionBatch.count = 0;
    // Two stages: the second thread, then the first, which hands it steps.
    if (stages >= 2) sinks.plannerSteps = startHandOff<PlannerStep>([](const PlannerStep& step) { runStep(step); });
    // Three: the middle thread, then the first, which hands it directions.
    if (HandOff<PlannerStep>* const steps = sinks.plannerSteps; steps && stages >= 3) {
        plannerDirections = startStage<PlannerDirection>(
            [steps](const PlannerDirection& direction) { collectLimits(direction, *steps); },
            [steps] { handStepsOn(*steps); },
            [steps](const PlannerDirection& direction) { runLimits(direction, *steps); });
    }
    if (HandOff<PlannerDirection>* const directions = plannerDirections) {
        sinks.planner = startStage<PlannerCommand>(
            [directions](const PlannerCommand& command) { collectDirection(command, *directions); },
            [directions] { finishDirectionBatch(*directions); },
            [directions](const PlannerCommand& command) { runDirection(command, *directions); });
        if (!sinks.planner) finishHandOff(plannerDirections);  // nothing queued yet: two threads
    }
    if (HandOff<PlannerStep>* const steps = sinks.plannerSteps; steps && !sinks.planner) {
        sinks.planner = startStage<PlannerCommand>(
            [steps](const PlannerCommand& command) { collectGeometry(command, *steps); },
            [steps] { finishGeometryBatch(*steps); },
            [steps](const PlannerCommand& command) { runGeometry(command, *steps); });
        if (!sinks.planner) finishHandOff(sinks.plannerSteps);  // nothing queued yet: the planner on one thread
    }
    // Through a lambda, so that the worker's loop over a batch calls the
    // planner directly rather than through a function pointer.
    if (!sinks.planner) {
        sinks.planner = startHandOff<PlannerCommand>([](const PlannerCommand& command) { runCommand(command); });
    }
    return sinks.planner != nullptr;
}

std::exception_ptr finishFirmwareThread(MotionSinks& sinks) {
    // Each stage's last steps are queued once the thread before it has ended.
    std::exception_ptr error = finishHandOff(sinks.planner);
    std::exception_ptr middle = finishHandOff(plannerDirections);
    std::exception_ptr later = finishHandOff(sinks.plannerSteps);
    return error ? error : middle ? middle : later;
}

void firmwareMove(const MotionSinks& sinks, double x, double y, double z, double feed, bool rapid, bool hasCoordinates,
                  double power) {
    FirmwareTiming& fw = job.firmware;
    if (hasCoordinates) {
        plan(sinks, x, y, feed, rapid ? kRapidMove : kWorkMove, z);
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

void firmwareSetPosition(const MotionSinks& sinks, double x, double y, double z) {
    if (!firmwareTimed()) return;
    plan(sinks, x, y, 0, kSetPosition, z);
}

void finishFirmwareTime() {
    if (!firmwareTimed()) return;
    runBatch();
    job.totalTime = plannerFinish(job.firmware.planner);
}

namespace {

// Chords that cruise are not planned one by one where the arc has more than
// this many besides the edges planned as moves.
constexpr uint32_t kCruisedChordsMin = 64;
// The junction between two moves limits the speed unless they turn by less
// than 1.41421e-3 radians (planner.cpp: kStraightCos, -0.999999).
constexpr double kStraightTurn = 1.40e-3;
// Cruising chords whose speed follows their heading are timed over this
// many evenly spaced ones, scaled to all.
constexpr uint32_t kCruiseSamples = 2048;

// The machine the planner runs with (plannerStart's rule).
FirmwareMachine plannedMachine() {
    return firmwareMachineValid(job.machine) ? job.machine : FirmwareMachine{};
}

// Whether chords of `lengthMm` turning by `turn` radians each, at `feedMm`,
// cruise once the planner's buffer is full of them: their junctions do not
// limit the speed, even with every end rounded to a step (which turns a
// chord of s steps by at most 1.42 / s, so two of them by 2.83 / s more), and
// the buffer's blocks but the last few brake the fastest nominal speed to
// rest, so every block leaves at its nominal speed.
bool chordsCruise(const FirmwareMachine& m, double lengthMm, double turn, double feedMm) {
    const double steps = lengthMm * m.stepsPerUnit;
    if (!(steps >= 8) || !(turn + 2.9 / steps <= kStraightTurn)) return false;
    const double fastest = std::min(feedMm, std::hypot(m.maxRate[0], m.maxRate[1])) / 60;
    const double slowestAccel = std::min(m.acceleration[0], m.acceleration[1]);
    return (m.plannerBlocks - 3) * 2 * slowestAccel * lengthMm >= fastest * fastest;
}

// Seconds for chords first..last (of count) to cruise at their nominal
// speeds, lengths in mm. Chord k spans the angle d at the
// radius r(k), linear in k, so it is 2 r(k) sin(|d| / 2) long and the
// lengths sum to that at the middle chord's radius. At a feed no axis caps
// (the usual case) every chord's nominal speed is the feed: a closed form.
// Above, the speed follows each chord's heading, and the sum is taken over
// kCruiseSamples chords spread evenly (within about 1e-6 of the whole sum).
double cruiseSeconds(const FirmwareMachine& m, const ArcPlan& arc, uint32_t first, uint32_t last, uint32_t count,
                     double feedMm) {
    const double d = arc.sweep / count;
    const uint32_t chords = last - first + 1;
    const auto radiusAt = [&](double k) { return arc.startRadius + (arc.endRadius - arc.startRadius) * (k - 0.5) / count; };
    const double perRadius = 2 * std::sin(std::fabs(d) / 2);  // a chord's length over its radius
    if (feedMm <= std::min(m.maxRate[0], m.maxRate[1])) {
        const double speed = plannerNominalSpeed(m, feedMm, 1, 0);
        return perRadius * radiusAt(0.5 * (first + last)) * chords / speed;
    }
    const uint32_t samples = std::min(chords, kCruiseSamples);
    double seconds = 0;
    for (uint32_t i = 0; i < samples; ++i) {
        // The sample's chord; it heads along the tangent at its middle angle.
        const double k = first + (double(i) + 0.5) * chords / samples - 0.5;
        const double middle = arc.startAngle + (k - 0.5) * d;
        seconds += perRadius * radiusAt(k) / plannerNominalSpeed(m, feedMm, std::sin(middle), std::cos(middle));
    }
    return seconds * chords / samples;
}

}  // namespace

uint32_t firmwareArc(const MotionSinks& sinks, const ArcPlan& arc, double feed, double power, double startZ,
                     double endZ) {
    const uint32_t count = arc.chords;
    // Where Z is after chord k (as the interpreter spreads it).
    const auto zAt = [&](uint32_t k) {
        return k == count ? endZ : startZ + (endZ - startZ) * double(k) / double(count);
    };
    double x, y;
    arcPointAt(arc, 1, count, x, y);
    firmwareMove(sinks, x, y, zAt(1), feed, false, true, power);
    const double feedMm = feed;
    // A move the firmware refuses adds nothing, nor would any of the others.
    if (!(feedMm > 0)) return 1;
    const FirmwareMachine m = plannedMachine();
    const uint32_t edge = uint32_t(m.plannerBlocks) + 4;
    uint32_t cruiseFrom = count + 1, cruiseTo = count;  // chords cruiseFrom..cruiseTo cruise
    // A cruise stays in its plane: a helix is planned chord by chord.
    if (count >= 2 * edge + kCruisedChordsMin && startZ == endZ) {
        const double turn = std::fabs(arc.sweep) / count;
        const double shortest = 2 * std::fmin(arc.startRadius, arc.endRadius) * std::sin(turn / 2);
        if (chordsCruise(m, shortest, turn, feedMm)) {
            cruiseFrom = edge + 1;
            cruiseTo = count - edge;
        }
    }
    for (uint32_t k = 2; k <= count; ++k) {
        if (k == cruiseFrom) {
            double fromX, fromY;
            arcPointAt(arc, cruiseTo - 1, count, fromX, fromY);
            arcPointAt(arc, cruiseTo, count, x, y);
            plan(sinks, fromX, fromY, cruiseSeconds(m, arc, cruiseFrom, cruiseTo, count, feedMm), kCruiseFrom,
                 startZ);
            plan(sinks, x, y, feedMm, kCruiseTo, startZ);
            k = cruiseTo;
            continue;
        }
        // The walk is at most 2 x edge chords past the cruise, or an arc too
        // sharp to cruise; a cancelled job stops it all the same.
        if ((k & 1023) == 0 && jobCancel.load(std::memory_order_relaxed)) return k;
        arcPointAt(arc, k, count, x, y);
        plan(sinks, x, y, feedMm, kWorkMove, zAt(k));
    }
    return cruiseTo >= cruiseFrom ? count - (cruiseTo - cruiseFrom + 1) : count;
}
