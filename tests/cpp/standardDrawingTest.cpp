// What a standard job draws and says: the tool (laser, pen, auto), the pen's
// height, the tone, millimetres under G20, which way is up, the warnings,
// and a job counted and timed when nothing draws.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/jobState.h"
#include "base/warnings.h"
#include "job/passPlan.h"
#include "job/runJob.h"
#include "motion/arc.h"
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
    bool dwellMs = false;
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
    job.machine.dwellMs = s.dwellMs;
    job.scale = 10;
    ASSERT_EQ(runJob(path.c_str()), 0);
    std::remove(path.c_str());
}

// The record's box is `box` exactly, or empty as `box` is.
void expectBounds(const Bounds& box) {
    if (boundsEmpty(box)) {
        EXPECT_TRUE(boundsEmpty(job.bounds));
        return;
    }
    EXPECT_EQ(job.bounds.minX, box.minX);
    EXPECT_EQ(job.bounds.minY, box.minY);
    EXPECT_EQ(job.bounds.maxX, box.maxX);
    EXPECT_EQ(job.bounds.maxY, box.maxY);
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
        expectBounds(c.box);
        if (boundsEmpty(c.box)) continue;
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
    Settings dwellMs;
    dwellMs.dwellMs = true;
    const Case cases[] = {
        {"codes not read", "G1 X1 S500\nG5 X2\nG81 X3 G94\nG5 Y1\nM0 S440\nM8\nG38.2 X1\n", {},
         {{"NOT_READ", "G5 is", 2, 2}, {"NOT_READ", "G81 is", 3, 1}, {"NOT_READ", "M0 is", 5, 1},
          {"NOT_READ", "G38.2 is", 7, 1}}},
        {"constructs not read", "G1 X1 S500\nG1 X#1\nO100 sub\nG1 Y[1+2]\n", {},
         {{"NOT_READ", "'#'", 2, 1}, {"NOT_READ", "O-words", 3, 1}, {"NOT_READ", "'['", 4, 1}}},
        {"long dwells", "G1 X1 S500\nG4 P120\nG4 P30\nG4 P90\n", {}, {{"LONG_DWELL", "G4 P120 waits 120 s", 2, 2}}},
        {"the preview scaled", "G1 X10 Y10 S500\n", small, {{"PREVIEW_SCALED", "from 10 to", 0, 1}}},
        {"an empty file", "", {}, {{"NOTHING_DRAWN", "empty", 0, 1}}},
        {"only travel", "G0 X5\nG0 Y6\n", {}, {{"NOTHING_DRAWN", "only travel", 0, 1}}},
        {"no power", "G1 X5\n", laser, {{"NOTHING_DRAWN", "no move has power", 0, 1}}},
        {"never on", "M5\nG1 X5\n", {}, {{"NOTHING_DRAWN", "never on", 0, 1}}},
        {"after the program end", "G1 X1 S500\nM30\nG1 X5\nM5\n(end)\nG0 Y3\n", {},
         {{"NOT_READ", "after the program end", 3, 2}}},
        {"a dwell in milliseconds", "G1 X1 S500\nG4 P90000\nG4 P30000\n", dwellMs,
         {{"LONG_DWELL", "G4 P90000 waits 90 s, read as milliseconds", 2, 1}}},
        {"no move read", "G1 X#1\n", {},
         {{"NOT_READ", "'#'", 1, 1}, {"NOTHING_DRAWN", "no line moves the tool", 0, 1}}},
        {"classic, nothing lit", "G90\nG1 X5\n", classic, {{"NOTHING_DRAWN", "no move is lit", 0, 1}}},
        {"nothing to say", "G1 X5 S100\n", {}, {}},
        // An arc's P must be a whole number of turns from 1 to kMaxArcTurns.
        {"arc turns not read", "G1 X1 S500\nG2 X1 Y0 I1 P0\nG3 X1 Y0 I1 P1.5\nG2 X1 Y0 I1 P1025\n", {},
         {{"NOT_READ", "G2 is", 2, 2}, {"NOT_READ", "G3 is", 3, 1}}},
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

// The language beyond moves, one small job per rule: the box of what draws
// (machine coordinates) and the firmware time worked out by hand. The
// default machine: 100 mm/s top speed, 1000 mm/s² on every axis, so a move of
// L mm at v mm/s from rest to rest takes L / v + v / 1000 s when L >= v² /
// 1000, and every stop (M3, M5, G10, G28.1, a reversal) brings it to rest.
TEST(StandardLanguage, JobsByCommand) {
    struct Case {
        const char* name;
        const char* text;
        Bounds box;
        double seconds;  // firmware; NaN: not the point
        Tool tool = Tool::automatic;
        bool dwellMs = false;
    };
    const double any = NAN;
    const Case cases[] = {
        // G1 10 mm at 10 mm/s: 1.01; M5; rapid 10 mm to X20: 0.2; reversal; rapid
        // 20 mm to the stored 0: 0.3; M3; G1 to X10 again: 1.01. Rapids never draw.
        {"G28 through a point", "G1 X10 S500 F600\nM5\nG28 X20\nM3\nG1 X10\n", {0, 0, 10, 0}, 2.52},
        {"G28 to a stored position", "G0 X30 Y40\nG28.1\nG0 X0 Y0\nG1 X10 S500 F600\nG28\nG1 X35\n",
         {0, 0, 35, 40}, any},
        {"G30 to machine 0 by default", "G0 X20\nG30\nG1 X5 S500 F600\n", {0, 0, 5, 0}, any},
        // Only the axes named go to the stored position: Y stays at 10.
        {"G28 X0 homes X alone", "G0 X20 Y10\nG28 X30\nG1 X5 S500 F600\n", {0, 10, 5, 10}, any},
        {"G10 L2 P1: G54 in force", "G10 L2 P1 X50 Y50\nG0 X0 Y0\nG1 X10 S500 F600\n", {50, 50, 60, 50}, any},
        {"G55 after G10 L2 P2", "G10 L2 P2 X50\nG1 X10 S500 F600\nG55 G0 X0\nG1 X5\n", {0, 0, 55, 0}, any},
        {"G10 L20 P0: the position becomes the words", "G0 X30\nG10 L20 P0 X0\nG1 X10 S500 F600\n",
         {30, 0, 40, 0}, any},
        {"G10 with another L: nothing", "G10 L1 P1 X50\nG1 X10 S500 F600\n", {0, 0, 10, 0}, any},
        // G92 offsets by 10; G92.1 clears it.
        {"G92 then G92.1", "G0 X10\nG92 X0\nG1 X5 S500 F600\nG92.1\nG0 X0\nG1 X2\n", {0, 0, 15, 0}, any},
        {"G92 on top of G54", "G10 L2 P1 X100\nG0 X0\nG92 X10\nG1 X20 S500 F600\n", {100, 0, 110, 0}, any},
        // Machine 100 to 20, then X-90 in G54 again: machine 10.
        {"G53 for its line", "G10 L2 P1 X100\nG0 X0\nG53 G1 X20 S500 F600\nG1 X-90\n", {10, 0, 100, 0}, any},
        {"offsets start at 0 and G54 every job", "G1 X10 S500 F600\n", {0, 0, 10, 0}, 1.01},
        // 1.01, then nothing: the lines after M2 are counted, not run.
        {"M2 with lines after it", "G1 X10 S500 F600\nM2\nG1 X50\nG1 Y50\n", {0, 0, 10, 0}, 1.01},
        {"M30 on a move's line", "G1 X10 S500 F600 M30\nG1 X50\n", {0, 0, 10, 0}, 1.01},
        // M300 S is no power: a pen job. Down at the smaller value only.
        {"M300 pen: down at the smaller S", "M300 S50\nG1 X10 F600\nM300 S30\nG1 X20 Y10\nM300 S50\nG1 X30 Y0\n",
         {10, 0, 20, 10}, any},
        {"M300 pen: one value says nothing of up and down", "M300 S30\nG1 X10 F600\n", {0, 0, 10, 0}, any},
        {"M300 pen with Z: Z decides", "M300 S50\nG0 Z5\nG1 Z0 F600\nM300 S30\nG1 X10\nG0 Z5\nG1 X20\n",
         {0, 0, 10, 0}, any},
        // M106's S neither changes the power nor stops: 20 mm straight on, 2.01.
        {"M106 S is the fan's", "G1 X10 S500 F600\nM106 S255\nG1 X20\nM107\n", {0, 0, 20, 0}, 2.01},
        // 2 x 1.01 and the dwell: P2 is 2 s, or 2 ms.
        {"G4 in seconds", "G1 X10 S500 F600\nG4 P2\nG1 X20\n", {0, 0, 20, 0}, 4.02},
        {"G4 in milliseconds", "G1 X10 S500 F600\nG4 P2\nG1 X20\n", {0, 0, 20, 0}, 2.022, Tool::automatic, true},
        // Lines that could move in a way not read move nothing at all.
        {"G5 and parameters move nothing", "G1 X10 S500 F600\nG5 X50 I1 J1 P1 Q1\nG1 X#1\nG1 Y[2]\n",
         {0, 0, 10, 0}, 1.01},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Settings s;
        s.tool = c.tool;
        s.dwellMs = c.dwellMs;
        s.timeModel = TimeModel::firmware;
        runText(c.text, s);
        expectBounds(c.box);
        if (!std::isnan(c.seconds)) {
            EXPECT_NEAR(job.totalTime, c.seconds, 5e-7);
        }
    }
    // Counted, not run.
    runText("G1 X10 S500 F600\nM2\nG1 X50\nG1 Y50\n");
    EXPECT_EQ(job.totalLines, 4);
    // A helix at F600 is timed over its length in space: a circle of radius
    // 10 (62.832 mm) falling 10 mm is 63.623 mm, 6.362 s, plus 0.01 s to
    // start and stop; the chords' corners cost nothing at this speed.
    Settings firmware;
    firmware.timeModel = TimeModel::firmware;
    runText("G2 X0 Y0 I10 F600 S500\n", firmware);
    EXPECT_NEAR(job.totalTime, 6.2932, 1e-3);
    runText("G2 X0 Y0 I10 Z-10 F600 S500\n", firmware);
    EXPECT_NEAR(job.totalTime, 6.3723, 1e-3);
    EXPECT_NEAR(job.bounds.maxX, 20, 1e-9);
    EXPECT_NEAR(job.bounds.minY, -10, 1e-9);
}

// P on G2/G3: whole turns. A circle of radius 10 at F600 is 62.832 mm,
// 6.2832 s plus 0.01 s to start and stop (firmware); P2 cuts it twice,
// 12.5664 + 0.01 s, in the same box. A P that is no whole number of turns
// (or too many) leaves the line unread: nothing moves, Z included.
TEST(StandardLanguage, ArcTurns) {
    struct Case {
        const char* name;
        const char* text;
        Bounds box;
        double seconds;
    };
    const Case cases[] = {
        {"P1 is the arc", "G2 X0 Y0 I10 F600 S500 P1\n", {0, -10, 20, 10}, 6.2932},
        {"P2 is two turns", "G2 X0 Y0 I10 F600 S500 P2\n", {0, -10, 20, 10}, 12.5764},
        // A half turn to (20, 0) then one more full turn: 3 x 31.416 mm.
        {"P2 on a half circle", "G3 X20 Y0 I10 F600 S500 P2\n", {0, -10, 20, 10}, 9.4348},
        {"P0 moves nothing", "G1 X1 F600 S500\nG2 X0 Y0 I10 Z5 P0\nG1 X2\n", {0, 0, 2, 0}, 0.21},
        {"P-1 moves nothing", "G1 X1 F600 S500\nG2 X0 Y0 I10 P-1\nG1 X2\n", {0, 0, 2, 0}, 0.21},
    };
    Settings firmware;
    firmware.timeModel = TimeModel::firmware;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runText(c.text, firmware);
        expectBounds(c.box);
        EXPECT_NEAR(job.totalTime, c.seconds, 1e-3);
    }
    // The classic model times the second turn as the first.
    runText("G2 X0 Y0 I10 F600 S500\n");
    const double once = job.totalTime;
    runText("G2 X0 Y0 I10 F600 S500 P2\n");
    EXPECT_NEAR(job.totalTime, 2 * once, 0.02 * once);
    // G18 and G19: a circle of radius 10 in XZ or YZ drawn as its shadow, a
    // line 20 mm long along X or Y whose far end is the arc's extreme (no
    // chord's end); in space it is 62.832 mm long, 6.2832 s at F600 plus
    // 0.01 s to start and stop, as in G17 (the half circle: 3.1416 + 0.01).
    // P2 goes round twice: twice the time, the same box.
    // P2 adds a turn: the time to start and stop (0.01 s) once, the rest
    // `laps` times (a full circle twice, a half circle three halves).
    struct PlaneCase {
        const char* name;
        std::string text;
        Bounds box;
        double laps;
        double seconds;  // firmware, once round
    };
    const PlaneCase planes[] = {
        {"G18", "G18 G2 X0 Z0 I10 F600 S500", {0, 0, 20, 0}, 2, 6.2932},
        {"G19", "G19 G3 Y0 Z0 J10 F600 S500", {0, 0, 0, 20}, 2, 6.2932},
        {"G18 by R, a half circle", "G18 G2 X20 Z0 R10 F600 S500", {0, 0, 20, 0}, 3, 3.1516},
    };
    for (const PlaneCase& c : planes) {
        SCOPED_TRACE(c.name);
        runText(c.text + "\n", firmware);
        expectBounds(c.box);
        const double single = job.totalTime;
        EXPECT_NEAR(single, c.seconds, 1e-3);
        runText(c.text + " P2\n", firmware);
        expectBounds(c.box);
        EXPECT_NEAR(job.totalTime, c.laps * (single - 0.01) + 0.01, 0.02 * single);
        runText(c.text + "\n");  // the classic model times the shadow on X/Y
        EXPECT_GT(job.totalTime, 0);
    }
    // The most turns stay within the chord bound.
    runText("G2 X0 Y0 I1000 F600 S500 P1024\n");
    EXPECT_LE(job.arcMostTimed, kMaxArcChords);
    EXPECT_NEAR(job.bounds.maxX, 2000, 1e-9);
    // Turns past the first full one add nothing to the picture, so they are
    // not drawn: a circle with P1024 draws as with P1, a half circle with
    // P1024 as with P2 (itself and one turn), in no more chords.
    auto picture = [](const char* text, uint32_t& drawn) {
        runText(text);
        drawn = job.arcMostDrawn;
        return std::vector<uint8_t>(job.canvas.get(), job.canvas.get() + job.canvasBytes);
    };
    uint32_t one = 0, many = 0;
    EXPECT_EQ(picture("G2 X0 Y0 I10 F600 S500 P1\n", one), picture("G2 X0 Y0 I10 F600 S500 P1024\n", many));
    EXPECT_EQ(one, many);
    EXPECT_EQ(picture("G3 X20 Y0 I10 F600 S500 P2\n", one), picture("G3 X20 Y0 I10 F600 S500 P1024\n", many));
    EXPECT_EQ(one, many);
    uint32_t half = 0;
    picture("G3 X20 Y0 I10 F600 S500\n", half);
    EXPECT_LE(many, 3 * half + 1);
}

// Drilling cycles: each hole a dot, the moves between holes rapids; the
// firmware time is that of the same moves written out (a hole's dot is no
// motion for the planner), and from one hole at rest by hand.
TEST(StandardLanguage, DrillingCycles) {
    struct Case {
        const char* name;
        const char* cycle;
        const char* writtenOut;  // the same Z and X/Y moves as G0 / G1 lines
        Bounds box;
        double seconds;  // by hand; NaN: only against writtenOut
    };
    const double any = NAN;
    const Case cases[] = {
        // From Z10, G98: over the hole, down to R, feed to Z, back to 10; twice.
        {"G81 with R, G98", "G0 Z10\nG1 F600 S500\nG98 G81 X10 Y0 Z-2 R2\nX20\nG80\nX50\n",
         "G0 Z10\nG1 F600 S500\nG0 X10\nG0 Z2\nG1 Z-2\nG0 Z10\nG0 X20\nG0 Z2\nG1 Z-2\nG0 Z10\n", {10, 0, 20, 0}, any},
        // G99: back to R only, so the next hole starts from it.
        {"G81 with R, G99", "G0 Z10\nG1 F600 S500\nG99 G81 X10 Y0 Z-2 R2\nX20\n",
         "G0 Z10\nG1 F600 S500\nG0 X10\nG0 Z2\nG1 Z-2\nG0 Z2\nG0 X20\nG1 Z-2\nG0 Z2\n", {10, 0, 20, 0}, any},
        // From R0 at rest: 10 mm at 10 mm/s (1.01 s), a reversal, 10 mm rapid (0.2 s).
        {"G81 by hand", "G99 G81 X0 Z-10 R0 F600 S500\n", "G1 Z-10 F600\nG0 Z0\n", {0, 0, 0, 0}, 1.21},
        {"G82 dwells P at the bottom", "G99 G82 X0 Z-10 R0 P1 F600 S500\n", "G1 Z-10 F600\nG4 P1\nG0 Z0\n",
         {0, 0, 0, 0}, 2.21},
        {"G85 backs out at the feed", "G99 G85 X0 Z-10 R0 F600 S500\n", "G1 Z-10 F600\nG1 Z0\n", {0, 0, 0, 0}, 2.02},
        {"G89 dwells, then backs out at the feed", "G99 G89 X0 Z-10 R0 P1 F600 S500\n",
         "G1 Z-10 F600\nG4 P1\nG1 Z0\n", {0, 0, 0, 0}, 3.02},
        // Pecks of 4 to Z-10: out to R after each, back down to 0.254 above the last bottom.
        {"G83 pecks", "G99 G83 X0 Z-10 R0 Q4 F600 S500\n",
         "G1 Z-4 F600\nG0 Z0\nG0 Z-3.746\nG1 Z-8\nG0 Z0\nG0 Z-7.746\nG1 Z-10\nG0 Z0\n", {0, 0, 0, 0}, any},
        {"G73 breaks the chip", "G99 G73 X0 Z-10 R0 Q4 F600 S500\n",
         "G1 Z-4 F600\nG0 Z-3.746\nG1 Z-8\nG0 Z-7.746\nG1 Z-10\nG0 Z0\n", {0, 0, 0, 0}, any},
        // L3 in G91: three holes 5 apart; R from the Z the line starts at, Z from
        // R. The line's S changes the power without motion: a stop first.
        {"L repeats in G91", "G0 Z2\nG91 G99 G81 X5 Z-3 R-1 L3 F600 S500\n",
         "G0 Z2\nS500\nG0 X5\nG0 Z1\nG1 Z-2 F600\nG0 Z1\nG0 X10\nG1 Z-2\nG0 Z1\nG0 X15\nG1 Z-2\nG0 Z1\n",
         {5, 0, 15, 0},
         any},
        // Any motion code ends the cycle: G1 draws again.
        {"G1 cancels", "G99 G81 X5 Z-1 R0 F600 S500\nG1 X10\n", "G0 X5\nG1 Z-1 F600\nG0 Z0\nG1 X10\n", {5, 0, 10, 0},
         any},
        // Not read: no R in force, Z above R, no Q for pecks, L0.
        {"what is not read moves nothing", "G81 X5 Z-1 F600 S500\nG81 X5 Z1 R0\nG83 X5 Z-1 R0\nG81 X5 Z-1 R0 L0\n", "",
         emptyBounds(), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Settings s;
        s.timeModel = TimeModel::firmware;
        runText(c.writtenOut, s);
        const double writtenOut = job.totalTime;
        runText(c.cycle, s);
        EXPECT_NEAR(job.totalTime, writtenOut, 1e-9);
        if (!std::isnan(c.seconds)) {
            EXPECT_NEAR(job.totalTime, c.seconds, 5e-7);
        }
        expectBounds(c.box);
    }
    // The holes are dots: black for the pen, at the power in force for the laser.
    for (const Tool tool : {Tool::pen, Tool::laser}) {
        SCOPED_TRACE(tool == Tool::pen ? "pen" : "laser");
        Settings s;
        s.tool = tool;
        s.maxPower = 1000;
        runText("G0 X0 Y0 Z5\nG1 X0 Y10 F600 S500\nG0 X10 Y0\nG81 X10 Y0 Z-1 R1\nX0\n", s);
        EXPECT_EQ(job.bounds.minX, 0);
        EXPECT_EQ(job.bounds.maxX, 10);
        EXPECT_EQ(grayAt(int(std::lround(job.originPxX + 100)), int(std::lround(job.originPxY))),
                  tool == Tool::pen ? 0 : 127);  // S500 of 1000: 255 x 0.5, rounded down
    }
    // A line whose cycle would take more than 65,536 moves is not read.
    runText("G81 X0 Z-1 R0 L1000000 F600 S500\nG83 X0 Z-1000 R0 Q0.0001\n");
    EXPECT_TRUE(boundsEmpty(job.bounds));
}

// A plain line (a G0, G1 or G25 with words among X, Y, S and F) takes the
// batch's fast path; with a G17 beside it (the plane in force) the same line
// takes the general one. Both must give the same job: summary, time, picture,
// whether the job is read alone or ahead in batches of short records (a
// plain line's own fields; the general path then takes a plain line in a
// motion in force other than G0 and G1 from them).
// The modal cases here are those the random laser lines of
// ReadModes.StandardPlainMovesAsTheGeneralPath do not reach.
TEST(StandardLanguage, PlainLinesAsTheGeneralPath) {
    const char* jobs[] = {
        // Laser raster: S and F on and off the motion lines, an S alone, M5.
        "M3 S0 F3000\nG0 X0 Y0\nG1 X1 S400\nX2 S800\nS100\nG1 F1200\nX3\nM5\nG1 X4 Y1\nM3\nG0 X0 Y2\nG1 X4 S600\n",
        // Relative moves, inches, a work offset and G92 under the plain moves.
        "M3 S500\nG91\nG1 X2 Y1 F600\nX1\nG90\nG20\nG1 X0.5 Y0.25\nG21\nG55\nG10 L2 P2 X1 Y1\nG1 X1 Y1\nG92 X0\nX2\n",
        // Dots with and without a point, between travel moves.
        "M3 S0 F3000\nG0 X0 Y0\nG25 X0 Y0 S300\nG0 X1\nG25 X1 Y0 S900\nG25\nG0 X2 Y1\nG25 X2 Y1 S0\n",
        // A pen by its Z: up and down between plain moves.
        "G0 Z5\nG0 X0 Y0\nG1 Z-1 F300\nG1 X5 Y0 F900\nY5\nG0 Z5\nX0\nG1 Z-1\nX0 Y0\n",
        // A pen without Z: each feed move's start counts, also after a travel move or with the laser off.
        "G1 X1 Y1 F600\nX2\nG0 X20 Y20\nG1 X6 Y6\nM5\nG1 X0 Y-5\nM3\nG1 X8 Y8\n",
        // G99 alone, then plain moves, then a drilling cycle that retracts to R.
        "G0 Z10\nG99\nG1 X1 Y1 F600 S500\nG81 X2 Y2 Z-1 R2\nX4\nG98\nG1 X6\nG81 X8 Y2 Z-1 R2\nX9\n",
        // A plain line after the program's end moves nothing.
        "M3 S500\nG1 X1 Y1 F600\nM2\nG1 X5 Y5\n",
        // A servo pen: down at the smaller M300 S, up at the other, between plain moves.
        "M300 S30\nG1 X1 Y1 F600\nX2\nM300 S50\nX3 Y3\nG0 X0\nM300 S30\nG1 X5 Y5\nX6\n",
    };
    for (const char* text : jobs) {
        std::string general;
        for (size_t at = 0, end; at < std::strlen(text); at = end + 1) {
            end = std::string_view(text).find('\n', at);
            general.append(text + at, end - at).append(" G17\n");
        }
        for (const TimeModel model : {TimeModel::classic, TimeModel::firmware}) {
            SCOPED_TRACE(std::string(text) + (model == TimeModel::firmware ? "(firmware)" : "(classic)"));
            Settings s;
            s.timeModel = model;
            runText(general, s);
            const std::string summary = formatSummary();
            const double seconds = job.totalTime;
            const std::vector<uint8_t> picture(job.canvas.get(), job.canvas.get() + job.canvasBytes);
            const PassPlan before = passPlan();
            for (const ReadMode reading : {ReadMode::here, ReadMode::readAhead}) {
                SCOPED_TRACE(reading == ReadMode::here ? "alone" : "ahead");
                PassPlan plan = before;
                plan.reading = reading;
                plan.keepLines = 0;  // kept lines are whole records
                setPassPlan(plan);
                runText(text, s);
                EXPECT_EQ(formatSummary(), summary);
                EXPECT_EQ(job.totalTime, seconds);
                const std::vector<uint8_t> drawn(job.canvas.get(), job.canvas.get() + job.canvasBytes);
                EXPECT_EQ(drawn, picture);
            }
            setPassPlan(before);
        }
    }
    // The plotting pass's plan reads how many G0 and G1 lines took the fast path (dots not among them).
    runText(jobs[0]);
    EXPECT_EQ(job.measuredPlainMoves, 9u);
    runText(jobs[2]);
    EXPECT_EQ(job.measuredPlainMoves, 3u);
}
