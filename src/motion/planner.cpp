#include "motion/planner.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "base/alwaysInline.h"

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace {

constexpr double kMinutesPerSecond = 1.0 / 60.0;
constexpr double kMinFeed = kMinutesPerSecond;        // mm/s: the firmware's slowest feed, 1 mm/min
constexpr double kMinJunctionSqr = 0.0;               // mm²/s²: speed² through a reversal
constexpr double kStraightCos = -0.999999;            // below: a straight junction, no limit
constexpr double kReversalCos = 0.999999;             // above: a reversal, kMinJunctionSqr
constexpr double kNoLimit = std::numeric_limits<double>::infinity();
constexpr double kMaxSteps = 4503599627370496.0;      // 2^52: every step count below is exact

// The square root of a value that is never negative here: the instruction
// alone, without the check for a domain error the library call makes (the
// same correctly rounded result).
GCODE_ALWAYS_INLINE double rootOf(double value) {
#if defined(__SSE2__) && defined(__x86_64__)
    return _mm_cvtsd_f64(_mm_sqrt_sd(_mm_setzero_pd(), _mm_set_sd(value)));
#else
    return std::sqrt(value);
#endif
}

// Two square roots, and two quotients, at once: SSE2's packed instructions
// round each lane as the scalar ones do (IEEE), so the values are the same
// bits either way, and the divider takes one turn for both.
GCODE_ALWAYS_INLINE void rootsOf(double a, double b, double& rootA, double& rootB) {
#if defined(__SSE2__) && defined(__x86_64__)
    const __m128d roots = _mm_sqrt_pd(_mm_set_pd(b, a));
    rootA = _mm_cvtsd_f64(roots);
    rootB = _mm_cvtsd_f64(_mm_unpackhi_pd(roots, roots));
#else
    rootA = std::sqrt(a);
    rootB = std::sqrt(b);
#endif
}

GCODE_ALWAYS_INLINE void quotientsOf(double a, double byA, double b, double byB, double& quotientA,
                                     double& quotientB) {
#if defined(__SSE2__) && defined(__x86_64__)
    const __m128d quotients = _mm_div_pd(_mm_set_pd(b, a), _mm_set_pd(byB, byA));
    quotientA = _mm_cvtsd_f64(quotients);
    quotientB = _mm_cvtsd_f64(_mm_unpackhi_pd(quotients, quotients));
#else
    quotientA = a / byA;
    quotientB = b / byB;
#endif
}

// rootOf, the last value and its root remembered (in slot `which` of the
// planner's) where kRemember: the same bits, the same root.
template <bool kRemember>
GCODE_ALWAYS_INLINE double rootRemembered(FirmwarePlanner& p, int which, double value) {
    if constexpr (kRemember) {
        if (std::bit_cast<uint64_t>(value) == std::bit_cast<uint64_t>(p.rootedSqr[which])) return p.roots[which];
        p.rootedSqr[which] = value;
        p.roots[which] = rootOf(value);
        return p.roots[which];
    } else {
        return rootOf(value);
    }
}

// The block with sequence number `seq`; ring and window have ringMask + 1
// slots, a power of two.
PlannerBlock& blockAt(FirmwarePlanner& p, uint32_t seq) { return p.ring[seq & p.ringMask]; }

// lround for |value| <= 2^52, without the library call: the fraction left
// after truncation is exact there.
int64_t roundToStep(double value) {
    int64_t steps = int64_t(value);
    const double fraction = value - double(steps);
    if (fraction >= 0.5) ++steps;
    if (fraction <= -0.5) --steps;
    return steps;
}

// The largest value along the unit vector (ux, uy, uz) that keeps every
// axis within its own limit. With one limit for every axis that is the limit
// over the largest component, one division: a correctly rounded division is
// monotonic, so the smallest of the quotients is the one by the largest
// divisor, to the bit.
GCODE_ALWAYS_INLINE double limitAlong(const double (&limit)[3], bool sameLimits, double ux, double uy, double uz) {
    if (sameLimits) return limit[0] / std::max(std::max(std::fabs(ux), std::fabs(uy)), std::fabs(uz));
    double value = kNoLimit;
    if (ux != 0) value = std::min(value, std::fabs(limit[0] / ux));
    if (uy != 0) value = std::min(value, std::fabs(limit[1] / uy));
    if (uz != 0) value = std::min(value, std::fabs(limit[2] / uz));
    return value;
}

// The highest speed², mm²/s², at which the machine may pass from a move along
// the unit vector `previous` into one along (ux, uy): the corner is rounded
// by a circle that stays within junctionDeviation of it, taken at the
// centripetal acceleration the axes allow in the corner's direction. No
// trigonometry: sin(theta / 2) comes from the half-angle identity. In two
// halves, which the planner's two stages may run on two threads:
// junctionStart returns the speed² where the junction is a reversal or
// straight on, else NaN, with the corner's direction in j and the cosine
// (kNormalize false: j not yet divided by its length, for a batch).
template <bool kNormalize = true>
GCODE_ALWAYS_INLINE double junctionStart(const FirmwarePlanner& p, double ux, double uy, double uz, double (&j)[3],
                                         double& cosTheta) {
    const double (&previous)[3] = p.previousUnit;
    cosTheta = -(previous[0] * ux + previous[1] * uy + previous[2] * uz);
    if (cosTheta > kReversalCos) return kMinJunctionSqr;
    if (cosTheta < kStraightCos) return kNoLimit;
    double jx = ux - previous[0], jy = uy - previous[1], jz = uz - previous[2];
    if constexpr (!kNormalize) {
        j[0] = jx;
        j[1] = jy;
        j[2] = jz;
        return std::numeric_limits<double>::quiet_NaN();
    }
    const double inverse = 1.0 / rootOf(jx * jx + jy * jy + jz * jz);
    j[0] = jx * inverse;
    j[1] = jy * inverse;
    j[2] = jz * inverse;
    return std::numeric_limits<double>::quiet_NaN();
}

GCODE_ALWAYS_INLINE double junctionFinish(const FirmwarePlanner& p, const double (&j)[3], double cosTheta) {
    const FirmwareMachine& m = p.machine;
    const double accel = limitAlong(m.acceleration, p.sameAccels, j[0], j[1], j[2]);
    const double sinHalf = rootOf(0.5 * (1.0 - cosTheta));
    return std::max(kMinJunctionSqr, accel * m.junctionDeviation * sinHalf / (1.0 - sinHalf));
}

// Both halves, on one thread.
double junctionSpeedSqr(const FirmwarePlanner& p, double ux, double uy, double uz) {
    double j[3], cosTheta;
    const double junctionSqr = junctionStart(p, ux, uy, uz, j, cosTheta);
    return std::isnan(junctionSqr) ? junctionFinish(p, j, cosTheta) : junctionSqr;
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
// Over a ramp speed² changes linearly with distance, d = (v1² - v0²) / 2a.
template <bool kRepeat>
GCODE_ALWAYS_INLINE double blockTime(FirmwarePlanner& p, const PlannerBlock& b, double entrySqr, double entry,
                                     double exitSqr, double exit) {
    const double nominal = b.nominalSpeed;
    const double rampMm = (2.0 * nominal * nominal - entrySqr - exitSqr) * 0.5 * b.inverseAccel;
    const double cruiseMm = b.millimeters - rampMm;
    if (cruiseMm > 0) return (2.0 * nominal - entry - exit) * b.inverseAccel + cruiseMm * b.inverseNominal;
    // Planned entry and exit speeds are always within reach of each other;
    // the floor keeps rounding from making a ramp of negative length (the
    // largest of the three, the first of equals, as std::max of a list).
    const double peakSqr = std::max(std::max(0.5 * (entrySqr + exitSqr + b.twoAccelMm), entrySqr), exitSqr);
    const double peak = rootRemembered<kRepeat>(p, 1, peakSqr);
    return (2.0 * peak - entry - exit) * b.inverseAccel;
}

// Entry speeds. The firmware replans after every block it adds:
//  1. reverse, from the new block, which must be able to stop within itself:
//     entry(k) = min(maxEntry(k), entry(k+1) + twoAccelMm(k));
//  2. forward, from the first block whose entry speed is final (the one
//     executing): entry(k+1) = min(entry(k+1), entry(k) + twoAccelMm(k)).
// With P(k) the sum of twoAccelMm before block k (its prefix) and P(end)
// the sum over all, the reverse pass unrolls to
//     entry(k) = min(min over j >= k of (maxEntry(j) + P(j)), P(end)) - P(k).
// The time needs one entry speed: that of the block after the executing
// one, its exit speed, when it executes; the forward pass sets it first,
// from the executing block's final entry. So the ring keeps the running
// minimum of maxEntry(j) + P(j) over its blocks in `window` (a queue of
// rising keys: a block behind a lower key can never be the minimum again),
// and both passes come down to one step per block, however full the ring.
// Each block keeps its key, maxEntrySpeedSqr + prefix, worked out again
// whenever its prefix changes.
GCODE_ALWAYS_INLINE void addToWindow(FirmwarePlanner& p, uint32_t seq, double key) {
    while (p.windowBack != p.windowFront) {
        if (blockAt(p, p.window[(p.windowBack - 1) & p.ringMask]).limitKey < key) break;
        --p.windowBack;
    }
    p.window[p.windowBack & p.ringMask] = seq;
    ++p.windowBack;
}

// Prefixes stay small next to the speeds they are compared with: every lap
// of the ring they start again from the tail block's.
[[gnu::noinline]] void rebasePrefixes(FirmwarePlanner& p) {
    const double base = blockAt(p, p.tail).prefix;
    for (uint32_t seq = p.tail; seq != p.head; ++seq) {
        PlannerBlock& block = blockAt(p, seq);
        block.prefix -= base;
        block.limitKey = block.maxEntrySpeedSqr + block.prefix;
    }
    p.endPrefix -= base;
}

// Executes (times) the block at tail with the exit speed the plan gives it
// now, and frees its slot; the block after it becomes the first and its entry
// speed is final. kRepeat: a move that repeats the last one is coming, and
// the speeds whose roots the time takes are most likely those of the last
// execution (a raster row).
template <bool kRepeat = false>
GCODE_ALWAYS_INLINE void executeOldest(FirmwarePlanner& p) {
    const PlannerBlock& block = blockAt(p, p.tail);
    if (p.windowFront != p.windowBack && p.window[p.windowFront & p.ringMask] == p.tail) ++p.windowFront;
    const uint32_t after = p.tail + 1;
    double exitSqr = 0;
    // The window holds the newest block whenever one is left.
    if (after != p.head && p.windowFront != p.windowBack) {
        const PlannerBlock& lowest = blockAt(p, p.window[p.windowFront & p.ringMask]);
        const double reverse = std::min(lowest.limitKey, p.endPrefix);
        exitSqr = std::min(reverse - blockAt(p, after).prefix, p.tailEntrySqr + block.twoAccelMm);
        exitSqr = std::max(0.0, exitSqr);
    }
    const double exit = rootRemembered<kRepeat>(p, 0, exitSqr);
    p.totalTime += blockTime<kRepeat>(p, block, p.tailEntrySqr, p.tailEntrySpeed, exitSqr, exit);
    p.tailEntrySqr = exitSqr;
    p.tailEntrySpeed = exit;
    p.tail = after;
    if (p.tail == p.head) {
        p.endPrefix = 0;
    } else if ((p.tail & p.ringMask) == 0) {
        rebasePrefixes(p);
    }
}

double nominalFor(double topSpeed, double feed, bool rapid) {
    const double speed = rapid ? topSpeed : std::min(topSpeed, feed * kMinutesPerSecond);
    return std::max(kMinFeed, speed);
}

// Step position of a coordinate in mm; false when the firmware could not
// hold it.
bool toSteps(const FirmwareMachine& m, double mm, int64_t& steps) {
    const double value = mm * m.stepsPerUnit;
    if (!(std::fabs(value) <= kMaxSteps)) return false;  // also NaN
    steps = roundToStep(value);
    return true;
}

// toSteps for one axis of a move, the last coordinate rounded on that axis
// remembered.
GCODE_ALWAYS_INLINE bool axisSteps(FirmwarePlanner& p, int axis, double mm, int64_t& steps) {
    if (mm == p.roundedMm[axis]) {
        steps = p.roundedSteps[axis];
        return true;
    }
    if (!toSteps(p.machine, mm, steps)) return false;
    p.roundedMm[axis] = mm;
    p.roundedSteps[axis] = steps;
    return true;
}

}  // namespace

bool firmwareMachineValid(const FirmwareMachine& m) {
    const double settings[] = {m.maxRate[0],      m.maxRate[1],      m.maxRate[2],        m.acceleration[0],
                               m.acceleration[1], m.acceleration[2], m.junctionDeviation, m.stepsPerUnit};
    for (double value : settings) {
        if (!(value >= kFirmwareSettingMin && value <= kFirmwareSettingMax)) return false;  // also NaN
    }
    return m.plannerBlocks >= kFirmwareBlocksMin && m.plannerBlocks <= kFirmwareBlocksMax;
}

void plannerStart(FirmwarePlanner& p, const FirmwareMachine& machine) {
    p.machine = firmwareMachineValid(machine) ? machine : FirmwareMachine{};
    // assign keeps an allocation that is big enough.
    uint32_t slots = 1;
    while (slots < uint32_t(p.machine.plannerBlocks)) slots *= 2;
    p.ring.assign(slots, PlannerBlock{});
    p.window.assign(slots, 0);
    p.ringMask = slots - 1;
    p.mmPerStep = 1.0 / p.machine.stepsPerUnit;
    p.tail = p.head = 0;
    p.windowFront = p.windowBack = 0;
    p.endPrefix = 0;
    p.tailEntrySqr = p.tailEntrySpeed = 0;
    p.position[0] = p.position[1] = p.position[2] = 0;
    p.previousUnit[0] = p.previousUnit[1] = p.previousUnit[2] = 0;
    p.previousNominal = 0;
    p.lastAccel = p.lastInverseAccel = p.lastTopSpeed = 0;
    p.lastNominal = p.lastInverseNominal = 0;
    p.lastMillimeters = p.lastTwoAccelMm = 0;
    p.queuedBlocks = 0;
    for (int axis = 0; axis < 3; ++axis) {
        p.roundedMm[axis] = std::numeric_limits<double>::quiet_NaN();
        p.roundedSteps[axis] = 0;
    }
    p.repeatSteps[0] = p.repeatSteps[1] = p.repeatSteps[2] = 0;
    p.repeatFeed = 0;
    p.repeatRapid = false;
    const FirmwareMachine& m = p.machine;
    p.sameRates = p.shortcuts && m.maxRate[0] == m.maxRate[1] && m.maxRate[1] == m.maxRate[2];
    p.sameAccels = p.shortcuts && m.acceleration[0] == m.acceleration[1] && m.acceleration[1] == m.acceleration[2];
    p.rootedSqr[0] = p.rootedSqr[1] = p.roots[0] = p.roots[1] = 0;
    // Along any direction every axis's limit over its share (at most 1, and
    // a few units in the last place above by rounding) is at least that
    // limit; the margin is far wider than that rounding.
    p.topFloor = p.shortcuts ? std::min({m.maxRate[0], m.maxRate[1], m.maxRate[2]}) * kMinutesPerSecond * (1 - 1e-9)
                             : -kNoLimit;
    p.totalTime = 0;
}

namespace {

// A new block at head, with its entry limit; it joins the window.
GCODE_ALWAYS_INLINE void addBlock(FirmwarePlanner& p, double mm, double inverseAccel, double nominal,
                                  double inverseNominal, double twoAccelMm, double maxEntrySpeedSqr) {
    const double prefix = p.endPrefix;
    const double key = maxEntrySpeedSqr + prefix;
    PlannerBlock& block = blockAt(p, p.head);
    block.millimeters = mm;
    block.inverseAccel = inverseAccel;
    block.nominalSpeed = nominal;
    block.inverseNominal = inverseNominal;
    block.twoAccelMm = twoAccelMm;
    block.maxEntrySpeedSqr = maxEntrySpeedSqr;
    block.prefix = prefix;
    block.limitKey = key;
    addToWindow(p, p.head, key);
    p.endPrefix = prefix + twoAccelMm;
    ++p.head;
}

// The geometry stage's count of the ring for a block about to join it: a
// full ring executes its oldest block first. Whether anything is left
// planned then, as head != tail would say.
GCODE_ALWAYS_INLINE bool queueBlock(FirmwarePlanner& p) {
    uint32_t queued = p.queuedBlocks;
    if (queued == uint32_t(p.machine.plannerBlocks - 1)) --queued;
    p.queuedBlocks = queued + 1;
    return queued != 0;
}

// Whether anything is planned before a block joins the ring: split, as the
// geometry stage counts it; on one record, from the ring itself, once a
// full ring has executed its oldest block (kRepeat: for a repeated move).
template <bool kSplit, bool kRepeat>
GCODE_ALWAYS_INLINE bool plannedBefore(FirmwarePlanner& p) {
    if constexpr (kSplit) {
        return queueBlock(p);
    } else {
        if (p.head - p.tail == uint32_t(p.machine.plannerBlocks - 1)) executeOldest<kRepeat>(p);
        return p.head != p.tail;
    }
}

// A move's block as the geometry stage works it out. Split: for the
// sequential stage on another thread, which takes the inverses and
// twoAccelMm (left unset here) from the acceleration and nominal speed, a
// repeated block's values from its newest block, and finishes a
// junctionBlock's junction.
struct MoveBlock {
    PlannerStepKind kind;
    double millimeters, acceleration, inverseAccel, nominalSpeed, inverseNominal, twoAccelMm;
    double maxEntrySpeedSqr;  // a junctionBlock's: the slower nominal speed, squared
    double junction[3], cosTheta;
};

// What moveDirection makes of a move (unfinished: for a batch, its length
// and direction still to take from the step deltas in mm it leaves in unit).
enum class MoveSteps { dropped, repeated, moved, unfinished };

// The first half of plannerMove's geometry: the steps, and from them the
// move's length and direction (where it does not repeat the last accepted
// move); the position becomes the move's end. It reads and writes only the
// position, the rounding and the repeat fields of the record.
template <bool kDefer = false>
GCODE_ALWAYS_INLINE MoveSteps moveDirection(FirmwarePlanner& p, double x, double y, double feed, bool rapid, double z,
                                            double& mm, double (&unit)[3]) {
    // Steps: the move's length and direction come from the step counts, as
    // the firmware moves whole steps.
    if (!rapid && !(feed > 0)) return MoveSteps::dropped;
    int64_t target[3];
    if (!axisSteps(p, 0, x, target[0]) || !axisSteps(p, 1, y, target[1]) || !axisSteps(p, 2, z, target[2])) {
        return MoveSteps::dropped;
    }
    const int64_t stepsX = target[0] - p.position[0];
    const int64_t stepsY = target[1] - p.position[1];
    const int64_t stepsZ = target[2] - p.position[2];
    if (stepsX == 0 && stepsY == 0 && stepsZ == 0) return MoveSteps::dropped;
    p.position[0] = target[0];
    p.position[1] = target[1];
    p.position[2] = target[2];
    // A move that repeats the last accepted one (a raster row): its length,
    // direction, limits and nominal speed are those of the newest block.
    if (stepsX == p.repeatSteps[0] && stepsY == p.repeatSteps[1] && stepsZ == p.repeatSteps[2] &&
        feed == p.repeatFeed && rapid == p.repeatRapid && p.shortcuts) {
        return MoveSteps::repeated;
    }
    const double dx = double(stepsX) * p.mmPerStep;
    const double dy = double(stepsY) * p.mmPerStep;
    const double dz = double(stepsZ) * p.mmPerStep;
    bool unfinished = false;
    if ((stepsX != 0) + (stepsY != 0) + (stepsZ != 0) == 1) {  // along an axis: no root, exact
        mm = std::fabs(dx + dy + dz);
        unit[0] = stepsX == 0 ? 0.0 : (stepsX > 0 ? 1.0 : -1.0);
        unit[1] = stepsY == 0 ? 0.0 : (stepsY > 0 ? 1.0 : -1.0);
        unit[2] = stepsZ == 0 ? 0.0 : (stepsZ > 0 ? 1.0 : -1.0);
    } else if constexpr (kDefer) {
        unit[0] = dx;
        unit[1] = dy;
        unit[2] = dz;
        unfinished = true;
    } else {
        mm = rootOf(dx * dx + dy * dy + dz * dz);
        const double inverseMm = 1.0 / mm;
        unit[0] = dx * inverseMm;
        unit[1] = dy * inverseMm;
        unit[2] = dz * inverseMm;
    }
    p.repeatSteps[0] = stepsX;
    p.repeatSteps[1] = stepsY;
    p.repeatSteps[2] = stepsZ;
    p.repeatFeed = feed;
    p.repeatRapid = rapid;
    return unfinished ? MoveSteps::unfinished : MoveSteps::moved;
}

// The second half for a repeated move: the junction is straight on and the
// entry limit is the nominal speed². The same values as the general path,
// without working them out again.
template <bool kSplit>
GCODE_ALWAYS_INLINE void repeatedLimits(FirmwarePlanner& p, MoveBlock& block) {
    const double junctionSqr = plannedBefore<kSplit, true>(p) ? kNoLimit : kMinJunctionSqr;
    const double nominal = p.lastNominal;
    block.kind = PlannerStepKind::repeatedBlock;
    block.maxEntrySpeedSqr = std::min(junctionSqr, nominal * nominal);
    if constexpr (!kSplit) {
        block.millimeters = p.lastMillimeters;
        block.inverseAccel = p.lastInverseAccel;
        block.nominalSpeed = nominal;
        block.inverseNominal = p.lastInverseNominal;
        block.twoAccelMm = p.lastTwoAccelMm;
    }
}

// The second half for any other move, from its length and direction: its
// limits, its nominal speed and the junction with the move before. It reads
// and writes none of the fields moveDirection does. Split, it touches none of
// the ring; on one record a full ring executes its oldest block on the way,
// where the junction asks whether anything is planned. kDefer (split only):
// a junctionBlock's corner direction is left for the batch to divide by its
// length.
template <bool kSplit, bool kDefer = false>
GCODE_ALWAYS_INLINE void moveLimits(FirmwarePlanner& p, double feed, bool rapid, double mm, double ux, double uy,
                                    double uz, MoveBlock& block) {
    const FirmwareMachine& m = p.machine;

    // The block's limits along its direction; a move in the same direction
    // as the last one (a raster row) has the newest block's, and one at its
    // nominal speed its inverse.
    const bool sameDirection = ux == p.previousUnit[0] && uy == p.previousUnit[1] && uz == p.previousUnit[2];
    //    The top speed only caps a feed above topFloor; below, it is left
    //    unknown (NaN) until a move in the same direction needs it.
    double acceleration, inverseAccel = 0, topSpeed;
    if (sameDirection) {
        acceleration = p.lastAccel;
        inverseAccel = p.lastInverseAccel;
        topSpeed = p.lastTopSpeed;
    } else {
        acceleration = limitAlong(m.acceleration, p.sameAccels, ux, uy, uz);
        if constexpr (!kSplit) inverseAccel = 1.0 / acceleration;
        topSpeed = std::numeric_limits<double>::quiet_NaN();
    }
    const double feedSpeed = feed * kMinutesPerSecond;
    double nominal;
    if (!rapid && feedSpeed <= p.topFloor) {
        nominal = std::max(kMinFeed, feedSpeed);  // nominalFor's value: the cap is above the feed
    } else {
        if (std::isnan(topSpeed)) topSpeed = limitAlong(m.maxRate, p.sameRates, ux, uy, uz) * kMinutesPerSecond;
        nominal = nominalFor(topSpeed, feed, rapid);
    }
    if constexpr (!kSplit) {
        block.inverseAccel = inverseAccel;
        block.twoAccelMm = 2.0 * acceleration * mm;
        block.inverseNominal = nominal == p.lastNominal ? p.lastInverseNominal : 1.0 / nominal;
        p.lastInverseAccel = inverseAccel;
        p.lastInverseNominal = block.inverseNominal;
        p.lastTwoAccelMm = block.twoAccelMm;
    }

    // The junction with the previous block; with nothing planned (once a
    // full ring has executed its oldest) the machine is at rest and the
    // block starts from rest.
    double junctionSqr = kMinJunctionSqr;
    block.kind = PlannerStepKind::block;
    if (plannedBefore<kSplit, false>(p)) {
        if (sameDirection) {
            junctionSqr = kNoLimit;
        } else if constexpr (kSplit) {
            junctionSqr = junctionStart<!kDefer>(p, ux, uy, uz, block.junction, block.cosTheta);
            if (std::isnan(junctionSqr)) block.kind = PlannerStepKind::junctionBlock;
        } else {
            junctionSqr = junctionSpeedSqr(p, ux, uy, uz);
        }
    }
    const double slower = std::min(nominal, p.previousNominal);
    const double slowerSqr = slower * slower;
    // A junctionBlock's entry limit is min(junctionSqr, slowerSqr) too,
    // once its junction is finished.
    block.maxEntrySpeedSqr =
        block.kind == PlannerStepKind::junctionBlock ? slowerSqr : std::min(junctionSqr, slowerSqr);
    block.millimeters = mm;
    block.acceleration = acceleration;
    block.nominalSpeed = nominal;

    p.previousUnit[0] = ux;
    p.previousUnit[1] = uy;
    p.previousUnit[2] = uz;
    p.previousNominal = nominal;
    p.lastAccel = acceleration;
    p.lastTopSpeed = topSpeed;
    p.lastNominal = nominal;
    p.lastMillimeters = mm;
}

// The geometry stage of plannerMove, both halves on one record: the block
// of the move, from the machine, the move and the one before it; false when
// the move is dropped.
template <bool kSplit>
GCODE_ALWAYS_INLINE bool moveGeometry(FirmwarePlanner& p, double x, double y, double feed, bool rapid, double z,
                                      MoveBlock& block) {
    double mm = 0, unit[3] = {0, 0, 0};
    switch (moveDirection(p, x, y, feed, rapid, z, mm, unit)) {
        case MoveSteps::dropped: return false;
        case MoveSteps::repeated: repeatedLimits<kSplit>(p, block); return true;
        case MoveSteps::moved:
        case MoveSteps::unfinished: break;
    }
    moveLimits<kSplit>(p, feed, rapid, mm, unit[0], unit[1], unit[2], block);
    return true;
}

// The block of plannerMove takes the free slot (plannedBefore has made
// room) and its limit joins the window.
GCODE_ALWAYS_INLINE void addMoveBlock(FirmwarePlanner& p, const MoveBlock& b) {
    addBlock(p, b.millimeters, b.inverseAccel, b.nominalSpeed, b.inverseNominal, b.twoAccelMm, b.maxEntrySpeedSqr);
}

// The sequential stage's block from the other thread: what the geometry
// stage left out worked out here, with the same operations (the inverses
// remembered for the last acceleration and nominal speed, as the geometry
// stage does: the same bits).
template <bool kRepeat>
GCODE_ALWAYS_INLINE void addStepBlock(FirmwarePlanner& p, const PlannerStep& step) {
    if (p.head - p.tail == uint32_t(p.machine.plannerBlocks - 1)) executeOldest<kRepeat>(p);
    if constexpr (kRepeat) {
        const PlannerBlock& last = blockAt(p, p.head - 1);
        addBlock(p, last.millimeters, last.inverseAccel, last.nominalSpeed, last.inverseNominal, last.twoAccelMm,
                 step.maxEntrySpeedSqr);
    } else {
        double maxEntrySpeedSqr = step.maxEntrySpeedSqr;
        if (step.kind == PlannerStepKind::junctionBlock) {
            maxEntrySpeedSqr = std::min(junctionFinish(p, step.junction, step.cosTheta), maxEntrySpeedSqr);
        }
        const double acceleration = step.acceleration, nominal = step.nominalSpeed;
        if (acceleration != p.lastAccel) {
            p.lastAccel = acceleration;
            p.lastInverseAccel = 1.0 / acceleration;
        }
        if (nominal != p.lastNominal) {
            p.lastNominal = nominal;
            p.lastInverseNominal = 1.0 / nominal;
        }
        addBlock(p, step.millimeters, p.lastInverseAccel, nominal, p.lastInverseNominal,
                 2.0 * acceleration * step.millimeters, maxEntrySpeedSqr);
    }
}

// The sequential stage's stop: every planned block executes.
void executeAll(FirmwarePlanner& p) {
    while (p.tail != p.head) executeOldest(p);
}

void addSeconds(FirmwarePlanner& p, double seconds) {
    if (seconds > 0 && std::isfinite(seconds)) p.totalTime += seconds;
}

}  // namespace

void plannerMove(FirmwarePlanner& p, double x, double y, double feed, bool rapid, double z) {
    if (p.ring.empty()) plannerStart(p, FirmwareMachine{});
    MoveBlock block;
    if (moveGeometry<false>(p, x, y, feed, rapid, z, block)) addMoveBlock(p, block);
}

namespace {

// The step the sequential stage takes from a split MoveBlock.
void stepOf(const MoveBlock& block, PlannerStep& step) {
    step.kind = block.kind;
    step.maxEntrySpeedSqr = block.maxEntrySpeedSqr;
    if (block.kind == PlannerStepKind::repeatedBlock) return;
    step.millimeters = block.millimeters;
    step.acceleration = block.acceleration;
    step.nominalSpeed = block.nominalSpeed;
    if (block.kind == PlannerStepKind::junctionBlock) {
        step.junction[0] = block.junction[0];
        step.junction[1] = block.junction[1];
        step.junction[2] = block.junction[2];
        step.cosTheta = block.cosTheta;
    }
}

}  // namespace

bool plannerMoveGeometry(FirmwarePlanner& g, double x, double y, double feed, bool rapid, double z,
                         PlannerStep& step) {
    MoveBlock block;
    if (!moveGeometry<true>(g, x, y, feed, rapid, z, block)) return false;
    stepOf(block, step);
    return true;
}

namespace {

// plannerMoveDirection; kDefer: a general move's length and direction left
// for the batch.
template <bool kDefer>
bool directionOf(FirmwarePlanner& d, double x, double y, double feed, bool rapid, double z,
                 PlannerDirection& direction) {
    double mm = 0, unit[3] = {0, 0, 0};
    switch (moveDirection<kDefer>(d, x, y, feed, rapid, z, mm, unit)) {
        case MoveSteps::dropped: return false;
        case MoveSteps::repeated: direction.kind = PlannerDirectionKind::repeatedMove; break;
        case MoveSteps::moved: direction.kind = PlannerDirectionKind::move; break;
        case MoveSteps::unfinished: direction.kind = PlannerDirectionKind::unfinishedMove; break;
    }
    direction.millimeters = mm;
    direction.unit[0] = unit[0];
    direction.unit[1] = unit[1];
    direction.unit[2] = unit[2];
    direction.feed = feed;
    direction.rapid = rapid;
    return true;
}

}  // namespace

bool plannerMoveDirection(FirmwarePlanner& d, double x, double y, double feed, bool rapid, double z,
                          PlannerDirection& direction) {
    return directionOf<false>(d, x, y, feed, rapid, z, direction);
}

bool plannerBatchDirection(FirmwarePlanner& d, double x, double y, double feed, bool rapid, double z,
                           PlannerDirection& direction) {
    return directionOf<true>(d, x, y, feed, rapid, z, direction);
}

void plannerRunStep(FirmwarePlanner& p, const PlannerStep& step) {
    switch (step.kind) {
        case PlannerStepKind::block:
        case PlannerStepKind::junctionBlock: addStepBlock<false>(p, step); break;
        case PlannerStepKind::repeatedBlock: addStepBlock<true>(p, step); break;
        case PlannerStepKind::stop: executeAll(p); break;
        case PlannerStepKind::dwell:
            executeAll(p);
            addSeconds(p, step.seconds);
            break;
        case PlannerStepKind::time: addSeconds(p, step.seconds); break;
    }
}

double plannerNominalSpeed(const FirmwareMachine& m, double feed, double ux, double uy) {
    return nominalFor(limitAlong(m.maxRate, false, ux, uy, 0) * kMinutesPerSecond, feed, false);
}

namespace {

// plannerCruise's first half: the position, and the cruise's length and
// direction (false when it has none); the next move is not the last one
// again.
bool cruiseDirection(FirmwarePlanner& p, double fromX, double fromY, double x, double y, double& ux, double& uy) {
    int64_t from[2], to[2];
    if (!toSteps(p.machine, fromX, from[0]) || !toSteps(p.machine, fromY, from[1]) ||
        !toSteps(p.machine, x, to[0]) || !toSteps(p.machine, y, to[1])) {
        return false;
    }
    const double dx = double(to[0] - from[0]) * p.mmPerStep;
    const double dy = double(to[1] - from[1]) * p.mmPerStep;
    const double mm = rootOf(dx * dx + dy * dy);
    if (!(mm > 0)) return false;
    p.position[0] = to[0];
    p.position[1] = to[1];
    ux = dx / mm;
    uy = dy / mm;
    p.repeatSteps[0] = p.repeatSteps[1] = p.repeatSteps[2] = 0;
    return true;
}

// Its second half: the direction and nominal speed the next move's junction
// starts from.
void cruiseLimits(FirmwarePlanner& p, double ux, double uy, double feed) {
    // A move in the cruise's direction takes the newest block's top speed,
    // which is worked out now, while previousUnit is still its direction.
    if (std::isnan(p.lastTopSpeed)) {
        p.lastTopSpeed =
            limitAlong(p.machine.maxRate, p.sameRates, p.previousUnit[0], p.previousUnit[1], p.previousUnit[2]) *
            kMinutesPerSecond;
    }
    p.previousUnit[0] = ux;
    p.previousUnit[1] = uy;
    p.previousUnit[2] = 0;  // a cruise stays in its plane
    p.previousNominal = plannerNominalSpeed(p.machine, feed, p.previousUnit[0], p.previousUnit[1]);
}

}  // namespace

bool plannerCruiseGeometry(FirmwarePlanner& p, double fromX, double fromY, double x, double y, double feed) {
    double ux, uy;
    if (!cruiseDirection(p, fromX, fromY, x, y, ux, uy)) return false;
    cruiseLimits(p, ux, uy, feed);
    return true;
}

bool plannerCruiseDirection(FirmwarePlanner& d, double fromX, double fromY, double x, double y, double feed,
                            double seconds, PlannerDirection& direction) {
    double ux, uy;
    if (!cruiseDirection(d, fromX, fromY, x, y, ux, uy)) return false;
    direction.kind = PlannerDirectionKind::cruise;
    direction.unit[0] = ux;
    direction.unit[1] = uy;
    direction.feed = feed;
    direction.seconds = seconds;
    return true;
}

namespace {

// plannerLimitsStep; kDefer: a junctionBlock's corner direction left for
// the batch to divide by its length.
template <bool kDefer>
GCODE_ALWAYS_INLINE void limitsStep(FirmwarePlanner& g, const PlannerDirection& direction, PlannerStep& step) {
    MoveBlock block;
    switch (direction.kind) {
        case PlannerDirectionKind::move:
        case PlannerDirectionKind::unfinishedMove:  // finished by the batch before it comes here
            moveLimits<true, kDefer>(g, direction.feed, direction.rapid != 0, direction.millimeters, direction.unit[0],
                             direction.unit[1], direction.unit[2], block);
            stepOf(block, step);
            break;
        case PlannerDirectionKind::repeatedMove:
            repeatedLimits<true>(g, block);
            stepOf(block, step);
            break;
        case PlannerDirectionKind::cruise:
            cruiseLimits(g, direction.unit[0], direction.unit[1], direction.feed);
            step.kind = PlannerStepKind::time;
            step.seconds = direction.seconds;
            break;
        case PlannerDirectionKind::stop:
            plannerStopGeometry(g);
            step.kind = PlannerStepKind::stop;
            break;
        case PlannerDirectionKind::dwell:
            plannerStopGeometry(g);
            step.kind = PlannerStepKind::dwell;
            step.seconds = direction.seconds;
            break;
    }
}

// The lengths and directions of the batch's unfinished moves (from their
// step deltas in mm, as moveDirection works them out), two at a time.
void finishDirections(PlannerBatch& batch) {
    uint32_t pending[kPlannerBatch];
    uint32_t count = 0;
    for (uint32_t i = 0; i < batch.count; ++i) {
        if (batch.directions[i].kind == PlannerDirectionKind::unfinishedMove) pending[count++] = i;
    }
    if (count % 2 == 1) pending[count] = pending[count - 1];  // a lane that does the last one again
    for (uint32_t k = 0; k < count; k += 2) {
        PlannerDirection& a = batch.directions[pending[k]];
        PlannerDirection& b = batch.directions[pending[k + 1]];
        const double ax = a.unit[0], ay = a.unit[1], az = a.unit[2];
        const double bx = b.unit[0], by = b.unit[1], bz = b.unit[2];
        double mmA, mmB, inverseA, inverseB;
        rootsOf(ax * ax + ay * ay + az * az, bx * bx + by * by + bz * bz, mmA, mmB);
        quotientsOf(1.0, mmA, 1.0, mmB, inverseA, inverseB);
        a.millimeters = mmA;
        a.unit[0] = ax * inverseA;
        a.unit[1] = ay * inverseA;
        a.unit[2] = az * inverseA;
        a.kind = PlannerDirectionKind::move;
        b.millimeters = mmB;
        b.unit[0] = bx * inverseB;
        b.unit[1] = by * inverseB;
        b.unit[2] = bz * inverseB;
        b.kind = PlannerDirectionKind::move;
    }
}

// The batch's junctions, two at a time: junctionStart's division of the
// corner direction by its length, then junctionFinish, each value as they
// work it out; a junctionBlock becomes a block with its entry limit.
void finishJunctions(const FirmwarePlanner& g, PlannerBatch& batch) {
    const FirmwareMachine& m = g.machine;
    uint32_t pending[kPlannerBatch];
    uint32_t count = 0;
    for (uint32_t i = 0; i < batch.count; ++i) {
        if (batch.steps[i].kind == PlannerStepKind::junctionBlock) pending[count++] = i;
    }
    if (count % 2 == 1) pending[count] = pending[count - 1];
    // In three passes, each short, so that the processor has many
    // junctions' roots and divisions in flight at once.
    double length[kPlannerBatch + 1], sinHalf[kPlannerBatch + 1], accel[kPlannerBatch + 1];
    for (uint32_t k = 0; k < count; k += 2) {
        const PlannerStep& a = batch.steps[pending[k]];
        const PlannerStep& b = batch.steps[pending[k + 1]];
        const double ax = a.junction[0], ay = a.junction[1], az = a.junction[2];
        const double bx = b.junction[0], by = b.junction[1], bz = b.junction[2];
        rootsOf(ax * ax + ay * ay + az * az, bx * bx + by * by + bz * bz, length[k], length[k + 1]);
        rootsOf(0.5 * (1.0 - a.cosTheta), 0.5 * (1.0 - b.cosTheta), sinHalf[k], sinHalf[k + 1]);
    }
    for (uint32_t k = 0; k < count; k += 2) {
        const PlannerStep& a = batch.steps[pending[k]];
        const PlannerStep& b = batch.steps[pending[k + 1]];
        double inverseA, inverseB;
        quotientsOf(1.0, length[k], 1.0, length[k + 1], inverseA, inverseB);
        const double jA[3] = {a.junction[0] * inverseA, a.junction[1] * inverseA, a.junction[2] * inverseA};
        const double jB[3] = {b.junction[0] * inverseB, b.junction[1] * inverseB, b.junction[2] * inverseB};
        if (g.sameAccels) {
            quotientsOf(m.acceleration[0], std::max(std::max(std::fabs(jA[0]), std::fabs(jA[1])), std::fabs(jA[2])),
                        m.acceleration[0], std::max(std::max(std::fabs(jB[0]), std::fabs(jB[1])), std::fabs(jB[2])),
                        accel[k], accel[k + 1]);
        } else {
            accel[k] = limitAlong(m.acceleration, false, jA[0], jA[1], jA[2]);
            accel[k + 1] = limitAlong(m.acceleration, false, jB[0], jB[1], jB[2]);
        }
    }
    for (uint32_t k = 0; k < count; k += 2) {
        PlannerStep& a = batch.steps[pending[k]];
        PlannerStep& b = batch.steps[pending[k + 1]];
        double cornerA, cornerB;
        quotientsOf(accel[k] * m.junctionDeviation * sinHalf[k], 1.0 - sinHalf[k],
                    accel[k + 1] * m.junctionDeviation * sinHalf[k + 1], 1.0 - sinHalf[k + 1], cornerA, cornerB);
        const double limitA = std::min(std::max(kMinJunctionSqr, cornerA), a.maxEntrySpeedSqr);
        const double limitB = std::min(std::max(kMinJunctionSqr, cornerB), b.maxEntrySpeedSqr);
        a.maxEntrySpeedSqr = limitA;
        a.kind = PlannerStepKind::block;
        b.maxEntrySpeedSqr = limitB;
        b.kind = PlannerStepKind::block;
    }
}

}  // namespace

void plannerLimitsStep(FirmwarePlanner& g, const PlannerDirection& direction, PlannerStep& step) {
    limitsStep<false>(g, direction, step);
}

void plannerFinishDirections(PlannerBatch& batch) { finishDirections(batch); }

void plannerBatchSteps(FirmwarePlanner& g, PlannerBatch& batch) {
    for (uint32_t i = 0; i < batch.count; ++i) limitsStep<true>(g, batch.directions[i], batch.steps[i]);
    finishJunctions(g, batch);
}

void plannerRunBatch(FirmwarePlanner& g, FirmwarePlanner& s, PlannerBatch& batch) {
    finishDirections(batch);
    plannerBatchSteps(g, batch);
    for (uint32_t i = 0; i < batch.count; ++i) plannerRunStep(s, batch.steps[i]);
    batch.count = 0;
}

void plannerCruise(FirmwarePlanner& p, double fromX, double fromY, double x, double y, double feed,
                   double seconds) {
    if (p.ring.empty()) plannerStart(p, FirmwareMachine{});
    if (plannerCruiseGeometry(p, fromX, fromY, x, y, feed)) addSeconds(p, seconds);
}

void plannerStopGeometry(FirmwarePlanner& g) { g.queuedBlocks = 0; }

void plannerStop(FirmwarePlanner& p) {
    plannerStopGeometry(p);
    executeAll(p);
}

void plannerDwell(FirmwarePlanner& p, double seconds) {
    plannerStop(p);
    addSeconds(p, seconds);
}

void plannerSetPositionGeometry(FirmwarePlanner& g, double x, double y, double z) {
    plannerStopGeometry(g);
    int64_t target[3];
    if (!toSteps(g.machine, x, target[0]) || !toSteps(g.machine, y, target[1]) || !toSteps(g.machine, z, target[2])) {
        return;
    }
    g.position[0] = target[0];
    g.position[1] = target[1];
    g.position[2] = target[2];
}

void plannerSetPosition(FirmwarePlanner& p, double x, double y, double z) {
    if (p.ring.empty()) plannerStart(p, FirmwareMachine{});
    executeAll(p);
    plannerSetPositionGeometry(p, x, y, z);
}

double plannerFinish(FirmwarePlanner& p) {
    plannerStop(p);
    return p.totalTime;
}
