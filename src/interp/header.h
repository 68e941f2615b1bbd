// Header lines: '#' followed by one JSON object of job parameters.
#pragma once

#include <cstddef>

// The line is not empty and its first byte is '#'. Applies the object's keys;
// a line that does not hold exactly one JSON object changes nothing, and a key
// whose value has the wrong type or lacks a member is skipped.
void applyHeaderLine(const char* line, size_t length);
