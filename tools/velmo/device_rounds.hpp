// SPDX-License-Identifier: MIT
// Watch mode's rounds: the plan of rounds (round_plan.hpp) driven by the
// watch on the folders, and the folder each round receives into.
#ifndef VELMO_TOOL_DEVICE_ROUNDS_HPP
#define VELMO_TOOL_DEVICE_ROUNDS_HPP

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "many_devices.hpp"
#include "round_plan.hpp"
#include "watched_ports.hpp"

namespace velmo::tool {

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
    std::vector<std::string> left_alone() override;

  private:
    std::vector<DeviceTarget> look();

    mutable std::mutex mutex_; // ended() comes from the rounds' threads
    hardware::PortRoots roots_;
    RoundRules rules_;
    PortWatch watch_;
    bool looked_ = false;
    RoundPlan plan_;
    std::vector<std::string> left_alone_; // since the last left_alone()
};

} // namespace velmo::tool

#endif
