// Linked into the Linux prebuilds only, which are linked against an older C
// library than the compiler's own libstdc++ was built with: the two symbols
// that libstdc++ takes from a newer glibc, defined here (hidden) so that the
// add-on loads on glibc 2.25 and later.
#include <sys/random.h>

#include <cstddef>
#include <cstdint>

extern "C" {

// glibc 2.32: libstdc++ skips atomic reference counts while this is set.
// Never set: always atomic, as before glibc had it.
__attribute__((visibility("hidden"))) char __libc_single_threaded = 0;

// glibc 2.36: std::random_device may draw from it; getrandom is 2.25.
__attribute__((visibility("hidden"))) uint32_t arc4random() {
    uint32_t value = 0;
    while (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
    }
    return value;
}

}  // extern "C"
