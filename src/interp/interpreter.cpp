#include "interp/interpreter.h"
