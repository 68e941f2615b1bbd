/*
 * Collects a job's warnings while it runs and turns them into readable text afterwards. Both
 * halves share job.warnings: noteWarning merges repeats into one record as they come, and
 * warningTexts walks the records in the order they were first noted, without changing them. What a
 * record's subject and two values mean depends on its code, so a new warning code needs a matching
 * case in warningTexts, or it yields no text.
 */
#include "base/warnings.h"

#include <cstdio>

#include "base/jobState.h"

namespace {

// The code of a notRead subject: G5, G38.2, M300; or the construct.
std::string notReadSubject(int64_t subject) {
    if (subject == -1) return "'#' (parameters and expressions)";
    if (subject == -2) return "'[' (expressions)";
    if (subject == -4) return "O-words (subroutines and loops)";
    // StandardWords::notRead: 1 + tenths for G, 20001 + tenths for M.
    const bool m = subject >= 20001;
    // Undoes the offset: 383 gives 382 tenths, so G38.2; 23001 gives 3000 tenths, so M300.
    const int64_t tenths = subject - (m ? 20001 : 1);
    char text[32];
    if (tenths % 10 == 0) {
        std::snprintf(text, sizeof text, "%c%lld", m ? 'M' : 'G', static_cast<long long>(tenths / 10));
    } else {
        std::snprintf(text, sizeof text, "%c%lld.%lld", m ? 'M' : 'G', static_cast<long long>(tenths / 10),
                      static_cast<long long>(tenths % 10));
    }
    return text;
}

// Patterns may hold up to three conversions, all for doubles; arguments the pattern does not use
// are ignored. Text beyond 255 characters is cut off.
std::string format(const char* pattern, double a, double b = 0, double c = 0) {
    char text[256];
    std::snprintf(text, sizeof text, pattern, a, b, c);
    return text;
}

std::string nothingDrawn(const JobWarning& w) {
    switch (w.subject) {
    case kEmptyFile: return "nothing drawn: the file is empty";
    case kNoMoves: return "nothing drawn: no line moves the tool in a way this dialect reads";
    case kOnlyTravel: return "nothing drawn: the job has only travel moves (no G1, G2 or G3)";
    case kNoPower: return "nothing drawn: no move has power (an S above 0 while the laser is on)";
    case kToolNeverOn: return "nothing drawn: the tool is never on (M5 on every feed move)";
    // Takes kNothingLit and any subject without a case of its own.
    default: return "nothing drawn: no move is lit (a power above 0 on a G1, G2, G3 or G25 move)";
    }
}

}  // namespace

void noteWarning(WarningCode code, int64_t subject, double value, double value2) {
    for (JobWarning& w : job.warnings) {
        // The values are not compared: a repeat with other values only raises the count, and the
        // record keeps the line and values of the first.
        if (w.code == code && w.subject == subject) {
            ++w.count;
            return;
        }
    }
    job.warnings.push_back({code, subject, value, value2, job.lineNumber, 1});
}

std::vector<WarningText> warningTexts() {
    std::vector<WarningText> texts;
    for (const JobWarning& w : job.warnings) {
        switch (w.code) {
        case WarningCode::nothingDrawn:
            texts.push_back({"NOTHING_DRAWN", nothingDrawn(w), w.line, w.count});
            break;
        case WarningCode::notRead:
            texts.push_back({"NOT_READ", notReadSubject(w.subject) + " is not read by this dialect and was ignored",
                             w.line, w.count});
            break;
        case WarningCode::previewScaled:
            texts.push_back({"PREVIEW_SCALED",
                             format("the preview was scaled down from %g to %g pixels per unit to fit the pixel "
                                    "limit",
                                    w.value, w.value2),
                             w.line, w.count});
            break;
        case WarningCode::longDwell:
            // The value is passed three times because each %g takes its own argument: P90 reads as
            // 90 s, or 0.09 s in milliseconds.
            texts.push_back({"LONG_DWELL",
                             format("G4 P%g waits %g s, read as seconds (a firmware that reads milliseconds waits "
                                    "%g s)",
                                    w.value, w.value, w.value / 1000),
                             w.line, w.count});
            break;
        }
    }
    return texts;
}
