// Opening files by UTF-8 names on every platform.
#pragma once

#include <cstdio>

// fopen with a UTF-8 path; on Windows through the wide API so that every
// character of the name counts.
FILE* openFileUtf8(const char* path, const char* mode);
