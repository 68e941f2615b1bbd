#include "export/grayPng.h"

#include <algorithm>
#include <array>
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

#include "base/cores.h"
#include "base/pages.h"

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

// Two gray rows, each after a zero byte, the upper one zero before the
// first row: every pixel has a left, upper and upper-left neighbour, and the
// filters need no special first row or column (LodePNG's missing neighbours
// count as zero).
struct RowPair {
    Scratch scratch;
    uint8_t* cur = nullptr;
    uint8_t* up = nullptr;
    bool make(size_t width) {
        if (!scratch.make(2 * (width + 1))) return false;
        std::memset(scratch.bytes.get(), 0, 2 * (width + 1));
        up = scratch.bytes.get() + 1;
        cur = up + width + 1;
        return true;
    }
    // The current row becomes the upper one; the next row goes where the
    // upper one was.
    void next() { std::swap(cur, up); }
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

// The distinct values of some rows in the order they first appear, until
// there are more than 16: from then on the colour choice is 8-bit gray
// whatever follows (only the 16 multiples of 17 need fewer bits).
struct Values {
    uint8_t order[256];
    unsigned count = 0;
    bool gray = true;  // false when a pixel read is not opaque gray
};

// Values of rows first .. end - 1; `row` holds a row's gray bytes.
void listValues(const uint8_t* pixels, size_t width, size_t first, size_t end, uint8_t* row, Values& values) {
    bool seen[256] = {};
    auto look = [&](uint8_t value) {
        if (seen[value]) return;
        seen[value] = true;
        values.order[values.count++] = value;
    };
    for (size_t y = first; y < end && values.count <= 16; ++y) {
        if (!grayRow(pixels + y * width * 4, row, width)) {
            values.gray = false;
            return;
        }
        size_t x = 0;
#if defined(__SSE2__)
        // Most of a Canvas is runs of one value: a chunk of one value is one look.
        for (; x + 16 <= width; x += 16) {
            __m128i chunk;
            std::memcpy(&chunk, row + x, 16);
            if (_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, _mm_set1_epi8(char(row[x])))) == 0xFFFF) {
                look(row[x]);
            } else {
                for (size_t i = x; i < x + 16; ++i) look(row[i]);
            }
        }
#endif
        for (; x < width; ++x) look(row[x]);
    }
}

// How many bands of rows the passes over a width x height image split into.
unsigned bandCount(size_t width, size_t height) {
    if (width * height < kThreadedPixels) return 1;
    return unsigned(std::min<size_t>({usableCores(), kMaxBandThreads, height}));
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

// The current row of 8-bit gray, filtered with the type of smallest sum,
// into `out` (the type byte, then the row).
void filterRowMinSum(const RowPair& rows, size_t width, uint8_t* out) {
    const uint8_t* cur = rows.cur;
    const uint8_t* up = rows.up;
    // The left neighbours: one byte before each row is the zero column, so
    // x - 1 is never an index below 0 (size_t would wrap).
    const uint8_t* curLeft = cur - 1;
    const uint8_t* upLeft = up - 1;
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
            sums[type] += sumShare(type, filterByte(type, cur[tail], curLeft[tail], up[tail], upLeft[tail]));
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
    for (; x < width; ++x) out[x] = filterByte(best, cur[x], curLeft[x], up[x], upLeft[x]);
}

// Bytes with their bits in reverse order.
constexpr std::array<uint8_t, 256> kReversedBits = [] {
    std::array<uint8_t, 256> table{};
    for (unsigned byte = 0; byte < 256; ++byte) {
        for (unsigned bit = 0; bit < 8; ++bit) {
            if (byte & (1u << bit)) table[byte] |= uint8_t(0x80u >> bit);
        }
    }
    return table;
}();

// The current row at `depth` (1, 2 or 4) bits a pixel, each value mapped by
// `code`, the first pixel in the high bits and the last byte padded with zero
// bits, after filter type 0, into `out`. At 1 bit, `oneValue` is the value
// whose code is 1 (-1 when there is none).
void packRow(const RowPair& rows, size_t width, int depth, const uint8_t (&code)[256], int oneValue, uint8_t* out) {
    const uint8_t* cur = rows.cur;
    *out++ = 0;
    size_t x = 0;
#if defined(__SSE2__)
    if (depth == 1) {
        const __m128i one = _mm_set1_epi8(char(oneValue));
        for (; x + 16 <= width; x += 16) {
            const unsigned mask = oneValue < 0 ? 0u : unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(load(cur + x), one)));
            *out++ = kReversedBits[mask & 0xFF];
            *out++ = kReversedBits[mask >> 8];
        }
    }
#else
    (void)oneValue;
#endif
    const int perByte = 8 / depth;
    unsigned byte = 0;
    int filled = 0;
    for (; x < width; ++x) {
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
    const size_t columns = size_t(width), rows = size_t(height);
    const unsigned bands = bandCount(columns, rows);

    // The values in order of first appearance: those of each band in turn.
    Values bandValues[kMaxBandThreads];
    bool made[kMaxBandThreads] = {};
    inBands(rows, bands, [&](unsigned band, size_t first, size_t end) {
        Scratch row;
        made[band] = row.make(columns);
        if (made[band]) listValues(pixels, columns, first, end, row.bytes.get(), bandValues[band]);
    });
    uint8_t order[256];
    unsigned colours = 0;
    bool seen[256] = {};
    for (unsigned band = 0; band < bands; ++band) {
        const Values& values = bandValues[band];
        if (!made[band] || !values.gray) return false;
        for (unsigned i = 0; i < values.count; ++i) {
            if (seen[values.order[i]]) continue;
            seen[values.order[i]] = true;
            order[colours++] = values.order[i];
        }
    }

    // 1. The colour type and depth.
    int bits = 1;
    for (unsigned i = 0; i < colours; ++i) bits = std::max(bits, valueBits(order[i]));
    const int paletteBits = colours <= 2 ? 1 : colours <= 4 ? 2 : colours <= 16 ? 4 : 8;
    const bool palette = bits > paletteBits && columns * rows >= 2 * size_t(colours);
    const int depth = palette ? paletteBits : bits;
    // A gray value's palette index, or for low-depth gray its high bits.
    uint8_t code[256] = {};
    for (unsigned value = 0; value < 256; ++value) code[value] = uint8_t(value >> (8 - depth));
    if (palette) {
        for (unsigned i = 0; i < colours; ++i) code[order[i]] = uint8_t(i);
    }
    const int oneValue = !palette ? 255 : colours == 2 ? order[1] : -1;

    // 2. The filtered rows.
    const size_t lineBytes = (columns * size_t(depth) + 7) / 8;
    const size_t filteredBytes = rows * (lineBytes + 1);
    PageArray<uint8_t> filtered = allocatePageArray<uint8_t>(filteredBytes);
    if (!filtered) return false;
    adviseHugePages(filtered.get(), filteredBytes);  // written all over, then read once
    bool filteredAll[kMaxBandThreads] = {};
    inBands(rows, bands, [&](unsigned band, size_t first, size_t end) {
        RowPair pair;
        if (!pair.make(columns)) return;
        if (first > 0) {
            grayRow(pixels + (first - 1) * columns * 4, pair.cur, columns);  // the band above checks it
            pair.next();
        }
        for (size_t y = first; y < end; ++y) {
            // Rows past those listed are checked here.
            if (!grayRow(pixels + y * columns * 4, pair.cur, columns)) return;
            uint8_t* line = filtered.get() + y * (lineBytes + 1);
            if (depth == 8) {
                filterRowMinSum(pair, columns, line);
            } else {
                packRow(pair, columns, depth, code, oneValue, line);
            }
            pair.next();
        }
        filteredAll[band] = true;
    });
    for (unsigned band = 0; band < bands; ++band) {
        if (!filteredAll[band]) return false;
    }

    // 3. The zlib stream, as LodePNG calls it, and the chunks.
    unsigned char* stream = nullptr;
    size_t streamBytes = 0;
    unsigned status = 0;
    if (zlib.custom_zlib) {
        status = zlib.custom_zlib(&stream, &streamBytes, filtered.get(), filteredBytes, &zlib) ? 111 : 0;
    } else {
        status = lodepng_zlib_compress(&stream, &streamBytes, filtered.get(), filteredBytes, &zlib);
    }
    filtered.reset();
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
