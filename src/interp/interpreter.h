// The classic dialect's command interpreter.
#pragma once

#include <cstddef>

struct LineWords;
struct MoveSinks;

// One classic line of either pass, without its line feed, followed by
// kLinePadding readable bytes (a read buffer's: word reads may load whole
// words past its end): empty lines are ignored, lines whose first byte is '#'
// go to applyHeaderLine, the rest is converted and executed. The line
// belongs to the caller and may be changed in place.
void interpretPaddedLine(char* line, size_t length, MoveSinks& sinks);

// Receives a record that is not a G-code line (see kOtherRecord), with the
// job record up to date; it may change anything in the record.
using OtherRecordFn = void (*)(const LineWords& record, MoveSinks& sinks, void* context);

// Executes `count` converted lines in order against the job record, as fast
// as the interpreter can: the fields lines change are held in a local copy
// meanwhile and written back before `other` runs, when the batch ends and
// when anything throws. Every move goes through executeMove (interp/move.h).
void executeLineRecords(MoveSinks& sinks, const LineWords* records, size_t count, OtherRecordFn other,
                        void* context);
