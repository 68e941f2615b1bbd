#include "job/summary.h"
