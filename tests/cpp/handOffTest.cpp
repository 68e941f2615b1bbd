#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <new>
#include <stdexcept>
#include <vector>

#include "parallel/handOff.h"

namespace {

struct Numbered {
    uint64_t index;
};

void queue(HandOff<Numbered>& h, uint64_t index) {
    nextCommand(h).index = index;
    commitCommand(h);
}

// More commands than the four batches in flight hold, so the pass has to
// wait for the worker several times.
constexpr uint64_t kCommands = 5 * HandOff<Numbered>::kBatchCommands + 17;

}  // namespace

TEST(HandOff, RunsEveryCommandInOrder) {
    std::vector<uint64_t> seen;
    HandOff<Numbered>* h = startHandOff<Numbered>([&seen](const Numbered& n) { seen.push_back(n.index); });
    ASSERT_NE(h, nullptr);
    for (uint64_t i = 0; i < kCommands; ++i) {
        queue(*h, i);
        // A drain in the middle sees everything so far: with part of a batch
        // queued, and right after a whole one was handed over (a worker that
        // waits for a second batch must run the first one then).
        if (i == 1000 || i == 2 * HandOff<Numbered>::kBatchCommands - 1) {
            drainHandOff(*h);
            EXPECT_EQ(seen.size(), i + 1);
        }
    }
    EXPECT_EQ(finishHandOff(h), nullptr);
    EXPECT_EQ(h, nullptr);
    ASSERT_EQ(seen.size(), kCommands);
    for (uint64_t i = 0; i < kCommands; ++i) ASSERT_EQ(seen[i], i);
}

// Running out of memory on the worker (the timing run's points) must reach
// the pass's thread, and neither side may wait forever for the other.
TEST(HandOff, WhatTheWorkerThrowsReachesTheFinish) {
    uint64_t ran = 0;
    HandOff<Numbered>* h = startHandOff<Numbered>([&ran](const Numbered& n) {
        if (n.index == 3000) throw std::bad_alloc();
        ++ran;
    });
    ASSERT_NE(h, nullptr);
    for (uint64_t i = 0; i < kCommands; ++i) queue(*h, i);
    const std::exception_ptr error = finishHandOff(h);
    ASSERT_NE(error, nullptr);
    EXPECT_THROW(std::rethrow_exception(error), std::bad_alloc);
    EXPECT_EQ(ran, 3000u);  // nothing after the throw ran
    EXPECT_EQ(h, nullptr);
}

TEST(HandOff, FinishingWithNothingQueuedOrNothingStarted) {
    HandOff<Numbered>* h = startHandOff<Numbered>([](const Numbered&) { throw std::runtime_error("unused"); });
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(finishHandOff(h), nullptr);
    EXPECT_EQ(finishHandOff(h), nullptr);  // null: nothing to do
}
