// The standard dialect: reading a line into its words, the arcs' chords, and
// the modal state the executor keeps.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "interp/interpreter.h"
#include "interp/standard.h"
#include "base/jobState.h"
#include "lines/standardWords.h"
#include "motion/arc.h"
#include "testLines.h"
#include "testText.h"

namespace {

// Runs G-code text through the three stages of the standard dialect and checks each one's result.
// The reader tests turn a line into a StandardWords and compare it with tables, with strtod, and
// with the same line read by the reader's other path. The arc tests plan arcs directly and measure
// their chords against the tolerance. The executor tests work on the global job record, which
// runStandard resets before it feeds in lines. The last test joins reader and executor: it runs
// the same words twice, once with the plain mark cleared, and compares the state left behind.
StandardWords read(const std::string& line) {
    std::vector<char> buffer(line.begin(), line.end());
    buffer.push_back('\0');
    StandardWords words;
    readStandardWords(buffer.data(), line.size(), words);
    return words;
}

// One line and what the reader must make of it. An absent motion is -1 because 0 is a real code
// there (G0); the other fields use 0 for absent. The values follow slot order and not the order in
// the line, and Z and L come after the letters named below: "Z5 ... X-5" expects {-5, 5}.
struct ReadCase {
    std::string line;
    uint32_t present;
    std::vector<double> values;  // of the present letters, in the order f s u v x y i j r p
    int motion = -1;
    int plane = 0, units = 0, distance = 0, laser = 0, commands = 0;
};

std::vector<double> presentValues(const StandardWords& w) {
    std::vector<double> values;
    // Slot k belongs to bit k of present, so walking the slots upwards gives one value for each
    // set bit in a fixed order.
    for (int slot = 0; slot < kStandardSlots; ++slot) {
        if (w.present & (1u << slot)) values.push_back(w.values[slot]);
    }
    return values;
}

}  // namespace

// The table fixes the reader's rules. Blanks and comments inside a number are skipped ("X1 0" and
// "X1(c)0" are both 10), while a second point or a later sign ends it ("X1.2.3" is 1.2). A letter
// without a number sets nothing. Codes that share a field overwrite each other, so "G0 G1" leaves
// 1, whereas commands gather as bits and several can stand on one line.
TEST(StandardWords, ReadsWordsCommentsAndCodes) {
    const uint32_t X = kStandardX, Y = kStandardY;
    const ReadCase cases[] = {
        {"G90 ; Absolute positioning", 0, {}, -1, 0, 0, 90},
        {"G1X10 Y 5", X | Y, {10, 5}, 1},
        {"g1 x10 y-5.5", X | Y, {10, -5.5}, 1},
        {"G1 X1 0", X, {10}, 1},
        {"(move) G1 X1 (to the side) Y2", X | Y, {1, 2}, 1},
        {"G1 X1 (unclosed Y2", X, {1}, 1},
        {"G1 X1(c)0", X, {10}, 1},
        {"; G1 X5", 0, {}},
        {"  % start", 0, {}},
        {"%", 0, {}},
        {"G01 X3", X, {3}, 1},
        {"G1.0 X3", X, {3}, 1},
        {"G38.2 X3", X, {3}, -1, 0, 0, 0, 0, kStandardHeld},
        {"G256 X3", X, {3}, -1, 0, 0, 0, 0, kStandardHeld},
        {"G-1 X3", X, {3}, -1, 0, 0, 0, 0, kStandardHeld},
        {"G28.1 G30 X1 G53 G92.1", X, {1}, -1, 0, 0, 0, 0,
         kStandardStoreHome | kStandardHome2 | kStandardMachine | kStandardClearOrigin},
        {"G10 L2 P1 X1 M2 M300 S30 M106", X | kStandardS | kStandardP | kStandardL, {30, 1, 1, 2}, -1, 0, 0, 0, 0,
         kStandardSetOffset | kStandardEnd | kStandardServo | kStandardFan},
        {"G0 G1 X2", X, {2}, 1},
        {"G1 X10 E5", X, {10}, 1},
        {"G1 X1e5", X, {1}, 1},
        {"N10 T1 Z5 A3 G1 X-5", X | kStandardZ, {-5, 5}, 1},
        {"G1 X Y3", Y, {3}, 1},
        {"X1 X2", X, {2}},
        {"X.5 Y-.25", X | Y, {0.5, -0.25}},
        {"X+3 Y--3", X, {3}},
        {"X5-3", X, {5}},
        {"X1.2.3", X, {1.2}},
        {"G17 G20 G91 M3 M5", 0, {}, -1, 17, 20, 91, 5},
        {"G19 G18 G21 G90 M4", 0, {}, -1, 18, 21, 90, 4},
        {"G92 X1 G4 P1.5", X | kStandardP, {1, 1.5}, -1, 0, 0, 0, 0, kStandardDwell | kStandardSetOrigin},
        {"G2 X1 Y2 I3 J4 R5 F600 S300 U7 V-1", 0x1ff, {600, 300, 7, -1, 1, 2, 3, 4, 5}, 2},
        {"G25 X1", X, {1}, 25},
        {"M3.5 M06 S2", kStandardS, {2}},
        {"X12345678901234567890.5", X, {12345678901234567890.5}},
        {"X0.000000000000000000000000001", X, {1e-27}},
        {"X1 2345678901234567 890", X, {12345678901234567890.0}},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(printable(c.line));
        const StandardWords w = read(c.line);
        EXPECT_EQ(w.present, c.present);
        // Doubles are compared exactly, so a number must come out as the very value the compiler
        // gives the same literal.
        EXPECT_EQ(presentValues(w), c.values);
        EXPECT_EQ(w.motion, c.motion);
        EXPECT_EQ(w.plane, c.plane);
        EXPECT_EQ(w.units, c.units);
        EXPECT_EQ(w.distance, c.distance);
        EXPECT_EQ(w.laser, c.laser);
        EXPECT_EQ(w.commands, c.commands);
    }
    // M5 has no value letter and leaves present at 0, so emptiness can't be judged from present
    // alone; a line holding only comments must still count as empty.
    EXPECT_TRUE(isEmptyLine(read("  (only a comment) ; and another")));
    EXPECT_FALSE(isEmptyLine(read("M5")));
}

// A number reads as strtod reads its text (sign, digits, point).
TEST(StandardWords, NumbersEqualStrtod) {
    // The fixed seed gives the same texts on every run, so a failure can be repeated.
    std::mt19937_64 random(7);
    for (int i = 0; i < 200000; ++i) {
        std::string text = (random() & 1) ? "-" : "";
        // Up to 24 digits goes beyond the 19 that always fit a 64-bit integer.
        const int digits = 1 + static_cast<int>(random() % 24);
        // A point position equal to digits or one more is never reached by the loop, which leaves
        // a whole number: with 3 digits, 0 to 2 place a point and 3 or 4 do not.
        const int point = static_cast<int>(random() % (digits + 2));
        for (int d = 0; d < digits; ++d) {
            if (d == point) text += '.';
            // A leading zero is forced a third of the time, so zeros that count as digits but add
            // no value come up often.
            text += static_cast<char>('0' + (d == 0 && random() % 3 == 0 ? 0 : random() % 10));
        }
        const double expected = std::strtod(text.c_str(), nullptr);
        const StandardWords w = read("X" + text);
        ASSERT_EQ(w.x(), expected) << text;
    }
    // A point at either end, a plus, and leading zeros past 19 digits in all.
    for (const char* text : {"1.", "-0.", "+.5", "+7", "-.25", "0000000000000000000001.5",
                             "0.0000000000000000000001", "1234567890123456789", "12345678901234567890"}) {
        ASSERT_EQ(read(std::string("X") + text + " Y1").x(), std::strtod(text, nullptr)) << text;
    }
}

// A line of plain words takes a quicker path than one with a comment in it;
// both read every G and M code alike, whole or in tenths or finer, with
// leading zeros, signs and values from 0 to past 1000, in every field.
TEST(StandardWords, CodesReadAlikeOnEitherPath) {
    std::vector<std::string> codes = {"-0", "-1", "+1", "00", "01", "001.0", "1.", ".5", "0.10", "1.05", "28.10",
                                      "999.9", "999.95", "1000", "1000.0", "99999", "12345678901234567890"};
    // Every tenth up to 120, then steps of 0.7 to just past 1000. Since 7 and 10 share no factor,
    // the coarse steps still run through all ten last digits.
    for (int tenths = 0; tenths <= 10010; tenths += (tenths < 1200 ? 1 : 7)) {
        codes.push_back(std::to_string(tenths / 10) + (tenths % 10 ? "." + std::to_string(tenths % 10) : ""));
    }
    for (const char letter : {'G', 'M'}) {
        for (const std::string& code : codes) {
            const std::string plain = std::string(1, letter) + code + " X1 S2";
            SCOPED_TRACE(plain);
            // The trailing comment adds no word, so it changes only the path taken.
            StandardWords quick = read(plain), general = read(std::string(1, letter) + code + " X1 S2 (c)");
            // Comparing the whole object also covers fields this test doesn't name. Any byte the
            // two paths leave different fails it, padding included.
            EXPECT_EQ(std::memcmp(&quick, &general, sizeof(StandardWords)), 0);
        }
    }
}

namespace {

// The largest distance of a chord's middle from the arc, and whether every
// chord end lies on the circle.
double largestStray(const ArcPlan& plan, double startX, double startY) {
    double stray = 0, x0 = startX, y0 = startY;
    for (uint32_t k = 1; k <= plan.chords; ++k) {
        double x1, y1;
        arcChordEnd(plan, k, x1, y1);
        // The radius may change evenly from start to end, so the middle of chord k is held against
        // the radius at (k - 0.5) / chords of the way: for the second of four chords, 0.375.
        const double radius = plan.startRadius + (plan.endRadius - plan.startRadius) * (k - 0.5) / plan.chords;
        // On a circle a chord lies farthest from the arc at its middle, so one distance per chord
        // is enough.
        const double middle = std::hypot((x0 + x1) / 2 - plan.centerX, (y0 + y1) / 2 - plan.centerY);
        stray = std::fmax(stray, std::fabs(radius - middle));
        x0 = x1;
        y0 = y1;
    }
    return stray;
}

}  // namespace

TEST(Arc, ChordsStayWithinTheToleranceAndEndAtTheEnd) {
    struct Case {
        const char* name;
        ArcPlan plan;
        double sweep;  // radians, expected
    };
    const double pi = 3.141592653589793;
    // A clockwise sweep is negative. With radius 10 and ends 10 apart the short way is 60 degrees,
    // and a negative radius selects the other 300. The chord count check at the end refers to the
    // large circle as cases[6], so keep its position when adding cases.
    const Case cases[] = {
        {"cw half circle", arcFromCenter(0, 0, 10, 0, 5, 0, true), -pi},
        {"ccw half circle", arcFromCenter(0, 0, 10, 0, 5, 0, false), pi},
        {"full circle", arcFromCenter(0, 0, 0, 0, 5, 0, true), -2 * pi},
        {"radius, short way", arcFromRadius(0, 0, 10, 0, 10, true), -pi / 3},
        {"radius, long way", arcFromRadius(0, 0, 10, 0, -10, true), -5 * pi / 3},
        {"ccw radius, short way", arcFromRadius(0, 0, 10, 0, 10, false), pi / 3},
        {"large circle", arcFromCenter(0, 0, 0, 0, 500, 0, false), 2 * pi},
        {"tiny circle", arcFromCenter(0, 0, 0, 0, 0.0005, 0, false), 2 * pi},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With no chords largestStray returns 0 and would pass the tolerance check, so this has to
        // stop the test first.
        ASSERT_GT(c.plan.chords, 0u);
        EXPECT_NEAR(c.plan.sweep, c.sweep, 1e-12);
        EXPECT_LE(largestStray(c.plan, 0, 0), kArcTolerance);
        double x, y;
        arcChordEnd(c.plan, c.plan.chords, x, y);
        // Exact on purpose: the last chord must land on the planned end itself, not on a rounded
        // point of the circle.
        EXPECT_EQ(x, c.plan.endX);
        EXPECT_EQ(y, c.plan.endY);
    }
    // The short way clockwise from (0, 0) to (10, 0) bulges towards +y.
    const ArcPlan shortWay = arcFromRadius(0, 0, 10, 0, 10, true);
    // Half the chord is 5, so the centre lies sqrt(100 - 25), about 8.66, below it.
    EXPECT_NEAR(shortWay.centerY, -std::sqrt(75.0), 1e-12);
    // Not many more chords than the tolerance needs.
    EXPECT_LT(cases[6].plan.chords, 2 * std::ceil(2 * pi / (2 * std::acos(1 - kArcTolerance / 500))));
}

// Zero chords means there is no arc. A radius of 4.999 can't span ends 10 apart, and the square of
// 1e300 overflows where that of 1e150 doesn't, so the latter still gives one chord. Huge circles
// stop at kMaxArcChords.
TEST(Arc, NoArcOrABoundedOne) {
    struct Case {
        const char* name;
        ArcPlan plan;
        uint32_t chords;
    };
    const double inf = INFINITY;
    const Case cases[] = {
        {"radius too small for the chord", arcFromRadius(0, 0, 10, 0, 4.999, true), 0},
        {"zero radius", arcFromRadius(0, 0, 10, 0, 0, true), 0},
        {"zero centre offset", arcFromCenter(0, 0, 10, 0, 0, 0, true), 0},
        {"radius form, end at the start", arcFromRadius(0, 0, 0, 0, 5, true), 0},
        {"radius overflows", arcFromRadius(0, 0, 10, 0, 1e300, true), 0},
        {"infinite radius", arcFromRadius(0, 0, 10, 0, inf, true), 0},
        {"NaN offset", arcFromCenter(0, 0, 10, 0, NAN, 0, true), 0},
        {"infinite end", arcFromCenter(0, 0, inf, 0, 5, 0, true), 0},
        {"huge radius, nearly straight", arcFromRadius(0, 0, 10, 0, 1e150, true), 1},
        {"huge circle", arcFromCenter(0, 0, 0, 0, 1e300, 0, true), kMaxArcChords},
        {"huge centre offset", arcFromCenter(0, 0, 10, 0, 1e20, 0, true), kMaxArcChords},
        {"centre offset beyond the products", arcFromCenter(0, 0, 10, 1, 1e200, 1e200, true), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.plan.chords, c.chords);
    }
}

namespace {

// The record is global, so each call starts afresh. The dialect must be set after the reset and
// before the first line, because interpretTestLine chooses its entry by it.
void runStandard(const std::vector<std::string>& lines) {
    resetJobState();
    job.dialect = Dialect::standard;
    job.measuringPass = true;
    startStandardPass();
    for (const std::string& line : lines) interpretTestLine(line);
}

}  // namespace

TEST(StandardExecutor, ModalStateForLaterModels) {
    runStandard({"G20", "G4 P1.5", "G4 P-3", "G4", "G1 F1200 X1", "G4 P0.25 X9"});
    EXPECT_TRUE(job.standard.inchUnits);
    // 1.5 + 0.25: the negative dwell and the G4 without P add nothing.
    EXPECT_EQ(job.standard.dwellTime, 1.75);
    EXPECT_EQ(job.standard.modalFeed, 1200 * 25.4);  // inches converted to mm
    EXPECT_EQ(job.line.posX, 25.4);  // G4 takes the line's X for itself
    runStandard({"G20 G21 G18", "G91", "M5"});
    EXPECT_FALSE(job.standard.inchUnits);
    EXPECT_EQ(job.standard.plane, 18);
    EXPECT_FALSE(job.line.absoluteMode);
    EXPECT_FALSE(job.standard.laserOn);
}

TEST(StandardExecutor, SetOriginNamesOnlyItsAxesAndMovesNothing) {
    runStandard({"G0 X3 Y4", "G92 X10", "X-1"});
    // G92 shifts the origin by 3 - 10 = -7, and -1 - 7 = -8.
    EXPECT_EQ(job.line.posX, -8);  // work X 10 is machine 3, so -1 is -8; no magnitude rule
    EXPECT_EQ(job.line.posY, 4);
    runStandard({"G0 X3 Y4", "G92 Y0"});
    EXPECT_EQ(job.line.posX, 3);
    EXPECT_EQ(job.line.posY, 4);  // positions are machine coordinates
    // Index 1 is Y: naming machine 4 as work 0 gives an offset of 4.
    EXPECT_EQ(job.standard.offset[1], 4);
}

namespace {

// What executing a line leaves behind, every double exactly (not the start
// of the line, which only the next move reads and sets).
std::string executedState() {
    // %a prints a double without loss, so equal texts mean equal values. Fifteen doubles of at
    // most some 24 characters fit the buffer easily; a cut text would hide differences at its end.
    char text[1024];
    const LineFields& st = job.line;
    const StandardFields& modal = job.standard;
    const StandardMeasure& m = job.measure;
    std::snprintf(text, sizeof text,
                  "pos %a %a power %a motion %d feed %a laser %d z %a ended %d bounds %a %a %a %a "
                  "moves %llu %llu %a pen %a %a %a %a time %a",
                  st.posX, st.posY, st.power, modal.motionMode, modal.modalFeed,
                  modal.laserOn ? 1 : 0, modal.posZ, modal.ended ? 1 : 0, job.bounds.minX, job.bounds.minY,
                  job.bounds.maxX, job.bounds.maxY, static_cast<unsigned long long>(m.feedMoves),
                  static_cast<unsigned long long>(m.poweredMoves), m.laserPower, m.penAtTop.minX, m.penAtTop.minY,
                  m.penAtTop.maxX, m.penAtTop.maxY, job.totalTime);
    return text;
}

}  // namespace

// The reader tells plain lines from the rest (StandardWords::plain) and the
// executor moves them on a path of its own: every line, in every motion in
// force, ends as the general path leaves it.
TEST(StandardExecutor, PlainLinesEndAsTheGeneralPathLeavesThem) {
    const std::vector<std::string> modes = {"G0", "G1", "G2", "G25", "G80", "G81", "M5 G1"};
    const std::vector<std::string> lines = {
        "X3", "X3 Y-4 S300", "S600", "F900", "F900 S10", "G1 X2", "G0 Y5 F100 S5", "G1", "G0", "G25 X1",
        "G25", "G25 S7", "G1 X1 M3", "G1 X1 M5", "X1 Z2", "G1 X1 G17", "G98 X1", "X1 I2", "X1 U2", "X1 V200",
        "G2 X1 I1", "G80 X1", "G4 P1 X2", "G1 X1 G54", "G1 X1 G91", "G1 X1 G20", "G1 X1 M2", "N7 X1", "T1 X2",
        "X1 G5", "X1 M8", "X1 M62", "X1 O5", "X1 (c)",
    };
    int plainLines = 0;
    for (const std::string& mode : modes) {
        for (const std::string& line : lines) {
            SCOPED_TRACE(mode + " then " + line);
            std::string states[2];
            for (int general = 0; general < 2; ++general) {
                // Both runs rebuild the same starting state, since executing the line changes it.
                runStandard({"M3 S500 F1200", "G0 X10 Y10", mode});
                StandardWords words = read(line);
                // The second run counts the line if the reader marked it plain, then clears the
                // mark to force the general path. The words are executed directly because the mark
                // must change between reading and executing.
                if (general) {
                    if (words.plain != kPlainNone) ++plainLines;
                    words.plain = kPlainNone;
                }
                executeStandardWords(words, inPlaceSinks());
                states[general] = executedState();
            }
            EXPECT_EQ(states[0], states[1]);
        }
    }
    // Without this, a reader that marked nothing plain would compare the general path with itself
    // and pass. A plain line counts once in each of the seven modes, so more than 50 takes at
    // least eight such lines.
    EXPECT_GT(plainLines, 50);  // the table reaches the plain path
}
