// Reading a pass on the calling thread alone and reading ahead, with or
// without converter threads, must give the same job: summary, line count and
// every Canvas byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>


#include "interp/header.h"
#include "base/jobState.h"
#include "job/runJob.h"
#include "job/summary.h"
#include "lines/keptLines.h"
#include "tempFiles.h"
#include "testReadMode.h"

namespace {

namespace fs = std::filesystem;

struct ReadModeEnvironment : ::testing::Environment {
    void SetUp() override { setReadMode(modeFromEnvironment()); }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ReadModeEnvironment);

struct JobResult {
    std::string summary;
    std::vector<uint8_t> canvas;
    std::vector<double> progress;
};

void recordProgress(double fraction, void* context) {
    static_cast<std::vector<double>*>(context)->push_back(fraction);
}

// Whether the measuring pass keeps its lines, and how many bytes of them:
// none (the file read twice), as many as the limit allows, and so few that
// the plotting pass reads most of the file after the kept lines.
struct Keeping {
    int plan;  // PassPlan::keepLines
    size_t limit;
};
constexpr Keeping kKeepNone{0, kKeptLinesLimit};
constexpr Keeping kKeepAll{1, kKeptLinesLimit};
constexpr Keeping kKeepFew{1, 3000};

JobResult runIn(ReadMode mode, const std::string& path, double scale, bool drawMode,
                Dialect dialect = Dialect::classic, Keeping keep = kKeepAll) {
    resetJobState();
    job.dialect = dialect;
    const PassPlan before = passPlan();
    PassPlan plan = before;
    plan.reading = mode;
    plan.keepLines = keep.plan;
    plan.keptLinesLimit = keep.limit;
    setPassPlan(plan);
    job.scale = scale;
    job.drawMode = drawMode;
    JobResult result;
    EXPECT_EQ(runJob(path.c_str(), recordProgress, &result.progress), 0);
    result.summary = formatSummary();
    if (job.canvas) result.canvas.assign(job.canvas.get(), job.canvas.get() + job.canvasBytes);
    setPassPlan(before);
    setReadMode(modeFromEnvironment());
    return result;
}

void expectSameJob(const std::string& name, const std::string& text, double scale = 10, bool drawMode = false,
                   Dialect dialect = Dialect::classic) {
    SCOPED_TRACE(name);
    const std::string path = tempPath("gcode-readmode-", name);
    std::ofstream(path, std::ios::binary) << text;
    // The reference: read alone, the file read in both passes.
    const JobResult here = runIn(ReadMode::here, path, scale, drawMode, dialect, kKeepNone);
    struct Variant {
        const char* name;
        ReadMode mode;
        int converters;  // reading ahead: the reader and caller alone convert (0), as on two cores, or with threads
        Keeping keep;
        JobResult result;
    };
    Variant variants[] = {
        {"alone, lines kept", ReadMode::here, -1, kKeepAll, {}},
        {"alone, few lines kept", ReadMode::here, -1, kKeepFew, {}},
        {"ahead", ReadMode::readAhead, 0, kKeepNone, {}},
        {"ahead, lines kept", ReadMode::readAhead, 0, kKeepAll, {}},
        {"ahead, few lines kept", ReadMode::readAhead, 0, kKeepFew, {}},
        {"ahead with converters", ReadMode::readAhead, 2, kKeepNone, {}},
        {"ahead with converters, lines kept", ReadMode::readAhead, 2, kKeepAll, {}},
    };
    for (Variant& v : variants) {
        setConverterThreads(v.converters);
        v.result = runIn(v.mode, path, scale, drawMode, dialect, v.keep);
    }
    setConverterThreads(-1);
    fs::remove(path);
    for (const Variant& v : variants) {
        EXPECT_EQ(here.summary, v.result.summary) << v.name;
        EXPECT_TRUE(here.canvas == v.result.canvas) << "Canvas bytes differ: " << v.name;
    }
    std::vector<const JobResult*> all{&here};
    for (const Variant& v : variants) all.push_back(&v.result);
    for (const JobResult* result : all) {
        ASSERT_FALSE(result->progress.empty());
        EXPECT_EQ(result->progress.back(), 1.0);
        for (size_t i = 1; i < result->progress.size(); ++i) EXPECT_LE(result->progress[i - 1], result->progress[i]);
    }
}

// A job that uses every kind of line: header keys that change how later
// lines act (density, keys, knife type and knife mode, power factor, a
// provisional size), relative and absolute moves, arcs, dots, M3/M5,
// comments, empty and CRLF lines, upper and lower case, blanks inside
// numbers, repeated letters; and the plain G0/G1 lines that reading ahead
// executes on a path of their own in every variant: travel with power and
// feed, negative and capped and zero power, coordinates that are not finite,
// no coordinates, codes that only end in 0 or 1, m and r words beside g.
// G92 is cleared again at once (G92.1; the classic dialect reads it as G92
// without words): the standard dialect's offsets would otherwise add up and
// spread the job over a huge canvas.
std::string mixedJob(unsigned seed, int lines) {
    std::mt19937 random(seed);
    std::string text = "\xEF\xBB\xBF# {\"size\":{\"w\":20,\"h\":20},\"powerFactor\":0.1}\nG90\nM3 S500 F3000\n";
    const char* fixed[] = {
        "# {\"keys\":[\"y\",\"x\"]}", "# {\"keys\":[\"x\",\"y\"]}", "# {\"type\":\"knife\"}", "# {\"type\":\"laser\"}",
        "# {\"density\":12}", "# {\"rm\":2}", "G91\nG1 X1 Y-1 S300\nG90", "G92 X1 Y1\nG1 X3 Y3\nG92.1", "M5", "M3 S800", "", "\r", "; comment X9",
        "G1 X1 0 Y2", "g1x3y4s200", "G25 X5 Y5 S900", "G2 X7 Y1 S300", "G0 X0 Y0", "G1 X1X2X3 S100", "u 5 G1",
        "G1 V-1 X4", "G1 V1 X5", "# not json", "G1 X1e1 Y.5 S1e3",
        "# {\"type\":\"knife\",\"action\":\"start\"}", "# {\"type\":\"knife\",\"action\":\"end\"}",
        "G0 X-3 Y-2 S200 F9000", "G1 S0 X9", "G1 S-5 X8 Y1", "G1 F0 X3", "G1 X1e400 Y3", "G1 Xnan Y2", "G1 S1500 X2",
        "G01 X3 Y3", "M3 G1 X4 Y4 S300", "G1 X5 R9 S400", "G1", "G0", "G1 Y7 F2500", "G256 X1 Y1", "G-255 X6 Y2 S10",
        "G91\nG0 X2\nG1 Y-3 S700\nG1 X-1\nG90",
    };
    for (int i = 0; i < lines; ++i) {
        const unsigned pick = random() % 60;
        if (pick < sizeof fixed / sizeof *fixed) {
            text += fixed[pick];
        } else {
            text += "G1 X" + std::to_string(random() % 400 / 10.0) + " Y" + std::to_string(random() % 300 / 10.0) +
                    " S" + std::to_string(random() % 1000);
            if (pick % 3 == 0) text += " F" + std::to_string(1000 + random() % 3000);
        }
        text += (pick % 7 == 0) ? "\r\n" : "\n";
    }
    return text;
}

}  // namespace

TEST(ReadModes, SameJobEitherWay) {
    // Several batches of lines, with headers among them.
    expectSameJob("mixed.gcode", mixedJob(1, 40000));
    expectSameJob("mixed-draw.gcode", mixedJob(2, 20000), 4, true);
    // A header too long to be parsed between ordinary lines, then one that counts.
    expectSameJob("long-header.gcode", "G90\nG1 X1 Y1 S500\n# {\"a\":\"" + std::string(kMaxHeaderLineBytes, 'z') +
                                           "\"}\nG1 X30 Y2 S500\n# {\"density\":300}\nG1 X3 Y3 S700");
    // Header texts that fill a batch's text store.
    std::string headers = "G90\n";
    for (int i = 0; i < 5; ++i) {
        headers += "# {\"rm\":1,\"pad\":\"" + std::string(kMaxHeaderLineBytes - 40, 'p') + "\"}\nG1 X" +
                   std::to_string(i) + " Y1 S400\n";
    }
    expectSameJob("many-headers.gcode", headers);
    // A line longer than a batch holds, among short ones.
    std::string wide = "G90\n";
    for (int i = 0; i < 3000; ++i) wide += "G1 X" + std::to_string(i % 50) + " Y3 S600\n";
    wide += "G1 X7 S300 " + std::string(100000, ' ') + "Y4\n";
    for (int i = 0; i < 3000; ++i) wide += "G1 X" + std::to_string(i % 40) + " Y5 S600\n";
    expectSameJob("wide-line.gcode", wide);
    // Lines longer than a read block, and a file without a final line feed.
    expectSameJob("long-lines.gcode", "G90\nG1 X2 Y2 S500 " + std::string(3 << 20, ' ') + "\nG1 X9 Y" +
                                          std::string(2 << 20, '1') + "\nG1 X5 Y5 S100");
    // A header longer than a batch holds, between lines, and lines that end
    // the file without a line feed: one longer than a batch, a header that
    // long, a carriage return alone.
    expectSameJob("huge-header.gcode", "G90\nG1 X1 Y1 S500\n# {" + std::string(2 << 20, ' ') + "}\r\nG1 X8 Y2 S500\n");
    expectSameJob("long-last-line.gcode", "G90\nG1 X1 Y1 S500\nG1 X4 S200 Y3" + std::string(3 << 19, ' '));
    expectSameJob("long-last-header.gcode", "G90\nG1 X1 Y1 S500\n# " + std::string(3 << 19, 'h'));
    expectSameJob("last-return.gcode", "G90\nG1 X1 Y1 S500\n\r");
    // One-byte lines: as many lines to a batch as its text allows.
    std::string tiny = "G90\nG1 X1 Y1 S500\n";
    for (int i = 0; i < 200000; ++i) tiny += (i % 5 == 0) ? "G1 X2 Y9\n" : "x\n";
    expectSameJob("tiny-lines.gcode", tiny);
    // One fast run with a stop at every point: more stretch lengths than it
    // keeps in memory, so the timing thread writes some to its temporary file.
    std::string zigzag = "G90\nM3 S500 F6000\n";
    for (int i = 0; i < 140000; ++i) zigzag += "G1 X" + std::to_string(i % 2) + " Y" + std::to_string(i * 0.001) + "\n";
    expectSameJob("one-fast-run.gcode", zigzag);
    expectSameJob("empty.gcode", "");
    expectSameJob("only-feeds.gcode", std::string(100000, '\n'));
    expectSameJob("only-mark.gcode", "\xEF\xBB\xBF");
}

// The standard dialect reads ahead and keeps its lines in records of its
// own: the mixed job (header lines, long lines and all) and one with
// comments, arcs, Z moves, dots and the standard dialect's modal commands.
TEST(ReadModes, SameStandardJobEitherWay) {
    expectSameJob("standard-mixed.gcode", mixedJob(4, 40000), 10, false, Dialect::standard);
    std::mt19937 random(5);
    std::string text = "G21 G90 ; absolute\nM3 S600 F1200\n%\n";
    const char* fixed[] = {"G2 X10 Y0 I5 J0", "G3 X0 Y0 R5", "G2 I3", "G18\nG2 X4 Y4 I1\nG17", "M5", "M4 S300",
                           "(comment only)", "; comment only", "G91 G1 X1 Y1\nG90", "G92 X0\nG1 X2\nG92.1", "G4 P0.5",
                           "G1 X3 (cut) Y 4 S 900", "X7 Y2", "G0 G1 X2 Y6", "G38.2 X1", "G2 X5 Y5 R-4",
                           "N7 G1 Z-1 X2 Y3", "G55 G1 X2 Y2\nG54", "G25 X4 Y4 S300", "G1 Z1\nG1 X6 Y6 Z0"};
    for (int i = 0; i < 30000; ++i) {
        const unsigned pick = random() % 28;
        if (pick < sizeof fixed / sizeof *fixed) {
            text += fixed[pick];
        } else {
            text += "G1 X" + std::to_string(random() % 400 / 10.0) + " Y" + std::to_string(random() % 300 / 10.0);
        }
        text += "\n";
    }
    expectSameJob("standard-arcs.gcode", text, 10, false, Dialect::standard);
    expectSameJob("standard-arcs-draw.gcode", text, 3, true, Dialect::standard);
    // Lines longer than a batch, which the reader converts itself: a plain
    // one, one that is not plain, and the last without its line feed.
    expectSameJob("standard-long-lines.gcode",
                  "G90\nM3 F1200\nG1 X2 Y2 S500 " + std::string(3 << 20, ' ') + "\nG0 X9 Y" +
                      std::string(2 << 20, '1') + " Z1\nG1 X5 Y5 S100" + std::string(3 << 19, ' '),
                  10, false, Dialect::standard);
}

// Plain moves (G0, G1 and G25 dots with words among X, Y, S and F) take a
// path of their own; with a word that changes nothing here (G21: millimetres
// already) the same lines take the general one. Both give the same job, in
// either time model, read alone and ahead.
TEST(ReadModes, StandardPlainMovesAsTheGeneralPath) {
    std::mt19937 random(9);
    std::string plain = "G90 M3 S500 F3000\n", general = plain;
    const char* motions[] = {"G0", "G1", "G25", ""};
    for (int i = 0; i < 40000; ++i) {
        std::string line = motions[random() % 4];
        if (random() % 5) line += " X" + std::to_string(random() % 300 / 10.0);
        if (random() % 3) line += " Y" + std::to_string(random() % 200 / 10.0);
        if (random() % 2) line += " S" + std::to_string(random() % 1000);
        if (random() % 6 == 0) line += " F" + std::to_string(500 + random() % 5000);
        if (random() % 200 == 0) line = random() % 2 ? "M5" : "M3";
        plain += line + "\n";
        general += line + " G21\n";
    }
    const std::string plainPath = tempPath("gcode-readmode-", "plain.gcode");
    const std::string generalPath = tempPath("gcode-readmode-", "general.gcode");
    std::ofstream(plainPath, std::ios::binary) << plain;
    std::ofstream(generalPath, std::ios::binary) << general;
    const PlanRestorer restorer;
    auto run = [](const std::string& path, TimeModel model, ReadMode mode) {
        resetJobState();
        job.dialect = Dialect::standard;
        job.timeModel = model;
        PassPlan plan;
        plan.reading = mode;
        setPassPlan(plan);
        JobResult result;
        EXPECT_EQ(runJob(path.c_str()), 0);
        result.summary = formatSummary();
        result.canvas.assign(job.canvas.get(), job.canvas.get() + job.canvasBytes);
        return result;
    };
    for (const TimeModel model : {TimeModel::classic, TimeModel::firmware}) {
        for (const ReadMode mode : {ReadMode::here, ReadMode::readAhead}) {
            SCOPED_TRACE(::testing::Message() << (model == TimeModel::firmware ? "firmware" : "classic") << " time, "
                                              << (mode == ReadMode::here ? "alone" : "ahead"));
            const JobResult a = run(plainPath, model, mode), b = run(generalPath, model, mode);
            EXPECT_EQ(a.summary, b.summary);
            EXPECT_TRUE(a.canvas == b.canvas);
        }
    }
    fs::remove(plainPath);
    fs::remove(generalPath);
}

// Executing a pass may throw (out of memory, or here a progress callback):
// the reading-ahead threads and the drawing thread stop, the exception
// reaches the caller, and the next job runs as if nothing had happened.
TEST(ReadModes, AThrowInAPassLeavesNothingBehind) {
    const std::string path = tempPath("gcode-readmode-", "throw.gcode");
    std::ofstream(path, std::ios::binary) << mixedJob(3, 120000);  // about 3 MB: several reads a pass
    const JobResult reference = runIn(ReadMode::here, path, 10, false);
    struct Thrown {};
    for (int converters : {0, 2}) {
        for (bool inPlotting : {false, true}) {
            SCOPED_TRACE(::testing::Message() << converters << " converters, throw in the "
                                              << (inPlotting ? "plotting" : "measuring") << " pass");
            resetJobState();
            setReadMode(ReadMode::readAhead);
            setConverterThreads(converters);
            // Progress comes on the calling thread, between batches.
            bool plotting = inPlotting;
            EXPECT_THROW(runJob(path.c_str(), [](double fraction, void* context) {
                             const bool wanted = *static_cast<bool*>(context);
                             if (fraction > 0 && fraction < 1 && job.measuringPass != wanted) throw Thrown{};
                         }, &plotting),
                         Thrown);
            EXPECT_EQ(job.measuringPass, !inPlotting);
            const JobResult again = runIn(ReadMode::readAhead, path, 10, false);
            EXPECT_EQ(again.summary, reference.summary);
            EXPECT_TRUE(again.canvas == reference.canvas);
        }
    }
    setConverterThreads(-1);
    setReadMode(modeFromEnvironment());
    fs::remove(path);
}

TEST(ReadModes, SameJobForTheShippedSample) {
    const fs::path sample = fs::path(GCODE_SOURCE_DIR) / "examples" / "sample.gcode";
    std::ifstream in(sample, std::ios::binary);
    ASSERT_TRUE(in) << sample;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    expectSameJob("sample.gcode", text);
    expectSameJob("sample-draw.gcode", text, 25, true);
}

// The job settings and the thread plan of one run of the plan table.
struct PlanRow {
    Dialect dialect;
    TimeModel timeModel;
    bool drawMode;
    PassPlan plan;
};

std::string describe(const PlanRow& r) {
    std::ostringstream text;
    text << (r.dialect == Dialect::classic ? "classic" : "standard") << ", "
         << (r.timeModel == TimeModel::classic ? "classic time" : "firmware time") << ", "
         << (r.drawMode ? "draw mode" : "gray") << ", " << (r.plan.reading == ReadMode::here ? "here" : "ahead") << ", "
         << r.plan.converters << " converters, " << r.plan.drawingThreads << " drawing threads, timing thread "
         << r.plan.timingThread << ", lines kept " << r.plan.keepLines;
    return text.str();
}

// Rows in which every value of each factor meets every value of each other
// factor at least once (all pairs, greedily): the full product would run
// several hundred jobs.
std::vector<PlanRow> allPairsRows() {
    const std::vector<int> sizes = {2, 2, 2, 2, 2, 3, 2, 2};
    auto rowOf = [](const std::vector<int>& v) {
        PlanRow r{v[0] ? Dialect::standard : Dialect::classic, v[1] ? TimeModel::firmware : TimeModel::classic,
                  v[2] != 0, {}};
        r.plan.reading = v[3] ? ReadMode::readAhead : ReadMode::here;
        r.plan.converters = v[4] ? 2 : 0;
        r.plan.drawingThreads = v[5];
        r.plan.timingThread = v[6];
        r.plan.keepLines = v[7];
        return r;
    };
    std::vector<std::vector<int>> all{{}};
    for (int size : sizes) {
        std::vector<std::vector<int>> longer;
        for (const auto& v : all) {
            for (int value = 0; value < size; ++value) {
                longer.push_back(v);
                longer.back().push_back(value);
            }
        }
        all.swap(longer);
    }
    std::set<std::array<int, 4>> uncovered;  // factor, value, factor, value
    for (size_t f = 0; f < sizes.size(); ++f)
        for (size_t g = f + 1; g < sizes.size(); ++g)
            for (int a = 0; a < sizes[f]; ++a)
                for (int b = 0; b < sizes[g]; ++b) uncovered.insert({int(f), a, int(g), b});
    auto covers = [&](const std::vector<int>& v) {
        int count = 0;
        for (size_t f = 0; f < v.size(); ++f)
            for (size_t g = f + 1; g < v.size(); ++g) count += int(uncovered.count({int(f), v[f], int(g), v[g]}));
        return count;
    };
    std::vector<PlanRow> rows;
    while (!uncovered.empty()) {
        const auto best = std::max_element(all.begin(), all.end(),
                                           [&](const auto& a, const auto& b) { return covers(a) < covers(b); });
        for (size_t f = 0; f < best->size(); ++f)
            for (size_t g = f + 1; g < best->size(); ++g) uncovered.erase({int(f), (*best)[f], int(g), (*best)[g]});
        rows.push_back(rowOf(*best));
    }
    return rows;
}

// Every thread plan gives the same job, in either dialect and time model and
// in both draw modes: reader or not, converters or not, the drawing on 0, 1
// or 2 threads, the timing in place or on a thread of its own, the lines kept
// or read twice. Each row is held against the job read alone with no thread.
TEST(ReadModes, SameJobWithEveryThreadPlan) {
    const std::string path = tempPath("gcode-readmode-", "plans.gcode");
    std::ofstream(path, std::ios::binary) << mixedJob(4, 30000);
    const PlanRestorer restorer;
    auto run = [&](const PlanRow& r) {
        resetJobState();
        job.dialect = r.dialect;
        job.timeModel = r.timeModel;
        job.drawMode = r.drawMode;
        setPassPlan(r.plan);
        JobResult result;
        EXPECT_EQ(runJob(path.c_str()), 0);
        result.summary = formatSummary();
        if (job.canvas) result.canvas.assign(job.canvas.get(), job.canvas.get() + job.canvasBytes);
        return result;
    };
    std::map<std::tuple<Dialect, TimeModel, bool>, JobResult> references;
    for (const PlanRow& row : allPairsRows()) {
        SCOPED_TRACE(describe(row));
        const auto key = std::make_tuple(row.dialect, row.timeModel, row.drawMode);
        if (!references.count(key)) {
            PlanRow alone = row;
            alone.plan = {ReadMode::here, 0, 0, 0, 0};
            references[key] = run(alone);
        }
        const JobResult result = run(row);
        EXPECT_EQ(result.summary, references[key].summary);
        EXPECT_TRUE(result.canvas == references[key].canvas);
    }
    fs::remove(path);
}

// The automatic plan of the measuring pass: from 256 KiB on with two cores
// or more, a reader and one converter (two from four cores, all four from
// eight, at most two for a standard job) and one drawing
// thread; a timing thread only for the firmware model's planner, beside a
// drawing thread; the measured lines kept when no reader runs or on two cores.
TEST(ReadModes, AutomaticPlanFollowsTheCores) {
    struct Case {
        unsigned cores;
        long long bytes;
        PassThreadCounts expected;
    };
    const long long big = kReadAheadMinBytes;
    const Case cases[] = {
        {1, big, {false, 0, 0, false, true}},  {2, big, {true, 1, 1, false, true}},
        {3, big, {true, 1, 1, false, false}},  {4, big, {true, 2, 1, false, false}},
        {7, big, {true, 2, 1, false, false}}, {8, big, {true, kMaxConverters, 1, false, false}},
        {16, big - 1, {false, kMaxConverters, 0, false, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.cores << " cores, " << c.bytes << " bytes");
        const PassThreadCounts counts = resolvePassPlan(PassPlan{}, c.bytes, c.cores);
        EXPECT_EQ(counts.reader, c.expected.reader);
        EXPECT_EQ(counts.converters, c.expected.converters);
        EXPECT_EQ(counts.drawingThreads, c.expected.drawingThreads);
        EXPECT_EQ(counts.timingThread, c.expected.timingThread);
        EXPECT_EQ(counts.keepLines, c.expected.keepLines);
        const PassThreadCounts planner = resolvePassPlan(PassPlan{}, c.bytes, c.cores, true);
        EXPECT_EQ(planner.timingThread, c.expected.drawingThreads > 0);
        // A standard job's measuring pass: at most two converters, the rest alike.
        const PassThreadCounts standard = resolvePassPlan(PassPlan{}, c.bytes, c.cores, true, true);
        EXPECT_EQ(standard.converters, std::min(c.expected.converters, kStandardMeasuringConverters));
        EXPECT_EQ(standard.reader, planner.reader);
        EXPECT_EQ(standard.drawingThreads, planner.drawingThreads);
        EXPECT_EQ(standard.timingThread, planner.timingThread);
        EXPECT_EQ(standard.keepLines, planner.keepLines);
    }
    // A plan's own choices win, capped.
    const PassThreadCounts forced = resolvePassPlan({ReadMode::here, 9, 5, 1, 0}, big, 1);
    EXPECT_FALSE(forced.reader);
    EXPECT_EQ(forced.converters, kMaxConverters);
    EXPECT_EQ(forced.drawingThreads, kMaxDrawingThreads);
    EXPECT_TRUE(forced.timingThread);
    EXPECT_FALSE(forced.keepLines);
    EXPECT_TRUE(resolvePassPlan({ReadMode::readAhead, 2, 1, 0, 1}, big, 16).keepLines);
}

// The plotting pass's plan follows the job the measuring pass saw: converters
// by the bytes a line on the cores left, a second drawing thread for long
// lines on a big canvas and a classic timing thread for a job of nearly only
// moves, both on many cores; the plan's own choices and reading alone stay.
TEST(ReadModes, PlottingPlanFollowsTheJob) {
    struct Case {
        const char* name;
        unsigned cores;
        double bytesPerLine;
        double plainShare;
        int64_t canvasPixels;
        bool planner;
        size_t converters, drawingThreads;
        bool timingThread;
        bool standard = false;  // the standard dialect's job
    };
    const int64_t mega = 1 << 20;
    const Case cases[] = {
        {"raster, all cores", 15, 16, 1.0, 1 * mega, false, 1, 1, true},
        {"raster, 7 cores", 7, 16, 1.0, 1 * mega, false, 1, 1, false},
        {"dots, all cores", 15, 19.3, 0.5, 12 * mega, false, 2, 1, false},
        {"vector, all cores", 15, 32.8, 1.0, 6 * mega, false, 2, 2, true},
        {"vector, small canvas", 15, 32.8, 1.0, 1 * mega, false, 2, 1, true},
        {"vector, 8 cores", 8, 32.8, 1.0, 6 * mega, false, 2, 2, true},
        {"vector, 7 cores", 7, 32.8, 1.0, 6 * mega, false, 2, 1, false},
        {"long moves, half of them plain, all cores", 15, 32.8, 0.5, 6 * mega, false, 4, 2, false},
        {"vector, 4 cores", 4, 32.8, 1.0, 6 * mega, false, 1, 1, false},
        {"vector, 3 cores", 3, 32.8, 1.0, 6 * mega, false, 1, 1, false},
        {"vector, planner, 4 cores", 4, 32.8, 1.0, 6 * mega, true, 1, 1, true},
        {"long comment lines, 8 cores", 8, 200, 0.0, 1 * mega, false, kMaxConverters, 1, false},
        // A standard job of moves: one converter; of dots, as the classic one.
        {"standard vector, all cores", 15, 32.8, 1.0, 6 * mega, false, 1, 2, true, true},
        {"standard vector, planner, 8 cores", 8, 32.8, 1.0, 6 * mega, true, 1, 2, true, true},
        {"standard dots, all cores", 15, 19.3, 0.5, 12 * mega, false, 2, 1, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const long long bytes = 16 << 20;
        const uint64_t lines = static_cast<uint64_t>(bytes / c.bytesPerLine);
        const MeasuredJob seen{bytes, lines, static_cast<uint64_t>(lines * c.plainShare), c.canvasPixels, c.planner,
                               c.standard};
        const PassThreadCounts measuring = resolvePassPlan(PassPlan{}, bytes, c.cores, c.planner, c.standard);
        const PassThreadCounts counts = resolvePlottingPlan(PassPlan{}, measuring, seen, c.cores);
        EXPECT_TRUE(counts.reader);
        EXPECT_EQ(counts.converters, c.converters);
        EXPECT_EQ(counts.drawingThreads, c.drawingThreads);
        EXPECT_EQ(counts.timingThread, c.timingThread);
        EXPECT_EQ(counts.keepLines, measuring.keepLines);
    }
    const MeasuredJob vector{16 << 20, 500000, 500000, 6 * mega, false, false};
    const PassPlan forced{ReadMode::readAhead, 0, 0, 0, 0};
    const PassThreadCounts kept = resolvePlottingPlan(forced, resolvePassPlan(forced, 16 << 20, 15), vector, 15);
    EXPECT_EQ(kept.converters, 0u);
    EXPECT_EQ(kept.drawingThreads, 0u);
    EXPECT_FALSE(kept.timingThread);
    // The plotting pass's converters alone, beside the measuring pass's.
    PassPlan split;
    split.converters = 3;
    split.plottingConverters = 1;
    EXPECT_EQ(resolvePassPlan(split, 16 << 20, 15).converters, 3u);
    EXPECT_EQ(resolvePlottingPlan(split, resolvePassPlan(split, 16 << 20, 15), vector, 15).converters, 1u);
    const PassThreadCounts alone = resolvePassPlan(PassPlan{}, 16 << 20, 1);
    const PassThreadCounts plottingAlone = resolvePlottingPlan(PassPlan{}, alone, vector, 1);
    EXPECT_FALSE(plottingAlone.reader);
    EXPECT_EQ(plottingAlone.converters, alone.converters);
    EXPECT_EQ(plottingAlone.drawingThreads, 0u);
}

// The firmware planner runs in three stages on many cores for a vector job's
// long lines, where it has a timing thread; the plan's own count wins,
// within 1 and 3; the classic time model has no planner threads.
TEST(ReadModes, PlannerThreadsFollowTheJob) {
    struct Case {
        const char* name;
        unsigned cores;
        double bytesPerLine;
        bool planner;
        int asked;
        size_t expected;
    };
    const Case cases[] = {
        {"vector, 4 cores", 4, 32.8, true, -1, 1},
        {"vector, 7 cores", 7, 32.8, true, -1, 1},
        {"vector, 8 cores", 8, 32.8, true, -1, 3},
        {"vector, 15 cores", 15, 32.8, true, -1, 3},
        {"raster, 15 cores", 15, 16, true, -1, 1},
        {"dots, 15 cores", 15, 19.3, true, -1, 1},
        {"vector, 15 cores, asked for 1", 15, 32.8, true, 1, 1},
        {"raster, 4 cores, asked for 2", 4, 16, true, 2, 2},
        {"vector, 15 cores, asked for 2", 15, 32.8, true, 2, 2},
        {"asked for 9", 4, 32.8, true, 9, 3},
        {"asked for 0", 15, 32.8, true, 0, 1},
        {"classic model", 15, 32.8, false, 2, 0},
        {"one core: no timing thread", 1, 32.8, true, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const long long bytes = 16 << 20;
        const uint64_t lines = static_cast<uint64_t>(bytes / c.bytesPerLine);
        const MeasuredJob seen{bytes, lines, lines, 6 << 20, c.planner, false};
        PassPlan plan;
        plan.plannerThreads = c.asked;
        const PassThreadCounts measuring = resolvePassPlan(plan, bytes, c.cores, c.planner);
        EXPECT_EQ(resolvePlottingPlan(plan, measuring, seen, c.cores).plannerThreads, c.expected);
    }
}

// The planner on one thread takes batches for a vector job's long lines,
// on any number of cores, and a move at a time for raster rows and dots;
// its stages on many cores a move at a time; the plan's own choice wins.
TEST(ReadModes, PlannerBatchesFollowTheJob) {
    struct Case {
        const char* name;
        unsigned cores;
        double bytesPerLine;
        int asked;
        bool expected;
    };
    const Case cases[] = {
        {"vector, 1 core", 1, 32.8, -1, true},   {"vector, 2 cores", 2, 32.8, -1, true},
        {"vector, 7 cores", 7, 32.8, -1, true},   {"vector, 15 cores: three stages", 15, 32.8, -1, false},
        {"raster, 1 core", 1, 16, -1, false},     {"dots, 2 cores", 2, 19.3, -1, false},
        {"vector, asked for moves", 1, 32.8, 0, false}, {"raster, asked for batches", 2, 16, 1, true},
        {"vector, 15 cores, stages asked for batches", 15, 32.8, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const long long bytes = 16 << 20;
        const uint64_t lines = static_cast<uint64_t>(bytes / c.bytesPerLine);
        const MeasuredJob seen{bytes, lines, lines, 6 << 20, true, false};
        PassPlan plan;
        plan.plannerBatch = c.asked;
        const PassThreadCounts measuring = resolvePassPlan(plan, bytes, c.cores, true);
        EXPECT_EQ(resolvePlottingPlan(plan, measuring, seen, c.cores).plannerBatch, c.expected);
    }
}
