#include "raster/segment.h"
