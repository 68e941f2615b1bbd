#include "export/grayPng.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#ifdef GCODE_LIBDEFLATE
#include <libdeflate.h>
#endif
#define LODEPNG_NO_COMPILE_CPP
extern "C" {
#include "lodepng.h"
}

// What LodePNG does with an opaque gray RGBA image, step by step, and what
// this file does in its place:
//  1. Colour choice. Its statistics find no colour, no alpha and no colour
//     key; `bits` is the largest depth any value needs (1 for 0 and 255, 2
//     for multiples of 85, 4 for multiples of 17, else 8) and the palette
//     holds the distinct values in the order they first appear. A palette of
//     n colours has 1, 2, 4 or 8 bits (n <= 2, 4, 16, 256); it is chosen only
//     when it needs fewer bits than gray and the image has at least 2n
//     pixels. With at most 256 gray values that leaves palettes of 1, 2 or 4
//     bits; everything else is gray of `bits` bits.
//  2. Filters: none (type 0) on every row of a palette or of gray below 8
//     bits; for 8-bit gray, per row, the type whose sum is smallest (the
//     first of equal ones), summing bytes as they are for type 0 and
//     min(v, 255 - v) for the others.
//  3. One zlib stream through the compression settings, in one IDAT chunk,
//     after IHDR and, for a palette, PLTE (no tRNS: every entry is opaque).

namespace {

struct Scratch {
    std::unique_ptr<uint8_t[]> bytes;
    bool make(size_t size) {
        bytes.reset(new (std::nothrow) uint8_t[size]);
        return bytes != nullptr;
    }
};

// Gray rows with one zero byte before each and a zero row before the first,
// so that every pixel has a left, upper and upper-left neighbour and the
// filters need no special first row or column (LodePNG's missing neighbours
// count as zero). Row y of the image starts at row(y).
struct GrayImage {
    Scratch scratch;
    size_t width = 0, height = 0, stride = 0;
    const uint8_t* row(size_t y) const { return scratch.bytes.get() + (y + 1) * stride + 1; }
    uint8_t* row(size_t y) { return scratch.bytes.get() + (y + 1) * stride + 1; }
};

// Copies the first byte of each of `count` RGBA pixels to `gray`; false when
// a pixel is not opaque gray.
bool grayRow(const uint8_t* rgba, uint8_t* gray, size_t count) {
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i low = _mm_set1_epi32(0xFF);
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    __m128i same = _mm_set1_epi8(-1);
    for (; i + 16 <= count; i += 16) {
        __m128i r[4];
        for (int k = 0; k < 4; ++k) {
            __m128i v;
            std::memcpy(&v, rgba + 4 * i + 16 * k, 16);
            r[k] = _mm_and_si128(v, low);
            const __m128i expected = _mm_or_si128(
                _mm_or_si128(r[k], _mm_slli_epi32(r[k], 8)), _mm_or_si128(_mm_slli_epi32(r[k], 16), alpha));
            same = _mm_and_si128(same, _mm_cmpeq_epi8(v, expected));
        }
        const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(r[0], r[1]), _mm_packs_epi32(r[2], r[3]));
        std::memcpy(gray + i, &packed, 16);
    }
    if (_mm_movemask_epi8(same) != 0xFFFF) return false;
#endif
    for (; i < count; ++i) {
        const uint8_t* px = rgba + 4 * i;
        if (px[1] != px[0] || px[2] != px[0] || px[3] != 255) return false;
        gray[i] = px[0];
    }
    return true;
}

// The image as gray rows and the set of values in it; false when a pixel is
// not opaque gray.
bool readGray(const uint8_t* pixels, GrayImage& image, bool (&seen)[256]) {
    std::memset(seen, 0, sizeof seen);
    for (size_t y = 0; y < image.height; ++y) {
        uint8_t* gray = image.row(y);
        if (!grayRow(pixels + y * image.width * 4, gray, image.width)) return false;
        for (size_t x = 0; x < image.width; ++x) seen[gray[x]] = true;
    }
    return true;
}

// LodePNG's depth for a gray value.
int valueBits(unsigned value) {
    if (value == 0 || value == 255) return 1;
    if (value % 17 == 0) return value % 85 == 0 ? 2 : 4;
    return 8;
}

uint8_t paeth(int a, int b, int c) {
    int pa = std::abs(b - c);
    const int pb = std::abs(a - c);
    const int pc = std::abs(a + b - 2 * c);
    if (pb < pa) {
        a = b;
        pa = pb;
    }
    return uint8_t(pc < pa ? c : a);
}

// Filter `type` of byte x with left a, upper b and upper-left c.
uint8_t filterByte(int type, uint8_t x, uint8_t a, uint8_t b, uint8_t c) {
    switch (type) {
        case 1: return uint8_t(x - a);
        case 2: return uint8_t(x - b);
        case 3: return uint8_t(x - ((a + b) >> 1));
        case 4: return uint8_t(x - paeth(a, b, c));
        default: return x;
    }
}

// A filtered byte's share of the row sum.
unsigned sumShare(int type, uint8_t v) {
    return type == 0 || v < 128 ? v : 255u - v;
}

#if defined(__SSE2__)
__m128i load(const uint8_t* p) {
    __m128i v;
    std::memcpy(&v, p, 16);
    return v;
}

__m128i select(__m128i mask, __m128i ifSet, __m128i ifClear) {
    return _mm_or_si128(_mm_and_si128(mask, ifSet), _mm_andnot_si128(mask, ifClear));
}

// paeth() on eight 16-bit lanes.
__m128i paethLanes(__m128i a, __m128i b, __m128i c) {
    const __m128i zero = _mm_setzero_si128();
    auto absolute = [&](__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(zero, v)); };
    const __m128i pa = absolute(_mm_sub_epi16(b, c));
    const __m128i pb = absolute(_mm_sub_epi16(a, c));
    const __m128i pc = absolute(_mm_sub_epi16(_mm_add_epi16(a, b), _mm_add_epi16(c, c)));
    const __m128i bFirst = _mm_cmplt_epi16(pb, pa);
    const __m128i best = select(bFirst, b, a);
    return select(_mm_cmplt_epi16(pc, _mm_min_epi16(pa, pb)), c, best);
}

__m128i paethPredict(__m128i a, __m128i b, __m128i c) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i lo = paethLanes(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero), _mm_unpacklo_epi8(c, zero));
    const __m128i hi = paethLanes(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero), _mm_unpackhi_epi8(c, zero));
    return _mm_packus_epi16(lo, hi);
}

// The floor of (a + b) / 2 per byte: the rounded-up mean less the odd bit.
__m128i meanDown(__m128i a, __m128i b) {
    return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
}

__m128i filterChunk(int type, __m128i x, __m128i a, __m128i b, __m128i c) {
    switch (type) {
        case 1: return _mm_sub_epi8(x, a);
        case 2: return _mm_sub_epi8(x, b);
        case 3: return _mm_sub_epi8(x, meanDown(a, b));
        case 4: return _mm_sub_epi8(x, paethPredict(a, b, c));
        default: return x;
    }
}

// sumShare() of 16 differences, added up in two 64-bit lanes.
__m128i differenceSum(__m128i v) {
    return _mm_sad_epu8(_mm_min_epu8(v, _mm_xor_si128(v, _mm_set1_epi8(-1))), _mm_setzero_si128());
}
#endif

// Row `y` of 8-bit gray, filtered with the type of smallest sum, into `out`
// (the type byte, then the row).
void filterRowMinSum(const GrayImage& image, size_t y, uint8_t* out) {
    const uint8_t* cur = image.row(y);
    const uint8_t* up = cur - image.stride;
    const size_t width = image.width;
    uint64_t sums[5] = {0, 0, 0, 0, 0};
    size_t x = 0;
#if defined(__SSE2__)
    __m128i lanes[5];
    for (__m128i& lane : lanes) lane = _mm_setzero_si128();
    for (; x + 16 <= width; x += 16) {
        const __m128i v = load(cur + x), a = load(cur + x - 1), b = load(up + x), c = load(up + x - 1);
        lanes[0] = _mm_add_epi64(lanes[0], _mm_sad_epu8(v, _mm_setzero_si128()));
        lanes[1] = _mm_add_epi64(lanes[1], differenceSum(_mm_sub_epi8(v, a)));
        lanes[2] = _mm_add_epi64(lanes[2], differenceSum(_mm_sub_epi8(v, b)));
        lanes[3] = _mm_add_epi64(lanes[3], differenceSum(_mm_sub_epi8(v, meanDown(a, b))));
        lanes[4] = _mm_add_epi64(lanes[4], differenceSum(_mm_sub_epi8(v, paethPredict(a, b, c))));
    }
    for (int type = 0; type < 5; ++type) {
        uint64_t halves[2];
        std::memcpy(halves, &lanes[type], 16);
        sums[type] = halves[0] + halves[1];
    }
#endif
    for (size_t tail = x; tail < width; ++tail) {
        for (int type = 0; type < 5; ++type) {
            sums[type] += sumShare(type, filterByte(type, cur[tail], cur[tail - 1], up[tail], up[tail - 1]));
        }
    }
    int best = 0;
    for (int type = 1; type < 5; ++type) {
        if (sums[type] < sums[best]) best = type;
    }
    out[0] = uint8_t(best);
    ++out;
    x = 0;
#if defined(__SSE2__)
    for (; x + 16 <= width; x += 16) {
        const __m128i filtered = filterChunk(best, load(cur + x), load(cur + x - 1), load(up + x), load(up + x - 1));
        std::memcpy(out + x, &filtered, 16);
    }
#endif
    for (; x < width; ++x) out[x] = filterByte(best, cur[x], cur[x - 1], up[x], up[x - 1]);
}

// Row `y` at `depth` (1, 2 or 4) bits a pixel, each value mapped by `code`,
// the first pixel in the high bits and the last byte padded with zero bits,
// after filter type 0, into `out`.
void packRow(const GrayImage& image, size_t y, int depth, const uint8_t (&code)[256], uint8_t* out) {
    const uint8_t* cur = image.row(y);
    const int perByte = 8 / depth;
    *out++ = 0;
    unsigned byte = 0;
    int filled = 0;
    for (size_t x = 0; x < image.width; ++x) {
        byte = (byte << depth) | code[cur[x]];
        if (++filled == perByte) {
            *out++ = uint8_t(byte);
            byte = 0;
            filled = 0;
        }
    }
    if (filled) *out = uint8_t(byte << (depth * (perByte - filled)));
}

// Appends a chunk: length, type, data and the CRC of type and data.
void appendChunk(std::vector<unsigned char>& out, const char* type, const uint8_t* data, size_t size) {
    const size_t start = out.size();
    const uint32_t length = uint32_t(size);
    const unsigned char head[8] = {uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length),
                                   uint8_t(type[0]),      uint8_t(type[1]),      uint8_t(type[2]),     uint8_t(type[3])};
    out.insert(out.end(), head, head + 8);
    if (size) out.insert(out.end(), data, data + size);
#ifdef GCODE_LIBDEFLATE
    const uint32_t crc = libdeflate_crc32(0, out.data() + start + 4, size + 4);
#else
    const uint32_t crc = lodepng_crc32(out.data() + start + 4, size + 4);
#endif
    const unsigned char tail[4] = {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)};
    out.insert(out.end(), tail, tail + 4);
}

}  // namespace

bool encodeGrayPng(std::vector<unsigned char>& out, const uint8_t* pixels, int32_t width, int32_t height,
                   const LodePNGCompressSettings& zlib, unsigned& error) {
    if (!pixels || width <= 0 || height <= 0) return false;
    GrayImage image;
    image.width = size_t(width);
    image.height = size_t(height);
    image.stride = image.width + 1;
    // 16 bytes of slack: a vector load of a row's last pixels may reach past it.
    const size_t grayBytes = (image.height + 1) * image.stride + 16;
    if (!image.scratch.make(grayBytes)) return false;
    std::memset(image.scratch.bytes.get(), 0, image.stride);
    for (size_t y = 0; y < image.height; ++y) image.row(y)[-1] = 0;
    std::memset(image.scratch.bytes.get() + grayBytes - 16, 0, 16);
    bool seen[256];
    if (!readGray(pixels, image, seen)) return false;

    // 1. The colour type and depth.
    unsigned colours = 0;
    int bits = 1;
    for (unsigned value = 0; value < 256; ++value) {
        if (!seen[value]) continue;
        ++colours;
        if (valueBits(value) > bits) bits = valueBits(value);
    }
    const int paletteBits = colours <= 2 ? 1 : colours <= 4 ? 2 : colours <= 16 ? 4 : 8;
    const bool palette = bits > paletteBits && image.width * image.height >= 2 * size_t(colours);
    const int depth = palette ? paletteBits : bits;

    // The palette in order of first appearance; code[] maps a gray value to
    // its index, or for low-depth gray to its high bits.
    uint8_t order[256] = {};
    uint8_t code[256] = {};
    unsigned found = 0;
    if (palette) {
        bool listed[256] = {};
        for (size_t y = 0; y < image.height && found < colours; ++y) {
            const uint8_t* cur = image.row(y);
            for (size_t x = 0; x < image.width && found < colours; ++x) {
                if (listed[cur[x]]) continue;
                listed[cur[x]] = true;
                code[cur[x]] = uint8_t(found);
                order[found++] = cur[x];
            }
        }
    } else {
        for (unsigned value = 0; value < 256; ++value) code[value] = uint8_t(value >> (8 - depth));
    }

    // 2. The filtered rows.
    const size_t lineBytes = (image.width * size_t(depth) + 7) / 8;
    Scratch filtered;
    const size_t filteredBytes = image.height * (lineBytes + 1);
    if (!filtered.make(filteredBytes)) return false;
    for (size_t y = 0; y < image.height; ++y) {
        uint8_t* line = filtered.bytes.get() + y * (lineBytes + 1);
        if (depth == 8) {
            filterRowMinSum(image, y, line);
        } else {
            packRow(image, y, depth, code, line);
        }
    }
    image.scratch.bytes.reset();

    // 3. The zlib stream, as LodePNG calls it, and the chunks.
    unsigned char* stream = nullptr;
    size_t streamBytes = 0;
    unsigned status = 0;
    if (zlib.custom_zlib) {
        status = zlib.custom_zlib(&stream, &streamBytes, filtered.bytes.get(), filteredBytes, &zlib) ? 111 : 0;
    } else {
        status = lodepng_zlib_compress(&stream, &streamBytes, filtered.bytes.get(), filteredBytes, &zlib);
    }
    filtered.bytes.reset();
    if (status == 0 && streamBytes > 2147483647u) status = 77;  // LodePNG's limit on a chunk's length
    if (status != 0) {
        std::free(stream);
        error = status;
        return true;
    }
    std::vector<unsigned char> png;
    png.reserve(8 + 25 + (palette ? 12 + 3 * colours : 0) + 12 + streamBytes + 12);
    const unsigned char signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    png.insert(png.end(), signature, signature + 8);
    const uint32_t w = uint32_t(width), h = uint32_t(height);
    const uint8_t header[13] = {uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w),
                                uint8_t(h >> 24), uint8_t(h >> 16), uint8_t(h >> 8), uint8_t(h),
                                uint8_t(depth),   uint8_t(palette ? LCT_PALETTE : LCT_GREY), 0, 0, 0};
    appendChunk(png, "IHDR", header, sizeof header);
    if (palette) {
        uint8_t entries[3 * 256];
        for (unsigned i = 0; i < colours; ++i) std::memset(entries + 3 * i, order[i], 3);
        appendChunk(png, "PLTE", entries, 3 * colours);
    }
    appendChunk(png, "IDAT", stream, streamBytes);
    std::free(stream);
    appendChunk(png, "IEND", nullptr, 0);
    out = std::move(png);
    error = 0;
    return true;
}
