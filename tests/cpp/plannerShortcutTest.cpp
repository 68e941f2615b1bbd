// The planner's shortcuts (a move that repeats the last one, one division
// for a limit the axes share, the top speed left out below topFloor, the
// repeated roots of a raster row) against its general path: the same chains
// of operations with FirmwarePlanner::shortcuts on and off must give the
// same total time to the bit after every operation, and the same blocks
// held.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "motion/planner.h"

namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Step {
    enum Kind { work, rapid, stop, dwell, setPosition, cruise } kind;
    double x = 0, y = 0, z = 0;  // mm; a dwell's seconds in x; a cruise's end
    double feed = 0;             // mm/min
    double fromX = 0, fromY = 0, seconds = 0;  // a cruise's last move's start, its time
};

Step work(double x, double y, double feed, double z = 0) { return {Step::work, x, y, z, feed}; }
Step rapid(double x, double y, double z = 0) { return {Step::rapid, x, y, z, 0}; }
Step stop() { return {Step::stop}; }
Step cruise(double fromX, double fromY, double x, double y, double feed, double seconds) {
    return {Step::cruise, x, y, 0, feed, fromX, fromY, seconds};
}

void apply(FirmwarePlanner& p, const Step& s) {
    switch (s.kind) {
        case Step::work: plannerMove(p, s.x, s.y, s.feed, false, s.z); break;
        case Step::rapid: plannerMove(p, s.x, s.y, s.feed, true, s.z); break;
        case Step::stop: plannerStop(p); break;
        case Step::dwell: plannerDwell(p, s.x); break;
        case Step::setPosition: plannerSetPosition(p, s.x, s.y, s.z); break;
        case Step::cruise: plannerCruise(p, s.fromX, s.fromY, s.x, s.y, s.feed, s.seconds); break;
    }
}

// Runs the chain both ways side by side; the first difference fails.
void expectSamePaths(const FirmwareMachine& machine, const std::vector<Step>& steps) {
    FirmwarePlanner fast, general;
    general.shortcuts = false;
    plannerStart(fast, machine);
    plannerStart(general, machine);
    for (size_t i = 0; i < steps.size(); ++i) {
        apply(fast, steps[i]);
        apply(general, steps[i]);
        ASSERT_EQ(std::bit_cast<uint64_t>(fast.totalTime), std::bit_cast<uint64_t>(general.totalTime))
            << "after step " << i << ": " << fast.totalTime << " against " << general.totalTime;
        ASSERT_EQ(fast.head - fast.tail, general.head - general.tail) << "after step " << i;
    }
    const double fastTotal = plannerFinish(fast), generalTotal = plannerFinish(general);
    EXPECT_EQ(std::bit_cast<uint64_t>(fastTotal), std::bit_cast<uint64_t>(generalTotal));
    EXPECT_GT(generalTotal, 0);
}

// Bidirectional raster rows of `pixels` moves of `pitch` mm at `feed`, a
// rapid to the start of each row.
std::vector<Step> raster(int rows, int pixels, double pitch, double feed) {
    std::vector<Step> steps;
    for (int row = 0; row < rows; ++row) {
        const bool forward = row % 2 == 0;
        steps.push_back(rapid(forward ? 0 : pixels * pitch, row * pitch));
        for (int i = 1; i <= pixels; ++i) steps.push_back(work((forward ? i : pixels - i) * pitch, row * pitch, feed));
    }
    return steps;
}

FirmwareMachine machineWith(double rateX, double rateY, double rateZ, double accelX, double accelY, double accelZ,
                            int32_t blocks = 16) {
    FirmwareMachine m;
    m.maxRate[0] = rateX;
    m.maxRate[1] = rateY;
    m.maxRate[2] = rateZ;
    m.acceleration[0] = accelX;
    m.acceleration[1] = accelY;
    m.acceleration[2] = accelZ;
    m.plannerBlocks = blocks;
    return m;
}

TEST(PlannerShortcut, ChainsTimeAsTheGeneralPath) {
    const FirmwareMachine stock;
    const FirmwareMachine slowY = machineWith(6000, 3000, 6000, 1000, 400, 1000);
    const FirmwareMachine slowZ = machineWith(6000, 6000, 900, 1000, 1000, 200);
    FirmwareMachine twoBlocks = stock, manyBlocks = stock;
    twoBlocks.plannerBlocks = 2;
    manyBlocks.plannerBlocks = 256;

    struct Case {
        std::string name;
        FirmwareMachine machine;
        std::vector<Step> steps;
    };
    std::vector<Case> cases = {
        // Repeats with the buffer below and at its nominal speed, every ring size.
        {"raster rows, triangles", stock, raster(6, 300, 0.1, 6000)},
        {"raster rows, cruising", stock, raster(4, 200, 2.0, 1200)},
        {"raster rows, two blocks", twoBlocks, raster(3, 100, 0.1, 6000)},
        {"raster rows, 256 blocks", manyBlocks, raster(3, 600, 0.1, 6000)},
        {"raster rows, slower Y", slowY, raster(4, 200, 0.1, 4000)},
        // The same steps from different coordinates, and from -0 and 0.
        {"same steps, other coordinates", stock,
         {work(0.1, 0, 3000), work(0.2, 0, 3000), work(0.30001, 0, 3000), work(0.4, -0.0, 3000), work(0.5, 0.0, 3000),
          work(0.6, 0.004, 3000), work(0.7, 0.004, 3000)}},
        // A repeat after the ring ran empty starts from rest.
        {"repeat after a stop", stock,
         {work(1, 0, 3000), work(2, 0, 3000), stop(), work(3, 0, 3000), work(4, 0, 3000), {Step::dwell, 0.5},
          work(5, 0, 3000)}},
        // Same steps, another feed or kind: not a repeat.
        {"feed and kind change on the same steps", stock,
         {work(1, 1, 3000), work(2, 2, 3000), work(3, 3, 3500), rapid(4, 4), rapid(5, 5), work(6, 6, 3500),
          work(7, 7, 3500)}},
        // Dropped moves between repeats leave the last accepted one.
        {"dropped moves between repeats", stock,
         {work(1, 0, 3000), work(1.0001, 0, 3000), work(2, 0, 0), work(2, 0, kNan), work(kInf, 0, 3000),
          work(2, kNan, 3000), work(2, 0, 3000), work(3, 0, 3000)}},
        // A position change moves the start, not the steps of the next move.
        {"position change between repeats", stock,
         {work(1, 0, 3000), work(2, 0, 3000), {Step::setPosition, 10, 10}, work(11, 10, 3000), work(12, 10, 3000)}},
        // Feeds at and around the top speed, where the cap starts to count.
        {"feeds around the top speed", stock,
         {work(10, 0, 5999.9999), work(20, 0, 6000), work(30, 0, 6000.0001), work(40, 0, 6000.000003),
          work(50, 10, 6000), work(60, 20, 9000), work(70, 30, 5999.99), work(80, 40, kInf), work(90, 40, 6000),
          work(100, 40.0125, 6000), work(90, 40.025, 6000), work(91, 40, 1e-9)}},
        // Work moves below topFloor leave the top speed unknown; a later move
        // in that direction above it needs it.
        {"same direction, the feed rises above the floor", stock,
         {work(1, 1, 3000), work(3, 3, 12000), work(3.5, 3.5, 5000), work(4.5, 4.5, 12000), rapid(6, 6), rapid(8, 8)}},
        // After a cruise a move in the cruise's direction takes the limits
        // of the newest block, planned in another direction.
        {"cruise, then its direction", stock,
         {work(1, 1, 3000), work(2, 2, 3000), cruise(2, 2, 5, 2, 3000, 1.5), work(35, 2, 12000), work(65, 2, 12000)}},
        {"cruise, then a repeat of the move before it", stock,
         {work(1, 0, 3000), work(2, 0, 3000), cruise(2, 0, 3, 0, 3000, 0.02), work(4, 0, 3000), work(5, 0, 3000)}},
        // Axes with limits of their own: the general limit, and Z.
        {"slower Y, diagonals and turns", slowY,
         {work(10, 5, 5000), work(20, 10, 5000), work(30, 15, 5000), work(30, 25, 5000), work(20, 25, 2000),
          rapid(0, 0), rapid(10, 10)}},
        {"Z moves, equal limits", stock,
         {work(1, 0, 3000, 0.5), work(2, 0, 3000, 1.0), work(3, 0, 3000, 1.5), rapid(3, 0, 5), rapid(3, 0, 0),
          work(4, 1, 9000, 0.2), work(5, 2, 9000, 0.4)}},
        {"Z moves, slower Z", slowZ,
         {work(1, 0, 3000, 0.5), work(2, 0, 3000, 1.0), work(3, 0, 3000, 1.5), rapid(3, 0, 5), rapid(3, 0, 0),
          work(4, 1, 9000, 0.2), work(5, 2, 9000, 0.4), work(6, 2, 9000, 0.4)}},
    };

    // Random chains of short moves on a few headings and feeds, so that
    // repeats, same directions and turns mix, with the odd stop and cruise.
    std::mt19937 random(11);
    for (const FirmwareMachine& machine : {stock, slowY, twoBlocks}) {
        std::vector<Step> steps;
        double x = 0, y = 0;
        const double feeds[] = {600, 3000, 6000, 9000};
        for (int i = 0; i < 20000; ++i) {
            const unsigned r = random();
            if (r % 97 == 0) {
                steps.push_back(stop());
                continue;
            }
            if (r % 211 == 0) {
                steps.push_back(cruise(x, y, x + 0.5, y, feeds[r % 4], 0.01));
                x += 0.5;
                continue;
            }
            // A run of one to sixteen moves with the same steps, as in a
            // raster row, on one of eight headings.
            const int heading = int(r >> 8) % 8;
            const double pitch = (r >> 12) % 4 == 0 ? 0.5 : 0.1;
            const double dx = heading % 3 == 0 ? pitch : (heading % 3 == 1 ? -pitch : 0);
            const double dy = heading == 2 ? pitch : (heading / 3 == 1 ? 0 : -pitch);
            const bool isRapid = (r >> 16) % 16 == 0;
            const double feed = feeds[(r >> 20) % 4];
            for (unsigned k = 0; k <= (r >> 24) % 16; ++k) {
                x += dx;
                y += dy;
                steps.push_back(isRapid ? rapid(x, y) : work(x, y, feed));
            }
        }
        cases.push_back({"random chain", machine, steps});
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectSamePaths(c.machine, c.steps);
    }
}

}  // namespace
