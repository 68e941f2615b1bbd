#include "job/runJob.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <limits>

#include "base/cores.h"
#include "base/fileOpen.h"
#include "base/jobState.h"
#include "base/warnings.h"
#include "interp/move.h"
#include "interp/standard.h"
#include "job/canvasGeometry.h"
#include "job/keptPass.h"
#include "job/readAhead.h"
#include "lines/keptLines.h"
#include "lines/lineReader.h"
#include "motion/firmwareTime.h"
#include "motion/segment.h"
#include "raster/canvas.h"
#include "raster/drawAhead.h"

namespace {

// A pass, or with `startOffset` the rest of one from there; with `kept`, its
// records are kept as they are executed.
uint64_t readPass(FILE* file, PassProgress& progress, const PassThreadCounts& threads, MoveSinks& sinks,
                  KeptLines* kept, uint64_t startOffset = 0) {
    uint64_t lines = 0;
    if (threads.reader && readPassAhead(file, threads.converters, progress, lines, sinks, kept, startOffset)) {
        return lines;
    }
    if (job.dialect == Dialect::standard) return readStandardPassHere(file, progress, sinks, kept, startOffset);
    return readPassHereInGroups(file, progress, sinks, kept, startOffset);
}

// Closes the job file however the run ends (a line may throw).
struct FileCloser {
    FILE*& file;
    ~FileCloser() {
        if (file) std::fclose(file);
    }
    void close() {
        std::fclose(file);
        file = nullptr;
    }
};

// The Canvas at the largest scale up to the requested one whose Canvas fits
// the 32-bit byte count and the call's pixel limit, and can be allocated
// (releasing any provisional one first); outside draw mode the pass draws
// gray bytes, expanded at its end. The kept lines go before the scale does:
// the file can be read again.
void makeJobCanvas(KeptLines& kept) {
    job.boundsWidth = job.bounds.maxX - job.bounds.minX;
    job.boundsHeight = job.bounds.maxY - job.bounds.minY;
    const double asked = job.scale;
    int64_t maxBytes = canvasByteLimit(job.maxPixels);
    for (;;) {
        job.scale = fittingScale(job.scale, job.boundsWidth, job.boundsHeight, maxBytes, job.fitWidth, job.fitHeight);
        const int32_t width = static_cast<int32_t>(canvasSide(job.boundsWidth, job.scale));
        const int32_t height = static_cast<int32_t>(canvasSide(job.boundsHeight, job.scale));
        const bool made = job.drawMode ? makeCanvas(width, height) : makeGrayCanvas(width, height);
        if (made || job.scale == 0) break;
        if (kept.bytes) {
            dropKeptLines(kept);
            continue;
        }
        maxBytes = static_cast<int64_t>(width) * height * 4 / 2;  // allocation failed: ask for less
    }
    job.originPxX = -job.bounds.minX * job.scale;
    // Y up: the first row is the job's largest Y.
    job.pixelSignY = job.yAxis == YAxis::up ? -1.0 : 1.0;
    job.originPxY = job.yAxis == YAxis::up ? job.bounds.maxY * job.scale : -job.bounds.minY * job.scale;
    if (job.scale < asked) noteWarning(WarningCode::previewScaled, 0, asked, job.scale);
}

// Why a job drew nothing, from what its measuring pass saw.
int64_t nothingDrawnReason(uint64_t lines) {
    if (lines == 0) return kEmptyFile;
    if (job.dialect == Dialect::classic) return kNothingLit;
    const StandardMeasure& m = job.measure;
    if (m.feedMoves == 0) return m.topZ == -std::numeric_limits<double>::infinity() ? kNoMoves : kOnlyTravel;
    return job.drawing.tool == Tool::laser ? kNoPower : kToolNeverOn;
}

// The plotting pass's drawing and timing threads, as the plan says, started
// into the sinks the pass hands down; stopped when the pass ends, also when
// a line throws.
struct PlottingThreads {
    MoveSinks& sinks;
    PlottingThreads(const PassThreadCounts& threads, MoveSinks& into) : sinks(into) {
        if (threads.drawingThreads > 0) startDrawing(sinks.drawing, threads.drawingThreads);
        // The timing thread times for the job's model.
        if (threads.timingThread) {
            if (job.timeModel == TimeModel::firmware) {
                startFirmwareThread(sinks.motion, threads.plannerThreads);
            } else {
                startTiming(sinks.motion);
            }
        }
    }
    ~PlottingThreads() {
        finishDrawing(sinks.drawing);
        finishTiming(sinks.motion);
        finishFirmwareThread(sinks.motion);
    }
    // Stops them; rethrows what timing threw (running out of memory for the
    // run's points), which ends the job as it would have in place.
    void finish() {
        finishDrawing(sinks.drawing);
        if (std::exception_ptr error = finishTiming(sinks.motion)) std::rethrow_exception(error);
        if (std::exception_ptr error = finishFirmwareThread(sinks.motion)) std::rethrow_exception(error);
    }
};

// The plotting pass. While the file is the one measured, the kept lines are
// executed again, then whatever the file holds after them is read: the lines
// past the limit, a last line without its line feed, lines written since.
// Otherwise (nothing kept, or the file changed) the file is read anew.
uint64_t readPlottingPass(FILE* file, PassProgress& progress, const PassThreadCounts& threads, MoveSinks& sinks,
                          KeptLines& kept, const FileIdentity& measured) {
    if (!keptLinesStand(kept, file, measured)) return readPass(file, progress, threads, sinks, nullptr);
    const uint64_t lines = replayKeptLines(kept, progress, sinks);
    const uint64_t end = kept.end;
    dropKeptLines(kept);
    if (jobCancel.load(std::memory_order_relaxed)) return lines;
    const long long size = fileSize(file);
    if (size <= static_cast<long long>(end) || !seekFile(file, end)) return lines;
    PassThreadCounts rest = threads;
    rest.reader = threads.reader && size - static_cast<long long>(end) >= kReadAheadMinBytes;
    return lines + readPass(file, progress, rest, sinks, nullptr, end);
}

}  // namespace

int32_t savedLineCount(uint64_t lines) {
    return lines > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())
               ? std::numeric_limits<int32_t>::max()
               : static_cast<int32_t>(lines);
}

void abandonJob() {
    releaseCanvas();
    job.measuringPass = false;
    job.totalTime = 0;
    job.totalLines = 0;
    job.bounds = emptyBounds();
    job.runPoints.clear();
    job.line.engraveRunOpen = false;
}

int runJob(const char* path, ProgressFn progressFn, void* context) {
    const int error = runJobQuietly(path, progressFn, context);
    if (error != 0 && error != ECANCELED) {
        std::fputs("open file error\n", stdout);
        std::fflush(stdout);
    }
    return error;
}

int runJobQuietly(const char* path, ProgressFn progressFn, void* context) {
    // 1. Open: a regular file only (a FIFO or a device, ESPIPE, cannot be read
    // twice, and opening or reading it may never end); a file that cannot be
    // opened changes nothing in the record.
    int openError = 0;
    FILE* file = openJobFile(path, openError);
    if (!file) return openError;
    FileCloser closer{file};
    const long long size = fileSize(file);
    PassProgress progress{progressFn, context, size > 0 ? 2.0 * static_cast<double>(size) : 0, 0};
    if (progressFn) progressFn(0, context);
    const PassPlan plan = passPlan();
    const unsigned cores = usableCores();
    const bool plannerTiming = job.timeModel == TimeModel::firmware;
    const PassThreadCounts threads =
        resolvePassPlan(plan, size, cores, plannerTiming, job.dialect == Dialect::standard);
    MoveSinks sinks;  // in place until the plotting pass starts its threads

    // 2. Job start. The plotting pass replays what the measuring pass starts
    // from: what lines change, the standard dialect's modal state and the
    // header parameters (a relative-mode job is drawn where it was measured).
    startJob();
    job.scale = jobScale(job.scale, 0);
    if (job.dialect == Dialect::standard) {
        startStandardPass();
        startStandardMeasure();
    }
    const LineFields lineAtStart = job.line;
    const StandardFields standardAtStart = job.standard;
    const HeaderFields headerAtStart = job.header;

    // 3. Measuring pass, its lines kept for the plotting
    // pass; they are forgotten when the file was written to while read.
    KeptLines kept;
    const FileIdentity measured = fileIdentity(file);
    const bool keeping = startKeptPass(kept, threads.keepLines, plan.keptLinesLimit, size, measured);
    const uint64_t measuredLines = readPass(file, progress, threads, sinks, keeping ? &kept : nullptr);
    stopKeeping(kept);
    if (jobCancel.load()) {
        abandonJob();
        return ECANCELED;
    }
    if (!sameFile(measured, fileIdentity(file))) dropKeptLines(kept);
    if (job.dialect == Dialect::standard) resolveStandardDrawing();  // the tool, its bounds and tone
    job.lineNumber = 0;  // what is noted from here on is about the whole job

    // 4. Scale: at least density / 10.
    job.scale = jobScale(job.scale, job.density);

    // 5. A job without extent gets one white pixel. In the classic dialect it
    // has no plotting pass (0 lines, 0 s); a standard job is still counted
    // and timed, drawing nothing.
    const bool drawsNothing = boundsEmpty(job.bounds);
    if (drawsNothing) {
        noteWarning(WarningCode::nothingDrawn, nothingDrawnReason(measuredLines), 0);
        makeCanvas(1, 1);
        if (job.dialect == Dialect::classic) {
            closer.close();
            job.measuringPass = false;
            if (progressFn) progressFn(1, context);
            return 0;
        }
        // Nothing may draw (knife mode's steps would): every pixel position
        // is NaN, which the primitives drop.
        job.originPxX = job.originPxY = std::numeric_limits<double>::quiet_NaN();
    } else {
        // 6. The Canvas, sized to the bounds.
        makeJobCanvas(kept);
    }

    // 7. Plotting pass from the state the measuring pass began with, on the
    // file reopened (its kept lines, when it is the file measured), with the
    // threads that what the measuring pass saw calls for.
    const MeasuredJob seen{size,
                           measuredLines,
                           job.measuredPlainMoves,
                           int64_t(job.canvasWidth) * job.canvasHeight,
                           plannerTiming,
                           job.dialect == Dialect::standard};
    const PassThreadCounts plottingThreads = resolvePlottingPlan(plan, threads, seen, cores);
    job.measuringPass = false;
    job.line = lineAtStart;
    job.standard = standardAtStart;
    job.header = headerAtStart;
    startFirmwareTime(plottingThreads.plannerBatch);
    closer.close();
    int reopenError = 0;
    file = openJobFile(path, reopenError);
    uint64_t lines = 0;
    if (file) {
        PlottingThreads plotting(plottingThreads, sinks);
        lines = readPlottingPass(file, progress, plottingThreads, sinks, kept, measured);
        plotting.finish();
        closer.close();
        if (jobCancel.load()) {
            abandonJob();
            return ECANCELED;
        }
    }

    // 8. The last timing run (or the firmware's program end), the gray
    // Canvas expanded, the line count.
    closeRun();
    finishFirmwareTime();
    // Saturated, so that no sum of huge dwells or lengths reaches infinity
    // or prints as a 300-digit number (NaN, which no model makes, too).
    if (!(job.totalTime <= kMaxTotalTime)) job.totalTime = kMaxTotalTime;
    expandGrayCanvas();
    job.totalLines = savedLineCount(lines);
    if (progressFn) progressFn(1, context);
    return 0;
}
