#include "export/png.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "job/fileOpen.h"
// LodePNG is compiled as C: its C interface, with C linkage.
#define LODEPNG_NO_COMPILE_CPP
extern "C" {
#include "lodepng.h"
}

#ifdef _WIN32
#include <process.h>
#define getProcessId _getpid
#else
#include <unistd.h>
#define getProcessId getpid
#endif

unsigned encodePng(std::vector<unsigned char>& out, const uint8_t* pixels, int32_t width, int32_t height) {
    unsigned char* encoded = nullptr;
    size_t encodedSize = 0;
    // RGBA 8-bit in and requested out; every other setting at the encoder's
    // default, so it writes the smallest lossless colour type.
    unsigned error = lodepng_encode_memory(&encoded, &encodedSize, pixels, static_cast<unsigned>(width),
                                           static_cast<unsigned>(height), LCT_RGBA, 8);
    if (error == 0) out.assign(encoded, encoded + encodedSize);
    std::free(encoded);
    return error;
}

unsigned savePng(const char* path, const uint8_t* pixels, int32_t width, int32_t height) {
    if (!pixels) return kPngNoCanvas;
    std::vector<unsigned char> encoded;
    unsigned error = encodePng(encoded, pixels, width, height);
    if (error != 0) return error;  // nothing is opened, created or changed

    // A read-only target stays as it is, even though a rename could replace it.
    if (existsReadOnlyUtf8(path)) return kPngCannotOpen;

    // Write beside the target, then rename into place: a failed write never
    // leaves a truncated file where a good one was.
    std::string temporary = std::string(path) + "." + std::to_string(getProcessId()) + ".tmp";
    FILE* file = openFileUtf8(temporary.c_str(), "wb");
    if (!file) return kPngCannotOpen;
    bool written = std::fwrite(encoded.data(), 1, encoded.size(), file) == encoded.size();
    written = std::fflush(file) == 0 && written;
    written = std::fclose(file) == 0 && written;
    if (!written || replaceFileUtf8(temporary.c_str(), path) != 0) {
        removeFileUtf8(temporary.c_str());
        return kPngWriteFailed;
    }
    return 0;
}

const char* pngErrorText(unsigned code) {
    switch (code) {
        case 0: return "no error";
        case kPngCannotOpen: return "the file cannot be opened for writing";
        case kPngNoCanvas: return "there is no image to save: run readFile first (each save consumes the image)";
        case kPngWriteFailed: return "writing the file failed";
        default: return lodepng_error_text(code);
    }
}
