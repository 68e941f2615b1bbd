#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/jobState.h"
#include "export/png.h"
#include "job/canvasGeometry.h"
#include "job/render.h"
#include "job/runJob.h"
#include "job/summary.h"
#include "raster/canvas.h"
#include "tempFiles.h"

namespace {

std::string writeTemp(const std::string& name, const std::string& text) {
    const std::string path = tempPath("gcode-render-", name);
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// A job whose header changes what later jobs start from: density, power factor, offset.
const char* const kHeaderJob =
    "# {\"offset\":{\"x\":5,\"y\":5},\"density\":200,\"powerFactor\":2}\n"
    "G90\nG1 X1 Y1 S300 F600\nG1 X4 Y2\nG91\n";
// No header: its results depend on what it starts from.
const char* const kPlainJob = "G90\nG1 X10 Y3 S500 F1200\nG1 X2 Y5\nG0 X0 Y0\nG1 X7 Y1 S900\n";

// What the five functions leave: the summary, the time and the Canvas.
struct Record {
    std::string summary;
    double totalTime;
    std::vector<uint8_t> canvas;
};

Record record() {
    const uint8_t* pixels = job.canvas.get();
    return {formatSummary(), job.totalTime,
            pixels ? std::vector<uint8_t>(pixels, pixels + job.canvasBytes) : std::vector<uint8_t>()};
}

void expectSame(const Record& a, const Record& b) {
    EXPECT_EQ(a.summary, b.summary);
    EXPECT_EQ(a.totalTime, b.totalTime);
    EXPECT_EQ(a.canvas, b.canvas);
}

void run(const std::string& path, double scale) {
    job.scale = scale;
    job.drawMode = false;
    storeJobOptions(JobOptions{});
    ASSERT_EQ(runJob(path.c_str()), 0);
}

}  // namespace

// A render between two jobs of the shared record changes nothing of theirs:
// the record after the render, and the next job's results, are as without it.
TEST(Render, LeavesTheSharedRecordAsItFoundIt) {
    const std::string header = writeTemp("header.gcode", kHeaderJob);
    const std::string plain = writeTemp("plain.gcode", kPlainJob);

    resetJobState();
    run(header, 10);
    const Record afterHeader = record();
    run(plain, 10);
    const Record plainAfterHeader = record();

    resetJobState();
    run(header, 10);
    RenderResult rendered;
    renderJob(plain.c_str(), 30, true, JobOptions{}, rendered);
    ASSERT_EQ(rendered.error, 0);
    expectSame(record(), afterHeader);
    run(plain, 10);
    expectSame(record(), plainAfterHeader);

    // A render that cannot open its file, or is stopped, leaves it too.
    RenderResult missing;
    renderJob((plain + ".missing").c_str(), 10, false, JobOptions{}, missing);
    EXPECT_EQ(missing.error, ENOENT);
    jobCancel = true;
    RenderResult stopped;
    renderJob(plain.c_str(), 10, false, JobOptions{}, stopped);
    jobCancel = false;
    EXPECT_EQ(stopped.error, ECANCELED);
    expectSame(record(), plainAfterHeader);
    std::filesystem::remove(header);
    std::filesystem::remove(plain);
}

// The render's summary and PNG are those of the same job in a fresh process,
// whatever the job before it set.
TEST(Render, StartsFromAFreshRecord) {
    const std::string header = writeTemp("header2.gcode", kHeaderJob);
    const std::string plain = writeTemp("plain2.gcode", kPlainJob);
    for (bool drawMode : {false, true}) {
        SCOPED_TRACE(drawMode ? "draw mode" : "gray levels");
        resetJobState();
        job.scale = 10;
        job.drawMode = drawMode;
        ASSERT_EQ(runJob(plain.c_str()), 0);
        const std::string freshSummary = formatSummary();
        std::vector<unsigned char> freshPng;
        ASSERT_EQ(encodePng(freshPng, job.canvas.get(), job.canvasWidth, job.canvasHeight), 0u);

        resetJobState();
        run(header, 20);
        RenderResult rendered;
        renderJob(plain.c_str(), 10, drawMode, JobOptions{}, rendered);
        ASSERT_EQ(rendered.error, 0);
        EXPECT_EQ(rendered.summary, freshSummary);
        EXPECT_EQ(rendered.png, freshPng);
        EXPECT_EQ(rendered.width, 102);  // 10 units at scale 10, the fresh density floor
        EXPECT_EQ(rendered.height, 52);
    }
    std::filesystem::remove(header);
    std::filesystem::remove(plain);
}

// fit: the largest scale up to the requested one whose Canvas fits the box.
TEST(Render, FitLowersTheScaleToTheBox) {
    const std::string plain = writeTemp("plain3.gcode", kPlainJob);  // 10 x 5 units
    struct Case { int64_t width, height; int32_t expectedWidth, expectedHeight; };
    const Case cases[] = {
        {1000, 1000, 102, 52},  // fits at the scale asked for
        {52, 1000, 52, 27},     // the width decides
        {1000, 27, 53, 27},     // the height decides
        {2, 2, 2, 2},           // scale 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        JobOptions options;
        options.fitWidth = c.width;
        options.fitHeight = c.height;
        RenderResult rendered;
        renderJob(plain.c_str(), 10, false, options, rendered);
        ASSERT_EQ(rendered.error, 0);
        EXPECT_EQ(rendered.width, c.expectedWidth);
        EXPECT_EQ(rendered.height, c.expectedHeight);
    }
    // The largest such scale: one step up no longer fits.
    const double scale = fittingScale(10, 10, 5, kMaxCanvasBytes, 52, 1000);
    EXPECT_EQ(canvasSide(10, scale), 52);
    EXPECT_EQ(canvasSide(10, std::nextafter(scale, INFINITY)), 53);
    std::filesystem::remove(plain);
}
