// The reading threads of a pass, and the contract every thread of a pass
// keeps. Which threads a pass starts is the job runner's plan (job/passPlan.h);
// the queues of the drawing and timing threads are handed down by the runner
// in a sinks record (interp/move.h), so no layer reads them from a global.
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
//   thread knows only whether the queued run has points (MotionSinks).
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
#include <thread>

constexpr size_t kMaxConverters = 4;

// The reader and converter threads of the pass being read ahead; only the
// caller's thread starts and joins them.
struct PassThreads {
    std::thread reader;
    std::thread converters[kMaxConverters];
};

extern PassThreads passThreads;

// Joins the reader and the converters that were started.
void joinReadingThreads();
