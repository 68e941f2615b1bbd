// Memory for the buffers that live for one pass (the reading-ahead batches,
// the drawing and timing queues), taken from the system and given back to
// it as soon as they are freed. From the allocator, most of it stayed
// resident after the pass for reuse, and the PNG export's peak then sat on
// top of it.
#pragma once

#include <cstddef>
#include <memory>

// `bytes` of zeroed memory aligned to a page, or null.
void* allocatePages(size_t bytes);
// Gives back what allocatePages returned for the same `bytes`; null is ignored.
void freePages(void* memory, size_t bytes);

// Asks for 2 MiB pages for the whole 2 MiB pages inside `bytes` at `memory`:
// a big buffer written all over then takes a few hundred page faults instead
// of many thousands, and is given back as fast. A system without transparent
// huge pages ignores the advice.
void adviseHugePages(void* memory, size_t bytes);

struct PagesDeleter {
    size_t bytes = 0;
    void operator()(void* memory) const { freePages(memory, bytes); }
};

// An array of `count` trivially constructible T in pages of its own.
template <typename T>
using PageArray = std::unique_ptr<T[], PagesDeleter>;

template <typename T>
PageArray<T> allocatePageArray(size_t count) {
    const size_t bytes = count * sizeof(T);
    return PageArray<T>(static_cast<T*>(allocatePages(bytes)), PagesDeleter{bytes});
}
