// What a job says about itself besides its results: a blank preview or an
// ignored command is never silent. Kept in the job record, noted by the
// passes, read by getWarnings().
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class WarningCode : uint8_t { nothingDrawn, notRead, previewScaled, longDwell };

// Why nothing was drawn (the subject of a nothingDrawn warning).
enum NothingDrawnReason : int64_t {
    kEmptyFile,        // the file has no line
    kNoMoves,          // no line moves the tool in a way the dialect reads
    kOnlyTravel,       // no feed move (G1, G2, G3) at all
    kNoPower,          // the laser drew nothing: no move with S above 0 while on
    kToolNeverOn,      // the pen: every feed move with the tool off (M5)
    kNothingLit,       // the classic dialect: no move with power above 0
};

// A G4 dwell longer than this (seconds, as P is read) is worth a word.
constexpr double kLongDwellSeconds = 60;

struct JobWarning {
    WarningCode code;
    int64_t subject;   // notRead: the code (StandardWords::notRead) or -constructBit; nothingDrawn: the reason
    double value;      // longDwell: the seconds; previewScaled: the scale asked for
    double value2;     // previewScaled: the scale used
    uint64_t line;     // the first line it concerns, 1-based; 0: the whole job
    uint64_t count;    // lines it concerns (1 for a warning about the whole job)
};

// Notes a warning at the line being executed (job.lineNumber); one of the
// same code and subject counts one more line instead.
void noteWarning(WarningCode code, int64_t subject, double value, double value2 = 0);

// A warning as the faces give it.
struct WarningText {
    const char* code;  // "NOTHING_DRAWN", "NOT_READ", "PREVIEW_SCALED", "LONG_DWELL"
    std::string message;
    uint64_t line;
    uint64_t count;
};
std::vector<WarningText> warningTexts();
