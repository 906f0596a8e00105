// SPDX-License-Identifier: MIT
#include "payload_pace.hpp"

#include <algorithm>
#include <ctime>

namespace velmo::tool {

namespace {

constexpr std::chrono::nanoseconds kByteTime{VELMO_LINE_BYTE_NS};
// How far ahead of its line a writer may be (147 ms of the line): ahead
// by more, it waits until it is kCatchUp bytes less ahead, so that a wait
// serves that many bytes.
constexpr int64_t kMostAhead = 128;
constexpr int64_t kCatchUp = 32;

// Sleeps once: a signal (Ctrl-C passed on to the thread) ends it early.
void sleep_once(std::chrono::nanoseconds wait) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
    const timespec span{static_cast<time_t>(seconds.count()),
                        static_cast<long>((wait - seconds).count())};
    nanosleep(&span, nullptr);
}

} // namespace

void PayloadWriter::progress(RecordView record) {
    const std::chrono::nanoseconds wait = wait_after(record, Clock::now());
    if (wait.count() > 0) sleep_once(wait);
}

std::chrono::nanoseconds PayloadWriter::wait_after(RecordView record, Clock::time_point now) {
    if (pace_ == nullptr) return {};
    if (record.status() == Status::sending_header) {
        if (record.transmitted() == 0) header_began_ = now;
        return {};
    }
    if (record.status() != Status::sending_data) {
        ended();
        return {};
    }
    if (!in_payload_) payload_began(record, now);
    ++written_;
    if (!device_keeps_pace_ || !pace_->crowded()) return {};
    // The first payload byte went on the line as the payload began.
    const auto carried = static_cast<int64_t>((now - payload_began_) / kByteTime) + 1;
    const int64_t ahead = static_cast<int64_t>(written_) - carried;
    if (ahead <= kMostAhead) return {};
    // A writer that was far ahead before the crowd came waits a step at a
    // time, so that Ctrl-C is seen between them.
    return std::min(ahead - kMostAhead + kCatchUp, kCatchUp) * kByteTime;
}

// A device that keeps the line's pace answers the header once the line has
// carried it; one that answered in less than half that time takes bytes as
// they come.
void PayloadWriter::payload_began(RecordView record, Clock::time_point now) {
    const auto header_time = kByteTime * static_cast<int64_t>(record.rawheader().size());
    device_keeps_pace_ = now - header_began_ >= header_time / 2;
    payload_began_ = now;
    written_ = 0;
    in_payload_ = true;
    pace_->began();
}

void PayloadWriter::ended() {
    if (pace_ == nullptr || !in_payload_) return;
    in_payload_ = false;
    pace_->ended();
}

} // namespace velmo::tool
