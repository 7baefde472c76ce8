#include "platform/memory.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace wenlow {
namespace {

double residentMegabytes() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

// A burst of small allocations freed in a scrambled order (as a thousand requests leave it) stays
// resident until it is given back.
TEST(Memory, WhatABurstFreedGoesBackToTheSystem) {
#ifdef WENLOW_SANITIZED
    GTEST_SKIP() << "the sanitizer's allocator keeps its own heaps";
#endif
    const double before = residentMegabytes();
    // The last block stays: the heap cannot shrink from its top, only a trim gives the rest back.
    std::unique_ptr<char[]> last;
    std::thread burst([&last] {
        std::vector<std::unique_ptr<char[]>> blocks;
        for (int i = 0; i < 400000; ++i) {
            blocks.emplace_back(new char[400]);
            std::fill_n(blocks.back().get(), 400, char(i));
        }
        last = std::move(blocks.back());
        blocks.clear();
    });
    burst.join();
    ASSERT_GT(freeHeapBytes(), std::size_t(100) << 20) << "the burst's memory is held free";
    ASSERT_GT(residentMegabytes(), before + 100) << "and still resident";
    releaseFreedMemory();
    EXPECT_LT(residentMegabytes(), before + 40) << "given back";
}

TEST(Memory, TheReclaimerTrimsOnlyWhenMuchLiesFree) {
    std::size_t free = 1000;
    int trims = 0;
    MemoryReclaimer reclaimer({[&] { return free; }, [&] { ++trims; }}, 4096);
    reclaimer.check();
    EXPECT_EQ(trims, 0);
    free = 5000;
    reclaimer.check();
    EXPECT_EQ(trims, 1);
    EXPECT_EQ(reclaimer.trims(), 1);
    // The trim left the free chunks listed: checks do not trim again until that much more is freed.
    reclaimer.check();
    reclaimer.check();
    EXPECT_EQ(trims, 1);
    free = 5000 + 4097;
    reclaimer.check();
    EXPECT_EQ(trims, 2);
}

} // namespace
} // namespace wenlow
