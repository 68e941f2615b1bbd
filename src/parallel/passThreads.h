// The threads of a pass, owned by one record that the job run starts and
// stops, and the plan that says which of them a pass starts.
//
// Concurrency contract
//
// Threads. The caller's thread executes every line in file order; it alone
// touches the job record, except what is given to a thread below while that
// thread runs. In either pass a reader thread may read the file ahead into
// batches and up to four converter threads turn batches of text into line
// records (BatchRing); in the plotting pass up to two drawing threads write
// the Canvas and one timing thread times the moves (HandOff each). All of
// them end before the pass returns, also when a line throws.
// (expandGrayCanvas, after the pass, splits its work over threads of its
// own that it joins before it returns; they share nothing with these.)
//
// Who writes what, when.
// - A batch's text and counts: the reader, before it hands the batch over
//   (BatchRing::produced, under the ring's mutex); after that nobody writes
//   them until the caller has executed the batch (consumed, under the mutex).
// - A batch's records: the one thread that claimed it for conversion (claimed,
//   under the mutex), then published by converted[slot] under the mutex;
//   the caller reads them only after it saw that flag under the mutex.
// - A hand-off batch of commands: the caller's thread fills it, then hands it
//   over (produced, under the hand-off's mutex); the worker reads it after it
//   saw produced under that mutex and gives it back with done.
// - The Canvas: while drawing threads run, they alone, each only the rows of
//   its band; the caller's thread drains them (drainDrawing) before anything
//   else may touch the Canvas: the job run before a header line, which may
//   make one, and at the end of the pass.
// - job.runPoints, job.runFeed, job.totalTime: while the timing thread runs, it
//   alone (the record keeps them on a cache line of their own); the caller's
//   thread knows only whether the queued run has points (timedRunHasPoints).
//   With the firmware time model the timing thread runs the planner instead,
//   and while it runs it alone touches job.firmware.planner.
//
// Ordering. Every hand-over goes through a mutex, whose unlock and lock order
// all plain stores before it, and that is all the thread sanitizer needs to
// see. Records bound for another core are written with streaming stores
// (base/streaming.h), which x86 does not order with the mutex's stores, so
// streamingDone() (a store fence) comes before every hand-over that follows
// them. The sanitizer cannot check that fence: forgetting it is a hardware
// race it does not see, so each streaming writer calls it right before it
// takes the lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <thread>

#include "parallel/handOff.h"

// Commands of the plotting pass's workers (raster/drawAhead.h, motion/segment.h,
// motion/firmwareTime.h).
struct DrawCommand;
struct TimedMove;
struct PlannerCommand;

// Files from this size on are read ahead when the reader's choice is automatic.
constexpr long long kReadAheadMinBytes = 256 << 10;
constexpr size_t kMaxConverters = 4;
constexpr size_t kMaxDrawingThreads = 2;
constexpr unsigned kKeepLinesCores = 2;

// What the next passes start; a negative count or `automatic` takes the
// default: on one core no thread, from two cores on a reader, one converter
// and, in the plotting pass, one drawing thread (see resolvePassPlan).
enum class ReadMode { automatic, here, readAhead };
struct PassPlan {
    // A reader thread: with `automatic`, from kReadAheadMinBytes on and with
    // more than one usable core (on one core it only takes turns with the
    // caller, and handing the lines over costs more than it saves).
    ReadMode reading = ReadMode::automatic;
    // Threads that only convert, besides the reader and the caller (at most
    // kMaxConverters): by default one from two cores on.
    int converters = -1;
    // Drawing threads of the plotting pass (0, 1, or 2 on two halves of the
    // rows): by default 1 when the pass reads ahead with a converter, else 0.
    int drawingThreads = -1;
    // A timing thread in the plotting pass (0 or 1): by default none for the
    // classic time model, whose run costs less per move than handing it over;
    // for the firmware model's planner, one where the pass has a drawing thread.
    int timingThread = -1;
    // Whether the measuring pass keeps its converted lines for the plotting
    // pass to execute again instead of reading and converting the file once
    // more (0 or 1): by default when the pass reads alone or on up to
    // kKeepLinesCores cores. With more, converter threads convert the
    // plotting pass in parallel for free, and the caller, which executes
    // every line, would only get the encoding and decoding on top.
    int keepLines = -1;
};

// The plan worked out for one pass.
struct PassThreadCounts {
    bool reader;
    size_t converters;
    size_t drawingThreads;  // plotting pass only
    bool timingThread;      // plotting pass only
    bool keepLines;         // measuring pass: keep the converted lines for the plotting pass
};

// `plan` for a file of `fileBytes` on `cores` usable cores; `plannerTiming`:
// the plotting pass times with the firmware model's planner.
PassThreadCounts resolvePassPlan(const PassPlan& plan, long long fileBytes, unsigned cores,
                                 bool plannerTiming = false);

// The one record of the pass's threads. Only the caller's thread starts,
// feeds and stops them; a null queue means that work is done in place.
struct PassThreads {
    PassPlan plan;

    // Reading ahead (either pass): started and joined by the job's read-ahead pipeline.
    std::thread reader;
    std::thread converters[kMaxConverters];

    // Drawing: drawing[1] runs only with two bands; splitRow is the first row of the second.
    HandOff<DrawCommand>* drawing[kMaxDrawingThreads] = {nullptr, nullptr};
    double splitRow = 0;

    // Timing.
    HandOff<TimedMove>* timing = nullptr;
    bool timedRunHasPoints = false;
    HandOff<PlannerCommand>* planner = nullptr;  // the timing thread of the firmware time model
};

extern PassThreads passThreads;

// Joins the reader and the converters that were started.
void joinReadingThreads();
