// The line entry and the command interpreter.
#pragma once

#include <cstddef>

struct LineWords;

// Entry for every line of both passes: empty lines are ignored, lines whose
// first byte is '#' go to applyHeaderLine, the rest is tokenized and executed.
// The line (length bytes, without its line feed) belongs to the caller and may
// be changed in place; line[length] must be writable.
void interpretLine(char* line, size_t length);

// interpretLine for a line followed by kLinePadding readable bytes (a read
// buffer's): word reads may load whole words past its end.
void interpretPaddedLine(char* line, size_t length);

// Executes one line's converted words against the job record.
void executeWords(const LineWords& words);
