#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/jobState.h"
#include "job/canvasGeometry.h"
#include "job/runJob.h"
#include "job/summary.h"
#include "lines/lineReader.h"
#include "raster/canvas.h"
#include "tempFiles.h"
#include "testReadMode.h"

namespace {

// Binary mode keeps "\r\n" and "\n" exactly as written on every platform. The stream is a
// temporary that closes at the end of its statement, so the text is on disk before the path is
// returned; the caller removes the file.
std::string writeTemp(const std::string& name, const std::string& text) {
    const std::string path = tempPath("gcode-runjob-", name);
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

}  // namespace

TEST(RunJob, LineCountSaturatesAt32Bits) {
    EXPECT_EQ(savedLineCount(0), 0);
    EXPECT_EQ(savedLineCount(2147483647ULL), 2147483647);
    EXPECT_EQ(savedLineCount(2147483648ULL), 2147483647);
    EXPECT_EQ(savedLineCount(~0ULL), 2147483647);
}

TEST(RunJob, ScaleArgumentAndDensityFloor) {
    struct Case { double requested, density, expected; };
    const Case cases[] = {
        {5, 100, 10}, {12.5, 100, 12.5}, {0, 100, 10}, {-4, 100, 10},
        {NAN, 100, 10}, {INFINITY, 100, 10}, {-INFINITY, 200, 20}, {30, 200, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.requested << " at density " << c.density);
        EXPECT_EQ(jobScale(c.requested, c.density), c.expected);
    }
}

// The side is the extent times the scale, rounded, plus 2: 10.125 * 10 = 101.25 gives 101 + 2, and
// 10.25 * 10 = 102.5 gives 103 + 2. A size too large to represent returns -1, while infinity times
// 0 is NaN and counts as an empty extent.
TEST(RunJob, CanvasSideRoundsHalfUpPlusTwo) {
    EXPECT_EQ(canvasSide(10, 10), 102);
    EXPECT_EQ(canvasSide(10.125, 10), 103);
    EXPECT_EQ(canvasSide(10.25, 10), 105);
    EXPECT_EQ(canvasSide(0, 10), 2);
    EXPECT_EQ(canvasSide(1e300, 10), -1);
    EXPECT_EQ(canvasSide(INFINITY, 0), 2);
}

// A pixel takes 4 bytes and a fractional limit is cut to whole pixels, so 10.7 becomes 10 pixels
// or 40 bytes. NaN acts as no limit beyond kMaxCanvasBytes.
TEST(RunJob, PixelLimitBecomesAByteCap) {
    EXPECT_EQ(canvasByteLimit(4), 16);
    EXPECT_EQ(canvasByteLimit(10.7), 40);
    EXPECT_EQ(canvasByteLimit(1), 16);  // never below a 2 x 2 Canvas
    EXPECT_EQ(canvasByteLimit(INFINITY), kMaxCanvasBytes);
    EXPECT_EQ(canvasByteLimit(1e300), kMaxCanvasBytes);
    EXPECT_EQ(canvasByteLimit(NAN), kMaxCanvasBytes);
}

TEST(RunJob, FittingScaleIsTheLargestThatFits) {
    // Room for 100 x 100 pixels. A side of 100 means the rounded extent is 98, so with an extent
    // of 10 the scale must stay just under 9.85.
    const int64_t maxBytes = 4 * 100 * 100;
    double scale = fittingScale(20, 10, 10, maxBytes);
    EXPECT_LT(scale, 20);
    EXPECT_EQ(canvasSide(10, scale), 100);
    // The very next double already rounds up to a side of 101, which proves that no larger scale
    // would fit.
    EXPECT_EQ(canvasSide(10, std::nextafter(scale, INFINITY)), 101);
    EXPECT_EQ(fittingScale(5, 10, 10, maxBytes), 5);  // fits already
    EXPECT_EQ(fittingScale(10, 1e300, 1e300, maxBytes) < 1e-290, true);
    EXPECT_EQ(fittingScale(10, INFINITY, 1, maxBytes), 0);
    // The 400 x 400 job at scale 60 would need more than the 32-bit byte count.
    double big = fittingScale(60, 400, 400, 2147483647LL);
    EXPECT_LT(big, 60);
    EXPECT_LE(canvasSide(400, big) * canvasSide(400, big) * 4, 2147483647LL);
}

TEST(RunJob, LinesAcrossReadBlocks) {
    resetJobState();
    // Lines of varying length crossing many block boundaries, the last without a line feed.
    std::string text = "G90\n";
    int lines = 1;
    // The trailing spaces cycle through 53 lengths, so block boundaries fall at different places
    // within a line, and every third line ends in "\r\n" to cover both line endings.
    for (int i = 0; text.size() < 3 * kReadBlockBytes; ++i) {
        text += "G1 X" + std::to_string(i % 1000) + " Y" + std::to_string(i % 7) + " S500" +
                std::string(static_cast<size_t>(i % 53), ' ') + (i % 3 == 0 ? "\r\n" : "\n");
        ++lines;
    }
    text += "G1 X1234.5 Y-7";  // absolute mode takes the magnitude
    ++lines;
    std::string path = writeTemp("blocks.gcode", text);
    ASSERT_EQ(runJob(path.c_str()), 0);
    EXPECT_EQ(job.totalLines, lines);
    // The loop reaches at most X999 and Y6, so 1234.5 and the 7 below can only come from the last,
    // unterminated line.
    EXPECT_EQ(job.bounds.maxX, 1234.5);
    EXPECT_EQ(job.bounds.minY, 0);
    EXPECT_EQ(job.bounds.maxY, 7);
    std::remove(path.c_str());
}

// The plotting pass starts from the state the measuring pass started from,
// relative mode too: a job that moves relatively until its G90 is drawn
// where it was measured, as the same path written absolutely.
TEST(RunJob, RelativeModeJobIsDrawnWhereItWasMeasured) {
    // Holds copies of the results, because the next run overwrites the global job record.
    struct Picture {
        double minX, minY, maxX, maxY;
        int32_t width, height;
        std::vector<uint8_t> pixels;
    };
    auto picture = [](const std::string& name, const std::string& text) {
        resetJobState();  // relative mode, as at load
        const std::string path = writeTemp(name, text);
        EXPECT_EQ(runJob(path.c_str()), 0);
        std::remove(path.c_str());
        return Picture{job.bounds.minX, job.bounds.minY, job.bounds.maxX, job.bounds.maxY, job.canvasWidth,
                       job.canvasHeight, std::vector<uint8_t>(job.canvas.get(), job.canvas.get() + job.canvasBytes)};
    };
    // The relative moves reach (5, 1) and then (10, 2) before G90. If the plotting pass began in
    // the absolute mode that G90 leaves behind, the second G1 would stay at (5, 1) and the pixels
    // would differ.
    const Picture relative = picture("relative.gcode", "G0 X0 Y0\nG1 X5 Y1 S1000\nG1 X5 Y1\nG90\nG1 X1 Y0\n");
    const Picture absolute = picture("absolute.gcode", "G90\nG0 X0 Y0\nG1 X5 Y1 S1000\nG1 X10 Y2\nG1 X1 Y0\n");
    EXPECT_EQ(relative.maxX, 10);
    EXPECT_EQ(relative.maxY, 2);
    EXPECT_EQ(relative.minX, absolute.minX);
    EXPECT_EQ(relative.width, absolute.width);
    EXPECT_EQ(relative.height, absolute.height);
    EXPECT_TRUE(relative.pixels == absolute.pixels);
}

TEST(RunJob, FailedOpenChangesNothing) {
    resetJobState();
    std::string path = writeTemp("ok.gcode", "G90\nG1 X10 Y10 S500\n");
    ASSERT_EQ(runJob(path.c_str()), 0);
    const std::string before = formatSummary();
    const int32_t width = job.canvasWidth;
    testing::internal::CaptureStdout();
    // Both failures must leave the finished job's summary and canvas in place, so they are made
    // after a successful run. A folder is refused with its own error code but prints the same
    // message as a missing file.
    EXPECT_EQ(runJob((path + ".missing").c_str()), ENOENT);
    EXPECT_EQ(runJob(std::filesystem::temp_directory_path().string().c_str()), EISDIR);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "open file error\nopen file error\n");
    EXPECT_EQ(formatSummary(), before);
    EXPECT_NE(job.canvas, nullptr);
    EXPECT_EQ(job.canvasWidth, width);
    std::remove(path.c_str());
}

TEST(RunJob, SummaryFormatsTheRecord) {
    resetJobState();
    // After a plain reset the bounds print as zeros; only startJob below puts in the inverted 9999
    // / -9999 box.
    EXPECT_EQ(formatSummary(),
              "{\"scale\":10.00,\"offset\":{\"x\":0.000,\"y\":0.000},\"start\":{\"x\":0.000,\"y\":0.000},"
              "\"bounds\":{\"left\":0.00,\"top\":0.00,\"right\":0.00,\"bottom\":0.00},\"size\":{\"w\":0,\"h\":0},"
              "\"totalLines\":0,\"totalTime\":0.000,\"buildVersion\":27}");
    startJob();  // the empty box
    job.header.offsetX = -1.0005;
    job.header.startY = 1e300;
    job.totalTime = NAN;
    job.scale = INFINITY;
    std::string text = formatSummary();
    EXPECT_NE(text.find("\"bounds\":{\"left\":9999.00,\"top\":9999.00,\"right\":-9999.00,\"bottom\":-9999.00}"), std::string::npos);
    EXPECT_NE(text.find("\"totalTime\":0.000"), std::string::npos);
    EXPECT_EQ(text.find("nan"), std::string::npos);
    EXPECT_EQ(text.find("inf"), std::string::npos);
    // 1e300 with three decimals takes 305 characters, so 400 is enough. snprintf returns the
    // length without the terminator, and the resize trims the string to just the digits.
    std::string huge(400, '\0');
    huge.resize(static_cast<size_t>(std::snprintf(huge.data(), huge.size(), "%.3f", 1e300)));
    EXPECT_NE(text.find("\"y\":" + huge + "}"), std::string::npos);
    char expected[32];
    // The expected text comes from the C library, since -1.0005 has no exact double and its third
    // decimal depends on the stored value.
    std::snprintf(expected, sizeof expected, "%.3f", -1.0005);
    EXPECT_NE(text.find(std::string("\"x\":") + expected), std::string::npos);
}

// jobCancel set while a pass runs (here from the progress report, the way
// another thread's store lands between two blocks or batches) stops the job
// before its next block or batch, in either pass and either way of reading,
// and leaves what abandonJob describes; the next job runs as if none had
// been stopped.
TEST(RunJob, CancelStopsAtTheNextBlockOrBatch) {
    std::string text = "G90\nG0 X0 Y0 F3000\n";
    for (int i = 0; text.size() < 3 * kReadBlockBytes; ++i) {
        text += "G1 X" + std::to_string(i % 50) + " Y" + std::to_string(i % 37) + " S500\n";
    }
    const std::string path = writeTemp("cancel.gcode", text);
    resetJobState();
    ASSERT_EQ(runJob(path.c_str()), 0);
    const std::string whole = formatSummary();

    struct Stop {
        double at;          // the fraction of both passes at which the cancel comes
        bool set = false;
        // Counts progress reports that arrive after the cancel; it must stay 0, since another
        // report would mean one more block or batch was processed.
        int reportsAfter = 0;
    };
    for (ReadMode mode : {ReadMode::here, ReadMode::readAhead}) {
        // One cancel comes in the first half of the overall progress and one in the second.
        for (double at : {0.2, 0.7}) {
            SCOPED_TRACE(std::string(mode == ReadMode::here ? "here" : "ahead") + " at " + std::to_string(at));
            setReadMode(mode);
            resetJobState();
            Stop stop{at};
            ProgressFn progress = [](double fraction, void* context) {
                Stop& s = *static_cast<Stop*>(context);
                if (s.set) ++s.reportsAfter;
                // A fraction of 1 is excluded because a cancel at the very end would leave no
                // block or batch to stop before.
                if (!s.set && fraction >= s.at && fraction < 1) {
                    s.set = true;
                    jobCancel = true;
                }
            };
            EXPECT_EQ(runJob(path.c_str(), progress, &stop), ECANCELED);
            EXPECT_TRUE(stop.set);
            EXPECT_EQ(stop.reportsAfter, 0);
            EXPECT_EQ(job.canvas, nullptr);
            EXPECT_FALSE(job.measuringPass);
            EXPECT_EQ(job.totalLines, 0);
            EXPECT_EQ(job.totalTime, 0);
            // A minimum above the maximum is how the empty box shows, so nothing measured before
            // the cancel remains.
            EXPECT_GT(job.bounds.minX, job.bounds.maxX);
            EXPECT_TRUE(job.runPoints.empty());

            // The flag is lowered before the next run, whose summary must then match the
            // uninterrupted one.
            jobCancel = false;
            ASSERT_EQ(runJob(path.c_str()), 0);
            EXPECT_EQ(formatSummary(), whole);
        }
    }
    // The read mode outlives this test, so the environment's choice is put back for the tests that
    // follow.
    setReadMode(modeFromEnvironment());
    std::remove(path.c_str());
}

// The plotting pass of a standard job starts from the modal state the
// measuring pass started from, not from where it ended: a job whose last
// lines only change that state (the laser off, inches, relative distances,
// an arc mode in force, a feed) draws and times exactly as the job without
// them. The first line moves in the default mode (G0, the laser on, no feed)
// along the side the square leaves open.
TEST(RunJob, StandardPlottingPassStartsFromTheStartState) {
    // Three sides of a square, and the state put back as it started.
    const std::string body = "X10 Y0 S500\nG1 X10 Y10 F600\nX0 Y10\nX0 Y0\nG0 F0\n";
    struct Case {
        const char* name;
        const char* tail;
    };
    const Case cases[] = {{"laser off", "M5\n"},     {"inches", "G20\n"},         {"relative", "G91\n"},
                          {"mid-arc", "G2\n"},       {"counter-arc", "G3 F50\n"},
                          {"all of them", "G91 G20 M5\nG2 F20\n"}};
    for (const TimeModel model : {TimeModel::classic, TimeModel::firmware}) {
        for (const bool drawMode : {false, true}) {
            auto run = [&](const std::string& text) {
                const std::string path = writeTemp("restart.gcode", text);
                resetJobState();
                job.dialect = Dialect::standard;
                job.timeModel = model;
                job.drawMode = drawMode;
                EXPECT_EQ(runJob(path.c_str()), 0);
                std::remove(path.c_str());
                job.totalLines = 0;  // the tail's lines count, of course
                return formatSummary() + std::string(job.canvas.get(), job.canvas.get() + job.canvasBytes);
            };
            const std::string expected = run(body);
            for (const Case& c : cases) {
                SCOPED_TRACE(testing::Message() << c.name << (model == TimeModel::firmware ? ", firmware time" : "")
                                                << (drawMode ? ", draw mode" : ""));
                EXPECT_TRUE(run(body + c.tail) == expected);
            }
        }
    }
}
