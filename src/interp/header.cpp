#include "interp/header.h"
// Placeholder until header lines land.
void applyHeaderLine(const char*, size_t) {}
