#include "raster/segment.h"
// Placeholder until the handler lands.
void handleSegment(int, double, double, double, double, bool) {}
void closeRun() {}
