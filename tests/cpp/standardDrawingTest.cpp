// What a standard job draws and says: the tool (laser, pen, auto), the pen's
// height, the tone, millimetres under G20, which way is up, the warnings,
// and a job counted and timed when nothing draws.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "base/jobState.h"
#include "base/warnings.h"
#include "job/runJob.h"
#include "job/summary.h"
#include "tempFiles.h"
#include "testReadMode.h"

namespace {

struct Settings {
    Tool tool = Tool::automatic;
    double maxPower = 0;
    YAxis yAxis = YAxis::down;
    Dialect dialect = Dialect::standard;
    TimeModel timeModel = TimeModel::classic;
    double maxPixels = INFINITY;
};

// Runs `text` as a job file at scale 10; the record holds the result.
void runText(const std::string& text, const Settings& s = {}) {
    const std::string path = tempPath("gcode-drawing-", "job.gcode");
    std::ofstream(path, std::ios::binary) << text;
    resetJobState();
    job.dialect = s.dialect;
    job.tool = s.tool;
    job.maxPower = s.maxPower;
    job.yAxis = s.yAxis;
    job.timeModel = s.timeModel;
    job.maxPixels = s.maxPixels;
    job.scale = 10;
    ASSERT_EQ(runJob(path.c_str()), 0);
    std::remove(path.c_str());
}

int grayAt(int x, int y) { return job.canvas[(size_t(y) * job.canvasWidth + x) * 4]; }

// Dark pixels in a Canvas row.
int darkInRow(int y) {
    int dark = 0;
    for (int x = 0; x < job.canvasWidth; ++x) dark += grayAt(x, y) < 128;
    return dark;
}

}  // namespace

// The box of what draws, by tool; an empty box: nothing drawn.
TEST(StandardDrawing, WhatDrawsByTool) {
    struct Case {
        const char* name;
        const char* text;
        Tool tool;
        Bounds box;  // minX, minY, maxX, maxY; minX > maxX: nothing
    };
    const Bounds none = emptyBounds();
    const Case cases[] = {
        {"pen without Z", "G0 X0 Y0\nG1 X10 Y0\nG1 X10 Y4\n", Tool::automatic, {0, 0, 10, 4}},
        {"pen lifted with Z: a feed move at the travel height does not draw",
         "G0 Z5\nG0 X0 Y0\nG1 Z-1\nG1 X10 Y0\nG1 X10 Y4\nG0 Z5\nG1 X30 Y30\n", Tool::automatic, {0, 0, 10, 4}},
        {"pen at one Z: down everywhere", "G1 Z0\nG1 X10 Y0\nG1 X10 Y4\n", Tool::automatic, {0, 0, 10, 4}},
        {"pen off with M5", "M5\nG1 X10 Y0\nM3\nG1 X10 Y4\n", Tool::automatic, {10, 0, 10, 4}},
        {"G0 never draws", "G0 X10 Y10\nG1 X10 Y0\n", Tool::pen, {10, 0, 10, 10}},
        {"Z relative", "G0 Z5\nG91\nG1 Z-6\nG90\nG1 X10 Y0\nG1 X10 Y4\nG0 Z5\nG1 X20 Y4\n", Tool::automatic,
         {0, 0, 10, 4}},
        {"Z after G92", "G0 Z5\nG92 Z0\nG1 X10 Y0\nG1 X10 Y4\nG0 Z5\nG1 X20 Y4\n", Tool::automatic, {0, 0, 10, 4}},
        {"inches lift too", "G20\nG0 Z0.2\nG1 Z-0.01\nG1 X1 Y0\nG0 Z0.2\nG1 X2 Y2\n", Tool::automatic,
         {0, 0, 25.4, 0}},
        {"auto picks the laser: only the moves with power", "G0 Z5\nG1 Z-1\nG1 X10 Y0 S500\nG1 X20 Y4 S0\n",
         Tool::automatic, {0, 0, 10, 0}},
        {"laser asked, no power", "G1 X10 Y0\nG1 X10 Y4\n", Tool::laser, none},
        {"pen asked on a laser job", "G1 X10 Y0 S500\nG1 X10 Y4 S0\n", Tool::pen, {0, 0, 10, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Settings s;
        s.tool = c.tool;
        runText(c.text, s);
        if (boundsEmpty(c.box)) {
            EXPECT_TRUE(boundsEmpty(job.bounds));
            continue;
        }
        EXPECT_EQ(job.bounds.minX, c.box.minX);
        EXPECT_EQ(job.bounds.minY, c.box.minY);
        EXPECT_EQ(job.bounds.maxX, c.box.maxX);
        EXPECT_EQ(job.bounds.maxY, c.box.maxY);
        // A pen line is black, outside draw mode too.
        if (c.tool != Tool::laser && std::string(c.text).find('S') == std::string::npos) {
            int darkest = 255;
            for (int32_t i = 0; i < job.canvasBytes; i += 4) darkest = std::min(darkest, int(job.canvas[i]));
            EXPECT_EQ(darkest, 0);
        }
    }
}

// gray = 255 x (1 - min(S, maxPower) / maxPower); 'auto' takes the largest S
// drawn, and a header's powerFactor does not apply.
TEST(StandardDrawing, ToneFollowsMaxPower) {
    const std::string lines = "G0 X0 Y0\nG1 X10 S250\nG0 X0 Y2\nG1 X10 S500\nG0 X0 Y4\nG1 X10 S1000\n";
    struct Case {
        const char* name;
        std::string text;
        double maxPower;
        double powers[3];  // of the lines at Y 0, 2 and 4
    };
    const Case cases[] = {
        {"auto, S to 1000", lines, 0, {250, 500, 1000}},
        {"auto, a header's powerFactor", "# {\"powerFactor\":0.5}\n" + lines, 0, {250, 500, 1000}},
        {"a number", lines, 500, {250, 500, 1000}},
        {"auto, S to 255", "G0 X0 Y0\nG1 X10 S64\nG0 X0 Y2\nG1 X10 S128\nG0 X0 Y4\nG1 X10 S255\n", 0, {64, 128, 255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Settings s;
        s.maxPower = c.maxPower;
        runText(c.text, s);
        const double top = c.maxPower > 0 ? c.maxPower : c.powers[2];
        for (int i = 0; i < 3; ++i) {
            const double expected = 255 * (1 - std::min(c.powers[i], top) / top);
            EXPECT_NEAR(grayAt(50, 20 * i), expected, 1.0) << "line " << i;
        }
    }
}

// Under G20 the words are inches, the summary millimetres: the same job
// written in mm gives the same summary, time and picture in both time models.
TEST(StandardDrawing, InchesBecomeMillimetres) {
    const std::string inches = "G20\nG1 X1 Y2 S500 F10\nG2 X2 Y2 I0.5 J0\nG91\nG1 X-1 Y0.5\nG92 X0\nG1 X1\n";
    const std::string mm = "G21\nG1 X25.4 Y50.8 S500 F254\nG2 X50.8 Y50.8 I12.7 J0\nG91\nG1 X-25.4 Y12.7\nG92 X0\nG1 X25.4\n";
    for (const TimeModel model : {TimeModel::classic, TimeModel::firmware}) {
        Settings s;
        s.timeModel = model;
        runText(inches, s);
        const std::string fromInches = formatSummary();
        const std::vector<uint8_t> picture(job.canvas.get(), job.canvas.get() + job.canvasBytes);
        EXPECT_EQ(job.bounds.maxX, 50.8);
        runText(mm, s);
        EXPECT_EQ(fromInches, formatSummary());
        EXPECT_TRUE(picture == std::vector<uint8_t>(job.canvas.get(), job.canvas.get() + job.canvasBytes));
    }
}

// yAxis up puts the job's largest Y in the first row, in both dialects.
TEST(StandardDrawing, YAxisBothWays) {
    // A short line at Y 0, a long one at Y 10.
    const std::string text = "G90\nG0 X0 Y0\nG1 X1 Y0 S1000\nG0 X0 Y10\nG1 X10 Y10 S1000\n";
    for (const Dialect dialect : {Dialect::classic, Dialect::standard}) {
        for (const YAxis axis : {YAxis::down, YAxis::up}) {
            SCOPED_TRACE(testing::Message() << (dialect == Dialect::classic ? "classic" : "standard")
                                            << (axis == YAxis::up ? ", up" : ", down"));
            Settings s;
            s.dialect = dialect;
            s.yAxis = axis;
            runText(text, s);
            int first = 0;
            while (first < job.canvasHeight && darkInRow(first) == 0) ++first;
            ASSERT_LT(first, job.canvasHeight);
            if (axis == YAxis::up) {
                EXPECT_GT(darkInRow(first), 90);  // the long line
            } else {
                EXPECT_LT(darkInRow(first), 20);  // the short one
            }
        }
    }
}

// Every warning code, with its first line and count, reading alone and ahead.
TEST(StandardDrawing, Warnings) {
    struct Expected {
        const char* code;
        const char* messagePart;
        uint64_t line, count;
    };
    struct Case {
        const char* name;
        std::string text;
        Settings settings;
        std::vector<Expected> warnings;
    };
    Settings laser;
    laser.tool = Tool::laser;
    Settings classic;
    classic.dialect = Dialect::classic;
    Settings small;
    small.maxPixels = 400;
    const Case cases[] = {
        {"codes not read", "G1 X1 S500\nG5 X2\nG81 X3 G94\nG5 Y1\nM300 S440\nM8\nG38.2 X1\n", {},
         {{"NOT_READ", "G5 is", 2, 2}, {"NOT_READ", "G81 is", 3, 1}, {"NOT_READ", "M300 is", 5, 1},
          {"NOT_READ", "G38.2 is", 7, 1}}},
        {"constructs not read", "G1 X1 S500\nG1 X#1\nO100 sub\nG1 Y[1+2]\n", {},
         {{"NOT_READ", "'#'", 2, 1}, {"NOT_READ", "O-words", 3, 1}, {"NOT_READ", "'['", 4, 1}}},
        {"long dwells", "G1 X1 S500\nG4 P120\nG4 P30\nG4 P90\n", {}, {{"LONG_DWELL", "G4 P120 waits 120 s", 2, 2}}},
        {"the preview scaled", "G1 X10 Y10 S500\n", small, {{"PREVIEW_SCALED", "from 10 to", 0, 1}}},
        {"an empty file", "", {}, {{"NOTHING_DRAWN", "empty", 0, 1}}},
        {"only travel", "G0 X5\nG0 Y6\n", {}, {{"NOTHING_DRAWN", "only travel", 0, 1}}},
        {"no power", "G1 X5\n", laser, {{"NOTHING_DRAWN", "no move has power", 0, 1}}},
        {"never on", "M5\nG1 X5\n", {}, {{"NOTHING_DRAWN", "never on", 0, 1}}},
        {"no move read", "G1 X#1\n", {},
         {{"NOT_READ", "'#'", 1, 1}, {"NOTHING_DRAWN", "no line moves the tool", 0, 1}}},
        {"classic, nothing lit", "G90\nG1 X5\n", classic, {{"NOTHING_DRAWN", "no move is lit", 0, 1}}},
        {"nothing to say", "G1 X5 S100\n", {}, {}},
    };
    const PlanRestorer restorer;
    for (const ReadMode mode : {ReadMode::here, ReadMode::readAhead}) {
        setReadMode(mode);
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << (mode == ReadMode::here ? ", alone" : ", ahead"));
            runText(c.text, c.settings);
            const std::vector<WarningText> got = warningTexts();
            ASSERT_EQ(got.size(), c.warnings.size());
            for (size_t i = 0; i < got.size(); ++i) {
                EXPECT_STREQ(got[i].code, c.warnings[i].code);
                EXPECT_NE(got[i].message.find(c.warnings[i].messagePart), std::string::npos) << got[i].message;
                EXPECT_EQ(got[i].line, c.warnings[i].line) << got[i].message;
                EXPECT_EQ(got[i].count, c.warnings[i].count) << got[i].message;
            }
        }
    }
    // Lines far into a file read ahead in many batches keep their numbers.
    std::string big;
    for (int i = 0; i < 40000; ++i) big += "G1 X" + std::to_string(i % 50) + " Y1 S500\n\n";
    big += "G5\n";
    for (const ReadMode mode : {ReadMode::here, ReadMode::readAhead}) {
        setReadMode(mode);
        runText(big);
        const std::vector<WarningText> got = warningTexts();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].line, 80001u);
    }
}

// A standard job that draws nothing still counts its lines and times its
// moves; a classic one stays as it was (0 lines, 0 s).
TEST(StandardDrawing, EveryJobCountedAndTimed) {
    Settings firmware;
    firmware.timeModel = TimeModel::firmware;
    runText("G0 X10\nG0 Y10\n; done\n", firmware);
    EXPECT_TRUE(boundsEmpty(job.bounds));
    EXPECT_EQ(job.totalLines, 3);
    EXPECT_GT(job.totalTime, 0);
    // Knife mode's steps, which measure nothing, draw nothing there either.
    runText("# {\"type\":\"knife\",\"action\":\"start\"}\nG1 X5 Y5 S500\nG1 X9 S900\n", firmware);
    ASSERT_EQ(job.canvasBytes, 4);
    EXPECT_EQ(std::string(job.canvas.get(), job.canvas.get() + 4), "\xff\xff\xff\xff");
    firmware.dialect = Dialect::classic;
    runText("G90\nG0 X10\nG0 Y10\n", firmware);
    EXPECT_EQ(job.totalLines, 0);
    EXPECT_EQ(job.totalTime, 0);
}
