// The read-ahead ring: batches that one reader fills in order, that any
// thread with nothing better to do converts, and that the caller consumes in
// order. See passThreads.h for the contract.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

#include "parallel/passThreads.h"

// Unlike HandOff, every batch is worked on by a third party (a converter)
// between its producer and its consumer, and the ring's slots hold large
// buffers that stay with their slot; so it keeps its own counters.
template <typename Batch, size_t kSlots>
struct BatchRing {
    Batch slots[kSlots];
    bool converted[kSlots] = {};  // the slot's batch holds its records
    size_t slotCount = kSlots;    // slots in use
    size_t converters = 0;        // converter threads started
    bool callerWaiting = false;   // the caller waits for the next batch to be handed over
    std::mutex mutex;
    // One condition each for the caller, the converters and the reader, so
    // that a change wakes only the thread that waits for it: with one for all,
    // every batch woke every thread.
    std::condition_variable forCaller;      // a batch handed over or converted
    std::condition_variable forConverters;  // a batch to convert
    std::condition_variable forReader;      // a slot free
    uint64_t produced = 0;  // batches handed over
    uint64_t claimed = 0;   // batches taken for conversion, in order
    uint64_t consumed = 0;  // batches executed
    bool finished = false;  // the reader is done
    bool abandoned = false; // the caller gave up (an exception, a cancel): stop as soon as possible
    std::exception_ptr readerError;  // what the reader threw (out of memory); the caller rethrows it
};

namespace batchRingDetail {

template <typename Ring>
void wakeEveryone(Ring& ring) {
    ring.forCaller.notify_all();
    ring.forConverters.notify_all();
    ring.forReader.notify_all();
}

}  // namespace batchRingDetail

// With the lock held: takes the oldest batch nobody converts yet, converts it
// (convert(batch)) without the lock, and tells the others. False when there is none.
template <typename Ring, typename Convert>
bool convertOne(Ring& ring, std::unique_lock<std::mutex>& lock, Convert convert) {
    if (ring.claimed == ring.produced || ring.abandoned) return false;
    const size_t slot = ring.claimed++ % ring.slotCount;
    lock.unlock();
    convert(ring.slots[slot]);
    lock.lock();
    ring.converted[slot] = true;  // published under the lock, with the records
    ring.forCaller.notify_one();
    return true;
}

// The reader: hands over the batch it filled (its stores done, streamingDone
// called) and returns the slot to fill next, or null when the caller gave up.
// Meanwhile it converts instead of waiting for a free slot, and always
// without converter threads; the batch the caller waits for is left to it.
template <typename Batch, size_t kSlots, typename Convert>
Batch* handOverBatch(BatchRing<Batch, kSlots>& ring, Convert convert) {
    std::unique_lock<std::mutex> lock(ring.mutex);
    ++ring.produced;
    ring.forConverters.notify_one();
    ring.forCaller.notify_one();
    for (;;) {
        if (ring.abandoned) return nullptr;
        const bool slotFree = ring.produced - ring.consumed < ring.slotCount;
        const bool callerTakesIt = ring.callerWaiting && ring.claimed == ring.consumed;
        if ((!slotFree || ring.converters == 0) && !callerTakesIt && convertOne(ring, lock, convert)) continue;
        if (slotFree) break;
        ring.forReader.wait(lock);
    }
    const size_t slot = ring.produced % ring.slotCount;
    ring.converted[slot] = false;
    return &ring.slots[slot];
}

// The reader, at the end of the file: hands over the last batch (possibly
// empty) unless it stopped early, then converts what is left.
template <typename Ring, typename Convert>
void finishReading(Ring& ring, bool handOverLast, Convert convert) {
    std::unique_lock<std::mutex> lock(ring.mutex);
    if (ring.abandoned) handOverLast = false;
    if (handOverLast) ++ring.produced;
    ring.finished = true;
    batchRingDetail::wakeEveryone(ring);
    if (!handOverLast) return;
    while (convertOne(ring, lock, convert)) {
    }
}

// The reader threw: it is done, and the caller has the exception once the
// threads are joined.
template <typename Ring>
void failReading(Ring& ring, std::exception_ptr error) {
    std::lock_guard<std::mutex> lock(ring.mutex);
    ring.readerError = error;
    ring.finished = true;
    batchRingDetail::wakeEveryone(ring);
}

// A converter thread: converts until the reader is done and nothing is left.
template <typename Ring, typename Convert>
void convertUntilFinished(Ring& ring, Convert convert) {
    std::unique_lock<std::mutex> lock(ring.mutex);
    for (;;) {
        if (convertOne(ring, lock, convert)) continue;
        if (ring.finished || ring.abandoned) return;
        ring.forConverters.wait(lock);
    }
}

// The caller: batch number `next` once it is converted (converting instead of
// waiting: that batch when nobody has taken it, else a later one), or null
// when the reader finished and every batch was consumed.
template <typename Batch, size_t kSlots, typename Convert>
Batch* awaitBatch(BatchRing<Batch, kSlots>& ring, uint64_t next, Convert convert) {
    std::unique_lock<std::mutex> lock(ring.mutex);
    ring.callerWaiting = true;
    ring.forCaller.wait(lock, [&] { return next < ring.produced || ring.finished; });
    ring.callerWaiting = false;
    if (next == ring.produced) return nullptr;
    const size_t slot = next % ring.slotCount;
    while (!ring.converted[slot]) {
        if (!convertOne(ring, lock, convert)) ring.forCaller.wait(lock);
    }
    return &ring.slots[slot];
}

// The caller executed the batch awaitBatch gave it: its slot is free.
template <typename Ring>
void releaseBatch(Ring& ring) {
    std::lock_guard<std::mutex> lock(ring.mutex);
    ++ring.consumed;
    ring.forReader.notify_one();
}

// The caller gives up: every thread stops as soon as it can.
template <typename Ring>
void abandonRing(Ring& ring) {
    std::lock_guard<std::mutex> lock(ring.mutex);
    ring.abandoned = true;
    batchRingDetail::wakeEveryone(ring);
}

// Starts the reader, read(), and up to `wanted` converters in passThreads.
// False when the reader cannot be started; fewer converters when they cannot.
template <typename Ring, typename Read, typename Convert>
bool startReadingThreads(Ring& ring, size_t wanted, Read read, Convert convert) {
    try {
        passThreads.reader = std::thread(read);
    } catch (...) {
        return false;  // no thread to be had: the caller reads alone
    }
    for (size_t i = 0; i < wanted && i < kMaxConverters; ++i) {
        // Not under the lock: the reader would wait for it while the thread is made.
        try {
            passThreads.converters[i] = std::thread([&ring, convert] { convertUntilFinished(ring, convert); });
        } catch (...) {
            break;  // fewer converters
        }
        std::lock_guard<std::mutex> lock(ring.mutex);
        ++ring.converters;
    }
    return true;
}
