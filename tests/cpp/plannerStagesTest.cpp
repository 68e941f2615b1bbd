// The planner in two stages (geometry, then the ring and the time), in
// three (the geometry's direction half first), in three a batch at a time
// on one thread and with a batch of their own on two or three threads,
// against plannerMove and the rest on one record: random streams of every operation must give the same
// total time to the bit after every operation, and the geometry stage's
// count of the ring must be the ring's. The stages are run here one after
// the other; the job tests run them on two and three threads.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "motion/planner.h"

namespace {

struct Op {
    enum Kind { work, rapid, stop, dwell, setPosition, cruise } kind;
    double x = 0, y = 0, z = 0;  // mm; a cruise's end
    double feed = 0;             // mm/min
    double fromX = 0, fromY = 0, seconds = 0;  // a cruise's last move's start; a dwell's or a cruise's seconds
};

void applyOneRecord(FirmwarePlanner& p, const Op& op) {
    switch (op.kind) {
        case Op::work: plannerMove(p, op.x, op.y, op.feed, false, op.z); break;
        case Op::rapid: plannerMove(p, op.x, op.y, op.feed, true, op.z); break;
        case Op::stop: plannerStop(p); break;
        case Op::dwell: plannerDwell(p, op.seconds); break;
        case Op::setPosition: plannerSetPosition(p, op.x, op.y, op.z); break;
        case Op::cruise: plannerCruise(p, op.fromX, op.fromY, op.x, op.y, op.feed, op.seconds); break;
    }
}

// As the timing threads hand them on (motion/firmwareTime.cpp).
void applyStages(FirmwarePlanner& g, FirmwarePlanner& s, const Op& op) {
    PlannerStep step{};
    switch (op.kind) {
        case Op::work:
        case Op::rapid:
            if (!plannerMoveGeometry(g, op.x, op.y, op.feed, op.kind == Op::rapid, op.z, step)) return;
            break;
        case Op::stop:
            plannerStopGeometry(g);
            step.kind = PlannerStepKind::stop;
            break;
        case Op::dwell:
            plannerStopGeometry(g);
            step.kind = PlannerStepKind::dwell;
            step.seconds = op.seconds;
            break;
        case Op::setPosition:
            plannerSetPositionGeometry(g, op.x, op.y, op.z);
            step.kind = PlannerStepKind::stop;
            break;
        case Op::cruise:
            if (!plannerCruiseGeometry(g, op.fromX, op.fromY, op.x, op.y, op.feed)) return;
            step.kind = PlannerStepKind::time;
            step.seconds = op.seconds;
            break;
    }
    plannerRunStep(s, step);
}

// The direction stage of an operation, as motion/firmwareTime.cpp runs it
// (kBatch: for the planner a batch at a time); false when it makes none.
template <bool kBatch>
bool directionOf(FirmwarePlanner& d, const Op& op, PlannerDirection& direction) {
    switch (op.kind) {
        case Op::work:
        case Op::rapid:
            return kBatch ? plannerBatchDirection(d, op.x, op.y, op.feed, op.kind == Op::rapid, op.z, direction)
                          : plannerMoveDirection(d, op.x, op.y, op.feed, op.kind == Op::rapid, op.z, direction);
        case Op::stop: direction.kind = PlannerDirectionKind::stop; return true;
        case Op::dwell:
            direction.kind = PlannerDirectionKind::dwell;
            direction.seconds = op.seconds;
            return true;
        case Op::setPosition:
            plannerSetPositionGeometry(d, op.x, op.y, op.z);
            direction.kind = PlannerDirectionKind::stop;
            return true;
        case Op::cruise:
            return plannerCruiseDirection(d, op.fromX, op.fromY, op.x, op.y, op.feed, op.seconds, direction);
    }
    return false;
}

// As the three timing threads hand them on.
void applyThreeStages(FirmwarePlanner& d, FirmwarePlanner& g, FirmwarePlanner& s, const Op& op) {
    PlannerDirection direction{};
    if (!directionOf<false>(d, op, direction)) return;
    PlannerStep step{};
    plannerLimitsStep(g, direction, step);
    plannerRunStep(s, step);
}

// The three stages a batch at a time, as the planner on one thread runs
// them: the batch runs when full.
void applyBatched(FirmwarePlanner& d, FirmwarePlanner& g, FirmwarePlanner& s, PlannerBatch& batch, const Op& op) {
    if (directionOf<true>(d, op, batch.directions[batch.count]) && ++batch.count == kPlannerBatch) {
        plannerRunBatch(g, s, batch);
    }
}

// The stages a batch at a time on three threads: the first stage's batch
// of directions finished and handed to the second's batch, which makes
// steps of them for the third. Each batch runs when full and when its
// thread's hand-off batch ends (`firstEnds`, `secondEnds`: now).
struct PipelinedBatches {
    PlannerBatch first, second;
};

void runSecond(FirmwarePlanner& g, FirmwarePlanner& s, PlannerBatch& second) {
    plannerBatchSteps(g, second);
    for (uint32_t i = 0; i < second.count; ++i) plannerRunStep(s, second.steps[i]);
    second.count = 0;
}

void runFirst(FirmwarePlanner& g, FirmwarePlanner& s, PipelinedBatches& b) {
    plannerFinishDirections(b.first);
    for (uint32_t i = 0; i < b.first.count; ++i) {
        b.second.directions[b.second.count] = b.first.directions[i];
        if (++b.second.count == kPlannerBatch) runSecond(g, s, b.second);
    }
    b.first.count = 0;
}

void applyPipelined(FirmwarePlanner& d, FirmwarePlanner& g, FirmwarePlanner& s, PipelinedBatches& b, const Op& op,
                    bool firstEnds, bool secondEnds) {
    if (directionOf<true>(d, op, b.first.directions[b.first.count]) && ++b.first.count == kPlannerBatch) {
        runFirst(g, s, b);
    }
    if (firstEnds) runFirst(g, s, b);
    if (secondEnds) runSecond(g, s, b.second);
}

// The blocks waiting in two rings, bit for bit: a value off by a unit in
// the last place seldom shows in a total of many blocks, but always here.
::testing::AssertionResult sameRing(const FirmwarePlanner& a, const FirmwarePlanner& b) {
    if (a.head - a.tail != b.head - b.tail) return ::testing::AssertionFailure() << "ring lengths differ";
    const auto same = [](double x, double y) { return std::bit_cast<uint64_t>(x) == std::bit_cast<uint64_t>(y); };
    if (!same(a.tailEntrySqr, b.tailEntrySqr)) return ::testing::AssertionFailure() << "tail entry speeds differ";
    for (uint32_t k = 0; k < a.head - a.tail; ++k) {
        const PlannerBlock& x = a.ring[(a.tail + k) & a.ringMask];
        const PlannerBlock& y = b.ring[(b.tail + k) & b.ringMask];
        if (!same(x.millimeters, y.millimeters) || !same(x.inverseAccel, y.inverseAccel) ||
            !same(x.nominalSpeed, y.nominalSpeed) || !same(x.inverseNominal, y.inverseNominal) ||
            !same(x.twoAccelMm, y.twoAccelMm) || !same(x.maxEntrySpeedSqr, y.maxEntrySpeedSqr)) {
            return ::testing::AssertionFailure() << "block " << k << " after the tail differs";
        }
    }
    return ::testing::AssertionSuccess();
}

void expectSameTimes(const FirmwareMachine& machine, bool shortcuts, const std::vector<Op>& ops) {
    FirmwarePlanner one, geometry, sequence, direction3, geometry3, sequence3;
    FirmwarePlanner directionB, geometryB, sequenceB, directionP, geometryP, sequenceP;
    for (FirmwarePlanner* p : {&one, &geometry, &sequence, &direction3, &geometry3, &sequence3, &directionB,
                               &geometryB, &sequenceB, &directionP, &geometryP, &sequenceP}) {
        p->shortcuts = shortcuts;
        plannerStart(*p, machine);
    }
    PlannerBatch batch;
    PipelinedBatches pipelined;
    // The batches also run early, after any operation (one in eight, each
    // of the pipelined ones on its own), so that batches of every size and
    // both lane counts come.
    std::mt19937 flushes(uint32_t(ops.size()));
    for (size_t i = 0; i < ops.size(); ++i) {
        applyOneRecord(one, ops[i]);
        applyStages(geometry, sequence, ops[i]);
        applyThreeStages(direction3, geometry3, sequence3, ops[i]);
        applyBatched(directionB, geometryB, sequenceB, batch, ops[i]);
        const uint32_t flush = flushes();
        if (flush % 8 == 0) {
            plannerRunBatch(geometryB, sequenceB, batch);
            ASSERT_EQ(std::bit_cast<uint64_t>(one.totalTime), std::bit_cast<uint64_t>(sequenceB.totalTime))
                << "batched, after operation " << i << ": " << one.totalTime << " against " << sequenceB.totalTime;
            ASSERT_TRUE(sameRing(one, sequenceB)) << "batched, after operation " << i;
        }
        const bool firstEnds = (flush >> 3) % 8 == 0, secondEnds = (flush >> 6) % 8 == 0;
        applyPipelined(directionP, geometryP, sequenceP, pipelined, ops[i], firstEnds, secondEnds);
        if (firstEnds && secondEnds) {
            ASSERT_EQ(std::bit_cast<uint64_t>(one.totalTime), std::bit_cast<uint64_t>(sequenceP.totalTime))
                << "pipelined batches, after operation " << i << ": " << one.totalTime << " against "
                << sequenceP.totalTime;
            ASSERT_TRUE(sameRing(one, sequenceP)) << "pipelined batches, after operation " << i;
        }
        ASSERT_TRUE(sameRing(one, sequence)) << "after operation " << i;
        ASSERT_TRUE(sameRing(one, sequence3)) << "three stages, after operation " << i;
        ASSERT_EQ(std::bit_cast<uint64_t>(one.totalTime), std::bit_cast<uint64_t>(sequence.totalTime))
            << "after operation " << i << ": " << one.totalTime << " against " << sequence.totalTime;
        ASSERT_EQ(std::bit_cast<uint64_t>(one.totalTime), std::bit_cast<uint64_t>(sequence3.totalTime))
            << "three stages, after operation " << i << ": " << one.totalTime << " against " << sequence3.totalTime;
        ASSERT_EQ(geometry.queuedBlocks, sequence.head - sequence.tail) << "after operation " << i;
        ASSERT_EQ(geometry3.queuedBlocks, sequence3.head - sequence3.tail) << "after operation " << i;
        ASSERT_EQ(one.head - one.tail, sequence.head - sequence.tail) << "after operation " << i;
        ASSERT_EQ(one.head - one.tail, sequence3.head - sequence3.tail) << "after operation " << i;
    }
    const double oneTotal = plannerFinish(one), stagesTotal = plannerFinish(sequence);
    const double threeTotal = plannerFinish(sequence3);
    plannerRunBatch(geometryB, sequenceB, batch);
    EXPECT_EQ(std::bit_cast<uint64_t>(oneTotal), std::bit_cast<uint64_t>(plannerFinish(sequenceB)));
    runFirst(geometryP, sequenceP, pipelined);
    runSecond(geometryP, sequenceP, pipelined.second);
    EXPECT_EQ(std::bit_cast<uint64_t>(oneTotal), std::bit_cast<uint64_t>(plannerFinish(sequenceP)));
    EXPECT_EQ(std::bit_cast<uint64_t>(oneTotal), std::bit_cast<uint64_t>(stagesTotal));
    EXPECT_EQ(std::bit_cast<uint64_t>(oneTotal), std::bit_cast<uint64_t>(threeTotal));
    EXPECT_GT(oneTotal, 0);
}

// A random stream: polylines that turn by any angle (reversals included),
// runs that repeat their steps (raster rows), moves along an axis, tiny moves
// of a step or less, Z, rapids, feeds below and above the top speed, moves the
// planner drops, and stops, dwells, position changes and cruises between.
std::vector<Op> randomStream(uint32_t seed, size_t count) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double feeds[] = {0.5, 600, 3000, 6000, 9000, 1e7};
    std::vector<Op> ops;
    double x = 0, y = 0, z = 0, heading = 0;
    while (ops.size() < count) {
        const double pick = unit(random);
        const double feed = feeds[random() % 6];
        if (pick < 0.02) {
            ops.push_back({Op::stop});
        } else if (pick < 0.03) {
            ops.push_back({Op::dwell, 0, 0, 0, 0, 0, 0, random() % 4 == 0 ? -1.0 : unit(random)});
        } else if (pick < 0.04) {
            x = std::round(unit(random) * 100);
            y = std::round(unit(random) * 100);
            ops.push_back({Op::setPosition, x, y, z});
        } else if (pick < 0.05) {
            const double toX = x + std::cos(heading) * 0.5, toY = y + std::sin(heading) * 0.5;
            ops.push_back({Op::cruise, toX, toY, 0, feed, x, y, unit(random)});
            x = toX;
            y = toY;
        } else if (pick < 0.07) {
            // Dropped: no feed, a feed that is not a number, a target off the grid.
            const double bad[] = {0.0, -5.0, std::numeric_limits<double>::quiet_NaN()};
            ops.push_back({Op::work, x + 1, y, z, bad[random() % 3]});
            ops.push_back({Op::work, std::numeric_limits<double>::infinity(), y, z, 3000});
        } else if (pick < 0.25) {
            // A raster row: the same steps again and again, back the other way.
            const double pitch = random() % 2 ? 0.1 : 0.0125;
            const int sign = random() % 2 ? 1 : -1;
            const int pixels = 1 + int(random() % 40);
            for (int i = 0; i < pixels; ++i) {
                x += sign * pitch;
                ops.push_back({Op::work, x, y, z, feed});
            }
        } else if (pick < 0.32) {
            // Tiny moves: less than half a step (dropped), one step, a few.
            const double steps = double(random() % 4) / 80 + (random() % 3 == 0 ? 0.004 : 0.0);
            x += steps;
            ops.push_back({random() % 5 == 0 ? Op::rapid : Op::work, x, y, z, feed});
        } else if (pick < 0.36) {
            // Along Y or Z alone, and straight back.
            const double length = 0.05 + unit(random) * 3;
            if (random() % 2) {
                z += length;
                ops.push_back({Op::work, x, y, z, feed});
                z -= length;
                ops.push_back({Op::rapid, x, y, z, 0});
            } else {
                y += length;
                ops.push_back({Op::work, x, y, z, feed});
                y -= length;
                ops.push_back({Op::work, x, y, z, feed});
            }
        } else {
            // A turn of any angle, now and then a helix-like Z.
            heading += (unit(random) - 0.5) * (random() % 8 == 0 ? 6.3 : 0.8);
            const double length = random() % 4 == 0 ? 0.02 + unit(random) * 0.1 : 0.5 + unit(random) * 5;
            x += std::cos(heading) * length;
            y += std::sin(heading) * length;
            if (random() % 6 == 0) z += (unit(random) - 0.5) * 0.4;
            ops.push_back({random() % 10 == 0 ? Op::rapid : Op::work, x, y, z, feed});
        }
    }
    return ops;
}

FirmwareMachine machineWith(double rateY, double rateZ, double accelY, double accelZ, int32_t blocks) {
    FirmwareMachine m;
    m.maxRate[1] = rateY;
    m.maxRate[2] = rateZ;
    m.acceleration[1] = accelY;
    m.acceleration[2] = accelZ;
    m.plannerBlocks = blocks;
    return m;
}

TEST(PlannerStages, RandomStreamsTimeAsOneRecord) {
    struct Case {
        std::string name;
        FirmwareMachine machine;
    };
    const Case cases[] = {
        {"stock", FirmwareMachine{}},
        // Two blocks: every block finds the ring full and starts from rest.
        {"two blocks", machineWith(6000, 6000, 1000, 1000, 2)},
        {"three blocks", machineWith(6000, 6000, 1000, 1000, 3)},
        {"256 blocks", machineWith(6000, 6000, 1000, 1000, 256)},
        {"axes of their own", machineWith(3000, 900, 400, 200, 16)},
    };
    uint32_t seed = 5;
    for (const Case& c : cases) {
        for (bool shortcuts : {true, false}) {
            SCOPED_TRACE(c.name + (shortcuts ? ", shortcuts" : ", general path"));
            expectSameTimes(c.machine, shortcuts, randomStream(seed++, 30000));
        }
    }
}

}  // namespace
