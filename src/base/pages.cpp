/*
 * Maps zero-filled pages straight from the operating system and unmaps them, with optional huge
 * page advice that leaves the contents alone.
 */
#include "base/pages.h"

#include <cstdint>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#endif

void* allocatePages(size_t bytes) {
    // mmap rejects a zero length, so an empty request still gets a page; freePages makes the same
    // substitution.
    if (bytes == 0) bytes = 1;
#if defined(_WIN32)
    return VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
#else
    void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return memory == MAP_FAILED ? nullptr : memory;
#endif
}

void freePages(void* memory, size_t bytes) {
    if (!memory) return;
#if defined(_WIN32)
    (void)bytes;
    // MEM_RELEASE requires size 0 and frees the whole reservation.
    VirtualFree(memory, 0, MEM_RELEASE);
#else
    munmap(memory, bytes == 0 ? 1 : bytes);
#endif
}

void adviseHugePages(void* memory, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr uintptr_t kHugePage = uintptr_t(2) << 20;
    // Start rounds up, end down: 5 MiB at address 3 MiB advises 4 to 8 MiB.
    const uintptr_t start = (reinterpret_cast<uintptr_t>(memory) + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(memory) + bytes) & ~(kHugePage - 1);
    if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
    (void)memory;
    (void)bytes;
#endif
}
