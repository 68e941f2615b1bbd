// Files by UTF-8 names on every platform. On Windows the names go through the
// wide API so that every character counts; elsewhere they are used as they are.
#pragma once

#include <cstdio>

// fopen with a UTF-8 path. Returns null with errno set on failure.
FILE* openFileUtf8(const char* path, const char* mode);

// Renames `from` over `to`, replacing an existing file. Returns 0 or an errno value.
int replaceFileUtf8(const char* from, const char* to);

// Removes a file; failures are ignored.
void removeFileUtf8(const char* path);

// True when `path` names an existing file that this process may not write.
bool existsReadOnlyUtf8(const char* path);

// True when `path` names something that exists but is neither a regular file
// nor a directory: a FIFO, a socket, a device. Opening a FIFO for reading
// blocks until a writer comes, and a device such as /dev/zero never ends; a
// job is read twice anyway, which only a regular file allows.
bool isSpecialFileUtf8(const char* path);

// True when the open stream is a directory (some systems open directories for reading).
bool isDirectory(FILE* file);

// Size of the open file in bytes, or -1.
long long fileSize(FILE* file);
