// The two-pass job run.
#pragma once

#include <cstdint>

// Progress of a job run, 0..1 over both passes; may be null.
using ProgressFn = void (*)(double fraction, void* context);

// Runs the job file at `path` (UTF-8). Returns 0, or the errno value of a
// failed open, in which case "open file error\n" went to standard output and
// nothing in the job record changed.
int runJob(const char* path, ProgressFn progress = nullptr, void* context = nullptr);
