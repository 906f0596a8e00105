// SPDX-License-Identifier: MIT
// The progress bar's redraw limit, on a clock the test drives.
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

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
        // The 40000 calls span just under two seconds of made-up time, so no sleeping is needed.
        // Ten draws a second give about 20, with one either way allowed.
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
    // The second argument forces a draw for the final state, though only 2 ms have passed. The
    // next ordinary update is held back again until reset() forgets the last draw.
    EXPECT_TRUE(limiter.should_draw(t + 2ms, true));
    EXPECT_FALSE(limiter.should_draw(t + 3ms));
    limiter.reset();
    EXPECT_TRUE(limiter.should_draw(t + 4ms));
}

TEST(RedrawLimiter, ASlowLineIsDrawnAtEveryUpdate) {
    RedrawLimiter limiter;
    const auto t = RedrawLimiter::Clock::now();
    // Updates 150 ms apart are further apart than the limit of about 100 ms, so none is dropped.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(limiter.should_draw(t + i * 150ms));
}

} // namespace

namespace {

// Off a terminal the width comes from COLUMNS when it is a width at all;
// anything else there is the default 80, never a width of 0 or a huge one.
TEST(TerminalColumns, OffATerminalComeFromColumnsWhenItHoldsAWidth) {
    const int not_a_terminal = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(not_a_terminal, 0);
    const struct {
        const char* columns; // nullptr: unset
        std::size_t width;
    } cases[] = {{nullptr, 80}, {"", 80},      {"132", 132}, {"1", 1},     {"10000", 10000},
                 {"0", 80},     {"10001", 80}, {"12x", 80},  {"wide", 80}, {"-5", 80}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.columns == nullptr ? "unset" : c.columns);
        if (c.columns == nullptr) {
            unsetenv("COLUMNS");
        } else {
            setenv("COLUMNS", c.columns, 1);
        }
        EXPECT_EQ(velmo::tool::terminal_columns(not_a_terminal), c.width);
    }
    unsetenv("COLUMNS");
    close(not_a_terminal);
}

} // namespace
