#include "job/runJob.h"
