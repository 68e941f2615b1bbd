#include "base/fileOpen.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <sys/stat.h>

namespace {

// Attempts at a random name before giving up (each only fails when the name exists).
constexpr int kNameTries = 16;

bool unnamedAllowed = true;  // setUnnamedPendingFiles

int errnoOr(int fallback) {
    return errno != 0 ? errno : fallback;
}

// ".gcode-" and 16 hex digits: unguessable, and 27 bytes whatever the target's length.
std::string randomName() {
    std::random_device device;
    const uint64_t bits = (uint64_t(device()) << 32) ^ device();
    static const char digits[] = "0123456789abcdef";
    std::string name = ".gcode-0000000000000000.tmp";
    for (int i = 0; i < 16; ++i) name[7 + i] = digits[(bits >> (4 * i)) & 15];
    return name;
}

// Where the name part of `path` starts: after its last separator.
size_t nameStart(const std::string& path, const char* separators) {
    const size_t last = path.find_last_of(separators);
    return last == std::string::npos ? 0 : last + 1;
}

}  // namespace

void setUnnamedPendingFiles(bool allowed) {
    unnamedAllowed = allowed;
}

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <share.h>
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

FILE* openJobFile(const char* path, int& error) {
    // _wfopen refuses devices and pipes by name well enough here.
    errno = 0;
    const std::wstring wide = widen(path);
    FILE* file = _wfopen(wide.c_str(), L"rb");
    if (!file) {
        // Windows refuses to open a directory with EACCES: say what it is.
        const DWORD attributes = GetFileAttributesW(wide.c_str());
        const bool folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        error = folder ? EISDIR : errnoOr(EIO);
        return nullptr;
    }
    struct _stat64 info;
    if (_fstat64(_fileno(file), &info) == 0 && (info.st_mode & _S_IFDIR) != 0) {
        std::fclose(file);
        error = EISDIR;
        return nullptr;
    }
    error = 0;
    return file;
}

long long fileSize(FILE* file) {
    struct _stat64 info;
    return _fstat64(_fileno(file), &info) == 0 ? static_cast<long long>(info.st_size) : -1;
}

FileIdentity fileIdentity(FILE* file) {
    // Modification times in whole seconds only: not enough to tell a file
    // rewritten within the second, so a file is never taken as unchanged.
    (void)file;
    return FileIdentity{};
}

bool seekFile(FILE* file, uint64_t offset) {
    return _fseeki64(file, static_cast<long long>(offset), SEEK_SET) == 0;
}

bool existsReadOnlyUtf8(const char* path) {
    std::wstring wide = widen(path);
    return _waccess(wide.c_str(), 0) == 0 && _waccess(wide.c_str(), 2) != 0;
}

SaveTarget saveTargetOf(const char*) {
    return SaveTarget::replace;  // devices are not written through here
}

int writeThrough(const char*, const void*, size_t, bool& opened) {
    opened = false;
    return ENOSYS;
}

int createPendingFile(const char* target, PendingFile& file) {
    file = PendingFile{};
    const std::string path(target);
    const size_t start = nameStart(path, "/\\");
    if (start == path.size()) return EISDIR;
    const DWORD attributes = GetFileAttributesW(widen(target).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return EISDIR;
    file.folder = path.substr(0, start);
    for (int i = 0; i < kNameTries; ++i) {
        file.name = randomName();
        int fd = -1;
        const errno_t error = _wsopen_s(&fd, widen((file.folder + file.name).c_str()).c_str(),
                                        _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _SH_DENYRW, _S_IREAD | _S_IWRITE);
        if (error == 0) {
            file.fd = fd;
            return 0;
        }
        if (error != EEXIST) break;
    }
    file.name.clear();
    return EACCES;
}

int writePendingFile(PendingFile& file, const void* data, size_t bytes) {
    const char* from = static_cast<const char*>(data);
    while (bytes > 0) {
        const unsigned chunk = bytes > (1u << 30) ? (1u << 30) : static_cast<unsigned>(bytes);
        const int written = _write(file.fd, from, chunk);
        if (written <= 0) return errnoOr(EIO);
        from += written;
        bytes -= static_cast<size_t>(written);
    }
    return 0;
}

int commitPendingFile(PendingFile& file, const char* target) {
    const bool closed = _commit(file.fd) == 0 && _close(file.fd) == 0;
    file.fd = -1;
    const std::wstring from = widen((file.folder + file.name).c_str());
    if (closed && MoveFileExW(from.c_str(), widen(target).c_str(), MOVEFILE_REPLACE_EXISTING)) {
        file.name.clear();
        return 0;
    }
    const int error = closed && GetLastError() == ERROR_ACCESS_DENIED ? EACCES : EIO;
    discardPendingFile(file);
    return error;
}

void discardPendingFile(PendingFile& file) {
    if (file.fd >= 0) _close(file.fd);
    if (!file.name.empty()) _wremove(widen((file.folder + file.name).c_str()).c_str());
    file = PendingFile{};
}

#else
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

namespace {

// Files of the kernel's own file systems: made up on each read, sizes that mean nothing.
bool onGeneratedFileSystem(int fd) {
#ifdef __linux__
    struct statfs system;
    if (fstatfs(fd, &system) != 0) return false;
    switch (static_cast<unsigned long>(system.f_type)) {
        case PROC_SUPER_MAGIC:
        case SYSFS_MAGIC:
        case DEBUGFS_MAGIC:
        case TRACEFS_MAGIC:
            return true;
        default:
            return false;
    }
#else
    static_cast<void>(fd);
    return false;
#endif
}

void keepMode(const PendingFile& file) {
    // Where the file system keeps no modes (or refuses), the new file's stay.
    if (file.keepMode) static_cast<void>(fchmod(file.fd, static_cast<mode_t>(file.mode)));
}

#ifdef O_TMPFILE
// Gives the unnamed file `fd` the name `to`; EEXIST when that exists (even as
// a dangling link: the new name is never followed).
int linkUnnamed(int fd, const std::string& to) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    const int error = errnoOr(EIO);
    if (error == EEXIST) return error;
    // Without /proc; this way needs CAP_DAC_READ_SEARCH.
    if (linkat(fd, "", AT_FDCWD, to.c_str(), AT_EMPTY_PATH) == 0) return 0;
    return error;
}
#endif

}  // namespace

FILE* openJobFile(const char* path, int& error) {
    // A device is not even opened when its name says what it is (opening
    // some has effects); the descriptor is checked below all the same.
    struct stat info;
    if (stat(path, &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
        error = ESPIPE;
        return nullptr;
    }
    // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer.
    errno = 0;
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = errnoOr(EIO);
        return nullptr;
    }
    if (fstat(fd, &info) != 0) {
        error = errnoOr(EIO);
    } else if (S_ISDIR(info.st_mode)) {
        error = EISDIR;
    } else if (!S_ISREG(info.st_mode) || onGeneratedFileSystem(fd)) {
        error = ESPIPE;
    } else {
        const int flags = fcntl(fd, F_GETFL);
        error = flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 ? 0 : errnoOr(EIO);
    }
    FILE* file = error == 0 ? fdopen(fd, "rb") : nullptr;
    if (!file) {
        if (error == 0) error = errnoOr(EIO);
        close(fd);
    }
    return file;
}

long long fileSize(FILE* file) {
    struct stat info;
    return fstat(fileno(file), &info) == 0 ? static_cast<long long>(info.st_size) : -1;
}

FileIdentity fileIdentity(FILE* file) {
    struct stat info;
    if (fstat(fileno(file), &info) != 0) return FileIdentity{};
#if defined(__APPLE__)
    const struct timespec modified = info.st_mtimespec, changed = info.st_ctimespec;
#else
    const struct timespec modified = info.st_mtim, changed = info.st_ctim;
#endif
    return FileIdentity{true,
                        static_cast<uint64_t>(info.st_dev),
                        static_cast<uint64_t>(info.st_ino),
                        static_cast<int64_t>(info.st_size),
                        static_cast<int64_t>(modified.tv_sec) * 1000000000 + modified.tv_nsec,
                        static_cast<int64_t>(changed.tv_sec) * 1000000000 + changed.tv_nsec};
}

bool seekFile(FILE* file, uint64_t offset) {
    if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return false;
    return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

bool existsReadOnlyUtf8(const char* path) {
    return access(path, F_OK) == 0 && access(path, W_OK) != 0;
}

SaveTarget saveTargetOf(const char* target) {
    struct stat info;
    if (stat(target, &info) != 0) {
        // Nothing there (or a dangling link, replaced like any link): a new file.
        // Any other failure (a name too long, a path through a file) cannot be opened.
        return errno == ENOENT ? SaveTarget::replace : SaveTarget::cannotOpen;
    }
    if (S_ISREG(info.st_mode)) return SaveTarget::replace;
    if (S_ISDIR(info.st_mode)) return SaveTarget::cannotOpen;
    if (S_ISCHR(info.st_mode) || S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)) return SaveTarget::writeThrough;
    return SaveTarget::refuse;  // a block device, say: a PNG over a disk is never what was meant
}

namespace {

int writeAll(int fd, const void* data, size_t bytes, bool socket) {
    const char* from = static_cast<const char*>(data);
    while (bytes > 0) {
        // MSG_NOSIGNAL: a peer that went away is an error, not a SIGPIPE.
        const ssize_t written = socket ? send(fd, from, bytes, MSG_NOSIGNAL) : write(fd, from, bytes);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return errnoOr(EIO);
        from += written;
        bytes -= static_cast<size_t>(written);
    }
    return 0;
}

// A connected stream socket to the socket file `path`, or -1 with errno set.
int connectTo(const char* path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::strcpy(address.sun_path, path);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

}  // namespace

int writeThrough(const char* target, const void* data, size_t bytes, bool& opened) {
    opened = false;
    struct stat info;
    if (stat(target, &info) != 0) return errnoOr(EIO);
    const bool socket = S_ISSOCK(info.st_mode);
    errno = 0;
    // O_NONBLOCK: a FIFO without a reader fails at once instead of waiting;
    // the writes then block as usual. O_NOCTTY: a terminal is only written to.
    const int fd = socket ? connectTo(target) : open(target, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return errnoOr(EIO);
    int error = 0;
    if (!socket) {
        const int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) error = errnoOr(EIO);
    }
    opened = error == 0;
    if (error == 0) error = writeAll(fd, data, bytes, socket);
    if (close(fd) != 0 && error == 0 && errno != EINTR) error = errnoOr(EIO);
    return error;
}

int createPendingFile(const char* target, PendingFile& file) {
    file = PendingFile{};
    const std::string path(target);
    const size_t start = nameStart(path, "/");
    if (start == path.size()) return EISDIR;  // empty, or a name ending in a separator
    file.folder = path.substr(0, start);
    struct stat info;
    if (lstat(target, &info) == 0) {
        if (S_ISDIR(info.st_mode)) return EISDIR;
        file.keepMode = S_ISREG(info.st_mode);
        file.mode = static_cast<unsigned>(info.st_mode & 0777);
    }
#ifdef O_TMPFILE
    if (unnamedAllowed) {
        file.fd = open(file.folder.empty() ? "." : file.folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    }
    if (file.fd >= 0) {
        keepMode(file);
        return 0;
    }
    // Not supported by this kernel or file system, or the folder cannot be
    // written: the named create below says which.
#endif
    for (int i = 0; i < kNameTries; ++i) {
        file.name = randomName();
        errno = 0;
        file.fd = open((file.folder + file.name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (file.fd >= 0) {
            keepMode(file);
            return 0;
        }
        if (errno != EEXIST) break;
    }
    const int error = errnoOr(EIO);
    file = PendingFile{};
    return error;
}

int writePendingFile(PendingFile& file, const void* data, size_t bytes) {
    return writeAll(file.fd, data, bytes, false);
}

namespace {

// The folder's entries to the disk, so that a new name survives a power
// loss. A file system that cannot sync a folder (EINVAL) has nothing to
// lose here; other failures cannot be undone either, so none is reported.
void syncFolder(const std::string& folder) {
    const int fd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    static_cast<void>(fsync(fd));
    close(fd);
}

}  // namespace

int commitPendingFile(PendingFile& file, const char* target) {
    // The data first: renamed over the old file before it reached the disk,
    // a power loss could leave an empty target on XFS, btrfs or ext4
    // without auto_da_alloc.
    int error = fsync(file.fd) == 0 ? 0 : errnoOr(EIO);
    if (error == EINVAL) error = 0;  // a file system that has nothing to sync
    if (error != 0) {
        discardPendingFile(file);
        return error;
    }
    bool inPlace = false;
#ifdef O_TMPFILE
    if (file.name.empty()) {
        // A new target gets the file's first name directly; an existing one is
        // replaced through a random name, as rename alone replaces.
        if (!file.keepMode) {
            error = linkUnnamed(file.fd, target);
            inPlace = error == 0;
        }
        if (!inPlace && (error == 0 || error == EEXIST)) {
            for (int i = 0; i < kNameTries; ++i) {
                const std::string name = randomName();
                error = linkUnnamed(file.fd, file.folder + name);
                if (error == 0) file.name = name;
                if (error != EEXIST) break;
            }
        }
    }
#endif
    errno = 0;
    if (close(file.fd) != 0 && error == 0) error = errnoOr(EIO);
    file.fd = -1;
    if (error == 0 && !inPlace && std::rename((file.folder + file.name).c_str(), target) != 0) error = errnoOr(EIO);
    if (error != 0) {
        if (inPlace) unlink(target);
        discardPendingFile(file);
        return error;
    }
    syncFolder(file.folder);
    file = PendingFile{};
    return 0;
}

void discardPendingFile(PendingFile& file) {
    if (file.fd >= 0) close(file.fd);
    if (!file.name.empty()) unlink((file.folder + file.name).c_str());
    file = PendingFile{};
}
#endif
