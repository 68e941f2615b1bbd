// Files by UTF-8 names on every platform. On Windows the names go through the
// wide API so that every character counts; elsewhere they are used as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// Opens a job file for reading. Only a regular file is kept, and it is the
// descriptor actually opened that is checked, so a name swapped for a FIFO or
// a device between a check and the open can neither block nor read forever.
// A job is read twice, which only a regular file allows. Files of procfs,
// sysfs, debugfs and tracefs are refused too: they claim a size of 0 and may
// produce text for minutes (/proc/self/pagemap). Returns null with `error`
// set: EISDIR for a directory, ESPIPE for anything else that is not such a
// regular file, otherwise the errno of the failed open.
FILE* openJobFile(const char* path, int& error);

// Size of the open file in bytes, or -1.
long long fileSize(FILE* file);

// What tells an open file from another one, or from itself once written to:
// device, inode, size, and modification and change times to the nanosecond.
struct FileIdentity {
    bool known = false;  // false: no such check here; two identities never match
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t modifiedNs = 0;
    int64_t changedNs = 0;
};

FileIdentity fileIdentity(FILE* file);

inline bool sameFile(const FileIdentity& a, const FileIdentity& b) {
    return a.known && b.known && a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modifiedNs == b.modifiedNs && a.changedNs == b.changedNs;
}

// Moves the file's position to `offset` from its start; false on failure.
bool seekFile(FILE* file, uint64_t offset);

// True when `path` names an existing file that this process may not write.
bool existsReadOnlyUtf8(const char* path);

// What save does at `target`, by what its name leads to (links followed).
enum class SaveTarget : uint8_t {
    replace,       // no file, a regular file, a link to one, a dangling link: a pending file put in place
    writeThrough,  // a character device, a FIFO or a socket: written through, as a shell redirection does
    refuse,        // anything else that is not a directory (a block device): never written
    cannotOpen,    // a directory, or a name that cannot be looked up (too long, through a file, no permission)
};

SaveTarget saveTargetOf(const char* target);

// Writes `bytes` to the character device, FIFO or socket `target` (a socket
// by connecting to it). Never waits for a reader: a FIFO without one, or a
// socket that no one listens on, fails at once (ENXIO, ECONNREFUSED).
// Returns 0 or an errno value; `opened` says whether it got as far as writing.
int writeThrough(const char* target, const void* data, size_t bytes, bool& opened);

// A file written beside its target and put in place whole. It is never an
// existing file or a link: on Linux an unnamed file (O_TMPFILE) in the target's
// folder, which vanishes with the process if that dies; elsewhere, or where the
// file system refuses that, an exclusive create of a random name (".gcode-",
// 16 hex digits and ".tmp", whatever the target's length).
struct PendingFile {
    int fd = -1;         // open for writing; -1 when there is none
    std::string folder;  // the target's folder, with its separator; empty for the working folder
    std::string name;    // the random name in `folder`, or empty while the file has none
    bool keepMode = false;
    unsigned mode = 0;   // permission bits of the file it replaces, when keepMode
};

// Whether pending files may be unnamed where the system allows (the default);
// tests turn it off to run the named create that other systems get.
void setUnnamedPendingFiles(bool allowed);

// Creates the pending file for `target`. Returns 0 or an errno value (EISDIR
// for an empty path, a name ending in a separator, or an existing directory).
int createPendingFile(const char* target, PendingFile& file);

// Appends `bytes` bytes. Returns 0 or an errno value.
int writePendingFile(PendingFile& file, const void* data, size_t bytes);

// Closes the file and puts it at `target`, replacing what is there, with the
// replaced file's permission bits (a new file gets 0666 less the umask). The
// file's data is synced to the disk before it takes the name and the folder
// after, so a power loss leaves the old file or the new one, never an empty
// one (a folder its file system cannot sync is not an error). The name is
// replaced: other hard links to the old file keep the old bytes.
// Returns 0 or an errno value; on failure nothing of the file is left.
int commitPendingFile(PendingFile& file, const char* target);

// Closes and removes the pending file, if any.
void discardPendingFile(PendingFile& file);
