// Which threads a job's passes start, and the other choices a test or a
// benchmark may make for the next jobs (every choice gives the same results).
// The timing run's in-memory bound is motion/'s own (segmentDetail::keptLengthsBound).
#pragma once

#include <cstddef>
#include <cstdint>

#include "lines/keptLines.h"
#include "parallel/passThreads.h"
#include "raster/drawAhead.h"

// Files from this size on are read ahead when the reader's choice is automatic.
constexpr long long kReadAheadMinBytes = 256 << 10;
// Up to this many usable cores the measuring pass keeps its lines by default.
constexpr unsigned kKeepLinesCores = 2;
// From this many usable cores on the measuring pass starts a second converter,
// and from kManyCores on kMaxConverters: its caller only measures, so the
// converting threads set its pace.
constexpr unsigned kTwoConvertersCores = 4;
// From this many on the plotting pass may time on a thread of its own, and
// draw on two, where the job is one that pays for it (resolvePlottingPlan).
constexpr unsigned kManyCores = 8;
// The most converters the measuring pass of a standard job starts: its
// calling thread, which executes every record, sets its pace from two on,
// and a third or fourth converter made that pass slower on 8 and 15 cores
// (docs/performance.md, The standard dialect's reading).
constexpr size_t kStandardMeasuringConverters = 2;

// What the next passes start; a negative count or `automatic` takes the
// default, which follows the usable cores and, for the plotting pass, what
// the measuring pass saw (resolvePassPlan, resolvePlottingPlan).
enum class ReadMode { automatic, here, readAhead };
struct PassPlan {
    // A reader thread: with `automatic`, from kReadAheadMinBytes on and with
    // more than one usable core (on one core it only takes turns with the
    // caller, and handing the lines over costs more than it saves).
    ReadMode reading = ReadMode::automatic;
    // Threads that only convert, besides the reader and the caller (at most
    // kMaxConverters), in both passes: by default see resolvePassPlan and
    // resolvePlottingPlan.
    int converters = -1;
    // Drawing threads of the plotting pass (0, 1, or 2 on two halves of the
    // rows): by default 1 when the pass reads ahead with a converter (2 on
    // many cores for long drawn lines on a big canvas), else 0.
    int drawingThreads = -1;
    // A timing thread in the plotting pass (0 or 1): by default, for the
    // classic time model, only on many cores for a job of nearly only moves
    // (its run costs less per move than handing it over elsewhere); for the
    // firmware model's planner, one where the pass has a drawing thread.
    int timingThread = -1;
    // Whether the measuring pass keeps its converted lines for the plotting
    // pass to execute again instead of reading and converting the file once
    // more (0 or 1): by default when the pass reads alone or on up to
    // kKeepLinesCores cores. With more, converter threads convert the
    // plotting pass in parallel for free, and the caller, which executes
    // every line, would only get the encoding and decoding on top.
    int keepLines = -1;
    // The most memory the kept lines may take (at most kKeptLinesLimit; a
    // job that needs more keeps a prefix and reads the rest from the file).
    size_t keptLinesLimit = kKeptLinesLimit;
    // The plotting pass's converters alone (at most kMaxConverters); by
    // default `converters` when that is set, else resolvePlottingPlan's.
    int plottingConverters = -1;
    // The threads of the firmware model's planner where it has a timing
    // thread (1, 2: its geometry stage on a thread of its own, feeding the
    // sequential stage on the timing thread, or 3: the geometry stage's
    // direction half on one more before it, motion/planner.h): by default 3
    // on kManyCores cores for lines of a vector job's length, where the
    // single planner thread is the plotting pass's longest.
    int plannerThreads = -1;
    // The firmware model's planner (in place, alone on the timing thread, or
    // in two or three stages on threads of their own): 1, a batch of moves
    // at a time (plannerRunBatch, motion/planner.h; the stages each with a
    // batch of their own), 0, a move at a time (plannerMove, and the stages
    // a move at a time); by default a batch on one thread for lines of a
    // vector job's length, whose moves turn, and a move at a time for raster
    // rows and dots, which the batch made slower, and for the stages on two
    // or three threads, where the batch gained nothing.
    int plannerBatch = -1;
};

// The plan worked out for one pass.
struct PassThreadCounts {
    bool reader;
    size_t converters;
    size_t drawingThreads;  // plotting pass only
    bool timingThread;      // plotting pass only
    bool keepLines;         // measuring pass: keep the converted lines for the plotting pass
    size_t plannerThreads = 0;  // plotting pass, timing thread for the firmware planner: 1 to 3 threads
    bool plannerBatch = false;  // plotting pass: the firmware planner (on its threads too) a batch at a time
};

// What the measuring pass saw of a job, from which the plotting pass's
// threads follow.
struct MeasuredJob {
    long long fileBytes = 0;
    uint64_t lines = 0;
    uint64_t plainMoves = 0;     // G0 and G1 lines executed as plain moves (either dialect)
    int64_t canvasPixels = 0;
    bool plannerTiming = false;  // the firmware time model's planner times the moves
    bool standardDialect = false;
};

// The measuring pass's plan (and what the plotting pass starts from) for a
// file of `fileBytes` on `cores` usable cores; `plannerTiming`: the plotting
// pass times with the firmware model's planner; `standardDialect`: the job
// is read in the standard dialect.
PassThreadCounts resolvePassPlan(const PassPlan& plan, long long fileBytes, unsigned cores,
                                 bool plannerTiming = false, bool standardDialect = false);

// The plotting pass's plan: `measuring` (the measuring pass's) with its
// converters, drawing and timing threads chosen from `seen` and the cores.
PassThreadCounts resolvePlottingPlan(const PassPlan& plan, const PassThreadCounts& measuring,
                                     const MeasuredJob& seen, unsigned cores);

// The plan of the next jobs; the default is the automatic plan.
void setPassPlan(const PassPlan& plan);
PassPlan passPlan();

// Shorthands for the plan's reading and converters.
void setReadMode(ReadMode mode);
void setConverterThreads(int count);
