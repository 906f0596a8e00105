// Limits how often a progress bar is drawn, however fast the line.
#ifndef VELMO_HW_REDRAW_HPP
#define VELMO_HW_REDRAW_HPP

#include <chrono>

namespace velmo::hw {

class RedrawLimiter {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kDefaultInterval{100}; // ten a second

    explicit RedrawLimiter(std::chrono::milliseconds interval = kDefaultInterval)
        : interval_(interval) {}

    // Whether to draw now: the first time, then once `interval` has passed
    // since the last draw. A final draw (the transfer ended) always happens.
    bool should_draw(Clock::time_point now, bool final = false);

    // The next transfer starts afresh.
    void reset() { drawn_ = false; }

  private:
    std::chrono::milliseconds interval_;
    bool drawn_ = false;
    Clock::time_point last_{};
};

} // namespace velmo::hw

#endif
