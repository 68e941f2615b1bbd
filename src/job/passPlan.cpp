#include "job/passPlan.h"

#include <algorithm>

namespace {
PassPlan plan;
}  // namespace

// The default starts only threads that paid in bench/threads.js on 2 to 15
// cores, idle and under load (docs/performance.md): from two cores on the
// reader, one converter and one drawing thread. A second to fourth
// converter, the second drawing thread and the classic timing thread each
// gained on some jobs and cores and lost on others; the firmware model's
// planner costs enough per move that a timing thread pays for it.
PassThreadCounts resolvePassPlan(const PassPlan& plan, long long fileBytes, unsigned cores, bool plannerTiming) {
    PassThreadCounts counts{};
    counts.reader = plan.reading == ReadMode::readAhead ||
                    (plan.reading == ReadMode::automatic && fileBytes >= kReadAheadMinBytes && cores > 1);
    if (plan.converters >= 0) {
        counts.converters = std::min<size_t>(size_t(plan.converters), kMaxConverters);
    } else {
        counts.converters = cores > 1 ? 1 : 0;
    }
    const bool workersByDefault = counts.reader && counts.converters > 0;
    if (plan.drawingThreads >= 0) {
        counts.drawingThreads = std::min<size_t>(size_t(plan.drawingThreads), kMaxDrawingThreads);
    } else {
        counts.drawingThreads = workersByDefault ? 1 : 0;
    }
    if (plan.timingThread >= 0) {
        counts.timingThread = plan.timingThread > 0;
    } else {
        counts.timingThread = plannerTiming && counts.drawingThreads > 0;
    }
    counts.keepLines = plan.keepLines >= 0 ? plan.keepLines > 0 : !counts.reader || cores <= kKeepLinesCores;
    return counts;
}

void setPassPlan(const PassPlan& next) {
    plan = next;
    plan.keptLinesLimit = std::min(plan.keptLinesLimit, kKeptLinesLimit);
}

PassPlan passPlan() { return plan; }

void setReadMode(ReadMode mode) { plan.reading = mode; }

void setConverterThreads(int count) { plan.converters = count; }
