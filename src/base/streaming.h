// Stores for records that another thread reads next.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Records that a thread on another core reads next (a converted batch, a
// queued drawing or timing command) are written with streaming stores: a
// plain store would first fetch the cache line back from the core that read
// it last round, and the writer would stall on every line. Elsewhere than on
// x86-64 these are plain copies.

// Orders the streaming stores before whatever hands the records over (they
// are not ordered with other stores otherwise).
inline void streamingDone() {
#if defined(__SSE2__) && defined(__x86_64__)
    _mm_sfence();
#endif
}

// memcpy with streaming stores for the aligned middle of the target.
inline void copyStreaming(char* to, const char* from, size_t bytes) {
#if defined(__SSE2__) && defined(__x86_64__)
    const size_t head = (16 - (reinterpret_cast<uintptr_t>(to) & 15)) & 15;
    if (bytes >= head + 16) {
        std::memcpy(to, from, head);
        to += head;
        from += head;
        bytes -= head;
        for (; bytes >= 16; bytes -= 16, to += 16, from += 16) {
            _mm_stream_si128(reinterpret_cast<__m128i*>(to), _mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
        }
    }
#endif
    std::memcpy(to, from, bytes);
}

// Streams two 8-byte values to a 16-byte aligned address, put together in
// registers: a record written field by field and then loaded 16 bytes at a
// time would wait until those field stores have left the store buffer.
inline void streamPair(void* to, double low, double high) {
#if defined(__SSE2__) && defined(__x86_64__)
    _mm_stream_pd(static_cast<double*>(to), _mm_set_pd(high, low));
#else
    std::memcpy(to, &low, 8);
    std::memcpy(static_cast<char*>(to) + 8, &high, 8);
#endif
}

inline void streamPair(void* to, double low, uint64_t high) {
    streamPair(to, low, std::bit_cast<double>(high));
}

inline void streamPair(void* to, uint64_t low, uint64_t high) {
    streamPair(to, std::bit_cast<double>(low), high);
}
