// The firmware planner on random settings and moves. The first byte picks
// the machine: even, the defaults; odd, 13 more bytes give every setting on a
// logarithmic scale from 1e-8 to 1e10 (invalid ones included, which must
// fall back to the defaults) and the number of blocks. Then every 5 bytes are
// one operation: a kind-and-scale byte and x, y as 16-bit integers.
// Checked after every operation: the total time is a number, finite, not
// negative and never smaller than before; the ring holds at most
// plannerBlocks - 1 blocks and is never reallocated; a stop empties it.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "motion/planner.h"

namespace {

void fail(const char* what, double value) {
    std::fprintf(stderr, "planner check failed: %s (%.17g)\n", what, value);
    std::abort();
}

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kFeeds[8] = {600, 6000, 0, -5, kNan, kInf, 0.5, 1e9};
constexpr double kScales[8] = {0.001, 0.0125, 0.1, 1, 10, 1e6, 1e14, kNan};

double logSetting(const uint8_t* bytes) {
    const double fraction = double(bytes[0] | (bytes[1] << 8)) / 65535.0;
    return std::pow(10.0, -8.0 + 18.0 * fraction);
}

int16_t readInt16(const uint8_t* bytes) {
    int16_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FirmwareMachine machine;
    if (size > 0 && (data[0] & 1) && size >= 14) {
        machine.maxRate[0] = logSetting(data + 1);
        machine.maxRate[1] = logSetting(data + 3);
        machine.acceleration[0] = logSetting(data + 5);
        machine.acceleration[1] = logSetting(data + 7);
        machine.junctionDeviation = logSetting(data + 9);
        machine.stepsPerUnit = logSetting(data + 11);
        machine.plannerBlocks = data[13];
        data += 14;
        size -= 14;
    } else if (size > 0) {
        ++data;
        --size;
    }
    const bool valid = firmwareMachineValid(machine);

    FirmwarePlanner planner;
    plannerStart(planner, machine);
    const int32_t blocks = valid ? machine.plannerBlocks : FirmwareMachine{}.plannerBlocks;
    if (planner.machine.plannerBlocks != blocks) fail("an invalid machine was kept", machine.plannerBlocks);
    const PlannerBlock* ring = planner.ring.data();
    double last = 0;
    for (; size >= 5; data += 5, size -= 5) {
        const uint8_t kind = data[0];
        const double scale = kScales[(kind >> 3) & 7];
        const double x = readInt16(data + 1) * scale, y = readInt16(data + 3) * scale;
        switch (kind & 7) {
            case 5: plannerStop(planner); break;
            case 6: plannerDwell(planner, x); break;
            case 7: plannerSetPosition(planner, x, y); break;
            default: plannerMove(planner, x, y, kFeeds[kind >> 5], (kind & 7) == 4); break;
        }
        const double t = planner.totalTime;
        if (!std::isfinite(t)) fail("total time not finite", t);
        if (t < last) fail("total time fell", t - last);
        last = t;
        const uint32_t held = planner.head - planner.tail;
        if (held > uint32_t(blocks - 1)) fail("ring over full", held);
        if ((kind & 7) >= 5 && held != 0) fail("a stop left blocks", held);
        if (planner.ring.data() != ring) fail("ring reallocated", 0);
    }
    const double total = plannerFinish(planner);
    if (!(total >= last) || !std::isfinite(total)) fail("program end", total);
    return 0;
}
