#include "job/passPlan.h"

#include <algorithm>
#include <cmath>

namespace {
PassPlan plan;

// Drawn lines this long a line of text, on a canvas this big, keep a second
// drawing thread busy (a vector job's strokes, not a raster job's pixels).
constexpr double kLongLineBytes = 26;
constexpr int64_t kBigCanvasPixels = int64_t(4) << 20;
// A job whose lines are nearly all plain moves has one timed move a line:
// handing those over pays where a core is free for it.
constexpr double kMostlyMoves = 0.75;
// Converters that keep the caller of such a job fed: it executes and hands
// over every move, and a third or fourth converter only made that slower
// (the vector job on 8 and 15 cores, docs/performance.md).
constexpr size_t kMovesConverters = 2;
// The same for a standard job of moves: one converter beside the reader.
// Its caller does more a line than the classic one, and a second converter
// made the standard vector job's plotting pass a tenth slower on 8 and 15
// cores, with either time model (docs/performance.md).
constexpr size_t kStandardMovesConverters = 1;

// The firmware planner's threads where it has a timing thread: the plan's
// own count, else one (resolvePlottingPlan may choose two or three).
size_t plannerThreadsFor(const PassPlan& chosen, bool timed) {
    if (!timed) return 0;
    return chosen.plannerThreads >= 0 ? std::clamp<size_t>(size_t(chosen.plannerThreads), 1, 3) : 1;
}
// The planner a batch at a time on one thread for long lines, whose moves
// turn (the batch overlaps their roots and divisions); raster rows and dots
// repeat or do not turn, and the batch only cost there. Its stages on two
// or three threads a batch at a time only where the plan asks: by default
// they gained nothing there (docs/performance.md).
bool plannerBatchFor(const PassPlan& chosen, size_t plannerThreads, double bytesPerLine) {
    if (chosen.plannerBatch >= 0) return chosen.plannerBatch > 0;
    return plannerThreads <= 1 && bytesPerLine >= kLongLineBytes;
}
}  // namespace

// From two cores on a reader, one converter (two from kTwoConvertersCores,
// kMaxConverters from kManyCores) and one drawing thread. The measuring
// pass's caller only measures, so the converting threads set its pace; the
// plotting pass's are chosen by resolvePlottingPlan once the job has been
// seen. The firmware model's planner costs enough per move that a timing
// thread pays for it. A standard job's measuring pass takes at most
// kStandardMeasuringConverters.
PassThreadCounts resolvePassPlan(const PassPlan& plan, long long fileBytes, unsigned cores, bool plannerTiming,
                                 bool standardDialect) {
    PassThreadCounts counts{};
    counts.reader = plan.reading == ReadMode::readAhead ||
                    (plan.reading == ReadMode::automatic && fileBytes >= kReadAheadMinBytes && cores > 1);
    if (plan.converters >= 0) {
        counts.converters = std::min<size_t>(size_t(plan.converters), kMaxConverters);
    } else {
        counts.converters = cores >= kManyCores ? kMaxConverters : cores >= kTwoConvertersCores ? 2 : cores > 1 ? 1 : 0;
        if (standardDialect) counts.converters = std::min(counts.converters, kStandardMeasuringConverters);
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
    counts.plannerThreads = plannerThreadsFor(plan, plannerTiming && counts.timingThread);
    return counts;
}

// The caller executes every line in order, so the other threads are there
// to keep it fed and to take work off it: the converters by how long the
// lines are to convert (1 for a raster job's 16 bytes a line, 2 for about
// 20, 4 for 33, but at most two for a job of nearly only moves such as a
// vector job's, and one for a standard job of moves), on the cores left
// after the reader, the caller, the drawing and timing threads; a second
// drawing thread for long drawn lines on a big canvas and a classic timing
// thread for a job of nearly only moves, both on many cores only
// (bench/threads.js measured each as a loss on fewer, docs/performance.md),
// and there the firmware planner in two stages for long lines.
PassThreadCounts resolvePlottingPlan(const PassPlan& plan, const PassThreadCounts& measuring,
                                     const MeasuredJob& seen, unsigned cores) {
    PassThreadCounts counts = measuring;
    const double lines = seen.lines > 0 ? static_cast<double>(seen.lines) : 1;
    const double bytesPerLine = static_cast<double>(seen.fileBytes) / lines;
    counts.plannerBatch = plannerBatchFor(plan, counts.plannerThreads, bytesPerLine);
    if (!counts.reader || cores < 2) return counts;
    const double plainShare = static_cast<double>(seen.plainMoves) / lines;
    const bool many = cores >= kManyCores;
    if (plan.drawingThreads < 0 && counts.drawingThreads > 0) {
        counts.drawingThreads = many && bytesPerLine >= kLongLineBytes && seen.canvasPixels >= kBigCanvasPixels ? 2 : 1;
    }
    if (plan.timingThread < 0 && !seen.plannerTiming) {
        counts.timingThread = many && counts.drawingThreads > 0 && plainShare >= kMostlyMoves;
    }
    // The firmware planner in three stages for long lines (a vector job's
    // moves, which turn: the planner's roots and divisions set the pass's
    // pace), on many cores; on short ones (raster rows, dots) a second
    // thread only cost (docs/performance.md).
    if (plan.plannerThreads < 0 && counts.plannerThreads > 0) {
        counts.plannerThreads = many && bytesPerLine >= kLongLineBytes ? 3 : 1;
    }
    counts.plannerBatch = plannerBatchFor(plan, counts.plannerThreads, bytesPerLine);
    if (plan.plottingConverters >= 0) {
        counts.converters = std::min<size_t>(size_t(plan.plottingConverters), kMaxConverters);
    } else if (plan.converters < 0) {
        const size_t wanted = bytesPerLine > 16 ? static_cast<size_t>(std::ceil((bytesPerLine - 8) / 8)) : 1;
        const size_t busy = 2 + counts.drawingThreads + (counts.timingThread ? 1 : 0) +
                            (counts.plannerThreads > 1 ? counts.plannerThreads - 1 : 0);
        const size_t spare = cores > busy ? cores - busy : 1;
        const size_t movesConverters = seen.standardDialect ? kStandardMovesConverters : kMovesConverters;
        const size_t most = plainShare >= kMostlyMoves ? movesConverters : kMaxConverters;
        counts.converters = std::clamp<size_t>(wanted, 1, std::min(spare, most));
    }
    return counts;
}

void setPassPlan(const PassPlan& next) {
    plan = next;
    plan.keptLinesLimit = std::min(plan.keptLinesLimit, kKeptLinesLimit);
}

PassPlan passPlan() { return plan; }

void setReadMode(ReadMode mode) { plan.reading = mode; }

void setConverterThreads(int count) { plan.converters = count; }
