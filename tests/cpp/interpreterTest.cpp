#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/jobState.h"
#include "interp/interpreter.h"
#include "lines/lineWords.h"
#include "raster/canvas.h"
#include "testLines.h"

namespace {

const std::string kKnifeStart = "#{\"type\":\"knife\",\"action\":\"start\"}";

void run(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) interpretTestLine(line);
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += "[" + line + "] ";
    }
    return text;
}

// A plotting pass on a fresh 20 x 20 Canvas: scale 1, origin 0, powerFactor 1
// so that power 500 is gray 127 and power 1000 black. The bounds start empty,
// as at job start.
void freshPlottingJob() {
    resetJobState();
    startJob();
    job.measuringPass = false;
    ASSERT_TRUE(makeCanvas(20, 20));
    job.scale = 1;
    job.header.powerFactor = 1;
}

int grayAt(int x, int y) {
    return job.canvas[(size_t(y) * job.canvasWidth + x) * 4];
}

bool boundsEmpty() {
    return job.bounds.minX > job.bounds.maxX;
}

} // namespace

TEST(Interpreter, StateAfterLines) {
    struct Case {
        std::vector<std::string> lines;
        std::function<void()> check;
    };
    const Case cases[] = {
        // command choice and the low 8 bits of the number
        {{"G90", "G256 X3 Y4"}, [] { EXPECT_EQ(job.line.motionCode, 0); EXPECT_EQ(job.line.posX, 3); EXPECT_EQ(job.line.posY, 4); }},
        {{"G90", "G281 X2 Y2"}, [] { EXPECT_EQ(job.line.motionCode, 25); EXPECT_EQ(job.line.posX, 2); }},
        {{"G91", "G1 X2", "G-1 X5"}, [] { EXPECT_EQ(job.line.motionCode, -1); EXPECT_EQ(job.line.posX, 2); EXPECT_EQ(job.line.lastLetter, 'g'); }},
        {{"G1 G90 X5"}, [] { EXPECT_TRUE(job.line.absoluteMode); EXPECT_EQ(job.line.motionCode, 90); EXPECT_EQ(job.line.posX, 0); }},
        {{"M3 G1 X5"}, [] { EXPECT_EQ(job.line.lastLetter, 'g'); EXPECT_EQ(job.line.motionCode, 1); EXPECT_EQ(job.line.posX, 5); }},
        {{"X5"}, [] { EXPECT_EQ(job.line.lastLetter, 0); EXPECT_EQ(job.line.posX, 0); }},
        // a line without g or m repeats the command in force
        {{"G90", "X10 Y10"}, [] { EXPECT_EQ(job.line.motionCode, 90); EXPECT_EQ(job.line.posX, 0); EXPECT_EQ(job.line.posY, 0); }},
        {{"G91", "X10 Y10"}, [] { EXPECT_EQ(job.line.motionCode, 91); EXPECT_FALSE(job.line.absoluteMode); EXPECT_EQ(job.line.posX, 0); }},
        {{"G17", "X10"}, [] { EXPECT_EQ(job.line.motionCode, 17); EXPECT_EQ(job.line.posX, 0); }},
        {{"G92 X1 Y2", "X5"}, [] { EXPECT_EQ(job.line.motionCode, 92); EXPECT_EQ(job.line.posX, 5); EXPECT_EQ(job.line.posY, 0); }},
        {{"G92 X3 Y4", " "}, [] { EXPECT_EQ(job.line.posX, 0); EXPECT_EQ(job.line.posY, 0); }},
        {{"G91", "G1 X2 Y3", " "}, [] { EXPECT_EQ(job.line.posX, 2); EXPECT_EQ(job.line.prevX, 2); EXPECT_EQ(job.line.motionCode, 1); }},
        {{"G91", "G1 X1", "M3 S500", "X10 Y10"},
         [] { EXPECT_EQ(job.line.lastLetter, 'm'); EXPECT_EQ(job.line.posX, 1); EXPECT_EQ(job.line.posY, 0); EXPECT_EQ(job.line.power, 500); }},
        {{"G90", "G2 X5 Y5 I1 J1", "X7 Y8"}, [] { EXPECT_EQ(job.line.motionCode, 1); EXPECT_EQ(job.line.posX, 7); EXPECT_EQ(job.line.posY, 8); }},
        {{"G90", "G3 X5 Y5 R2"}, [] { EXPECT_EQ(job.line.motionCode, 1); EXPECT_EQ(job.line.posX, 5); }},
        {{"G91", "G1 X1", "; move to start", "X5"}, [] { EXPECT_EQ(job.line.lastLetter, 'm'); EXPECT_EQ(job.line.posX, 1); }},
        // G92 takes the words as they stand
        {{"#{\"keys\":[\"y\",\"x\"]}", "G90", "G92 X-1 Y2"}, [] { EXPECT_EQ(job.line.posX, -1); EXPECT_EQ(job.line.posY, 2); }},
        {{"#{\"keys\":[\"u\",\"y\"]}", "G90", "G92 U5"}, [] { EXPECT_EQ(job.line.posX, 0); }},
        // the start of the line, for every G-code line but not for header or empty lines
        {{"G91", "G1 X2", "M5"}, [] { EXPECT_EQ(job.line.prevX, 2); }},
        {{"G91", "G1 X2", "G1 X3"}, [] { EXPECT_EQ(job.line.prevX, 2); EXPECT_EQ(job.line.posX, 5); }},
        {{"G91", "G1 X2", "G1 X3", "", "#{\"rm\":2}"}, [] { EXPECT_EQ(job.line.prevX, 2); EXPECT_EQ(job.header.rm, 2); }},
        {{" #{\"rm\":5}"}, [] { EXPECT_EQ(job.header.rm, 1); EXPECT_EQ(job.line.lastLetter, 'm'); }},
        // power: s capped on G lines only, v decides, M5 keeps it
        {{"G1 S1500"}, [] { EXPECT_EQ(job.line.power, 1000); }},
        {{"G1 S-5"}, [] { EXPECT_EQ(job.line.power, -5); }},
        {{"M3 S1500"}, [] { EXPECT_EQ(job.line.power, 1500); }},
        {{"M3 S500", "M5"}, [] { EXPECT_EQ(job.line.power, 500); }},
        {{"M3 S500", "M4 S7"}, [] { EXPECT_EQ(job.line.power, 500); }},
        {{"G1 V0"}, [] { EXPECT_EQ(job.line.power, 1000); }},
        {{"G1 V-1"}, [] { EXPECT_EQ(job.line.power, 0); }},
        {{"G1 S200 V-3"}, [] { EXPECT_EQ(job.line.power, 0); }},
        {{"G1 V5 S200"}, [] { EXPECT_EQ(job.line.power, 1000); }},
        {{"G1 Snan"}, [] { EXPECT_TRUE(std::isnan(job.line.power)); }},
        // feeds: M3 F sets the work slot; a G line's f is the move's feed
        {{"M3 F1200"}, [] { EXPECT_EQ(job.line.feed[1], 1200); EXPECT_EQ(job.line.feed[0], 0); }},
        {{"M3 F1200", "G1 X1"}, [] { EXPECT_EQ(job.line.feed[1], 1200); }},
        {{"G0 F3000 X1", "G1 X2"}, [] { EXPECT_EQ(job.line.feed[0], 3000); EXPECT_EQ(job.line.feed[1], 0); }},
        {{"M3 F1200", "G0 X1"}, [] { EXPECT_EQ(job.line.feed[0], 0); EXPECT_EQ(job.line.feed[1], 1200); }},
        // the magnitude rule of absolute mode
        {{"G90", "G1 X-10 Y-3"}, [] { EXPECT_EQ(job.line.posX, 10); EXPECT_EQ(job.line.posY, 3); }},
        {{"G91", "G1 X-10"}, [] { EXPECT_EQ(job.line.posX, -10); }},
        {{"G90", "G1 X-4", "G91", "G1 X-1"}, [] { EXPECT_EQ(job.line.posX, 3); }},
        // swapped axes and the u word
        {{"#{\"keys\":[\"y\",\"x\"]}", "G90", "G1 X3 Y-4"}, [] { EXPECT_EQ(job.line.posX, 4); EXPECT_EQ(job.line.posY, 3); }},
        {{"#{\"keys\":[\"x\",\"x\"]}", "G91", "G1 X3", "G1 Y2"}, [] { EXPECT_EQ(job.line.posX, 2); EXPECT_EQ(job.line.posY, 3); }},
        {{"#{\"keys\":[\"u\",\"y\"],\"rm\":2}", "G90", "G1 U-10"}, [] { EXPECT_EQ(job.line.posX, -5); }},
        {{"#{\"keys\":[\"u\",\"y\"],\"rm\":2}", "G91", "G1 X1", "G1 U4"}, [] { EXPECT_EQ(job.line.posX, 3); }},
        {{"#{\"keys\":[\"x\",\"u\"],\"rm\":2}", "G90", "G1 U6 Y1"}, [] { EXPECT_EQ(job.line.posY, 3); EXPECT_EQ(job.line.posX, 0); }},
        {{"#{\"keys\":[\"u\",\"u\"]}", "G90", "G1 U6"}, [] { EXPECT_EQ(job.line.posX, 6); EXPECT_EQ(job.line.posY, 0); }},
        {{"G90", "G1 U6"}, [] { EXPECT_EQ(job.line.posX, 0); EXPECT_EQ(job.line.posY, 0); }},
        {{"#{\"keys\":[\"u\",\"x\"]}", "G90", "G1 X3 Y4 U10"}, [] { EXPECT_EQ(job.line.posX, 10); EXPECT_EQ(job.line.posY, 3); }},
        {{"#{\"keys\":[\"u\",\"y\"],\"rm\":0}", "G90", "G1 U1"}, [] { EXPECT_EQ(job.line.posX, INFINITY); }},
        {{"G90", "G1 X1e999 Y-1e999"}, [] { EXPECT_EQ(job.line.posX, INFINITY); EXPECT_EQ(job.line.posY, INFINITY); }},
        // knife mode: G commands read no word and do not move
        {{"G90", "G1 X2 Y2", kKnifeStart, "G1 X5 Y5 S300", "G0 X9", "G92 X7", "G25 X1"},
         [] {
             EXPECT_EQ(job.line.posX, 2); EXPECT_EQ(job.line.posY, 2); EXPECT_EQ(job.line.power, 0);
             EXPECT_EQ(job.line.motionCode, 0); EXPECT_EQ(job.line.penX, 20); EXPECT_EQ(job.line.penY, 20); // scale 10
         }},
        {{kKnifeStart, "G91", "M3 S300 F50"}, [] { EXPECT_FALSE(job.line.absoluteMode); EXPECT_EQ(job.line.power, 300); EXPECT_EQ(job.line.feed[1], 50); }},
        {{"G90", kKnifeStart, "G3 X5"}, [] { EXPECT_EQ(job.line.motionCode, 90); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.lines));
        resetJobState();
        job.measuringPass = true;
        run(c.lines);
        c.check();
    }
}

// What the handler is given shows in the bounds: only lit work moves with a
// coordinate word widen them.
TEST(Interpreter, MovePowerAndCoordinatesReachTheHandler) {
    struct Case {
        std::vector<std::string> lines;
        bool widened;
    };
    const Case cases[] = {
        {{"G90", "G1 X5 Y5 S500"}, true},
        {{"G90", "G1 X5 Y5 V0"}, false}, // power 1000 stored, move power 0
        {{"G90", "G1 X5 Y5 V1"}, true},
        {{"G90", "G1 X5 Y5 V-1"}, false},
        {{"G90", "M3 S500", "G1 F100 S500"}, false}, // no coordinate word
        {{"G90", "M3 S500", "G1 X0"}, true},
        {{"G90", "M3 S500", "G1 U0"}, true},     // u counts though no axis is keyed u
        {{"G90", "M3 S500", "G0 X5"}, false},
        {{"G90", "M3 S500", kKnifeStart, "G1 X5"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.lines));
        freshPlottingJob();
        job.measuringPass = true;
        run(c.lines);
        EXPECT_EQ(!boundsEmpty(), c.widened);
    }
}

TEST(Interpreter, Pixels) {
    struct Pixel {
        int x, y, gray;
    };
    struct Case {
        std::vector<std::string> lines;
        std::vector<Pixel> pixels;
        std::function<void()> setup = [] {};
    };
    const Case cases[] = {
        {{"G90", "G0 X2 Y2", "G1 X10 Y2 S500"}, {{1, 2, 255}, {2, 2, 127}, {6, 2, 127}, {10, 2, 127}, {11, 2, 255}}},
        // the run goes on from the end of the last line
        {{"G90", "G0 X2 Y2", "G1 X6 S500", "G1 X6 Y8"}, {{6, 5, 127}, {4, 5, 255}}},
        {{"G90", "G0 X2 Y2", "G2 X8 Y8 I3 J0 S1000"}, {{5, 5, 0}, {8, 2, 255}}},
        {{"G90", "G0 X2 Y2", "G1 X8 Y2 V0"}, {{5, 2, 0}}},
        {{"G90", "G0 X2 Y2", "M3 S500", "M5", "G1 X8 Y2"}, {{5, 2, 127}}},
        {{"#{\"keys\":[\"y\",\"x\"]}", "G90", "G0 X2 Y2", "G1 X8 Y2 S500"}, {{2, 5, 127}, {5, 2, 255}}},
        // dots do not move the pen
        {{"G90", "G0 X2 Y2", "G1 X4 Y2 S500", "G25 X10 Y10", "G1 X4 Y8"},
         {{10, 10, 127}, {9, 9, 127}, {11, 11, 127}, {4, 5, 127}, {7, 9, 255}}},
        // after G92 the run continues from the pen point
        {{"G90", "G0 X2 Y2", "G1 X4 Y2 S500", "G92 X10 Y10", "G1 X10 Y14"}, {{7, 8, 127}, {10, 12, 255}}},
        // a change of power starts a new run at the move's start point
        {{"G90", "G0 X2 Y2", "G1 X4 Y2 S500", "G92 X10 Y10", "G1 X10 Y14 S1000"}, {{7, 8, 255}, {10, 12, 0}}},
        {{"G90", "G0 X2 Y2", "G1 X8 Y2 S0", "G1 X8 Y8 S500"}, {{5, 2, 255}, {8, 5, 127}}},
        // a job never continues the previous job's run, even at the same power
        {{"G90", "G92 X2 Y2", "G1 X2 Y8"},
         {{2, 5, 127}, {8, 11, 255}},
         [] {
             job.line.penX = job.line.penY = 15;
             job.line.power = job.line.segmentPower = 500;
             job.line.motionCode = 1;
             job.line.engraveRunOpen = false;
         }},
        // power not above 0 draws no line; a dot needs power not 0
        {{"G90", "G0 X5 Y5", "G1 X10 Y5 S-5", "G25 X10 Y10"}, {{7, 5, 255}, {10, 10, 0}, {9, 9, 0}},
         [] { job.header.powerFactor = -1; }},
        {{"G90", "G0 X5 Y5", "G1 X10 Y5 S0", "G25 X10 Y10"}, {{7, 5, 255}, {10, 10, 255}}, [] { job.header.powerFactor = -1; }},
        {{"G90", "G25 X10 Y10 Vnan"}, {{10, 10, 0}, {9, 9, 0}}}, // NaN is not negative: power 1000
        // a dot within 3 pixels of the border is a single pixel
        {{"G90", "G25 X2 Y2 S1000"}, {{2, 2, 0}, {1, 1, 255}, {3, 3, 255}}},
        // knife mode: the pen goes to the position, lines and dots stay there
        {{"G90", "G0 X6 Y6", "M3 S500", kKnifeStart, "G1 X1 Y1"}, {{6, 6, 127}, {3, 3, 255}, {1, 1, 255}}},
        {{"G90", "G0 X6 Y6", "M3 S500", kKnifeStart, "G25 X1 Y1"}, {{5, 5, 127}, {7, 7, 127}, {1, 1, 255}}},
        // pixel(X, Y) = (X * scale + originPxX, Y * scale + originPxY)
        {{"G90", "G0 X1 Y1", "G1 X5 Y1 S1000"}, {{2, 3, 255}, {3, 3, 0}, {7, 3, 0}, {11, 3, 0}, {12, 3, 255}},
         [] { job.scale = 2, job.originPxX = 1, job.originPxY = 1; }},
        // gray = (1000 - P / powerFactor) * 255 / 1000, and 0 for a factor of zero or below
        {{"G90", "G0 X2 Y2", "G1 X8 Y2 S50"}, {{5, 2, 127}}, [] { job.header.powerFactor = double(0.1f); }},
        {{"G90", "G0 X2 Y2", "G1 X8 Y2 S1000"}, {{5, 2, 127}}, [] { job.header.powerFactor = 2; }},
        {{"G90", "G0 X2 Y2", "G1 X8 Y2 S1"}, {{5, 2, 0}}, [] { job.header.powerFactor = 0; }},
        {{"G90", "G25 X10 Y10 S-5"}, {{10, 10, 0}}, [] { job.header.powerFactor = 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.lines));
        freshPlottingJob();
        c.setup();
        run(c.lines);
        for (const Pixel& p : c.pixels) {
            EXPECT_EQ(grayAt(p.x, p.y), p.gray) << "pixel " << p.x << "," << p.y;
        }
    }
}

// The interpreter runs a batch of lines against a copy of the line fields:
// whatever a split between batches falls on, the engraving run goes on (after
// G92 it continues from the pen point, so a run closed by the split shows).
TEST(Interpreter, EngravingRunAcrossABatchBoundary) {
    const std::vector<std::string> lines = {"G90", "G0 X2 Y2", "G1 X4 Y2 S500", "G92 X10 Y10", "G1 X10 Y14"};
    std::vector<LineWords> records(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        std::vector<char> padded(lines[i].begin(), lines[i].end());
        padded.resize(lines[i].size() + 1 + kLinePadding, '\0');
        readLineWords(padded.data(), lines[i].size(), records[i]);
    }
    auto noOtherRecord = [](const LineWords&, MoveSinks&, void*) { FAIL() << "no header line here"; };
    for (size_t split = 0; split <= records.size(); ++split) {
        SCOPED_TRACE("batches of " + std::to_string(split) + " and " + std::to_string(records.size() - split));
        freshPlottingJob();
        executeLineRecords(inPlaceSinks(), records.data(), split, noOtherRecord, nullptr);
        executeLineRecords(inPlaceSinks(), records.data() + split, records.size() - split, noOtherRecord, nullptr);
        EXPECT_EQ(grayAt(7, 8), 127);   // from the pen at (4, 2) to (10, 14)
        EXPECT_EQ(grayAt(10, 12), 255); // not from (10, 10)
        EXPECT_TRUE(job.line.engraveRunOpen);
    }
}

TEST(Interpreter, MeasuringPassDrawsNothing) {
    freshPlottingJob();
    job.measuringPass = true;
    run({"G90", "G0 X2 Y2", "G1 X10 Y2 S1000", "G25 X10 Y10"});
    EXPECT_EQ(job.line.posX, 10);
    EXPECT_EQ(job.line.motionCode, 25);
    for (int32_t i = 0; i < job.canvasBytes; ++i) {
        ASSERT_EQ(job.canvas[i], 255) << "byte " << i;
    }
}

TEST(Interpreter, SizeHeaderMakesTheProvisionalCanvas) {
    resetJobState();
    job.scale = 2.5;
    job.measuringPass = true;
    run({"#{\"size\":{\"w\":3,\"h\":3}}"});
    ASSERT_NE(job.canvas, nullptr);
    EXPECT_EQ(job.canvasWidth, 7);
    EXPECT_EQ(job.canvasHeight, 7);
    EXPECT_EQ(job.canvasBytes, 196);
}

TEST(Interpreter, AnyBytesNeverCrashOrThrow) {
    freshPlottingJob();
    const char* words[] = {"G0", "G1", "G2", "G3", "G25", "G90", "G91", "G92", "G256", "G-1", "M3", "M5", "X", "Y",
                           "U", "S", "V", "F", "1", "-1", "0.5", "1e999", "-1e999", "nan", "-nan", "inf", "1e308",
                           "-1e308", "99999999999", " ", "\t", "\r", "E5", "#", ";", "("};
    const char* headers[] = {"#{\"keys\":[\"u\",\"x\"],\"rm\":0}", "#{\"keys\":[\"y\",\"u\"],\"rm\":-1e308}",
                             "#{\"type\":\"knife\",\"action\":\"start\"}", "#{\"type\":\"knife\",\"action\":\"end\"}",
                             "#{\"powerFactor\":0}", "#{\"powerFactor\":1e-300}", "#{\"size\":{\"w\":1e9,\"h\":1e9}}",
                             "#{\"keys\":[\"x\",\"y\"],\"rm\":1}"};
    std::mt19937_64 random(11);
    for (int i = 0; i < 30000; ++i) {
        std::string line;
        switch (i % 3) {
        case 0:
            for (int n = random() % 120; n > 0; --n) {
                line += static_cast<char>(random() % 256);
            }
            break;
        case 1:
            for (int n = random() % 12; n > 0; --n) {
                line += words[random() % (sizeof words / sizeof words[0])];
            }
            break;
        default:
            line = random() % 4 == 0 ? headers[random() % (sizeof headers / sizeof headers[0])] : "G1 X5 Y5";
            if (random() % 2) {
                line[random() % line.size()] = static_cast<char>(random() % 256);
            }
            break;
        }
        if (i % 1000 == 999) {
            job.measuringPass = !job.measuringPass;
            job.line.engraveRunOpen = false;
        }
        EXPECT_NO_THROW(run({line})) << joined({line});
    }
    ASSERT_NE(job.canvas, nullptr);
    EXPECT_EQ(int64_t(job.canvasWidth) * job.canvasHeight * 4, job.canvasBytes);
}
