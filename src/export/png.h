// PNG export of the Canvas.
#pragma once

#include <cstdint>
#include <vector>

constexpr unsigned kPngCannotOpen = 79;   // the target file cannot be opened for writing
constexpr unsigned kPngOutOfMemory = 83;  // the encoder's own code for a failed allocation
constexpr unsigned kPngNoCanvas = 1001;   // save without a Canvas: nothing is written
constexpr unsigned kPngWriteFailed = 1002; // writing or renaming the file failed
constexpr unsigned kPngNotWritable = 1003; // the target is neither a file nor a device, FIFO or socket (a block device)

// Encodes width x height RGBA pixels as PNG into `out` with the encoder's
// default settings (it picks the smallest lossless colour type). Returns 0 or
// the encoder's error code.
unsigned encodePng(std::vector<unsigned char>& out, const uint8_t* pixels, int32_t width, int32_t height);

// encodePng through LodePNG's general encoder alone, for every image: the
// reference the direct path for opaque gray images matches byte for byte.
unsigned encodePngWithLodePng(std::vector<unsigned char>& out, const uint8_t* pixels, int32_t width, int32_t height);

// Encodes in memory, then writes the file at `path` (UTF-8). The bytes go to a
// file beside the target that is never an existing file or a link and is put
// in place whole, synced (see PendingFile), so a failure never leaves a
// truncated file where a good one was, and a replaced file keeps its
// permission bits. A character device, FIFO or socket at `path` is written
// through instead (`-o /dev/null`); any other target that is not a regular
// file or a directory is refused. Returns 0, the encoder's code
// (kPngOutOfMemory also when the encoded bytes cannot be held),
// kPngCannotOpen (also for a directory, the empty path, a name too long, a
// FIFO without a reader), kPngNotWritable or kPngWriteFailed.
// With `failure`, a code of kPngCannotOpen or kPngWriteFailed also says
// which system call failed and its errno value.
struct SaveFailure {
    int error = 0;                // errno value; 0 when no system call failed
    const char* syscall = "";    // "open", "write" or "rename"
};
unsigned savePng(const char* path, const uint8_t* pixels, int32_t width, int32_t height,
                 SaveFailure* failure = nullptr);

// Text for a code of savePng.
const char* pngErrorText(unsigned code);
