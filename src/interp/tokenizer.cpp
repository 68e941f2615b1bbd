#include "interp/tokenizer.h"
