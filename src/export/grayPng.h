// PNG encoding of an opaque gray image without LodePNG's general path: the
// bytes are those LodePNG writes for it with the settings of encodePng.
#pragma once

#include <cstdint>
#include <vector>

struct LodePNGCompressSettings;

// When all width x height RGBA pixels are opaque gray (R = G = B, alpha 255),
// encodes them into `out` byte for byte as lodepng_encode does with RGBA
// 8-bit in and out, every other setting at its default and `zlib` as its
// compression settings (custom_zlib honoured), sets `error` to 0 or
// LodePNG's code for the failure (then `out` is unchanged) and returns true.
// Returns false without touching `out` or `error` for any other image, an
// empty one included, or when its scratch memory cannot be had: the caller
// then encodes it with LodePNG.
bool encodeGrayPng(std::vector<unsigned char>& out, const uint8_t* pixels, int32_t width, int32_t height,
                   const LodePNGCompressSettings& zlib, unsigned& error);
