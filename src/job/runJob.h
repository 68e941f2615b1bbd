// The two-pass job run.
#pragma once

#include <cstddef>
#include <cstdint>

#include "job/passProgress.h"
#include "parallel/passThreads.h"

// Runs the job file at `path` (UTF-8): a measuring pass, the Canvas sized to
// the lit toolpath, a plotting pass. Returns 0, or the errno value of a failed
// open (a directory counts as EISDIR, a FIFO or a device as ESPIPE), in which
// case "open file error\n" went to standard output and nothing in the job
// record changed.
int runJob(const char* path, ProgressFn progress = nullptr, void* context = nullptr);

// Which threads the passes start (see PassPlan); both ways give the same
// results, and tests and benchmarks choose. The default is the automatic plan.
void setPassPlan(const PassPlan& plan);
PassPlan passPlan();

// Shorthands for the plan's reading and converters.
void setReadMode(ReadMode mode);
void setConverterThreads(int count);

// The line count stored in the record's 32-bit field: saturates at 2147483647.
int32_t savedLineCount(uint64_t lines);
