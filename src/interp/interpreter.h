// The line entry and the command interpreter.
#pragma once

#include <cstddef>

struct LineWords;

// Entry for every line of both passes: empty lines are ignored, lines whose
// first byte is '#' go to applyHeaderLine, the rest is tokenized and executed
// (in the standard dialect by interpretStandardLine).
// The line (length bytes, without its line feed) belongs to the caller and may
// be changed in place; line[length] must be writable.
void interpretLine(char* line, size_t length);

// interpretLine for a line followed by kLinePadding readable bytes (a read
// buffer's): word reads may load whole words past its end.
void interpretPaddedLine(char* line, size_t length);

// Executes one line's converted words against the job record.
void executeWords(const LineWords& words);

// Receives a record that is not a G-code line (see kOtherRecord), with the
// job record up to date; it may change anything in the record.
using OtherRecordFn = void (*)(const LineWords& record, void* context);

// executeWords for `count` records in order, as fast as the interpreter can:
// the fields lines change are held in a local copy meanwhile and written back
// before `other` runs, when the batch ends and when anything throws.
void executeLineRecords(const LineWords* records, size_t count, OtherRecordFn other, void* context);
