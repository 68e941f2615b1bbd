// Running single lines through the interpreters as the job runner does, with
// no drawing or timing thread.
#pragma once

#include <string>
#include <vector>

#include "base/jobState.h"
#include "interp/interpreter.h"
#include "interp/move.h"
#include "interp/standard.h"
#include "lines/lineWords.h"

// The sinks of a pass that draws and times in place.
inline MoveSinks& inPlaceSinks() {
    static MoveSinks sinks;
    return sinks;
}

// One line in a buffer of its own, padded as a read buffer is, through the
// line entry of the record's dialect.
inline void interpretTestLine(const std::string& line) {
    std::vector<char> buffer(line.begin(), line.end());
    buffer.resize(line.size() + 1 + kLinePadding, '\0');
    if (job.dialect == Dialect::standard) {
        interpretStandardLine(buffer.data(), line.size(), inPlaceSinks());
    } else {
        interpretPaddedLine(buffer.data(), line.size(), inPlaceSinks());
    }
}
