/*
 * Checks how header lines, a '#' followed by a JSON object, change the global job state. A test
 * resets the job, feeds lines through header() and then compares either single fields or a whole
 * HeaderOutcome snapshot with what it expects. Expected snapshots are taken from the live state
 * and then edited, so they must be captured before the line under test runs. The cases cover
 * accepted values, the making of a Canvas from "size", keys skipped for a wrong type, and
 * malformed or random text that must not throw.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "interp/header.h"
#include "base/jobState.h"

namespace {

// Passes the length along with the pointer, so a line holding NUL bytes arrives whole instead of
// ending at the first one.
void header(const std::string& line) {
    applyHeaderLine(line.data(), line.size());
}

// Every field a header line may write, to compare whole states.
struct HeaderOutcome {
    // The defaulted comparison uses plain == on the doubles, so 0 and -0 count as equal and a NaN
    // would make two snapshots differ.
    double rm, offsetX, offsetY, startX, startY;
    int32_t sizeW, sizeH;
    bool knifeStart;
    double density, powerFactor;
    char horizontalKey, verticalKey;
    bool swapAxes;
    // The Canvas is recorded only as present or absent plus its sizes; its pixels and its address
    // are not part of the comparison.
    bool hasCanvas;
    int32_t canvasWidth, canvasHeight, canvasBytes;
    bool operator==(const HeaderOutcome&) const = default;
};

// The values are matched to HeaderOutcome's fields by position. Two neighbouring doubles in the
// wrong order would still compile, so a new field has to go in at the same place in both lists.
HeaderOutcome headerOutcome() {
    return {job.header.rm,          job.header.offsetX,    job.header.offsetY,       job.header.startX,      job.header.startY,
            job.header.sizeW,       job.header.sizeH,      job.header.knifeStart,    job.density,     job.header.powerFactor,
            job.header.horizontalKey, job.header.verticalKey, job.header.swapAxes,   job.canvas != nullptr,
            job.canvasWidth, job.canvasHeight, job.canvasBytes};
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// HeaderOutcome. The keys are printed as numbers because a key can be NUL or a lone UTF-8 byte.
void PrintTo(const HeaderOutcome& f, std::ostream* os) {
    *os << "{rm " << f.rm << ", offset " << f.offsetX << "," << f.offsetY << ", start " << f.startX << ","
        << f.startY << ", size " << f.sizeW << "x" << f.sizeH << ", knife " << f.knifeStart << ", density "
        << f.density << ", powerFactor " << f.powerFactor << ", keys " << int(f.horizontalKey) << ","
        << int(f.verticalKey) << ", swap " << f.swapAxes << ", canvas " << f.hasCanvas << " " << f.canvasWidth
        << "x" << f.canvasHeight << " " << f.canvasBytes << "}";
}

// Looks at all four channels, so white here also means opaque. It reads canvasBytes bytes without
// testing the pointer, which is why callers first assert that a Canvas exists.
bool canvasAllWhite() {
    for (int32_t i = 0; i < job.canvasBytes; ++i) {
        if (job.canvas[i] != 255) {
            return false;
        }
    }
    return true;
}

} // namespace

// Each row applies its lines in turn to one freshly reset job, so a row with two lines shows what
// the second does to the result of the first.
TEST(Header, Examples) {
    struct Case {
        std::vector<std::string> lines;
        std::function<void(HeaderOutcome&)> change; // applied to the load values
    };
    // The syntax rows fit an object cut from the first '{' to the last '}': a trailing note is
    // ignored, but two objects in a line give invalid JSON and change nothing. A number out of
    // range, 1e999, also discards the whole line, powerFactor included. For density, 429496740
    // times ten is 4294967400, which less 2^32 leaves 104. The axes swap when the horizontal key
    // is 'y' or the vertical key is 'x', so doubled keys swap too.
    const Case cases[] = {
        {{"# {\"rm\":2}"}, [](HeaderOutcome& f) { f.rm = 2; }},
        {{"#{\"rm\":2}"}, [](HeaderOutcome& f) { f.rm = 2; }},
        {{"#    {\"rm\":2}   \r"}, [](HeaderOutcome& f) { f.rm = 2; }},
        {{"# {\"rm\":2} // note"}, [](HeaderOutcome& f) { f.rm = 2; }},
        {{"#} {\"rm\":2}"}, [](HeaderOutcome& f) { f.rm = 2; }},
        {{"# {\"rm\":1,\"rm\":4}"}, [](HeaderOutcome& f) { f.rm = 4; }},
        {{"# {\"RM\":2,\"other\":[1,{\"rm\":5}]}"}, [](HeaderOutcome&) {}},
        {{"# {}"}, [](HeaderOutcome&) {}},
        {{"# BITMAP"}, [](HeaderOutcome&) {}},
        {{"#"}, [](HeaderOutcome&) {}},
        {{"# {\"rm\":2"}, [](HeaderOutcome&) {}},
        {{"#} {"}, [](HeaderOutcome&) {}},
        {{"#} \"rm\":2 {"}, [](HeaderOutcome&) {}},
        {{"# {\"rm\":2} {\"powerFactor\":3}"}, [](HeaderOutcome&) {}},
        {{"# {\"rm\":2 /* note */}"}, [](HeaderOutcome&) {}},
        {{"# {\"rm\":2,}"}, [](HeaderOutcome&) {}},
        {{"# {\"powerFactor\":3,\"rm\":1e999}"}, [](HeaderOutcome&) {}},
        {{"# {\"offset\":{\"x\":1.5,\"y\":-2},\"start\":{\"x\":3,\"y\":4e1}}"},
         [](HeaderOutcome& f) { f.offsetX = 1.5, f.offsetY = -2, f.startX = 3, f.startY = 40; }},
        {{"# {\"rm\":0,\"powerFactor\":-1}"}, [](HeaderOutcome& f) { f.rm = 0, f.powerFactor = -1; }},
        {{"# {\"rm\":18446744073709551615}"}, [](HeaderOutcome& f) { f.rm = 18446744073709551615.0; }},
        // density: ten times the value, only raising, in wrapping 32-bit arithmetic
        {{"# {\"density\":5}"}, [](HeaderOutcome&) {}},
        {{"# {\"density\":20}"}, [](HeaderOutcome& f) { f.density = 200; }},
        {{"# {\"density\":20}", "# {\"density\":15}"}, [](HeaderOutcome& f) { f.density = 200; }},
        {{"# {\"density\":20.9}"}, [](HeaderOutcome& f) { f.density = 200; }},
        {{"# {\"density\":true}"}, [](HeaderOutcome&) {}},
        {{"# {\"density\":214748365}"}, [](HeaderOutcome&) {}},           // wraps negative
        {{"# {\"density\":429496740}"}, [](HeaderOutcome& f) { f.density = 104; }}, // wraps to 104
        {{"# {\"density\":4294967316}"}, [](HeaderOutcome& f) { f.density = 200; }}, // low 32 bits 20
        // keys
        {{"# {\"keys\":[\"y\",\"x\"]}"}, [](HeaderOutcome& f) { f.horizontalKey = 'y', f.verticalKey = 'x', f.swapAxes = true; }},
        {{"# {\"keys\":[\"y\",\"x\"]}", "# {\"keys\":[\"x\",\"y\"]}"},
         [](HeaderOutcome& f) { f.horizontalKey = 'x', f.verticalKey = 'y'; }},
        {{"# {\"keys\":[\"u\",\"y\"]}"}, [](HeaderOutcome& f) { f.horizontalKey = 'u', f.verticalKey = 'y'; }},
        {{"# {\"keys\":[\"x\",\"x\"]}"}, [](HeaderOutcome& f) { f.horizontalKey = 'x', f.verticalKey = 'x', f.swapAxes = true; }},
        {{"# {\"keys\":[\"y\",\"y\"]}"}, [](HeaderOutcome& f) { f.horizontalKey = 'y', f.verticalKey = 'y', f.swapAxes = true; }},
        {{"# {\"keys\":[\"Y\",\"X\"]}"}, [](HeaderOutcome& f) { f.horizontalKey = 'Y', f.verticalKey = 'X'; }},
        {{"# {\"keys\":[\"\",\"y\"]}"}, [](HeaderOutcome& f) { f.verticalKey = 'y'; }},
        {{"# {\"keys\":[\"xu\",\"vy\",3]}"}, [](HeaderOutcome& f) { f.horizontalKey = 'x', f.verticalKey = 'v'; }},
        // knife mode
        {{"# {\"type\":\"knife\",\"action\":\"start\"}"}, [](HeaderOutcome& f) { f.knifeStart = true; }},
        {{"# {\"action\":\"start\",\"type\":\"knife\"}", "# {\"type\":\"knife\",\"action\":\"end\"}"}, [](HeaderOutcome&) {}},
        {{"# {\"type\":\"knife\",\"action\":\"start\"}", "# {\"type\":\"laser\",\"action\":\"end\"}", "# {\"action\":\"end\"}"},
         [](HeaderOutcome& f) { f.knifeStart = true; }},
        {{"# {\"type\":\"Knife\",\"action\":\"start\"}"}, [](HeaderOutcome&) {}},
        // size: integers truncate, booleans count; no Canvas for sizes that give none
        {{"# {\"size\":{\"w\":-3,\"h\":4}}"}, [](HeaderOutcome& f) { f.sizeW = -3, f.sizeH = 4; }},
        {{"# {\"size\":{\"w\":100000,\"h\":100000}}"}, [](HeaderOutcome& f) { f.sizeW = 100000, f.sizeH = 100000; }},
        {{"# {\"size\":{\"w\":2000,\"h\":1000}}"}, [](HeaderOutcome& f) { f.sizeW = 2000, f.sizeH = 1000; }}, // 80 MB
        {{"# {\"size\":{\"w\":4294967297,\"h\":-2147483648.7}}"},
         [](HeaderOutcome& f) { f.sizeW = 1, f.sizeH = INT32_MIN; }},
    };
    for (const Case& c : cases) {
        std::string trace;
        for (const std::string& line : c.lines) {
            trace += line + " | ";
        }
        SCOPED_TRACE(trace);
        resetJobState();
        // Taken right after the reset, so a row states only what changes and the load values need
        // not be repeated here.
        HeaderOutcome expected = headerOutcome();
        c.change(expected);
        for (const std::string& line : c.lines) {
            header(line);
        }
        EXPECT_EQ(headerOutcome(), expected);
    }
}

TEST(Header, SizeTruncatesAndCounts) {
    resetJobState();
    job.canvasWidth = 1, job.canvasHeight = 1, job.canvasBytes = 4; // no Canvas, stale sizes
    header("# {\"size\":{\"w\":100.9,\"h\":true}}");
    EXPECT_EQ(job.header.sizeW, 100);
    EXPECT_EQ(job.header.sizeH, 1);
}

// Pixel sizes are the declared size times the scale, cut to an integer: 3 * 2.5 = 7.5 gives 7, and
// 7 * 7 pixels of four bytes make 196.
TEST(Header, SizeMakesTheProvisionalCanvas) {
    resetJobState();
    job.scale = 2.5;
    header("# {\"size\":{\"w\":3,\"h\":3}}");
    // Must be an ASSERT: the white check below dereferences the Canvas.
    ASSERT_NE(job.canvas, nullptr);
    EXPECT_EQ(job.canvasWidth, 7);
    EXPECT_EQ(job.canvasHeight, 7);
    EXPECT_EQ(job.canvasBytes, 196);
    EXPECT_TRUE(canvasAllWhite());

    // A later "size" while a Canvas exists only declares the size.
    const uint8_t* first = job.canvas.get();
    // At scale 2.5 this size would give 75 x 2 pixels, so an unchanged pointer, width and byte
    // count show that the existing Canvas was kept.
    header("# {\"size\":{\"w\":30,\"h\":1}}");
    EXPECT_EQ(job.header.sizeW, 30);
    EXPECT_EQ(job.header.sizeH, 1);
    EXPECT_EQ(job.canvas.get(), first);
    EXPECT_EQ(job.canvasWidth, 7);
    EXPECT_EQ(job.canvasBytes, 196);

    resetJobState();
    // Both keys of one line take effect: the Canvas becomes 20 x 10 pixels, 800 bytes, and density
    // rises to 200.
    header("# {\"size\":{\"w\":2,\"h\":1},\"density\":20}");
    ASSERT_NE(job.canvas, nullptr);
    EXPECT_EQ(job.canvasWidth, 20);
    EXPECT_EQ(job.canvasHeight, 10);
    EXPECT_EQ(job.canvasBytes, 800);
    EXPECT_TRUE(canvasAllWhite());
    EXPECT_EQ(job.density, 200.0);
}

TEST(Header, SizeWithoutASaneCanvasLeavesNone) {
    struct Case {
        double scale;
        std::string line;
    };
    // The rows cover negative sizes, scales that are negative or not finite, and products that are
    // too large. 46341 squared is 2147488281 pixels, already past the signed 32-bit range before
    // the four bytes each. 4097 * 4096 * 4 is 67125248 bytes, 16384 over the 64 MiB limit.
    const Case cases[] = {
        {10, "# {\"size\":{\"w\":-1,\"h\":5}}"},
        {10, "# {\"size\":{\"w\":5,\"h\":-1}}"},
        {-1, "# {\"size\":{\"w\":5,\"h\":5}}"},
        {NAN, "# {\"size\":{\"w\":5,\"h\":5}}"},
        {INFINITY, "# {\"size\":{\"w\":5,\"h\":5}}"},
        {10, "# {\"size\":{\"w\":2147483647,\"h\":1}}"},
        {1, "# {\"size\":{\"w\":46341,\"h\":46341}}"},  // bytes beyond 32 bits
        {1, "# {\"size\":{\"w\":4097,\"h\":4096}}"},    // just above 64 MiB
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line + " at scale " + std::to_string(c.scale));
        resetJobState();
        job.scale = c.scale;
        // Sizes that agree with each other (3 * 2 * 4 = 24) but belong to no Canvas. They act as
        // markers: a refused size must leave all three as they were.
        job.canvasWidth = 3, job.canvasHeight = 2, job.canvasBytes = 24;
        header(c.line);
        EXPECT_EQ(job.canvas, nullptr);
        EXPECT_EQ(job.canvasWidth, 3);
        EXPECT_EQ(job.canvasHeight, 2);
        EXPECT_EQ(job.canvasBytes, 24);
    }
}

// A key with a value of the wrong type, or lacking a member, is skipped as a
// whole; the other keys of the same line still apply.
TEST(Header, WrongTypesSkipOnlyTheirKey) {
    // Sets all the keys first, so a bad value that reset a field or applied half of a pair would
    // show. It also makes a Canvas, so a valid later "size" could only alter the declared size.
    const std::string baseline =
        "# {\"rm\":3,\"offset\":{\"x\":1,\"y\":2},\"start\":{\"x\":3,\"y\":4},\"type\":\"knife\",\"action\":\"start\","
        "\"size\":{\"w\":5,\"h\":6},\"density\":30,\"powerFactor\":0.5,\"keys\":[\"y\",\"u\"]}";
    // The values are raw JSON text pasted after the key, so one may carry on into a second member,
    // as the "type" rows do to add an "action".
    struct Case {
        std::string key;
        std::vector<std::string> values;
    };
    // Points with only one usable coordinate are included because x and y must be taken together
    // or not at all.
    const std::vector<std::string> badPoints = {"1", "\"1\"", "[1,2]", "{}", "{\"x\":1}", "{\"y\":1}",
                                                "{\"x\":\"1\",\"y\":2}", "{\"x\":1,\"y\":true}", "{\"x\":null,\"y\":2}"};
    // The numeric limits sit just outside 32 bits: 2147483648.0 is one above the largest value,
    // and -2147483649.5 truncates to one below the smallest.
    const Case cases[] = {
        {"rm", {"\"2\"", "true", "null", "[2]", "{}"}},
        {"offset", badPoints},
        {"start", badPoints},
        {"type", {"1", "true", "null", "[\"knife\"]", "\"knife\"", "\"knife\",\"action\":true", "\"knife\",\"action\":[\"end\"]"}},
        {"size", {"1", "[5,6]", "{\"w\":1}", "{\"h\":1}", "{\"w\":\"1\",\"h\":1}", "{\"w\":1,\"h\":null}",
                  "{\"w\":1e10,\"h\":1}", "{\"w\":1,\"h\":-3e9}", "{\"w\":2147483648.0,\"h\":1}", "{\"w\":[1],\"h\":1}"}},
        {"density", {"\"20\"", "null", "[20]", "{}", "1e10", "-2147483649.5"}},
        {"powerFactor", {"true", "\"1\"", "null", "[1]"}},
        {"keys", {"\"xy\"", "[]", "[\"x\"]", "[\"x\",1]", "[1,\"x\"]", "[null,\"x\"]", "{\"0\":\"x\",\"1\":\"y\"}"}},
    };
    for (const Case& c : cases) {
        for (const std::string& value : c.values) {
            // The companion key shows that the rest of the line applies.
            bool companionIsRm = c.key == "powerFactor";
            // The companion is a different key from the one tested, because with duplicate keys
            // the last one wins and would hide the bad value.
            std::string line = "# {\"" + c.key + "\":" + value + (companionIsRm ? ",\"rm\":9}" : ",\"powerFactor\":9}");
            SCOPED_TRACE(line);
            resetJobState();
            job.scale = 1;
            header(baseline);
            // Captured after the baseline and before the bad line, so apart from the companion's 9
            // the state has to stay exactly as the baseline left it.
            HeaderOutcome expected = headerOutcome();
            (companionIsRm ? expected.rm : expected.powerFactor) = 9;
            header(line);
            EXPECT_EQ(headerOutcome(), expected);
        }
    }
}

// The job is reset once only, so the checks after the first loop see the combined effect of all
// its lines. A parser that recursed per nesting level could exhaust the stack at this depth, which
// would end the run rather than throw.
TEST(Header, HostileTextNeverThrows) {
    resetJobState();
    const int depth = 100000;
    // The strings with an embedded NUL give their length explicitly, 13 and 10 bytes, since
    // construction from a bare literal would stop at the NUL.
    const std::vector<std::string> lines = {
        "#{" + std::string(depth, '[') + "}",
        "#{\"rm\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"powerFactor\":2}",
        [&] {
            // Nests objects instead of arrays, 100000 levels deep and properly closed, so this
            // line is well-formed JSON.
            std::string s = "#";
            for (int i = 0; i < depth; ++i) s += "{\"a\":";
            s += "1";
            s += std::string(depth, '}');
            return s;
        }(),
        std::string("#{\"rm\":\"a\0b\"}", 13),
        std::string("#{\"rm\":2}\0", 10),
        "#{\"keys\":[\"\\u0000\",\"\xc3\xa9\"]}",
        "#{\"rm\":-0,\"offset\":{\"x\":1e-400,\"y\":-1e308}}",
    };
    for (const std::string& line : lines) {
        EXPECT_NO_THROW(header(line));
    }
    EXPECT_EQ(job.header.powerFactor, 2.0); // the deep array under "rm" parsed and was skipped
    EXPECT_EQ(job.header.rm, 0.0);          // -0 read as a number; the NUL-holding lines had no effect
    EXPECT_EQ(job.header.horizontalKey, '\0');
    EXPECT_EQ(job.header.verticalKey, '\xc3'); // first byte of UTF-8 "\u00e9"

    // Random bytes, and random sequences of JSON tokens that often parse.
    const char* tokens[] = {"{", "}", "[", "]", ":", ",", "\"rm\"", "\"size\"", "\"w\"", "\"h\"", "\"keys\"",
                            "\"type\"", "\"knife\"", "\"action\"", "\"start\"", "\"density\"", "\"offset\"",
                            "\"x\"", "\"y\"", "\"powerFactor\"", "1", "-2.5", "1e999", "4294967296", "true",
                            "null", "\"", "\\", " ", "/*", "\xc3"};
    // The fixed seed gives the same lines on each run, so a failure can be repeated.
    std::mt19937_64 random(3);
    for (int i = 0; i < 20000; ++i) {
        std::string line = "#";
        if (i % 2 == 0) {
            for (int n = random() % 200; n > 0; --n) {
                line += static_cast<char>(random() % 256);
            }
        } else {
            // The outer braces are always supplied, so the random tokens land inside an object and
            // get past the search for one more often than raw bytes do.
            line += "{";
            for (int n = random() % 40; n > 0; --n) {
                line += tokens[random() % (sizeof tokens / sizeof tokens[0])];
            }
            line += "}";
        }
        EXPECT_NO_THROW(header(line));
        // State carries over between iterations, so a Canvas made by one line is checked again
        // after later ones. The product is taken in 64 bits so that the check itself cannot
        // overflow for large sizes.
        if (job.canvas) {
            EXPECT_EQ(int64_t(job.canvasWidth) * job.canvasHeight * 4, job.canvasBytes);
        }
    }
}
