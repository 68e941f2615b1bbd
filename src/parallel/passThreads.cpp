#include "parallel/passThreads.h"

#include <algorithm>

PassThreads passThreads;

// The caller, the reader, a converter, the timing thread and two drawing threads.
constexpr unsigned kTwoDrawingThreadsCores = 6;

PassThreadCounts resolvePassPlan(const PassPlan& plan, long long fileBytes, unsigned cores) {
    PassThreadCounts counts{};
    counts.reader = plan.reading == ReadMode::readAhead ||
                    (plan.reading == ReadMode::automatic && fileBytes >= kReadAheadMinBytes && cores > 1);
    if (plan.converters >= 0) {
        counts.converters = std::min<size_t>(size_t(plan.converters), kMaxConverters);
    } else {
        counts.converters = cores >= 4 ? std::min<size_t>(cores - 3, kMaxConverters) : 0;
    }
    const bool workersByDefault = counts.reader && counts.converters > 0;
    if (plan.drawingThreads >= 0) {
        counts.drawingThreads = std::min<size_t>(size_t(plan.drawingThreads), kMaxDrawingThreads);
    } else {
        counts.drawingThreads = workersByDefault ? (cores >= kTwoDrawingThreadsCores ? 2 : 1) : 0;
    }
    counts.timingThread = plan.timingThread >= 0 ? plan.timingThread > 0 : workersByDefault;
    return counts;
}

void joinReadingThreads() {
    if (passThreads.reader.joinable()) passThreads.reader.join();
    for (std::thread& converter : passThreads.converters) {
        if (converter.joinable()) converter.join();
    }
}
