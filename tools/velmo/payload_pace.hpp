// SPDX-License-Identifier: MIT
// The pace of payloads going out to many devices at once.
//
// A pseudo-terminal takes a whole record as fast as the host writes it, a
// byte a call, and does not drain. A send to hundreds of devices at once
// then makes hundreds of threads write thousands of bytes each, long before
// their lines can carry them, all at the same moment: the cores go to the
// kernel's work of moving those bytes, and the threads that must go on now
// (one that has its device's answer, one that has not opened its line yet,
// the virtual devices themselves) wait behind them while lines stand idle.
// So while more payloads go out at once than there are cores, a writer that
// is well ahead of what its line has carried at 9600 baud waits until the
// line has caught up a little. A line that drains, or a remote one, never
// gets that far ahead; a device that answered the header sooner than the
// line could carry it takes bytes as fast as they come, and is not waited
// for either.
#ifndef VELMO_TOOL_PAYLOAD_PACE_HPP
#define VELMO_TOOL_PAYLOAD_PACE_HPP

#include <atomic>
#include <chrono>
#include <cstddef>

#include "velmo.hpp"

namespace velmo::tool {

// What the writers of one command share: how many payloads are going out.
class PayloadPace {
  public:
    // More payloads than `cores` at once make the writers keep pace.
    explicit PayloadPace(std::size_t cores) : cores_(cores) {}
    bool crowded() const { return writing_.load(std::memory_order_relaxed) > cores_; }
    void began() { writing_.fetch_add(1, std::memory_order_relaxed); }
    void ended() { writing_.fetch_sub(1, std::memory_order_relaxed); }

  private:
    const std::size_t cores_;
    std::atomic<std::size_t> writing_{0};
};

// One device's writer, told of each step of a transfer on its own thread.
class PayloadWriter {
  public:
    explicit PayloadWriter(PayloadPace* pace) : pace_(pace) {}
    ~PayloadWriter() { ended(); }
    PayloadWriter(const PayloadWriter&) = delete;
    PayloadWriter& operator=(const PayloadWriter&) = delete;

    using Clock = std::chrono::steady_clock;

    // After each byte of a record sent: waits (a few tens of milliseconds
    // at most) when the payload is far ahead of its line.
    void progress(RecordView record);
    // What progress() does at `now`: how long to wait before the next byte.
    std::chrono::nanoseconds wait_after(RecordView record, Clock::time_point now);
    // The record ended, or the transfer waits or stopped.
    void ended();

  private:
    void payload_began(RecordView record, Clock::time_point now);
    PayloadPace* pace_; // nullptr: never waits
    Clock::time_point header_began_{};
    Clock::time_point payload_began_{};
    uint64_t written_ = 0;    // payload bytes so far
    bool in_payload_ = false; // counted among the payloads going out
    bool device_keeps_pace_ = false;
};

} // namespace velmo::tool

#endif
