// The two-pass job run.
#pragma once

#include <cstddef>
#include <cstdint>

// Progress of a job run, 0..1 over both passes; called once per block read.
using ProgressFn = void (*)(double fraction, void* context);

// Bytes read from the file at a time.
constexpr size_t kReadBlockBytes = size_t(1) << 20;

// The most one line may hold. The bytes of a longer line past this limit are
// skipped up to its line feed, so that a file without line feeds cannot
// exhaust memory; the first kMaxLineBytes bytes are interpreted as the line.
constexpr size_t kMaxLineBytes = size_t(256) << 20;

// Runs the job file at `path` (UTF-8): a measuring pass, the Canvas sized to
// the lit toolpath, a plotting pass. Returns 0, or the errno value of a failed
// open (a directory counts as EISDIR, a FIFO or a device as ESPIPE), in which
// case "open file error\n" went to standard output and nothing in the job
// record changed.
int runJob(const char* path, ProgressFn progress = nullptr, void* context = nullptr);

// How a pass reads its lines. Converting the words of a line needs nothing
// of the job record, so from kReadAheadMinBytes on a reader thread reads
// ahead and the threads with time to spare split and convert the lines while
// the calling thread executes them in order; smaller files, a process that
// may use one core only, or a host without a thread to spare, are read by
// the calling thread alone. Both give the same results; tests and benchmarks
// choose one.
enum class ReadMode { automatic, here, readAhead };
constexpr long long kReadAheadMinBytes = 256 << 10;
void setReadMode(ReadMode mode);

// Threads that only convert, besides the reader and the caller: by default
// (-1) none on up to three cores this process may use, else one per core
// beyond three, at most four. Tests choose a count.
void setReadHelpers(int count);

// Threads of the plotting pass: `drawing` drawing threads (0, 1 or 2) and a
// timing thread when `timing` is 1; -1 keeps the choice by the cores (both
// only where converting helpers run). Benchmarks choose.
void setPlotThreads(int drawing, int timing);

// The line count stored in the record's 32-bit field: saturates at 2147483647.
int32_t savedLineCount(uint64_t lines);

// The scale the job draws at: a scale that is not a positive finite number
// counts as 0, then the density floor (density / 10) applies.
double jobScale(double requested, double density);

// Lowers `scale` until a Canvas for a boundsWidth x boundsHeight job fits
// `maxBytes`; returns the largest such scale (0 in the worst case, a 2 x 2 Canvas).
double fittingScale(double scale, double boundsWidth, double boundsHeight, int64_t maxBytes);

// Canvas side in pixels for an extent at a scale: extent x scale + 2.5, truncated
// toward zero; -1 when it does not fit a 32-bit integer.
int64_t canvasSide(double extent, double scale);
