// The ordered hand-off of small commands from the plotting pass's thread to
// one worker thread of its own (the drawing and the timing threads); the
// contract it keeps is in passThreads.h.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

#include "base/pages.h"
#include "base/streaming.h"

// The pass fills a batch of commands and hands it over whole, so the lock is
// taken once per batch, not once per command. The worker runs the commands
// in the order they were queued. Four batches in flight: when the worker
// falls behind, the pass waits for a free one. A worker that ran out of work
// sleeps until two batches wait (or the pass drains or stops it): a worker
// faster than the pass would otherwise be woken for every batch, and each
// wake costs the pass's thread several microseconds here.
template <typename Command>
struct HandOff {
    static constexpr size_t kBatchCommands = 4096;
    static constexpr size_t kSlots = 4;
    static constexpr uint64_t kWakeBatches = 2;
    struct Batch {
        Command commands[kBatchCommands];
        size_t count = 0;
    };
    Batch slots[kSlots];
    Batch* filling = &slots[0];  // only the pass's thread touches it
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t produced = 0;     // batches handed over
    uint64_t done = 0;         // batches run
    bool stopping = false;
    bool workerWaiting = false;  // the worker sleeps until kWakeBatches wait, a drain or the stop
    bool draining = false;       // the pass waits for every batch to be run
    std::exception_ptr error;  // the first thing the worker threw; it runs nothing after it
    std::thread thread;
};

namespace handOffDetail {

// With the lock held: whether a sleeping worker has reason to run.
template <typename Command>
bool workerWakes(const HandOff<Command>& h) {
    const uint64_t waiting = h.produced - h.done;
    return waiting >= h.kWakeBatches || (waiting > 0 && h.draining) || h.stopping;
}

template <typename Command, typename Run, typename End>
void work(HandOff<Command>& h, Run run, End batchEnd) {
    std::unique_lock<std::mutex> lock(h.mutex);
    for (;;) {
        if (h.done == h.produced) {
            h.workerWaiting = true;
            h.changed.wait(lock, [&] { return workerWakes(h); });
            h.workerWaiting = false;
            if (h.done == h.produced) return;  // stopping, and everything is run
        }
        auto& batch = h.slots[h.done % h.kSlots];
        const bool failed = h.error != nullptr;
        lock.unlock();
        std::exception_ptr error;
        if (!failed) {
            try {
                for (size_t i = 0; i < batch.count; ++i) run(batch.commands[i]);
                batchEnd();
            } catch (...) {
                error = std::current_exception();
            }
        }
        lock.lock();
        if (error) h.error = error;
        ++h.done;
        h.changed.notify_all();
    }
}

template <typename Command>
void release(HandOff<Command>* h) {
    h->~HandOff<Command>();
    freePages(h, sizeof(HandOff<Command>));
}

template <typename Command>
void handOver(HandOff<Command>& h) {
    streamingDone();
    std::unique_lock<std::mutex> lock(h.mutex);
    ++h.produced;
    if (h.workerWaiting && workerWakes(h)) h.changed.notify_all();
    h.changed.wait(lock, [&] { return h.produced - h.done < h.kSlots; });
    h.filling = &h.slots[h.produced % h.kSlots];
    h.filling->count = 0;
}

}  // namespace handOffDetail

// Starts a worker that calls run(command) for each command queued, and
// batchEnd() after each batch of them: a worker that collects commands of
// its own knows there that no more come until the next batch (the pass's
// drain and stop included). Null when memory or a thread cannot be had; the
// caller then runs commands itself.
template <typename Command, typename Run, typename End>
HandOff<Command>* startHandOff(Run run, End batchEnd) {
    void* memory = allocatePages(sizeof(HandOff<Command>));  // page-aligned, more than any command needs
    if (!memory) return nullptr;
    HandOff<Command>* h = new (memory) HandOff<Command>;
    try {
        h->thread = std::thread([h, run, batchEnd] { handOffDetail::work(*h, run, batchEnd); });
    } catch (...) {
        handOffDetail::release(h);
        return nullptr;
    }
    return h;
}

template <typename Command, typename Run>
HandOff<Command>* startHandOff(Run run) {
    return startHandOff<Command>(run, [] {});
}

// The slot the next command goes to: write it (with streaming stores, since
// the worker's core reads it next), then commit it.
template <typename Command>
inline Command& nextCommand(HandOff<Command>& h) {
    return h.filling->commands[h.filling->count];
}

template <typename Command>
inline void commitCommand(HandOff<Command>& h) {
    if (++h.filling->count == h.kBatchCommands) handOffDetail::handOver(h);
}


// Waits until every command queued so far has run.
template <typename Command>
void drainHandOff(HandOff<Command>& h) {
    if (h.filling->count != 0) handOffDetail::handOver(h);
    std::unique_lock<std::mutex> lock(h.mutex);
    h.draining = true;
    if (h.workerWaiting && handOffDetail::workerWakes(h)) h.changed.notify_all();
    h.changed.wait(lock, [&] { return h.done == h.produced; });
    h.draining = false;
}

// Runs what is queued, stops the worker and frees everything; h is null
// afterwards. Returns what the worker threw, if anything.
template <typename Command>
std::exception_ptr finishHandOff(HandOff<Command>*& h) {
    if (!h) return nullptr;
    drainHandOff(*h);
    {
        std::lock_guard<std::mutex> lock(h->mutex);
        h->stopping = true;
        h->changed.notify_all();
    }
    h->thread.join();
    std::exception_ptr error = h->error;
    handOffDetail::release(h);
    h = nullptr;
    return error;
}
