// Hostile and broken job files through the job runner: every one gets a
// defined outcome (a sane record, a valid summary, a Canvas whose size matches
// its bytes), never a crash, a hang or unbounded memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "export/png.h"
#include "interp/header.h"
#include "base/jobState.h"
#include "job/runJob.h"
#include "job/summary.h"
#include "lines/lineReader.h"
#include "raster/canvas.h"
#include "tempFiles.h"
#include "testReadMode.h"

namespace {

namespace fs = std::filesystem;

constexpr double kInf = std::numeric_limits<double>::infinity();

// A job file that is removed again when the test ends.
struct TempJob {
    std::string path;
    explicit TempJob(const std::string& name, const std::string& text = "") : path(tempPath("gcode-hostile-", name)) {
        std::ofstream(path, std::ios::binary) << text;
    }
    ~TempJob() {
        std::error_code ignored;
        fs::remove(path, ignored);
    }
};

// Writes `text` at `offset`, leaving a hole of zero bytes before it.
void writeAt(const std::string& path, uint64_t offset, const std::string& text) {
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(static_cast<std::streamoff>(offset));
    file << text;
}

int64_t maxResidentMegabytes() {
#ifdef _WIN32
    return 0;
#else
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
#endif
}

// What every finished job leaves, whatever its input.
void expectSaneRecord() {
    EXPECT_TRUE(nlohmann::json::accept(formatSummary())) << formatSummary();
    ASSERT_NE(job.canvas, nullptr);
    EXPECT_GT(job.canvasWidth, 0);
    EXPECT_GT(job.canvasHeight, 0);
    EXPECT_EQ(int64_t(job.canvasWidth) * job.canvasHeight * 4, job.canvasBytes);
    EXPECT_TRUE(std::isfinite(job.scale) && job.scale >= 0) << job.scale;
    EXPECT_TRUE(std::isfinite(job.totalTime) && job.totalTime >= 0) << job.totalTime;
    const bool empty = job.bounds.minX == kInf && job.bounds.minY == kInf && job.bounds.maxX == -kInf && job.bounds.maxY == -kInf;
    const bool finite = std::isfinite(job.bounds.minX) && std::isfinite(job.bounds.minY) && std::isfinite(job.bounds.maxX) &&
                        std::isfinite(job.bounds.maxY) && job.bounds.minX <= job.bounds.maxX && job.bounds.minY <= job.bounds.maxY;
    EXPECT_TRUE(empty || finite) << job.bounds.minX << " " << job.bounds.minY << " " << job.bounds.maxX << " " << job.bounds.maxY;
}

struct Box {
    double minX, minY, maxX, maxY;
};

void expectBox(const Box& box) {
    EXPECT_EQ(job.bounds.minX, box.minX);
    EXPECT_EQ(job.bounds.minY, box.minY);
    EXPECT_EQ(job.bounds.maxX, box.maxX);
    EXPECT_EQ(job.bounds.maxY, box.maxY);
}

const uint8_t* pixelAt(int64_t c, int64_t r) {
    return job.canvas.get() + (r * job.canvasWidth + c) * 4;
}

}  // namespace

// A header line of many megabytes used to be parsed whole: deeply nested JSON
// costs about 36 bytes of memory per byte of text (3.6 GB and 18 s for a
// 100 MB line). Lines beyond kMaxHeaderLineBytes are now ignored.
TEST(Hostile, HugeHeaderLineIsIgnoredInsteadOfExhaustingMemory) {
    const size_t depth = 50'000'000;
    const int64_t before = maxResidentMegabytes();
    {
        TempJob deep("deep-header.gcode", "# {\"powerFactor\":" + std::string(depth, '[') + std::string(depth, ']') +
                                              ",\"rm\":2}\nG90\nG0 X0 Y0\nG1 X1 Y1 S500\n");
        resetJobState();
        ASSERT_EQ(runJob(deep.path.c_str()), 0);
        expectSaneRecord();
        EXPECT_EQ(job.header.rm, 1.0);
        EXPECT_EQ(job.totalLines, 4);
    }
    // The text (100 MB), the line buffer (128 MiB) and sanitizer overhead, not gigabytes.
    if (before > 0) {
        EXPECT_LT(maxResidentMegabytes() - before, 1200);
    }

    // A 50 MB header of one long string, and the same keys in a line that fits.
    const std::string keys = "# {\"rm\":2,\"density\":300,\"size\":{\"w\":4,\"h\":3},\"pad\":\"";
    struct Case {
        std::string name;
        size_t lineBytes;
        bool applies;
    };
    const Case cases[] = {
        {"50 MB", 50'000'000, false},
        {"one byte over the limit", kMaxHeaderLineBytes + 1, false},
        {"at the limit", kMaxHeaderLineBytes, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string header = keys + std::string(c.lineBytes - keys.size() - 2, 'a') + "\"}";
        ASSERT_EQ(header.size(), c.lineBytes);
        TempJob file("long-header.gcode", header + "\nG90\nG0 X0 Y0\nG1 X1 Y1 S500\n");
        resetJobState();
        ASSERT_EQ(runJob(file.path.c_str()), 0);
        expectSaneRecord();
        EXPECT_EQ(job.header.rm, c.applies ? 2.0 : 1.0);
        EXPECT_EQ(job.density, c.applies ? 3000.0 : 100.0);
        EXPECT_EQ(job.header.sizeW, c.applies ? 4 : 0);
        EXPECT_EQ(job.scale, c.applies ? 300.0 : 10.0);
    }
}

// The runner opens the file once per pass. Whatever happens to it in between
// (removed, cut short, grown), in either dialect, the plotting pass reads what is there then, the
// Canvas keeps the size measured in the first pass, and nothing is drawn
// outside it.
TEST(Hostile, FileChangesBetweenThePasses) {
#ifdef _WIN32
    GTEST_SKIP() << "an open file cannot be removed or resized here";
#endif
    // More than one read block, so the plotting pass is still reading when
    // the file grows after its first block.
    std::string text = "G90\nG0 X0 Y0\n";
    int lines = 2;
    while (text.size() < kReadBlockBytes + kReadBlockBytes / 2) {
        text += "G1 X" + std::to_string(lines % 50) + " Y" + std::to_string(lines % 37) + " S500\n";
        ++lines;
    }
    const size_t half = text.find('\n', text.size() / 2) + 1;
    const int halfLines = static_cast<int>(std::count(text.begin(), text.begin() + half, '\n'));

    struct Case {
        const char* name;
        bool afterFirstPass;  // else after the plotting pass's first block
        std::function<void(const std::string&)> change;
        int expectedLines;
        Box expectedBox;
    };
    const Case cases[] = {
        {"removed", true, [](const std::string& p) { fs::remove(p); }, 0, {0, 0, 49, 36}},
        {"cut at a line", true, [&](const std::string& p) { fs::resize_file(p, half); }, halfLines, {0, 0, 49, 36}},
        {"cut inside a line", true, [&](const std::string& p) { fs::resize_file(p, half + 3); }, halfLines + 1,
         {0, 0, 49, 36}},
        {"grown", false, [](const std::string& p) { std::ofstream(p, std::ios::app) << "G1 X500 Y20\nG1 X7\n"; },
         lines + 2, {0, 0, 500, 36}},
#ifndef _WIN32
        // The reopen used to block for a writer, or to read /dev/zero for ever:
        // a descriptor that is not a regular file reads as a removed file.
        {"replaced by a FIFO", true, [](const std::string& p) {
             fs::remove(p);
             ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
         }, 0, {0, 0, 49, 36}},
        {"replaced by a link to /dev/zero", true, [](const std::string& p) {
             fs::remove(p);
             fs::create_symlink("/dev/zero", p);
         }, 0, {0, 0, 49, 36}},
#endif
    };
    // Keeping forced on and off, the file read alone and ahead: chosen through
    // the plan, so the cores of the machine do not decide which path runs.
    struct Plan {
        const char* name;
        ReadMode reading;
        int keepLines;
    };
    const Plan plans[] = {{"alone, lines kept", ReadMode::here, 1},
                          {"alone, read twice", ReadMode::here, 0},
                          {"ahead, lines kept", ReadMode::readAhead, 1},
                          {"ahead, read twice", ReadMode::readAhead, 0}};
    const PlanRestorer restorer;
    for (const Dialect dialect : {Dialect::classic, Dialect::standard})
    for (const Plan& plan : plans)
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", " + plan.name +
                     (dialect == Dialect::standard ? ", standard dialect" : ", classic dialect"));
        PassPlan chosen;
        chosen.reading = plan.reading;
        chosen.keepLines = plan.keepLines;
        setPassPlan(chosen);
        TempJob file("changing.gcode", text);
        struct Hook {
            const Case* c;
            const std::string* path;
            bool done;
        } hook{&c, &file.path, false};
        ProgressFn progress = [](double fraction, void* context) {
            Hook& h = *static_cast<Hook*>(context);
            // 0.5 exactly: the first pass has read the whole file.
            if (!h.done && (h.c->afterFirstPass ? fraction >= 0.5 : fraction > 0.5)) {
                h.done = true;
                h.c->change(*h.path);
            }
        };
        resetJobState();
        job.dialect = dialect;
        testing::internal::CaptureStdout();
        ASSERT_EQ(runJob(file.path.c_str(), progress, &hook), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // no message for a failed reopen
        ASSERT_TRUE(hook.done);
        expectSaneRecord();
        EXPECT_EQ(job.totalLines, c.expectedLines);
        expectBox(c.expectedBox);
        // Sized from the first pass's box, 0..49 x 0..36 at scale 10.
        EXPECT_EQ(job.canvasWidth, 492);
        EXPECT_EQ(job.canvasHeight, 362);
        if (c.expectedLines == 0) {
            for (int32_t i = 0; i < job.canvasBytes; ++i) ASSERT_EQ(job.canvas[i], 255) << "byte " << i;
        }
    }
}

// Files of procfs and sysfs claim a size of 0 and are made up as they are read:
// /proc/self/pagemap read for minutes. They are refused like a device.
TEST(Hostile, GeneratedFilesAreRefusedLikeDevices) {
#ifndef __linux__
    GTEST_SKIP() << "procfs and sysfs are Linux's";
#endif
    for (const char* path : {"/proc/self/pagemap", "/proc/self/status", "/sys/kernel/mm/transparent_hugepage/enabled"}) {
        if (!fs::exists(path)) continue;
        SCOPED_TRACE(path);
        resetJobState();
        testing::internal::CaptureStdout();
        EXPECT_EQ(runJob(path), ESPIPE);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "open file error\n");
        EXPECT_EQ(job.canvas, nullptr);
    }
}

// A line of 100 MB is below the line limit and is read whole: the y word at
// its very end still applies.
TEST(Hostile, LineOf100MegabytesIsReadWhole) {
    TempJob file("long-line.gcode", "G90\nG0 X0 Y0\nG1 X1 S500" + std::string(100'000'000, ' ') + "Y7\nG1 X2\n");
    resetJobState();
    ASSERT_EQ(runJob(file.path.c_str()), 0);
    expectSaneRecord();
    EXPECT_EQ(job.totalLines, 4);
    expectBox({0, 0, 2, 7});
}

// A line longer than kMaxLineBytes: its first kMaxLineBytes bytes are the
// line, the rest up to its line feed is skipped, and the next line is read as
// usual. The long line is a hole of zero bytes (a sparse file), so the test
// costs no disk.
TEST(Hostile, LineBeyondTheLimitIsCutAtTheLimit) {
    const std::string head = "G90\nG0 X0 Y0\nG1 X1 Y1 S500";
    const uint64_t lineStart = head.find("G1");
    TempJob file("sparse-line.gcode", head);
    writeAt(file.path, lineStart + kMaxLineBytes - 2, "Y3");  // '3' is the last byte within the limit
    writeAt(file.path, lineStart + kMaxLineBytes + 1000, "Y9 X8");
    writeAt(file.path, lineStart + kMaxLineBytes + 50'000'000, "\nG1 X4 Y2\n");
    resetJobState();
    ASSERT_EQ(runJob(file.path.c_str()), 0);
    expectSaneRecord();
    EXPECT_EQ(job.totalLines, 4);
    // The zero bytes joined the words as ordinary bytes: x reads 1, y reads 3.
    expectBox({0, 0, 4, 3});
}

// NUL bytes and byte sequences that are not UTF-8 are ordinary bytes of a
// line: they end no line, start no word and read as no number.
TEST(Hostile, NulBytesAndInvalidUtf8InLines) {
    const std::string text = std::string("G90\nG0 X0 Y0\n") +
                             std::string("G1 X1\0 Y5 S500\n", 15) +           // NUL inside x's text: x reads 1
                             "\xff\xfe\xc3G1 X2 Y2 S500\xc3\n" +              // bytes before g are dropped
                             "G1 X\xc3\xa9" "3 Y1\n" +                        // x's text starts with a non-digit: 0
                             std::string("\0\0\0\0", 4) + "\n" +             // a line of NULs: an empty table
                             "# {\"rm\":2,\"keys\":[\"\xff\",\"y\"]}\n" +     // invalid UTF-8 in JSON: ignored
                             std::string("# {\"rm\":3}\0", 11) + "\n" +       // NUL after the object: outside it
                             "\xef\xbb\xbfG1 X6 Y0\n";                         // a BOM inside the file is just bytes
    TempJob file("bytes.gcode", text);
    resetJobState();
    ASSERT_EQ(runJob(file.path.c_str()), 0);
    expectSaneRecord();
    EXPECT_EQ(job.totalLines, 9);
    expectBox({0, 0, 6, 5});
    EXPECT_EQ(job.header.rm, 3.0);  // only the text between the braces counts
    EXPECT_EQ(job.header.horizontalKey, 0);
}

// Coordinates, powers, feeds and header numbers at and beyond the double
// range, at ordinary and tiny scales. Points that are not finite never widen
// the box; everything else runs as usual.
TEST(Hostile, ExtremeNumbers) {
    struct Case {
        const char* name;
        std::string text;
        bool empty;
        Box box;
    };
    const Case cases[] = {
        {"infinite x", "G90\nG0 X0 Y0\nG1 X1e999 Y5 S500\nG1 X5 Y5\n", false, {0, 0, 5, 5}},
        {"nan point", "G90\nG0 X0 Y0\nG1 Xnan Ynan S500\nG1 X2 Y1\n", false, {0, 0, 2, 1}},
        {"infinity plus minus infinity", "G91\nG0 X0 Y0\nG1 X1e999 S500\nG1 X-1e999\nG1 X1 Y1\n", false, {0, 0, 0, 0}},
        {"power 1e300 through M3", "M3 S1e300\nG90\nG0 X0 Y0\nG1 X5 Y0\n", false, {0, 0, 5, 0}},
        {"power 1e999 through M3", "M3 S1e999\nG90\nG0 X0 Y0\nG1 X5 Y0\n", false, {0, 0, 5, 0}},
        {"power nan", "M3 Snan\nG90\nG0 X0 Y0\nG1 X5 Y0\n", true, {}},
        {"power -1e300", "G90\nG0 X0 Y0\nG1 X5 Y0 S-1e300\n", true, {}},
        {"feeds", "G90\nG0 X0 Y0 F1e999\nG1 X5 Y0 S500 F1e300\nG1 X6 Fnan\nG1 X7 F-1e300\nG1 X8 F1e-300\n", false,
         {0, 0, 8, 0}},
        {"u over a tiny rm", "# {\"rm\":1e-300,\"keys\":[\"u\",\"y\"]}\nG90\nG0 U0 Y0\nG1 U1e300 Y1 S500\nG1 U1e-300 Y2\n",
         false, {0, 0, 1, 2}},
        {"u over rm 0", "# {\"rm\":0,\"keys\":[\"u\",\"y\"]}\nG90\nG1 U0 Y1 S500\nG1 U1 Y2\n", true, {}},
        {"power factors", "# {\"powerFactor\":1e-300}\nG90\nG0 X0 Y0\nG1 X1 S500\n# {\"powerFactor\":1e300}\nG1 X2\n",
         false, {0, 0, 2, 0}},
        {"header numbers", "# {\"offset\":{\"x\":1e300,\"y\":-1e999},\"start\":{\"x\":-1e300,\"y\":1e999},"
                           "\"size\":{\"w\":1e300,\"h\":-1e300},\"density\":1e300}\nG90\nG1 X1 Y1 S1\n",
         false, {1, 1, 1, 1}},
    };
    for (double scale : {10.0, 1e-300}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " at scale " + std::to_string(scale));
            TempJob file("numbers.gcode", c.text);
            resetJobState();
            job.scale = scale;
            ASSERT_EQ(runJob(file.path.c_str()), 0);
            expectSaneRecord();
            EXPECT_EQ(job.scale, 10.0);  // a tiny scale is raised to the density floor
            if (c.empty) {
                EXPECT_EQ(job.bounds.minX, kInf);
                EXPECT_EQ(job.canvasWidth, 1);
            } else {
                expectBox(c.box);
            }
            std::vector<unsigned char> png;
            EXPECT_EQ(encodePng(png, job.canvas.get(), job.canvasWidth, job.canvasHeight), 0u);
        }
    }

    // A power beyond full draws black; a nan power draws nothing.
    resetJobState();
    TempJob black("black.gcode", "M3 S1e999\nG90\nG0 X0 Y0\nG1 X5 Y0\n");
    ASSERT_EQ(runJob(black.path.c_str()), 0);
    EXPECT_EQ(pixelAt(25, 0)[0], 0);
}

// The largest Canvas there is: a scale of 1e300, and jobs that span 1e300
// units, get the largest scale whose Canvas fits the 32-bit signed byte count
// (about 2 GiB). The whole buffer is there and both of its far corners can be
// drawn into.
TEST(Hostile, CanvasAtTheEdgeOfThe32BitByteCount) {
    struct Case {
        const char* name;
        std::string text;
        double scale;
        bool drawMode;
    };
    const Case cases[] = {
        {"scale 1e300", "G90\nG0 X0 Y0\nG1 X10 Y10 S1000\nG1 X0 Y10\n", 1e300, false},
        {"scale 1e300, draw mode", "G90\nG0 X0 Y0\nG1 X10 Y10 S1000\nG1 X0 Y10\n", 1e300, true},
        {"a job -1e300 across", "G91\nG0 X0 Y0\nG1 X-1e300 Y-1e300 S1000\nG1 X1e300\n", 10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempJob file("edge.gcode", c.text);
        resetJobState();
        job.scale = c.scale;
        job.drawMode = c.drawMode;
        ASSERT_EQ(runJob(file.path.c_str()), 0);
        expectSaneRecord();
        EXPECT_LT(job.scale, c.scale);
        // Square jobs: one more pixel a side would not fit.
        ASSERT_EQ(job.canvasWidth, job.canvasHeight);
        const int64_t side = job.canvasWidth;
        EXPECT_LE(side * side * 4, int64_t(INT32_MAX));
        EXPECT_GT((side + 1) * (side + 1) * 4, int64_t(INT32_MAX));
        // The diagonal is drawn at both ends: pixel (0, 0) and, 2 GiB into
        // the buffer, the far corner of the box (rounded in gray mode,
        // truncated in draw mode).
        const double extent = job.boundsWidth * job.scale;
        const int64_t far = static_cast<int64_t>(c.drawMode ? extent : extent + 0.5);
        ASSERT_LT(far, side);
        EXPECT_EQ(pixelAt(0, 0)[0], 0);
        EXPECT_EQ(pixelAt(far, far)[0], 0);
        EXPECT_EQ(pixelAt(side - 1, side - 1)[0], 255);  // the last pixel exists and is untouched
    }
    releaseCanvas();
}
