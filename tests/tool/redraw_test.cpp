// SPDX-License-Identifier: MIT
// The progress bar's redraw limit, on a clock the test drives.
#include <chrono>

#include <gtest/gtest.h>

#include "terminal.hpp"

using velmo::tool::RedrawLimiter;
using namespace std::chrono_literals;

namespace {

TEST(RedrawLimiter, DrawsAboutTenTimesASecondHoweverFastTheUpdates) {
    RedrawLimiter limiter;
    const auto start = RedrawLimiter::Clock::now();
    int draws = 0;
    // An update every 50 microseconds for two seconds.
    for (int i = 0; i < 40000; ++i) {
        if (limiter.should_draw(start + std::chrono::microseconds(50 * i))) ++draws;
    }
    EXPECT_GE(draws, 19);
    EXPECT_LE(draws, 21);
}

TEST(RedrawLimiter, DrawsTheFirstAndTheFinalStateAlways) {
    RedrawLimiter limiter;
    const auto t = RedrawLimiter::Clock::now();
    EXPECT_TRUE(limiter.should_draw(t));
    EXPECT_FALSE(limiter.should_draw(t + 1ms));
    EXPECT_TRUE(limiter.should_draw(t + 2ms, true));
    EXPECT_FALSE(limiter.should_draw(t + 3ms));
    limiter.reset();
    EXPECT_TRUE(limiter.should_draw(t + 4ms));
}

TEST(RedrawLimiter, ASlowLineIsDrawnAtEveryUpdate) {
    RedrawLimiter limiter;
    const auto t = RedrawLimiter::Clock::now();
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(limiter.should_draw(t + i * 150ms));
}

} // namespace
