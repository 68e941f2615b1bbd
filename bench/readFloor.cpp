// The read floor: reads a file twice in large blocks and counts line feeds,
// the least any two-pass reader of the file must do. Prints the seconds of
// both reads and the line count.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: readFloor FILE\n");
        return 2;
    }
    const size_t block = size_t(1) << 20;
    std::unique_ptr<char[]> buffer(new char[block]);
    auto start = std::chrono::steady_clock::now();
    unsigned long long lines = 0;
    for (int pass = 0; pass < 2; ++pass) {
        FILE* file = std::fopen(argv[1], "rb");
        if (!file) {
            std::perror(argv[1]);
            return 1;
        }
        lines = 0;
        size_t got;
        while ((got = std::fread(buffer.get(), 1, block, file)) > 0) {
            const char* p = buffer.get();
            const char* end = p + got;
            while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)))) != nullptr) {
                ++lines;
                ++p;
            }
        }
        std::fclose(file);
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.6f %llu\n", seconds, lines);
    return 0;
}
