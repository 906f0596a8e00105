// SPDX-License-Identifier: MIT
// Watch mode's rounds: a round for each device as it is plugged in, a new
// one when it is plugged in again, never two at once on one device.
#ifndef VELMO_TOOL_DEVICE_ROUNDS_HPP
#define VELMO_TOOL_DEVICE_ROUNDS_HPP

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "many_devices.hpp"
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

// The folder of a device's round under `dir`: DIR/NAME, or with NAME taken
// by an earlier round (of this run or another) the first of DIR/NAME.2,
// DIR/NAME.3, ... that is not there; with `force` always DIR/NAME.
std::filesystem::path round_folder(const std::filesystem::path& dir, const std::string& name,
                                   bool force);

class DeviceRounds final : public DeviceArrivals {
  public:
    DeviceRounds(const hardware::PortRoots& roots, RoundRules rules);

    std::vector<DeviceTarget> arrived(std::chrono::milliseconds most) override;
    void ended(const DeviceTarget& target, int exit_code) override;
    bool done() const override;

  private:
    bool wanted(const PresentDevice& device) const;
    bool may_begin(const PresentDevice& device) const;
    bool still_unnamed(const PresentDevice& device);
    std::vector<DeviceTarget> look();

    mutable std::mutex mutex_; // ended() comes from the rounds' threads
    hardware::PortRoots roots_;
    RoundRules rules_;
    PortWatch watch_;
    bool looked_ = false;
    std::set<std::string> present_;           // stable names, at the last look
    std::map<std::string, unsigned> unplugs_; // times each went away
    // unplugs_ when its last round ended, less the one it was gone by then
    std::map<std::string, unsigned> ended_at_;
    std::map<std::string, std::string> going_; // rounds going: name -> node
    std::set<std::string> had_round_;
    std::vector<bool> retried_; // of rules_.only
    // USB nodes seen without a stable name yet: udev makes the name a moment
    // after the node. Held back until it comes, or kUnnamedWait has passed.
    std::map<std::string, std::chrono::steady_clock::time_point> unnamed_since_;
};

} // namespace velmo::tool

#endif
