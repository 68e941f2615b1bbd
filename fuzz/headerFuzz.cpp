// One header line through applyHeaderLine. An input that starts with '#' is
// the line itself, at the load scale; any other input's first byte picks the
// scale (for the provisional Canvas of "size") and the rest follows a '#'.
// Checked: no exception escapes, a second application changes nothing (both
// passes apply every header line), the density never falls, and a provisional
// Canvas is consistent and small.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "interp/header.h"
#include "base/jobState.h"

namespace {

void fail(const char* what) {
    std::fprintf(stderr, "header check failed: %s\n", what);
    std::abort();
}

constexpr double kScales[8] = {10, 0, 1e-300, 1e300, std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity(), -5, 40};

struct Fields {
    double rm, offsetX, offsetY, startX, startY, density, powerFactor;
    int32_t sizeW, sizeH, canvasWidth, canvasHeight, canvasBytes;
    bool knifeStart, swapAxes, hasCanvas;
    char horizontalKey, verticalKey;
};

Fields fields() {
    return {job.header.rm, job.header.offsetX, job.header.offsetY, job.header.startX, job.header.startY, job.density, job.header.powerFactor,
            job.header.sizeW, job.header.sizeH, job.canvasWidth, job.canvasHeight, job.canvasBytes,
            job.header.knifeStart, job.header.swapAxes, job.canvas != nullptr, job.header.horizontalKey, job.header.verticalKey};
}

// Bitwise, so that NaN fields compare equal to themselves.
bool same(const Fields& a, const Fields& b) {
    return std::memcmp(&a.rm, &b.rm, 7 * sizeof(double)) == 0 && a.sizeW == b.sizeW && a.sizeH == b.sizeH &&
           a.canvasWidth == b.canvasWidth && a.canvasHeight == b.canvasHeight &&
           a.canvasBytes == b.canvasBytes && a.knifeStart == b.knifeStart && a.swapAxes == b.swapAxes &&
           a.hasCanvas == b.hasCanvas && a.horizontalKey == b.horizontalKey && a.verticalKey == b.verticalKey;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    resetJobState();
    std::string line;
    if (size > 0 && data[0] == '#') {
        line.assign(reinterpret_cast<const char*>(data), size);
    } else {
        if (size > 0) {
            job.scale = kScales[data[0] & 7];
            ++data;
            --size;
        }
        line = "#";
        line.append(reinterpret_cast<const char*>(data), size);
    }
    const double densityBefore = job.density;

    applyHeaderLine(line.data(), line.size());
    const Fields once = fields();
    if (job.density < densityBefore) fail("density fell");
    if (job.canvas) {
        // A size of 0 x h is a Canvas of no bytes, which is still consistent.
        if (job.canvasWidth < 0 || job.canvasHeight < 0) fail("a negative provisional Canvas");
        if (int64_t(job.canvasWidth) * job.canvasHeight * 4 != job.canvasBytes) fail("Canvas bytes");
        if (job.canvasBytes > (int64_t(64) << 20)) fail("a provisional Canvas beyond 64 MiB");
        // The whole buffer is there and white: touch its last byte.
        if (job.canvasBytes > 0 && job.canvas[size_t(job.canvasBytes) - 1] != 255) fail("provisional Canvas not white");
    }

    applyHeaderLine(line.data(), line.size());
    if (!same(fields(), once)) fail("a second application changed the record");
    resetJobState();  // frees what the input allocated, so a leak shows as one
    return 0;
}
