// Compares PNG encoders on the Canvas of a job: LodePNG's own deflate against
// libdeflate at several levels (LodePNG still picks colour type and filters).
// Prints time, size and whether the decoded pixels equal the Canvas.
//   pngBench FILE [SCALE]
#include <libdeflate.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/jobState.h"
#include "job/runJob.h"

#define LODEPNG_NO_COMPILE_CPP
extern "C" {
#include "lodepng.h"
}

namespace {

// The compression level reaches the deflate callback through this variable, because the arguments
// LodePNG passes carry none. It must be set before a custom encode starts and stay unchanged
// through its five repetitions; the plain LodePNG run ignores it.
int level = 6;

// On success the malloc'd buffer passes to LodePNG, which releases it with its own deallocator,
// free by default. A nonzero return makes lodepng_encode fail, and then out and outSize stay
// untouched.
unsigned deflateZlib(unsigned char** out, size_t* outSize, const unsigned char* in, size_t inSize,
                     const LodePNGCompressSettings*) {
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(level);
    if (!compressor) return 83;
    size_t bound = libdeflate_zlib_compress_bound(compressor, inSize);
    auto* buffer = static_cast<unsigned char*>(std::malloc(bound));
    // Zero stands for both a failed malloc and a failed compression, so one branch handles the
    // two; free accepts the null pointer.
    size_t n = buffer ? libdeflate_zlib_compress(compressor, in, inSize, buffer, bound) : 0;
    libdeflate_free_compressor(compressor);
    if (n == 0) {
        std::free(buffer);
        return 83;
    }
    *out = buffer;
    *outSize = n;
    return 0;
}

void encode(const char* name, bool custom) {
    LodePNGState state;
    lodepng_state_init(&state);
    if (custom) state.encoder.zlibsettings.custom_zlib = deflateZlib;
    unsigned char* png = nullptr;
    size_t size = 0;
    unsigned error = 0;
    double ms = 1e300;  // the best of five: the machine is shared
    for (int rep = 0; rep < 5; ++rep) {
        // Each encode allocates a new output, so the previous one goes first, outside the timed
        // span. The last repetition's PNG survives for the check below.
        std::free(png);
        png = nullptr;
        auto start = std::chrono::steady_clock::now();
        error = lodepng_encode(&png, &size, job.canvas.get(), unsigned(job.canvasWidth),
                               unsigned(job.canvasHeight), &state);
        double t = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (t < ms) ms = t;
    }
    lodepng_state_cleanup(&state);
    unsigned char* pixels = nullptr;
    unsigned w = 0, h = 0;
    // The order matters: decoding needs a successful encode, and memcmp needs equal dimensions,
    // since it reads canvasBytes from the decoded RGBA pixels. A 40 x 30 image decodes to 4800
    // bytes. An encoding error therefore also prints DIFFER.
    bool same = error == 0 && lodepng_decode32(&pixels, &w, &h, png, size) == 0 && w == unsigned(job.canvasWidth) &&
                h == unsigned(job.canvasHeight) && std::memcmp(pixels, job.canvas.get(), size_t(job.canvasBytes)) == 0;
    std::printf("  %-16s %9.1f ms %10zu bytes  pixels %s\n", name, ms, size, same ? "identical" : "DIFFER");
    std::free(png);
    std::free(pixels);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: pngBench FILE [SCALE]\n");
        return 2;
    }
    // The scale has to be in place before runJob; atof turns text that is not a number into 0.
    job.scale = argc > 2 ? std::atof(argv[2]) : 10;
    if (runJob(argv[1]) != 0) return 1;
    std::printf("%s: canvas %d x %d\n", argv[1], job.canvasWidth, job.canvasHeight);
    encode("lodepng", false);
    for (int l : {1, 6, 12}) {
        level = l;
        char name[32];
        std::snprintf(name, sizeof name, "libdeflate %d", l);
        encode(name, true);
    }
    return 0;
}
