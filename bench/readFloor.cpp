// Read floors: read a file twice in blocks of 1 MiB and count its line
// feeds. `readFloor FILE` finds every line feed with memchr, as a reader
// that visits each line must; `readFloor --vector FILE` counts them 16
// bytes at a time (the true floor: the least any two-pass reader of the
// file must do). Prints the seconds of both reads and the line count.
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

uint64_t countByMemchr(const char* p, const char* end) {
    uint64_t lines = 0;
    while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)))) != nullptr) {
        ++lines;
        ++p;
    }
    return lines;
}

uint64_t countVectorised(const char* p, const char* end) {
    uint64_t lines = 0;
#if defined(__SSE2__)
    const __m128i feed = _mm_set1_epi8('\n');
    for (; end - p >= 64; p += 64) {
        const __m128i a = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), feed);
        const __m128i b = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), feed);
        const __m128i c = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)), feed);
        const __m128i d = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)), feed);
        const uint64_t bits = uint64_t(uint32_t(_mm_movemask_epi8(a))) | uint64_t(uint32_t(_mm_movemask_epi8(b))) << 16 |
                              uint64_t(uint32_t(_mm_movemask_epi8(c))) << 32 |
                              uint64_t(uint32_t(_mm_movemask_epi8(d))) << 48;
        lines += static_cast<uint64_t>(std::popcount(bits));
    }
#endif
    for (; p < end; ++p) lines += *p == '\n';
    return lines;
}

}  // namespace

int main(int argc, char** argv) {
    const bool vector = argc == 3 && std::strcmp(argv[1], "--vector") == 0;
    if (argc != 2 && !vector) {
        std::fprintf(stderr, "usage: readFloor [--vector] FILE\n");
        return 2;
    }
    const char* path = argv[argc - 1];
    const size_t block = size_t(1) << 20;
    std::unique_ptr<char[]> buffer(new char[block]);
    auto start = std::chrono::steady_clock::now();
    unsigned long long lines = 0;
    for (int pass = 0; pass < 2; ++pass) {
        FILE* file = std::fopen(path, "rb");
        if (!file) {
            std::perror(path);
            return 1;
        }
        lines = 0;
        size_t got;
        while ((got = std::fread(buffer.get(), 1, block, file)) > 0) {
            lines += vector ? countVectorised(buffer.get(), buffer.get() + got)
                            : countByMemchr(buffer.get(), buffer.get() + got);
        }
        std::fclose(file);
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.6f %llu\n", seconds, lines);
    return 0;
}
