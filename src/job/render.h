// A job run beside the shared job record: it starts from a fresh record and
// hands back its summary and PNG, leaving the record as it found it.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/jobState.h"
#include "base/warnings.h"
#include "job/passProgress.h"

// The options of one call, as the job record holds them.
struct JobOptions {
    Dialect dialect = Dialect::classic;
    double maxPixels = std::numeric_limits<double>::infinity();  // Canvas pixels
    TimeModel timeModel = TimeModel::classic;
    FirmwareMachine machine;
    Tool tool = Tool::automatic;
    YAxis yAxis = YAxis::down;
    bool yAxisGiven = false;  // else the dialect's default: 'up' in the standard dialect
    double maxPower = 0;      // 0: 'auto'
    int64_t fitWidth = INT64_MAX;   // Canvas pixels; INT64_MAX: no limit
    int64_t fitHeight = INT64_MAX;
};

// Puts a call's options into the job record, where the run reads them.
void storeJobOptions(const JobOptions& options);

struct RenderResult {
    int error = 0;        // errno of a failed open, ECANCELED when jobCancel stopped it, else 0
    unsigned pngCode = 0;  // the encoder's code when encoding failed (no png then), else 0
    std::string summary;   // the summary text (when error is 0)
    std::vector<unsigned char> png;  // the bytes savePng would write
    int32_t width = 0, height = 0;   // the PNG's size in pixels
    std::vector<WarningText> warnings;  // what getWarnings would give after the same job
};

// Runs the job at `path` (UTF-8) as readFile would in a fresh process, at
// `scale` and in draw mode or not, and encodes its PNG; nothing goes to
// standard output. The job record of the caller (header parameters, modal
// state, the last job's Canvas and results) is put back as it was, also when
// the run throws. Not to be run while another thread uses the record.
void renderJob(const char* path, double scale, bool drawMode, const JobOptions& options, RenderResult& result,
               ProgressFn progress = nullptr, void* context = nullptr);
