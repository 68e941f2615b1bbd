#include "raster/canvas.h"
