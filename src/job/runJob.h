// The two-pass job run.
#pragma once

#include <cstddef>
#include <cstdint>

#include "job/passProgress.h"
#include "job/passPlan.h"

// Runs the job file at `path` (UTF-8): a measuring pass, the Canvas sized to
// the lit toolpath, a plotting pass. Returns 0; or the errno value of a failed
// open (see openJobFile), in which case "open file error\n" went to standard
// output and nothing in the job record changed; or ECANCELED when jobCancel
// was set before the job ended, which then leaves what abandonJob leaves. A
// line that throws (out of memory) leaves the record for abandonJob to set
// straight; the job file is closed and the pass's threads stopped.
int runJob(const char* path, ProgressFn progress = nullptr, void* context = nullptr);

// runJob without the line on standard output for a failed open.
int runJobQuietly(const char* path, ProgressFn progress = nullptr, void* context = nullptr);

// Which threads the passes start and how much the measuring pass keeps:
// job/passPlan.h, where tests and benchmarks choose.

// What a job that was stopped leaves: no Canvas (canvas empty, its sizes
// kept), an empty box, 0 lines and 0 seconds, as after a job without extent
// but with no picture. Header parameters and the modal state the job's lines
// set before the stop stay, as a finished job's do.
void abandonJob();

// The line count stored in the record's 32-bit field: saturates at 2147483647.
int32_t savedLineCount(uint64_t lines);
