#include "export/png.h"
