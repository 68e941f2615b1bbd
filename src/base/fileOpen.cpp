#include "base/fileOpen.h"

#include <cerrno>
#include <sys/stat.h>

#ifdef _WIN32
#include <io.h>
#include <string>
#include <windows.h>

namespace {
std::wstring widen(const char* text) {
    int units = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    if (units <= 0) return std::wstring();
    std::wstring wide(static_cast<size_t>(units), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), units);
    wide.resize(static_cast<size_t>(units - 1));
    return wide;
}
}  // namespace

FILE* openFileUtf8(const char* path, const char* mode) {
    return _wfopen(widen(path).c_str(), widen(mode).c_str());
}

int replaceFileUtf8(const char* from, const char* to) {
    if (MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING)) return 0;
    return GetLastError() == ERROR_ACCESS_DENIED ? EACCES : EIO;
}

void removeFileUtf8(const char* path) {
    _wremove(widen(path).c_str());
}

bool existsReadOnlyUtf8(const char* path) {
    std::wstring wide = widen(path);
    return _waccess(wide.c_str(), 0) == 0 && _waccess(wide.c_str(), 2) != 0;
}

bool isSpecialFileUtf8(const char*) {
    return false;  // _wfopen refuses devices and pipes by name well enough here
}

bool isDirectory(FILE* file) {
    struct _stat64 info;
    return _fstat64(_fileno(file), &info) == 0 && (info.st_mode & _S_IFDIR) != 0;
}

long long fileSize(FILE* file) {
    struct _stat64 info;
    return _fstat64(_fileno(file), &info) == 0 ? static_cast<long long>(info.st_size) : -1;
}

#else
#include <cstdio>
#include <unistd.h>

FILE* openFileUtf8(const char* path, const char* mode) {
    return std::fopen(path, mode);
}

int replaceFileUtf8(const char* from, const char* to) {
    return std::rename(from, to) == 0 ? 0 : (errno != 0 ? errno : EIO);
}

void removeFileUtf8(const char* path) {
    std::remove(path);
}

bool existsReadOnlyUtf8(const char* path) {
    return access(path, F_OK) == 0 && access(path, W_OK) != 0;
}

bool isSpecialFileUtf8(const char* path) {
    struct stat info;
    return stat(path, &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode);
}

bool isDirectory(FILE* file) {
    struct stat info;
    return fstat(fileno(file), &info) == 0 && S_ISDIR(info.st_mode);
}

long long fileSize(FILE* file) {
    struct stat info;
    return fstat(fileno(file), &info) == 0 ? static_cast<long long>(info.st_size) : -1;
}
#endif
