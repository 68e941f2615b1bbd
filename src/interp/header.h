// Header lines: '#' followed by one JSON object of job parameters.
#pragma once

#include <cstddef>

// The longest header line that is parsed. A longer one changes nothing: its
// JSON could cost dozens of times its length in memory (deep nesting, long
// arrays), and no real header comes near this.
constexpr size_t kMaxHeaderLineBytes = size_t(1) << 20;

// The line is not empty and its first byte is '#'. Applies the object's keys;
// a line that does not hold exactly one JSON object, or that is longer than
// kMaxHeaderLineBytes, changes nothing, and a key whose value has the wrong
// type or lacks a member is skipped. A "size" key makes a Canvas when there
// is none: whoever runs drawing threads drains them first.
void applyHeaderLine(const char* line, size_t length);
