// Micro-benchmarks of the per-line work: tokenizing, number conversion,
// executing a motion line and drawing a line.
//   out/cmake/microBench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "interp/interpreter.h"
#include "interp/numbers.h"
#include "interp/tokenizer.h"
#include "job/jobState.h"
#include "raster/canvas.h"

namespace {

const char* const kLines[] = {
    "G1 X51.300 S734",                          // raster pixel
    "G1 X123.4567 Y45.6789 S850 F1500",         // vector point
    "G0 X10.5 Y20.25",                          // travel
    "g1x10y-5.5",                               // compact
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

void parse(benchmark::State& state, bool fast) {
    const char* const texts[] = {"51.3", "734", "123.4567", "-5.5", "0.100", "1e5"};
    std::vector<std::string> copies(std::begin(texts), std::end(texts));
    for (auto _ : state) {
        for (std::string& text : copies) {
            double value = fast ? parseDecimal(text.data(), text.size()) : std::strtod(text.c_str(), nullptr);
            benchmark::DoNotOptimize(value);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(copies.size()));
}
BENCHMARK_CAPTURE(parse, parseDecimal, true);
BENCHMARK_CAPTURE(parse, strtod, false);

void executeLine(benchmark::State& state) {
    resetJobState();
    makeCanvas(2000, 2000);
    job.absoluteMode = true;
    job.measuringPass = state.range(1) != 0;
    const std::string line = kLines[state.range(0)];
    std::vector<char> buffer(line.size() + 1);
    for (auto _ : state) {
        std::memcpy(buffer.data(), line.data(), line.size());
        interpretLine(buffer.data(), line.size());
        if (job.runPoints.size() > 4096) job.runPoints.clear();
    }
    state.SetLabel(line + (job.measuringPass ? " (measuring)" : " (plotting)"));
    resetJobState();
}
BENCHMARK(executeLine)->ArgsProduct({{0, 1, 2}, {1, 0}});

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

}  // namespace

BENCHMARK_MAIN();
