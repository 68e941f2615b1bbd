#include "raster/drawAhead.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "raster/canvas.h"

namespace {

struct DrawCommand {
    double x0, y0, x1, y1, gray;
    bool dot;
};

constexpr size_t kBatchCommands = 4096;
constexpr size_t kBatchSlots = 4;

struct DrawBatch {
    DrawCommand commands[kBatchCommands];
    size_t count = 0;
};

struct DrawRing {
    DrawBatch slots[kBatchSlots];
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t produced = 0;  // batches handed over
    uint64_t drawn = 0;     // batches drawn
    bool stopping = false;
    std::thread thread;
};

// Only the plotting pass's thread starts, feeds and stops the ring.
DrawRing* ring = nullptr;
DrawBatch* filling = nullptr;

void drawBatches(DrawRing& r) {
    std::unique_lock<std::mutex> lock(r.mutex);
    for (;;) {
        r.changed.wait(lock, [&] { return r.drawn < r.produced || r.stopping; });
        if (r.drawn == r.produced) return;  // stopping, and everything is drawn
        DrawBatch& batch = r.slots[r.drawn % kBatchSlots];
        lock.unlock();
        for (size_t i = 0; i < batch.count; ++i) {
            const DrawCommand& c = batch.commands[i];
            if (c.dot) {
                plotDot(c.x0, c.y0, c.gray);
            } else {
                plotLine(c.x0, c.y0, c.x1, c.y1, c.gray);
            }
        }
        lock.lock();
        ++r.drawn;
        r.changed.notify_all();
    }
}

// Hands the batch being filled to the drawing thread and takes a free one.
void handOver() {
    std::unique_lock<std::mutex> lock(ring->mutex);
    ++ring->produced;
    ring->changed.notify_all();
    ring->changed.wait(lock, [] { return ring->produced - ring->drawn < kBatchSlots; });
    filling = &ring->slots[ring->produced % kBatchSlots];
    filling->count = 0;
}

void queue(const DrawCommand& command) {
    filling->commands[filling->count++] = command;
    if (filling->count == kBatchCommands) handOver();
}

}  // namespace

bool startDrawing() {
    if (ring) return true;
    std::unique_ptr<DrawRing> fresh(new (std::nothrow) DrawRing);
    if (!fresh) return false;
    try {
        fresh->thread = std::thread(drawBatches, std::ref(*fresh));
    } catch (...) {
        return false;
    }
    ring = fresh.release();
    filling = &ring->slots[0];
    filling->count = 0;
    return true;
}

void drawLine(double x0, double y0, double x1, double y1, double gray) {
    if (!ring) {
        plotLine(x0, y0, x1, y1, gray);
        return;
    }
    queue({x0, y0, x1, y1, gray, false});
}

void drawDot(double x, double y, double gray) {
    if (!ring) {
        plotDot(x, y, gray);
        return;
    }
    queue({x, y, 0, 0, gray, true});
}

void drainDrawing() {
    if (!ring) return;
    if (filling->count != 0) handOver();
    std::unique_lock<std::mutex> lock(ring->mutex);
    ring->changed.wait(lock, [] { return ring->drawn == ring->produced; });
}

void finishDrawing() {
    if (!ring) return;
    drainDrawing();
    {
        std::lock_guard<std::mutex> lock(ring->mutex);
        ring->stopping = true;
        ring->changed.notify_all();
    }
    ring->thread.join();
    delete ring;
    ring = nullptr;
    filling = nullptr;
}
