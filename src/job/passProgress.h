// Progress of a job run over both passes, reported once per block read.
#pragma once

#include <cmath>
#include <cstddef>

// Progress of a job run, 0..1 over both passes; called once per block read.
using ProgressFn = void (*)(double fraction, void* context);

struct PassProgress {
    ProgressFn report;
    void* context;
    double totalBytes;  // both passes
    double doneBytes;
};

inline void reportBytes(PassProgress& progress, size_t bytes) {
    progress.doneBytes += static_cast<double>(bytes);
    if (progress.report && progress.totalBytes > 0) {
        progress.report(std::fmin(1.0, progress.doneBytes / progress.totalBytes), progress.context);
    }
}
