// SPDX-License-Identifier: MIT
// Which devices begin a round, from what each look at the folders finds:
// a round for each device as it is plugged in, a new one when it is plugged
// in again, never two at once on one device. No threads, no folders: the
// caller hands it each look's devices and the time of the look.
#ifndef VELMO_TOOL_ROUND_PLAN_HPP
#define VELMO_TOOL_ROUND_PLAN_HPP

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "round_report.hpp"
#include "watched_ports.hpp"

namespace velmo::tool {

struct RoundRules {
    DeviceFilter filter;
    bool once = false; // each device (by its stable name) one round
    // Only these devices, each once; the watch ends when each had its round.
    std::optional<std::vector<FailedDevice>> only;
    // Received records go into a folder of DIR per round (empty: send).
    std::filesystem::path dir;
    bool force = false; // every round of a device into DIR/NAME, replacing files
};

// How long a USB node may go without a stable name before it is taken by
// its node's name: udev makes the name within milliseconds, when it makes
// one.
constexpr auto kUnnamedWait = std::chrono::milliseconds(500);

class RoundPlan {
  public:
    using Clock = std::chrono::steady_clock;

    explicit RoundPlan(const RoundRules& rules);

    // The devices `present` at a look at `now` whose round begins now, by
    // their places in `present`.
    std::vector<std::size_t> look(const std::vector<PresentDevice>& present, Clock::time_point now);
    // The round on the device of stable name `name` (`serial`) has ended,
    // well (`succeeded`: the device was there at its end) or not.
    void ended(const std::string& name, const std::string& serial, bool succeeded);
    // The devices of the last look, by their places in its `present`, that
    // were plugged in again after their round and get no other (--once):
    // each named once for each time it comes.
    const std::vector<std::size_t>& left_alone() const { return left_alone_; }
    // True once the devices to retry each had their round.
    bool done() const;
    // A USB node held back for its stable name is looked at again each time.
    bool waiting_for_a_name() const { return !unnamed_since_.empty(); }

  private:
    // What the plan knows of each device, by its stable name, since a look
    // first found it.
    struct Seen {
        bool present = false;  // at the last look
        unsigned unplugs = 0;  // times it went away
        unsigned ended_at = 0; // `unplugs` when its last round ended
        bool going = false;    // a round is going on it
        std::string node;      // the node of that round
        bool had_round = false;
        bool gone_when_ended = false; // absent at the last look when its round ended
    };

    bool wanted(const PresentDevice& device) const;
    bool may_begin(const PresentDevice& device, const Seen& seen) const;
    bool still_unnamed(const PresentDevice& device, Clock::time_point now);
    void count_unplugs(const std::vector<PresentDevice>& present);

    DeviceFilter filter_;
    bool once_;
    std::optional<std::vector<FailedDevice>> only_;
    std::map<std::string, Seen, std::less<>> seen_;
    std::vector<bool> retried_;           // of only_
    std::vector<std::size_t> left_alone_; // of the last look
    // USB nodes seen without a stable name yet: udev makes the name a moment
    // after the node. Held back until it comes, or kUnnamedWait has passed.
    std::map<std::string, Clock::time_point> unnamed_since_;
};

} // namespace velmo::tool

#endif
