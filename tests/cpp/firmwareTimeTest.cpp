// The firmware time model through whole jobs: what each dialect hands the
// planner, against the times the planner tests work out by hand (both axes
// 6000 mm/min and 1000 mm/s², junction deviation 0.01 mm, unless a case
// says otherwise).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "base/jobState.h"
#include "job/runJob.h"
#include "job/summary.h"
#include "motion/arc.h"
#include "tempFiles.h"

namespace {

struct Picture {
    std::string summary;
    double totalTime;
    std::vector<uint8_t> pixels;
};

// Runs `text` as a job with the time model, machine and dialect given.
Picture runText(const std::string& text, TimeModel model, const FirmwareMachine& machine = {},
                Dialect dialect = Dialect::classic, double maxPixels = std::numeric_limits<double>::infinity()) {
    const std::string path = tempPath("gcode-firmware-", "job.gcode");
    std::ofstream(path, std::ios::binary) << text;
    resetJobState();
    job.dialect = dialect;
    job.timeModel = model;
    job.machine = machine;
    job.maxPixels = maxPixels;
    EXPECT_EQ(runJob(path.c_str()), 0);
    std::remove(path.c_str());
    Picture picture{formatSummary(), job.totalTime, {}};
    if (job.canvas) picture.pixels.assign(job.canvas.get(), job.canvas.get() + job.canvasBytes);
    return picture;
}

double firmwareTime(const std::string& text, const FirmwareMachine& machine = {},
                    Dialect dialect = Dialect::classic) {
    return runText(text, TimeModel::firmware, machine, dialect).totalTime;
}

struct Case {
    const char* name;
    const char* text;
    double seconds;
};

template <size_t count>
void expectTimes(const Case (&cases)[count], Dialect dialect) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(firmwareTime(c.text, {}, dialect), c.seconds, 5e-7);
    }
}

}  // namespace

TEST(FirmwareTime, ClassicJobs) {
    const Case cases[] = {
        // 100 / 10 + 10 / 1000
        {"100 mm at F600", "G90\nG1 X100 F600 S500\n", 10.010},
        {"in two collinear moves", "G90\nG1 X50 F600 S500\nG1 X100\n", 10.010},
        {"the 10 mm square", "G90\nG1 X10 F600 S500\nG1 Y10\nG1 X0\nG1 Y0\n", 4.015184},
        // Two moves from rest to rest: 2 x (5 + 0.01).
        {"M5 and M3 between two moves stop", "G90\nG1 X50 F600 S500\nM5\nM3\nG1 X100\n", 10.020},
        {"M5 alone stops", "G90\nG1 X50 F600 S500\nM5\nG1 X100\n", 10.020},
        {"an S change without motion stops", "G90\nG1 X50 F600 S500\nS200\nG1 X100\n", 10.020},
        {"the same S without motion does not", "G90\nG1 X50 F600 S500\nG1 S500\nG1 X100\n", 10.010},
        // A stop, then 50 mm again from the new origin.
        {"G92 sets where the next move starts", "G90\nG1 X50 F600 S500\nG92 X0\nG1 X50\n", 10.020},
        // Travel at the top speed, 100 mm/s: 1 + 0.1; then 1 + 0.01.
        {"travel counts, at the top speed", "G90\nG0 X100 F99\nM5\nG1 X110 F600 S500\n", 2.110},
        {"unlit work counts", "G90\nG1 X50 F600 S0\nG1 X100 S500\n", 10.010},
        {"no S word (a v word lights)", "G90\nG1 X100 F600 V1\n", 10.010},
        {"a dot is a work move at its feed", "G90\nG1 X50 F600 S500\nG25 X100 F600\n", 10.010},
        {"relative moves", "G91\nG1 X50 F600 S500\nG1 X50\n", 10.010},
        {"a work move without feed is refused", "G90\nG1 X100 F0 S500\n", 0},
    };
    expectTimes(cases, Dialect::classic);
    FirmwareMachine slow;
    slow.acceleration[0] = slow.acceleration[1] = 100;
    EXPECT_NEAR(firmwareTime("G90\nG1 X100 F600 S500\n", slow), 10.1, 1e-9);  // the call's machine
}

TEST(FirmwareTime, StandardJobs) {
    const Case cases[] = {
        {"100 mm at F600", "G1 X100 F600 S500\n", 10.010},
        {"M5 and M3 between two moves stop", "G1 X50 F600 S500\nM5\nM3\nG1 X100\n", 10.020},
        {"M3 on a move's line stops before it", "G1 X50 F600 S500\nG1 X100 M3\n", 10.020},
        {"an S change without motion stops", "G1 X50 F600 S500\nS200\nG1 X100\n", 10.020},
        {"on a line read in full too", "G1 X50 F600 S500\nG17 S200\nG1 X100\n", 10.020},
        {"the same S without motion does not", "G1 X50 F600 S500\nS500\nG1 X100\n", 10.010},
        {"G4 P2 adds 2 s and stops", "G1 X50 F600 S500\nG4 P2\nG1 X100\n", 12.020},
        {"G4 P0 stops", "G1 X50 F600 S500\nG4 P0\nG1 X100\n", 10.020},
        // G92 moves no machine axis and is no stop: 100 mm straight on.
        {"G92 on the axes named", "G1 X50 Y0 F600 S500\nG92 X0\nG1 X50\n", 10.010},
        // 100 mm in inches at 600 mm/min in inches per minute.
        {"G20 converts positions and feeds", "G20\nG1 X3.937007874015748 F23.62204724409449 S500\n", 10.010},
        {"G21 back to mm", "G20\nG21\nG1 X100 F600 S500\n", 10.010},
        // Travel at the top speed, 100 mm/s: 1 + 0.1; then 1 + 0.01.
        {"travel counts, with the laser off", "M5\nG0 X100\nM3\nG1 X110 F600 S500\n", 2.110},
    };
    expectTimes(cases, Dialect::standard);
    // Z is a third axis. A 10 mm rapid plunge at the default 6000 mm/min and
    // 1000 mm/s²: 5 mm up to 100 mm/s and 5 mm down again, 2 x 100 / 1000 =
    // 0.2 s. At F600 (10 mm/s): 0.05 mm of each ramp, 9.9 mm cruising, 0.99 +
    // 2 x 0.01 = 1.01 s. With zAcceleration 500 the rapid plunge is a lower
    // triangle: peak sqrt(500 x 10) = 70.71 mm/s, 2 x 70.71 / 500 = 0.2828 s.
    // Down and up again at one Z, the same 0.2 s twice (a reversal stops).
    const Case zCases[] = {
        {"a rapid plunge", "G0 Z-10\n", 0.2},
        {"a plunge at F600", "G1 Z-10 F600\n", 1.01},
        {"down and up", "G0 Z-10\nG0 Z0\n", 0.4},
        {"in inches", "G20\nG0 Z-0.3937007874015748\n", 0.2},
        {"relative, after G92", "G92 Z5\nG91\nG0 Z-10\n", 0.2},
    };
    expectTimes(zCases, Dialect::standard);
    FirmwareMachine slowZ;
    slowZ.acceleration[2] = 500;
    EXPECT_NEAR(firmwareTime("G0 Z-10\n", slowZ, Dialect::standard), 2 * std::sqrt(5000.0) / 500, 5e-7);
    // X and Z together: 10 mm along each, the 14.14 mm diagonal at the
    // axes' joint limit of 1414 mm/s² and 141.4 mm/s, a triangle:
    // peak sqrt(1414.2 x 14.142) = 141.4, time 2 x 141.4 / 1414.2 = 0.2 s.
    EXPECT_NEAR(firmwareTime("G0 X10 Z10\n", {}, Dialect::standard), 0.2, 5e-7);
    // A full circle of radius 10 mm at F600 in the dialect's chords runs at
    // its full speed: 2 pi 10 / 10 + 10 / 1000, about 6.293 s.
    const double circle = firmwareTime("G0 X10\nM5\nM3\nG3 X10 Y0 I-10 J0 F600 S500\n", {}, Dialect::standard);
    EXPECT_NEAR(circle, 0.2 + 6.293, 0.002);  // the travel before it: 10 mm rapid, a triangle of 0.2 s
}

// Only totalTime changes: the rest of the summary and every pixel are the
// classic job's, and a classic job after a firmware one is timed as before.
TEST(FirmwareTime, OnlyTheTimeChanges) {
    std::string text = "G90\nG0 X2 Y3 F3000\nG1 X20 Y3 F1200 S800\nG1 Y15 S300\nG25 X5 Y5 S1000\n"
                       "G91\nG1 X1 Y1\nG92 X0 Y0\nM5\nG1 X4 Y-2\nM3 S600\nG90\nG1 X30 Y20 F900\n";
    for (int i = 0; i < 200; ++i) text += "G1 X" + std::to_string(10 + i % 7) + " Y" + std::to_string(i % 5) + "\n";
    text += "G2 X25 Y20 I-2.5 J0\nG4 P0.5\nG20\nG1 X1 Y1\n";
    const auto withoutTime = [](std::string summary) {
        const size_t at = summary.find("\"totalTime\":");
        return summary.erase(at, summary.find(',', at) - at);
    };
    for (Dialect dialect : {Dialect::classic, Dialect::standard}) {
        SCOPED_TRACE(dialect == Dialect::classic ? "classic" : "standard");
        const Picture classic = runText(text, TimeModel::classic, {}, dialect);
        const Picture firmware = runText(text, TimeModel::firmware, {}, dialect);
        const Picture again = runText(text, TimeModel::classic, {}, dialect);
        EXPECT_EQ(withoutTime(firmware.summary), withoutTime(classic.summary));
        EXPECT_TRUE(firmware.pixels == classic.pixels);
        EXPECT_NE(firmware.totalTime, classic.totalTime);
        EXPECT_GT(firmware.totalTime, 0);
        EXPECT_EQ(again.summary, classic.summary);
    }
}

// Lines read alone and lines executed in batches read ahead hand the planner
// the same moves and stops, and the planner gives the same time in place, on
// the timing thread, and in two and three stages on two and three threads
// (a move or a batch at a time on each), a move or a batch at a time on one.
TEST(FirmwareTime, EveryWayOfReadingGivesTheSameTime) {
    std::string text = "G90\nG0 X0 Y0 F3000\n";
    for (int i = 0; i < 20000; ++i) {
        text += "G1 X" + std::to_string(i % 50) + " Y" + std::to_string(i % 37) + " S" + std::to_string(i % 3 * 300) +
                " F" + std::to_string(600 + i % 4 * 600) + "\n";
        if (i % 97 == 0) text += "M5\nM3\n";
        if (i % 89 == 0) text += "S" + std::to_string(i % 1000) + "\n";
        if (i % 83 == 0) text += "G4 P0.25\nG92 X1 Y2\n";
    }
    const PassPlan before = passPlan();
    std::vector<PassPlan> plans = {
        {ReadMode::here, -1, 0, 0}, {ReadMode::here, -1, 0, 1}, {ReadMode::readAhead, 2, 2, 0},
        {ReadMode::readAhead, 2, 2, 1},
    };
    // The planner on the timing thread in one stage, in two and in three,
    // whatever the cores; the stages on two and three threads also a batch
    // at a time.
    for (ReadMode reading : {ReadMode::here, ReadMode::readAhead}) {
        for (int threads : {1, 2, 3}) {
            PassPlan forced{reading, 2, 2, 1};
            forced.plannerThreads = threads;
            plans.push_back(forced);
            if (threads == 1) continue;
            for (int batch : {0, 1}) {
                forced.plannerBatch = batch;
                plans.push_back(forced);
            }
        }
    }
    // In place and on the timing thread, a move and a batch at a time.
    for (int timing : {0, 1}) {
        for (int batch : {0, 1}) {
            PassPlan forced{ReadMode::readAhead, 2, 2, timing};
            forced.plannerThreads = 1;
            forced.plannerBatch = batch;
            plans.push_back(forced);
        }
    }
    // G92 offsets add up in the standard dialect; cleared again at once, they
    // do not spread the job over a huge canvas.
    std::string standardText = text;
    for (size_t at = 0; (at = standardText.find("G92 X1 Y2\n", at)) != std::string::npos; at += 10) {
        standardText.insert(at + 10, "G1 X3\nG92.1\n");
    }
    for (Dialect dialect : {Dialect::classic, Dialect::standard}) {
        SCOPED_TRACE(dialect == Dialect::classic ? "classic" : "standard");
        std::vector<double> times;
        for (const PassPlan& plan : plans) {
            setPassPlan(plan);
            times.push_back(firmwareTime(dialect == Dialect::classic ? text : standardText, {}, dialect));
        }
        EXPECT_GT(times[0], 0);
        for (double time : times) EXPECT_EQ(time, times[0]);
    }
    setPassPlan(before);
}

// A job without a lit move has no plotting pass, so no time in either model.
TEST(FirmwareTime, AJobWithoutExtentTakesNoTime) {
    EXPECT_EQ(firmwareTime("G90\nG1 X100 F600\nG0 X0\n"), 0);
}

namespace {

// The arc's chords written out as G1 moves (what the standard dialect used
// to run, one chord at a time), after the same first lines.
std::string asChords(const std::string& before, const ArcPlan& plan, const char* tail) {
    std::string text = before;
    char line[128];
    for (uint32_t k = 1; k <= plan.chords; ++k) {
        double x, y;
        arcChordEnd(plan, k, x, y);
        std::snprintf(line, sizeof line, "G1 X%.12f Y%.12f%s\n", x, y, k == 1 ? tail : "");
        text += line;
    }
    return text;
}

}  // namespace

// An arc is timed as its chords would be one by one, in both models, though
// long ones are not walked: the classic time as one chain of the timing
// run, the firmware's middle chords cruising in closed form. The bounds come
// from the arc itself: at most the tolerance beyond the chords' ends.
TEST(FirmwareTime, ArcsAreTimedAsTheirChords) {
    struct Case {
        const char* name;
        const char* before;  // lines before the arc, ending at (x, y)
        double x, y;
        const char* arc;     // the G2/G3 line; its I, J relative to (x, y)
        double i, j, endX, endY;
        bool clockwise;
        const char* words;   // what the chords' first G1 carries
        // A job in inches: its chords are written out in mm (what the arc is
        // planned in), after these lines instead, with these words.
        double unit = 1;
        const char* chordBefore = nullptr;
        const char* chordWords = nullptr;
    };
    const Case cases[] = {
        {"a full circle of radius 1e5 at F1000", "G0 X0 Y0\nM3 S500\n", 0, 0, "G2 X0 Y0 I100000 J0 F1000\n",
         100000, 0, 0, 0, true, " F1000"},
        {"a quarter of radius 2e4 counter-clockwise at F3000", "G0 X5 Y5\nM3 S800\n", 5, 5,
         "G3 X20005 Y20005 I20000 J0 F3000\n", 20000, 0, 20005, 20005, false, " F3000"},
        {"radius 500, after a lit move, at F600", "G0 X0 Y0\nM3 S300\nG1 X10 Y0 F600\n", 10, 0,
         "G2 X10 Y0 I500 J0\n", 500, 0, 10, 0, true, ""},
        {"above the top speed: F20000, radius 3e4", "G0 X0 Y0\nM3 S500\n", 0, 0, "G3 X0 Y0 I30000 J0 F20000\n",
         30000, 0, 0, 0, false, " F20000"},
        {"above the top speed, cruising: F20000, radius 1e6", "G0 X0 Y0\nM3 S500\n", 0, 0,
         "G3 X0 Y0 I1000000 J0 F20000\n", 1000000, 0, 0, 0, false, " F20000"},
        {"in inches, radius 40000", "G20\nG0 X0 Y0\nM3 S500\n", 0, 0, "G2 X0 Y0 I40000 J0 F2\n", 40000, 0, 0, 0,
         true, " F2", 25.4, "G0 X0 Y0\nM3 S500\n", " F50.8"},
        {"at power 0", "G0 X0 Y0\nM3 S0\n", 0, 0, "G2 X0 Y0 I20000 J0 F1500\n", 20000, 0, 0, 0, true, " F1500"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double u = c.unit;
        const ArcPlan plan = arcFromCenter(c.x * u, c.y * u, c.endX * u, c.endY * u, c.i * u, c.j * u, c.clockwise);
        ASSERT_GT(plan.chords, kWalkedArcChords);
        // A lit move after it, so that a job with an unlit arc has a plotting pass too.
        const std::string arcJob = std::string(c.before) + c.arc + "G1 X1 Y1 S500\n";
        char tail[64];
        std::snprintf(tail, sizeof tail, "G1 X%.12f Y%.12f S500\n", u, u);
        const std::string chordJob =
            asChords(c.chordBefore ? c.chordBefore : c.before, plan, c.chordWords ? c.chordWords : c.words) + tail;
        for (const TimeModel model : {TimeModel::classic, TimeModel::firmware}) {
            SCOPED_TRACE(model == TimeModel::firmware ? "firmware" : "classic");
            // A small canvas: the picture is not what is compared.
            const double walked = runText(chordJob, model, {}, Dialect::standard, 1e4).totalTime;
            const Bounds chords = job.bounds;
            const double closed = runText(arcJob, model, {}, Dialect::standard, 1e4).totalTime;
            const Bounds arcBounds = job.bounds;
            // The same through the timing thread (the chain and the cruise as two commands each).
            const PassPlan before = passPlan();
            for (const PassPlan& threads : {PassPlan{ReadMode::here, -1, 0, 1}, PassPlan{ReadMode::readAhead, 2, 2, 1}}) {
                setPassPlan(threads);
                EXPECT_EQ(runText(arcJob, model, {}, Dialect::standard, 1e4).totalTime, closed);
            }
            setPassPlan(before);
            job.bounds = arcBounds;
            // Within 1e-6 where the speed follows each chord's heading, which is sampled.
            EXPECT_NEAR(closed, walked, (std::strstr(c.name, "cruising") ? 1e-6 : 1e-7) * walked + 1e-9);
            if (std::string(c.name) == "at power 0") continue;  // the arc widens nothing
            EXPECT_LE(job.bounds.minX, chords.minX);
            EXPECT_LE(job.bounds.minY, chords.minY);
            EXPECT_GE(job.bounds.maxX, chords.maxX);
            EXPECT_GE(job.bounds.maxY, chords.maxY);
            EXPECT_GE(job.bounds.minX, chords.minX - kArcTolerance);
            EXPECT_GE(job.bounds.minY, chords.minY - kArcTolerance);
            EXPECT_LE(job.bounds.maxX, chords.maxX + kArcTolerance);
            EXPECT_LE(job.bounds.maxY, chords.maxY + kArcTolerance);
        }
    }
}
