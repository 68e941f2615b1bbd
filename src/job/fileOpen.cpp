#include "job/fileOpen.h"
