// The direct encoder of opaque gray images against LodePNG's general one:
// the same PNG bytes for every canvas, colour type and depth.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "export/grayPng.h"
#include "export/png.h"
#include "base/jobState.h"
#include "job/runJob.h"

#define LODEPNG_NO_COMPILE_CPP
extern "C" {
#include "lodepng.h"
}

namespace fs = std::filesystem;

namespace {

// LodePNG's encoder with RGBA in and out and all defaults: its own deflate.
std::vector<unsigned char> lodePngDefault(const uint8_t* rgba, int32_t width, int32_t height) {
    unsigned char* encoded = nullptr;
    size_t size = 0;
    EXPECT_EQ(lodepng_encode32(&encoded, &size, rgba, unsigned(width), unsigned(height)), 0u);
    std::vector<unsigned char> png(encoded, encoded + size);
    std::free(encoded);
    return png;
}

// (colour type, bit depth) from the IHDR chunk.
std::pair<int, int> colourOf(const std::vector<unsigned char>& png) {
    return png.size() > 25 ? std::pair<int, int>{png[25], png[24]} : std::pair<int, int>{-1, -1};
}

// Expects encodePng's bytes to equal those of LodePNG's general encoder,
// and, with LodePNG's own deflate too, the direct encoder to take the image
// and write LodePNG's bytes. Returns the colour.
std::pair<int, int> expectSameBytes(const uint8_t* rgba, int32_t width, int32_t height, bool lodePngDeflateToo) {
    std::vector<unsigned char> direct, general;
    EXPECT_EQ(encodePng(direct, rgba, width, height), 0u);
    EXPECT_EQ(encodePngWithLodePng(general, rgba, width, height), 0u);
    EXPECT_TRUE(direct == general) << "sizes " << direct.size() << " and " << general.size();
    if (lodePngDeflateToo) {
        LodePNGCompressSettings settings;
        lodepng_compress_settings_init(&settings);
        std::vector<unsigned char> ownDeflate;
        unsigned error = 1;
        EXPECT_TRUE(encodeGrayPng(ownDeflate, rgba, width, height, settings, error));
        EXPECT_EQ(error, 0u);
        EXPECT_TRUE(ownDeflate == lodePngDefault(rgba, width, height));
    }
    return colourOf(general);
}

std::vector<uint8_t> toRgba(const std::vector<uint8_t>& gray) {
    std::vector<uint8_t> rgba(gray.size() * 4);
    for (size_t i = 0; i < gray.size(); ++i) {
        rgba[4 * i] = rgba[4 * i + 1] = rgba[4 * i + 2] = gray[i];
        rgba[4 * i + 3] = 255;
    }
    return rgba;
}

// An RGBA canvas of the given gray levels: runs, repeated rows and noise, so
// that every filter type wins somewhere and sums tie.
std::vector<uint8_t> grayCanvas(const std::vector<uint8_t>& levels, int32_t width, int32_t height, std::mt19937& rng) {
    std::vector<uint8_t> gray(size_t(width) * height);
    for (size_t i = 0; i < gray.size(); ++i) {
        const unsigned pick = rng() % 8;
        if (i < levels.size()) {
            gray[i] = levels[i];  // every level occurs at least once where it fits
        } else if (pick < 3 && i % width != 0) {
            gray[i] = gray[i - 1];
        } else if (pick < 5 && i >= size_t(width)) {
            gray[i] = gray[i - width];
        } else {
            gray[i] = levels[rng() % levels.size()];
        }
    }
    return toRgba(gray);
}

// `count` levels drawn from `pool`, shuffled (the palette's order is that of
// first appearance).
std::vector<uint8_t> levelsFrom(std::vector<uint8_t> pool, size_t count, std::mt19937& rng) {
    std::shuffle(pool.begin(), pool.end(), rng);
    pool.resize(std::min(count, pool.size()));
    return pool;
}

std::vector<uint8_t> multiplesOf(unsigned step) {
    std::vector<uint8_t> values;
    for (unsigned v = 0; v <= 255; v += step) values.push_back(uint8_t(v));
    return values;
}

}  // namespace

TEST(GrayPng, RandomCanvasesMatchLodePngForEveryColourTypeAndDepth) {
    std::mt19937 rng(7);
    // Pools by the depth their values need: 0 and 255 one bit, multiples of
    // 85 two, of 17 four, any eight.
    const std::vector<std::vector<uint8_t>> pools = {multiplesOf(255), multiplesOf(85), multiplesOf(17), multiplesOf(1)};
    std::set<std::pair<int, int>> colours;
    for (size_t count : {1, 2, 3, 4, 5, 16, 17, 256}) {
        for (const std::vector<uint8_t>& pool : pools) {
            if (count > pool.size()) continue;
            for (int32_t width = 1; width <= 70; ++width) {
                for (int32_t height : {1, 2, 5, 33}) {
                    const std::vector<uint8_t> levels = levelsFrom(pool, count, rng);
                    SCOPED_TRACE(std::to_string(levels.size()) + " levels from a pool of " + std::to_string(pool.size()) +
                                 ", " + std::to_string(width) + " x " + std::to_string(height));
                    const bool ownDeflate = width % 5 == 0 || height == 1;  // LodePNG's deflate is the slow part
                    const std::vector<uint8_t> rgba = grayCanvas(levels, width, height, rng);
                    colours.insert(expectSameBytes(rgba.data(), width, height, ownDeflate));
                    if (HasFailure()) return;
                }
            }
        }
    }
    const std::set<std::pair<int, int>> expected = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {3, 1}, {3, 2}, {3, 4}};
    EXPECT_EQ(colours, expected);  // gray of 1, 2, 4 and 8 bits, palettes of 1, 2 and 4 bits
}

TEST(GrayPng, LeavesAnythingButOpaqueGrayToLodePng) {
    LodePNGCompressSettings settings;
    lodepng_compress_settings_init(&settings);
    std::mt19937 rng(3);
    // A change in one channel of one pixel, at the start, in a vector chunk
    // and in a row's scalar tail.
    for (size_t pixel : {size_t(0), size_t(21), size_t(5 * 37 - 1)}) {
        for (int channel = 0; channel < 4; ++channel) {
            std::vector<uint8_t> rgba = grayCanvas({0, 90, 255}, 37, 5, rng);
            rgba[4 * pixel + channel] ^= 1;
            std::vector<unsigned char> png = {1, 2, 3};
            unsigned error = 12345;
            EXPECT_FALSE(encodeGrayPng(png, rgba.data(), 37, 5, settings, error)) << pixel << " " << channel;
            EXPECT_EQ(png.size(), 3u);
            EXPECT_EQ(error, 12345u);
            std::vector<unsigned char> viaHook, general;
            EXPECT_EQ(encodePng(viaHook, rgba.data(), 37, 5), 0u);
            EXPECT_EQ(encodePngWithLodePng(general, rgba.data(), 37, 5), 0u);
            EXPECT_TRUE(viaHook == general);
        }
    }
    std::vector<unsigned char> png;
    unsigned error = 0;
    const uint8_t white[4] = {255, 255, 255, 255};
    EXPECT_FALSE(encodeGrayPng(png, white, 0, 1, settings, error));
    EXPECT_FALSE(encodeGrayPng(png, nullptr, 1, 1, settings, error));
}

// Canvases of a million pixels and more are read and filtered in bands of
// rows on several threads: the rows at the bands' borders, and a palette
// whose colours first appear in different bands.
TEST(GrayPng, CanvasesSplitIntoBandsMatchLodePng) {
    constexpr int32_t width = 1024, height = 1100;
    std::mt19937 rng(11);
    std::vector<uint8_t> noise(size_t(width) * height);
    for (uint8_t& v : noise) v = uint8_t(rng() % 7 == 0 ? rng() : 128);
    expectSameBytes(toRgba(noise).data(), width, height, true);

    std::vector<uint8_t> sparse(size_t(width) * height, 255);
    // With four bands: in the last row of the first, the first row of the
    // third and the last row of all.
    sparse[size_t(height / 4 - 1) * width + 1000] = 7;
    sparse[size_t(height / 2) * width + 9] = 3;
    sparse[size_t(height - 1) * width + 5] = 200;
    EXPECT_EQ(expectSameBytes(toRgba(sparse).data(), width, height, true), std::make_pair(3, 2));

    std::vector<uint8_t> twoLevels(size_t(width) * height, 255);
    for (size_t i = 0; i < twoLevels.size(); i += 1 + rng() % 3000) twoLevels[i] = 0;
    EXPECT_EQ(expectSameBytes(toRgba(twoLevels).data(), width, height, true), std::make_pair(0, 1));

    // A band that has seen 17 values stops listing; its later rows are
    // still checked for pixels that are not opaque gray.
    for (int32_t x = 0; x < 20; ++x) sparse[size_t(height - 2) * width + x] = uint8_t(x);
    std::vector<uint8_t> rgba = toRgba(sparse);
    EXPECT_EQ(expectSameBytes(rgba.data(), width, height, false), std::make_pair(0, 8));
    rgba[4 * (size_t(height) * width - 1) + 3] = 254;
    LodePNGCompressSettings settings;
    lodepng_compress_settings_init(&settings);
    std::vector<unsigned char> png;
    unsigned error = 0;
    EXPECT_FALSE(encodeGrayPng(png, rgba.data(), width, height, settings, error));
}

namespace {

// Runs a job file and expects the same PNG bytes for its Canvas both ways.
void expectJobSameBytes(const fs::path& path, double scale, bool lodePngDeflateToo) {
    SCOPED_TRACE(path.filename().string() + " at scale " + std::to_string(scale));
    resetJobState();
    job.scale = scale;
    ASSERT_EQ(runJob(path.string().c_str()), 0);
    if (job.canvas) expectSameBytes(job.canvas.get(), job.canvasWidth, job.canvasHeight, lodePngDeflateToo);
}

}  // namespace

TEST(GrayPng, JobsMatchLodePng) {
    expectJobSameBytes(fs::path(GCODE_SOURCE_DIR) / "examples" / "sample.gcode", 2, true);
    // 1-bit gray and a 2-bit palette (the sample is 8-bit gray).
    for (const char* name : {"corpus/laserburn__lightbundimage.gcode", "corpus/universalbit__tsq_lb.gcode"}) {
        const fs::path path = fs::path(GCODE_CORPUS_DIR) / name;
        if (fs::exists(path)) expectJobSameBytes(path, 2, true);
    }
    resetJobState();
}

// The slow check: every job file in the directories GCODE_GRAY_PNG_JOBS
// names (separated by ':'), at the scale GCODE_GRAY_PNG_SCALE (default 2).
TEST(GrayPng, EveryJobInNamedDirectoriesMatchesLodePng) {
    const char* list = std::getenv("GCODE_GRAY_PNG_JOBS");
    if (!list) GTEST_SKIP() << "set GCODE_GRAY_PNG_JOBS to directories of job files";
    const char* scaleText = std::getenv("GCODE_GRAY_PNG_SCALE");
    const double scale = scaleText ? std::atof(scaleText) : 2.0;
    size_t jobs = 0;
    std::string rest = list;
    while (!rest.empty()) {
        const size_t colon = rest.find(':');
        const fs::path dir = rest.substr(0, colon);
        rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
        std::vector<fs::path> files;
        for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
            const std::string ext = entry.path().extension().string();
            if (entry.is_regular_file() && ext != ".md" && ext != ".ok") files.push_back(entry.path());
        }
        std::sort(files.begin(), files.end());
        for (const fs::path& file : files) {
            expectJobSameBytes(file, scale, false);
            ++jobs;
        }
    }
    std::printf("%zu jobs compared at scale %g\n", jobs, scale);
    resetJobState();
}
