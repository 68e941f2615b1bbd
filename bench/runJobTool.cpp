// Runs one job through the core without Node, for profiling:
//   runJobTool FILE [SCALE] [OUT.png]
// With GCODE_READ=here or GCODE_READ=ahead in the environment it reads every
// pass that way, whatever the file's size; GCODE_HELPERS=N sets the number
// of converter threads (GCODE_PLOT_HELPERS=N those of the plotting pass
// alone), GCODE_DRAWING=0, 1 or 2 the drawing threads,
// GCODE_TIMING=0 or 1 the timing thread of the plotting pass and
// GCODE_KEEP=0 or 1 whether the measuring pass keeps its lines,
// GCODE_PLANNER_THREADS=1, 2 or 3 the firmware planner's threads beside a
// timing thread (PassPlan);
// unset, each is chosen by the cores as readFile chooses it;
// GCODE_KEEP_LIMIT=BYTES keeps at most that many bytes of lines;
// GCODE_DIALECT=standard reads the standard dialect.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "export/png.h"
#include "base/jobState.h"
#include "job/runJob.h"
#include "job/summary.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: runJobTool FILE [SCALE] [OUT.png]\n");
        return 2;
    }
    PassPlan plan;
    const char* mode = std::getenv("GCODE_READ");
    if (mode && std::strcmp(mode, "here") == 0) plan.reading = ReadMode::here;
    if (mode && std::strcmp(mode, "ahead") == 0) plan.reading = ReadMode::readAhead;
    if (const char* converters = std::getenv("GCODE_HELPERS")) plan.converters = std::atoi(converters);
    if (const char* converters = std::getenv("GCODE_PLOT_HELPERS")) plan.plottingConverters = std::atoi(converters);
    if (const char* drawing = std::getenv("GCODE_DRAWING")) plan.drawingThreads = std::atoi(drawing);
    if (const char* timing = std::getenv("GCODE_TIMING")) plan.timingThread = std::atoi(timing);
    if (const char* keep = std::getenv("GCODE_KEEP")) plan.keepLines = std::atoi(keep);
    if (const char* planner = std::getenv("GCODE_PLANNER_THREADS")) plan.plannerThreads = std::atoi(planner);
    if (const char* batch = std::getenv("GCODE_PLANNER_BATCH")) plan.plannerBatch = std::atoi(batch);
    if (const char* limit = std::getenv("GCODE_KEEP_LIMIT")) plan.keptLinesLimit = std::strtoull(limit, nullptr, 10);
    setPassPlan(plan);
    job.scale = argc > 2 ? std::atof(argv[2]) : 10;
    if (const char* dialect = std::getenv("GCODE_DIALECT")) {
        if (std::strcmp(dialect, "standard") == 0) job.dialect = Dialect::standard;
    }
    if (const char* model = std::getenv("GCODE_TIME")) {
        if (std::strcmp(model, "firmware") == 0) job.timeModel = TimeModel::firmware;
    }
    auto start = std::chrono::steady_clock::now();
    if (runJob(argv[1]) != 0) return 1;
    auto read = std::chrono::steady_clock::now();
    unsigned code = 0;
    if (argc > 3) code = savePng(argv[3], job.canvas.get(), job.canvasWidth, job.canvasHeight);
    auto saved = std::chrono::steady_clock::now();
    std::printf("%s\n", formatSummary().c_str());
    std::fprintf(stderr, "readFile %.1f ms, save %.1f ms (%s)\n",
                 std::chrono::duration<double, std::milli>(read - start).count(),
                 std::chrono::duration<double, std::milli>(saved - read).count(), pngErrorText(code));
    return code == 0 ? 0 : 1;
}
