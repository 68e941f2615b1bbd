#include "interp/interpreter.h"
// Placeholder until the interpreter lands.
void interpretLine(char*, size_t) {}
