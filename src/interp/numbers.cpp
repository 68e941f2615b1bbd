#include "interp/numbers.h"
