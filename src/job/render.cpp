#include "job/render.h"

#include <memory>
#include <utility>

#include "export/png.h"
#include "job/runJob.h"
#include "job/summary.h"

void storeJobOptions(const JobOptions& options) {
    job.dialect = options.dialect;
    job.maxPixels = options.maxPixels;
    job.timeModel = options.timeModel;
    job.machine = options.machine;
    job.tool = options.tool;
    job.yAxis = options.yAxisGiven ? options.yAxis : options.dialect == Dialect::standard ? YAxis::up : YAxis::down;
    job.maxPower = options.maxPower;
    job.fitWidth = options.fitWidth;
    job.fitHeight = options.fitHeight;
}

namespace {

// Holds the caller's record while a render has the process-wide one, and
// puts it back however the render ends.
struct SwappedRecord {
    std::unique_ptr<JobState> saved = std::make_unique<JobState>(std::move(job));
    SwappedRecord() { job = JobState{}; }
    ~SwappedRecord() { job = std::move(*saved); }
    SwappedRecord(const SwappedRecord&) = delete;
    SwappedRecord& operator=(const SwappedRecord&) = delete;
};

}  // namespace

void renderJob(const char* path, double scale, bool drawMode, const JobOptions& options, RenderResult& result,
               ProgressFn progress, void* context) {
    SwappedRecord swapped;
    job.scale = scale;
    job.drawMode = drawMode;
    storeJobOptions(options);
    // A run that throws leaves only the fresh record half done, which goes.
    result.error = runJobQuietly(path, progress, context);
    if (result.error != 0) return;
    result.summary = formatSummary();
    result.warnings = warningTexts();
    result.width = job.canvasWidth;
    result.height = job.canvasHeight;
    result.pngCode = encodePng(result.png, job.canvas.get(), job.canvasWidth, job.canvasHeight);
    if (result.pngCode != 0) result.png.clear();
}
