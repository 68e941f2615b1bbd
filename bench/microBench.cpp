// Micro-benchmarks of the per-line work: tokenizing (alone, and with the
// conversion as the reading-ahead passes do it), either dialect's line
// reader (one line, and a batch of a job's lines), number conversion,
// executing a motion line (alone and in a batch of converted lines) and
// drawing a line, and the firmware time model's planner per move.
//   out/cmake/microBench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "interp/interpreter.h"
#include "interp/move.h"
#include "lines/lineWords.h"
#include "lines/lineReader.h"
#include "lines/numbers.h"
#include "lines/standardWords.h"
#include "lines/tokenizer.h"
#include "base/jobState.h"
#include "motion/planner.h"
#include "raster/canvas.h"

namespace {

const char* const kLines[] = {
    "G1 X51.300 S734",                          // raster pixel
    "G1 X123.4567 Y45.6789 S850 F1500",         // vector point
    "G0 X10.5 Y20.25",                          // travel
    "g1x10y-5.5",                               // compact
    "G25 X24.0 Y0.0 S989",                      // dot
};

void tokenize(benchmark::State& state) {
    const std::string line = kLines[state.range(0)];
    std::vector<char> buffer(line.size() + 1);
    for (auto _ : state) {
        std::memcpy(buffer.data(), line.data(), line.size());
        WordTable table = tokenizeLine(buffer.data(), line.size());
        benchmark::DoNotOptimize(table);
    }
    state.SetLabel(line);
}
BENCHMARK(tokenize)->DenseRange(0, 3);

// The quick line path of the reading-ahead passes: words found and converted
// in one go, from a buffer with the padding it may read.
void readWords(benchmark::State& state) {
    const std::string line = kLines[state.range(0)];
    std::vector<char> buffer(line.size() + kLinePadding + 1, '\0');
    for (auto _ : state) {
        std::memcpy(buffer.data(), line.data(), line.size());
        LineWords words;
        readLineWords(buffer.data(), line.size(), words);
        benchmark::DoNotOptimize(words);
    }
    state.SetLabel(line);
}
BENCHMARK(readWords)->DenseRange(0, 4);

// The standard dialect's reader on the same lines.
void readStandard(benchmark::State& state) {
    const std::string line = kLines[state.range(0)];
    std::vector<char> buffer(line.size() + kLinePadding + 1, '\0');
    for (auto _ : state) {
        std::memcpy(buffer.data(), line.data(), line.size());
        StandardWords words;
        readStandardWords(buffer.data(), line.size(), words);
        benchmark::DoNotOptimize(words);
    }
    state.SetLabel(line);
}
BENCHMARK(readStandard)->DenseRange(0, 4);

// A batch's worth of distinct lines of one kind of job (0 raster, 1 vector,
// 2 dots) read into an array of records by either dialect's reader, as a
// converter does: the per-line rows above keep one record in the cache.
std::string jobLines(int kind) {
    std::mt19937 random(7);
    std::uniform_real_distribution<double> place(-50, 150);
    std::string text;
    char line[96];
    for (int i = 0; text.size() < (size_t(64) << 10); ++i) {
        int length = 0;
        if (kind == 0) {
            length = std::snprintf(line, sizeof line, "G1 X%.3f S%d\n", i * 0.1, int(random() % 1000));
        } else if (kind == 1) {
            const double x = place(random), y = place(random);
            length = std::snprintf(line, sizeof line, "G1 X%.4f Y%.4f S800 F1500\n", x, y);
        } else {
            const double x = i * 0.5;
            length = i % 2 ? std::snprintf(line, sizeof line, "G25 X%.1f Y0.0 S%d\n", x, int(random() % 1000))
                           : std::snprintf(line, sizeof line, "G0 X%.1f Y0.0\n", x);
        }
        text.append(line, size_t(length));
    }
    return text;
}

template <typename Record, typename Read>
void readJob(benchmark::State& state, Read&& read) {
    const std::string text = jobLines(int(state.range(0)));
    std::vector<char> buffer(text.size() + kLinePadding, '\0');
    std::vector<Record> records(text.size() / 8);
    size_t lines = 0;
    for (auto _ : state) {
        std::memcpy(buffer.data(), text.data(), text.size());
        size_t count = 0;
        forEachLine(buffer.data(), text.size(),
                    [&](char* line, size_t length) { read(line, length, records[count++]); });
        lines = count;
        benchmark::DoNotOptimize(records.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(lines));
    state.SetLabel(state.range(0) == 0 ? "raster" : state.range(0) == 1 ? "vector" : "dots");
}

void readJobWords(benchmark::State& state) {
    RepeatedWords repeats;
    readJob<LineWords>(state, [&](char* line, size_t length, LineWords& words) {
        readLineWords(line, length, words, &repeats);
    });
}
BENCHMARK(readJobWords)->DenseRange(0, 2);

void readJobStandard(benchmark::State& state) {
    readJob<StandardWords>(state, [](char* line, size_t length, StandardWords& words) {
        readStandardWords(line, length, words);
    });
}
BENCHMARK(readJobStandard)->DenseRange(0, 2);

enum class Conversion { decimal, decimalPadded, strtod };

// Runs one conversion over space-separated texts in one buffer, as word texts
// lie in a line: the next texts serve as the padding, a space ends each for
// strtod, and 16 spare bytes follow the last.
void convertTexts(benchmark::State& state, const std::vector<std::string>& texts, Conversion conversion) {
    std::string buffer;
    std::vector<std::pair<size_t, size_t>> spans;
    for (const std::string& text : texts) {
        spans.emplace_back(buffer.size(), text.size());
        buffer += text;
        buffer += ' ';
    }
    buffer.append(16, ' ');
    char* base = buffer.data();
    for (auto _ : state) {
        for (const auto& [offset, length] : spans) {
            double value = conversion == Conversion::decimal ? parseDecimal(base + offset, length)
                           : conversion == Conversion::decimalPadded
                               ? parseDecimalPadded(base + offset, length)
                               : std::strtod(base + offset, nullptr);
            benchmark::DoNotOptimize(value);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(spans.size()));
}

// A few texts in a fixed order, which the branch predictor learns.
void parse(benchmark::State& state, Conversion conversion) {
    convertTexts(state, {"51.3", "734", "123.4567", "-5.5", "0.100", "1e5"}, conversion);
}
BENCHMARK_CAPTURE(parse, parseDecimal, Conversion::decimal);
BENCHMARK_CAPTURE(parse, parseDecimalPadded, Conversion::decimalPadded);
BENCHMARK_CAPTURE(parse, strtod, Conversion::strtod);

// 4096 texts in the mix of raster and vector jobs (X with three decimals,
// S powers, signed coordinates with four, a few feeds), in random order, so
// that digit counts are as unpredictable as in a file.
std::vector<std::string> jobLikeTexts() {
    std::mt19937_64 random(42);
    std::vector<std::string> texts;
    char text[32];
    for (int i = 0; i < 4096; ++i) {
        int kind = int(random() % 20);
        if (kind < 8) {
            std::snprintf(text, sizeof text, "%.3f", double(random() % 300000) / 1000);
        } else if (kind < 14) {
            std::snprintf(text, sizeof text, "%d", int(random() % 1001));
        } else if (kind < 18) {
            std::snprintf(text, sizeof text, "%.4f", (double(random() % 4000000) - 2000000) / 10000);
        } else {
            const char* const others[] = {"1500", "3000", "600", "0", "-5.5", "10", "0.1", "25.25"};
            std::snprintf(text, sizeof text, "%s", others[random() % 8]);
        }
        texts.emplace_back(text);
    }
    return texts;
}

void parseJobTexts(benchmark::State& state, Conversion conversion) {
    convertTexts(state, jobLikeTexts(), conversion);
}
BENCHMARK_CAPTURE(parseJobTexts, parseDecimal, Conversion::decimal);
BENCHMARK_CAPTURE(parseJobTexts, parseDecimalPadded, Conversion::decimalPadded);
BENCHMARK_CAPTURE(parseJobTexts, strtod, Conversion::strtod);

// g and m texts: mostly one or two digits.
void parseIntegerTexts(benchmark::State& state) {
    std::mt19937_64 random(3);
    const char* const words[] = {"0", "1", "1", "1", "0", "3", "5", "25", "90", "91", "92", "2"};
    std::vector<std::string> texts;
    for (int i = 0; i < 4096; ++i) texts.emplace_back(words[random() % 12]);
    for (auto _ : state) {
        for (const std::string& text : texts) {
            int32_t value = parseInteger(text.data(), text.size());
            benchmark::DoNotOptimize(value);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(texts.size()));
}
BENCHMARK(parseIntegerTexts);

void executeLine(benchmark::State& state) {
    resetJobState();
    makeCanvas(2000, 2000);
    job.line.absoluteMode = true;
    job.measuringPass = state.range(1) != 0;
    const std::string line = kLines[state.range(0)];
    std::vector<char> buffer(line.size() + 1 + kLinePadding, '\0');
    MoveSinks sinks;
    for (auto _ : state) {
        std::memcpy(buffer.data(), line.data(), line.size());
        interpretPaddedLine(buffer.data(), line.size(), sinks);
        if (job.runPoints.size() > 4096) job.runPoints.clear();
    }
    state.SetLabel(line + (job.measuringPass ? " (measuring)" : " (plotting)"));
    resetJobState();
}
BENCHMARK(executeLine)->ArgsProduct({{0, 1, 2}, {1, 0}});

// A batch of converted raster pixels (G1 X.. S..) through the batch
// executor, as the calling thread runs them when reading ahead; here the
// plotting pass draws and times in place.
void executeRecords(benchmark::State& state) {
    resetJobState();
    makeGrayCanvas(1100, 100);
    job.line.absoluteMode = true;
    job.measuringPass = state.range(0) != 0;
    std::vector<LineWords> records(4096);
    for (size_t i = 0; i < records.size(); ++i) {
        char text[64 + kLinePadding] = {};
        const int length = std::snprintf(text, 64, "G1 X%.3f S%d", double(i % 1000) / 10, int(300 + i * 37 % 600));
        readLineWords(text, size_t(length), records[i]);
    }
    MoveSinks sinks;
    for (auto _ : state) {
        executeLineRecords(sinks, records.data(), records.size(), nullptr, nullptr);
        if (job.runPoints.size() > 4096) job.runPoints.clear();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(records.size()));
    state.SetLabel(job.measuringPass ? "raster pixels (measuring)" : "raster pixels (plotting)");
    resetJobState();
}
BENCHMARK(executeRecords)->Arg(1)->Arg(0);

void drawLine(benchmark::State& state) {
    resetJobState();
    makeCanvas(2000, 2000);
    const double length = double(state.range(0));
    for (auto _ : state) {
        plotLine(100.3, 100.7, 100.3 + length, 100.7 + length * 0.5, 100);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
    resetJobState();
}
BENCHMARK(drawLine)->Arg(1)->Arg(10)->Arg(1000);

// A million moves through the firmware planner, from plannerStart to
// plannerFinish. 0: a raster of 1000 rows of 1000 pixels of 0.1 mm at F6000,
// bidirectional, a G0 to the start of each row (the planner's busy case:
// every block below its nominal speed, the passes going back over the ring).
// 1: a random polyline of 1 mm segments at F3000 (a junction at every move).
struct PlannerTarget { double x, y, feed; bool rapid; };

std::vector<PlannerTarget> plannerTargets(int64_t stream) {
    std::vector<PlannerTarget> targets;
    targets.reserve(1001000);
    if (stream == 0) {
        for (int row = 0; row < 1000; ++row) {
            const bool forward = row % 2 == 0;
            targets.push_back({forward ? 0.0 : 100.0, row * 0.1, 6000, true});
            for (int i = 1; i <= 1000; ++i) {
                targets.push_back({(forward ? i : 1000 - i) * 0.1, row * 0.1, 6000, false});
            }
        }
    } else {
        std::mt19937 random(7);
        std::uniform_real_distribution<double> turn(-2.0, 2.0);
        double x = 0, y = 0, heading = 0;
        for (int i = 0; i < 1000000; ++i) {
            heading += turn(random);
            x += std::cos(heading);
            y += std::sin(heading);
            targets.push_back({x, y, 3000, false});
        }
    }
    return targets;
}

const char* plannerLabel(int64_t stream) { return stream == 0 ? "raster, F6000" : "random polyline, F3000"; }

// plannerMove, a move at a time.
void plannerMoves(benchmark::State& state) {
    const std::vector<PlannerTarget> targets = plannerTargets(state.range(0));
    FirmwarePlanner planner;
    for (auto _ : state) {
        plannerStart(planner, FirmwareMachine{});
        for (const PlannerTarget& t : targets) plannerMove(planner, t.x, t.y, t.feed, t.rapid);
        benchmark::DoNotOptimize(plannerFinish(planner));
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(targets.size()));
    state.SetLabel(plannerLabel(state.range(0)));
}
BENCHMARK(plannerMoves)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The same moves through the three stages on one thread, a batch at a time
// (plannerBatchDirection, plannerRunBatch).
void plannerBatches(benchmark::State& state) {
    const std::vector<PlannerTarget> targets = plannerTargets(state.range(0));
    FirmwarePlanner direction, geometry, planner;
    auto batch = std::make_unique<PlannerBatch>();
    for (auto _ : state) {
        for (FirmwarePlanner* p : {&direction, &geometry, &planner}) plannerStart(*p, FirmwareMachine{});
        for (const PlannerTarget& t : targets) {
            if (plannerBatchDirection(direction, t.x, t.y, t.feed, t.rapid, 0, batch->directions[batch->count]) &&
                ++batch->count == kPlannerBatch) {
                plannerRunBatch(geometry, planner, *batch);
            }
        }
        plannerRunBatch(geometry, planner, *batch);
        benchmark::DoNotOptimize(plannerFinish(planner));
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(targets.size()));
    state.SetLabel(plannerLabel(state.range(0)));
}
BENCHMARK(plannerBatches)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
