#include "monitoring/read_backoff.h"

#include <gtest/gtest.h>

namespace wenlow {
namespace {

using namespace std::chrono_literals;
using TimePoint = ReadBackoff::TimePoint;

const TimePoint kStart{std::chrono::seconds(1'800'000'000)};

// The rest after n expiries in a row: none after one, then the first wait, doubled with each further
// expiry up to its cap; a change of the file shortens it, never lengthens it.
TEST(ReadBackoff, RestsOnlyAfterRepeatedExpiriesAndDoublesUpToItsCap) {
    struct Case {
        int expiries;
        bool changed;
        std::chrono::seconds rest;
    };
    for (const Case c : {Case{1, false, 0s}, Case{1, true, 0s}, Case{2, true, 10s}, Case{2, false, 60s},
                         Case{3, true, 20s}, Case{3, false, 120s}, Case{4, true, 40s}, Case{5, true, 60s},
                         Case{12, true, 60s}, Case{5, false, 480s}, Case{6, false, 900s}, Case{40, false, 900s}}) {
        SCOPED_TRACE(testing::Message() << c.expiries << (c.changed ? " changed" : " unchanged"));
        ReadBackoff backoff;
        TimePoint at = kStart;
        for (int i = 0; i < c.expiries; ++i)
            backoff.expired(at += 1s);
        EXPECT_EQ(backoff.wait(c.changed), c.rest);
        EXPECT_EQ(backoff.resting(), c.rest > 0s);
        if (c.rest > 0s) {
            EXPECT_FALSE(backoff.mayRead(at + c.rest - 1s, c.changed));
        }
        EXPECT_TRUE(backoff.mayRead(at + c.rest, c.changed));
    }
}

TEST(ReadBackoff, AReadMadeInTimeEndsTheRow) {
    ReadBackoff backoff;
    backoff.expired(kStart);
    backoff.expired(kStart + 1s);
    backoff.expired(kStart + 2s);
    ASSERT_FALSE(backoff.mayRead(kStart + 3s, true));
    backoff.completed();
    EXPECT_TRUE(backoff.mayRead(kStart + 3s, false));
    backoff.expired(kStart + 4s);
    EXPECT_TRUE(backoff.mayRead(kStart + 4s, false)) << "a single expiry after the row ended rests nothing";
    backoff.expired(kStart + 5s);
    EXPECT_EQ(backoff.wait(true), 10s) << "the waits start again from the first";
}

// A wall clock set back must not make a rest last until it has caught up again.
TEST(ReadBackoff, AClockSetBackRestsNoLongerThanTheWait) {
    ReadBackoff backoff;
    backoff.expired(kStart);
    backoff.expired(kStart);
    const TimePoint earlier = kStart - 24h;
    EXPECT_FALSE(backoff.mayRead(earlier, true));
    EXPECT_FALSE(backoff.mayRead(earlier + 9s, true));
    EXPECT_TRUE(backoff.mayRead(earlier + 10s, true));
}

} // namespace
} // namespace wenlow
