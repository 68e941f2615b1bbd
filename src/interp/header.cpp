#include "interp/header.h"
