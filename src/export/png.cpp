#include "export/png.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "base/fileOpen.h"
#include "export/grayPng.h"

#ifdef GCODE_LIBDEFLATE
#include <libdeflate.h>
#endif
// LodePNG is compiled as C: its C interface, with C linkage.
#define LODEPNG_NO_COMPILE_CPP
extern "C" {
#include "lodepng.h"
}

namespace {

#ifdef GCODE_LIBDEFLATE
// The zlib stream through libdeflate at level 1: faster than LodePNG's own
// deflate, with a file no larger and identical pixels (bench/pngBench
// measures it).
// The colour type and the filters stay LodePNG's choices (grayPng.cpp makes
// the same ones for an opaque gray image).
constexpr int kDeflateLevel = 1;

unsigned deflateZlib(unsigned char** out, size_t* outSize, const unsigned char* in, size_t inSize,
                     const LodePNGCompressSettings*) {
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(kDeflateLevel);
    if (!compressor) return 83;  // LodePNG's "memory allocation failed"
    const size_t bound = libdeflate_zlib_compress_bound(compressor, inSize);
    // LodePNG releases the stream with its own free(): allocate it with malloc.
    auto* buffer = static_cast<unsigned char*>(std::malloc(bound));
    const size_t written = buffer ? libdeflate_zlib_compress(compressor, in, inSize, buffer, bound) : 0;
    libdeflate_free_compressor(compressor);
    if (written == 0) {
        std::free(buffer);
        return 83;
    }
    *out = buffer;
    *outSize = written;
    return 0;
}
#endif

// The compression settings LodePNG's encoder gets.
LodePNGCompressSettings compressSettings() {
    LodePNGCompressSettings settings;
    lodepng_compress_settings_init(&settings);
#ifdef GCODE_LIBDEFLATE
    settings.custom_zlib = deflateZlib;
#endif
    return settings;
}

}  // namespace

unsigned encodePng(std::vector<unsigned char>& out, const uint8_t* pixels, int32_t width, int32_t height) {
    // An opaque gray image (any outside draw mode) takes the direct path:
    // the same bytes in a fraction of the time.
    unsigned error = 0;
    if (encodeGrayPng(out, pixels, width, height, compressSettings(), error)) return error;
    return encodePngWithLodePng(out, pixels, width, height);
}

unsigned encodePngWithLodePng(std::vector<unsigned char>& out, const uint8_t* pixels, int32_t width, int32_t height) {
    // RGBA 8-bit in and requested out; every other setting at the encoder's
    // default, so it writes the smallest lossless colour type. This is what
    // lodepng_encode_memory does, with the deflate step swapped where it pays.
    LodePNGState state;
    lodepng_state_init(&state);
    state.info_raw.colortype = LCT_RGBA;
    state.info_raw.bitdepth = 8;
    state.info_png.color.colortype = LCT_RGBA;
    state.info_png.color.bitdepth = 8;
    state.encoder.zlibsettings = compressSettings();
    unsigned char* encoded = nullptr;
    size_t encodedSize = 0;
    unsigned error = lodepng_encode(&encoded, &encodedSize, pixels, static_cast<unsigned>(width),
                                    static_cast<unsigned>(height), &state);
    if (error == 0) error = state.error;
    lodepng_state_cleanup(&state);
    if (error == 0) out.assign(encoded, encoded + encodedSize);
    std::free(encoded);
    return error;
}

unsigned savePng(const char* path, const uint8_t* pixels, int32_t width, int32_t height, SaveFailure* failure) {
    SaveFailure ignored;
    SaveFailure& why = failure ? *failure : ignored;
    why = SaveFailure{};
    auto failed = [&](unsigned code, int error, const char* syscall) {
        why = SaveFailure{error, syscall};
        return code;
    };
    if (!pixels) return kPngNoCanvas;
    std::vector<unsigned char> encoded;
    unsigned error;
    try {
        error = encodePng(encoded, pixels, width, height);
    } catch (const std::bad_alloc&) {
        error = kPngOutOfMemory;
    }
    if (error != 0) return error;  // nothing is opened, created or changed

    errno = 0;
    switch (saveTargetOf(path)) {
        case SaveTarget::replace: break;
        // The lookup's own errno; none when the name is a directory.
        case SaveTarget::cannotOpen: return failed(kPngCannotOpen, errno != 0 ? errno : EISDIR, "open");
        case SaveTarget::refuse: return kPngNotWritable;
        case SaveTarget::writeThrough: {
            bool opened = false;
            const int written = writeThrough(path, encoded.data(), encoded.size(), opened);
            if (written == 0) return 0;
            return opened ? failed(kPngWriteFailed, written, "write") : failed(kPngCannotOpen, written, "open");
        }
    }
    // A read-only target stays as it is, even though a rename could replace it.
    errno = 0;
    if (existsReadOnlyUtf8(path)) return failed(kPngCannotOpen, errno != 0 ? errno : EACCES, "open");

    // Written beside the target and put in place whole: a failed write never
    // leaves a truncated file where a good one was.
    PendingFile file;
    if (int created = createPendingFile(path, file); created != 0) return failed(kPngCannotOpen, created, "open");
    if (int written = writePendingFile(file, encoded.data(), encoded.size()); written != 0) {
        discardPendingFile(file);
        return failed(kPngWriteFailed, written, "write");
    }
    const int committed = commitPendingFile(file, path);
    return committed == 0 ? 0 : failed(kPngWriteFailed, committed, "rename");
}

const char* pngErrorText(unsigned code) {
    switch (code) {
        case 0: return "no error";
        case kPngCannotOpen: return "the file cannot be opened for writing";
        case kPngNoCanvas: return "there is no image to save: run readFile first (each save consumes the image)";
        case kPngWriteFailed: return "writing the file failed";
        case kPngNotWritable: return "the target is not a file, a character device, a FIFO or a socket";
        default: return lodepng_error_text(code);
    }
}
