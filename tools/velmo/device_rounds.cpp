// SPDX-License-Identifier: MIT
// Watch mode's rounds, as devices come and go.
#include "device_rounds.hpp"

#include <utility>

namespace velmo::tool {

namespace fs = std::filesystem;

// Drives watch mode: it tells which devices should begin a round now and which folder each
// receives into. arrived() asks the watch for changes and has look() put the devices present
// before the plan; ended() reports each result back to the plan, which done() then asks. The plan
// and the list of devices left alone are shared with the rounds' threads through the mutex.
fs::path round_folder(const fs::path& dir, const std::string& name, bool force) {
    fs::path folder = dir / name;
    if (force) return folder;
    std::error_code error;
    for (int n = 2; fs::exists(folder, error) || fs::is_symlink(folder, error); ++n) {
        folder = dir / (name + "." + std::to_string(n));
    }
    return folder;
}

// `rules` is moved from, so plan_ is built from the member rules_, which must stay declared before
// it.
DeviceRounds::DeviceRounds(const hardware::PortRoots& roots, RoundRules rules)
    : roots_(roots), rules_(std::move(rules)), watch_(roots_), plan_(rules_) {}

// The caller holds mutex_. The plan's indexes point into `present`, so both loops need the same
// list.
std::vector<DeviceTarget> DeviceRounds::look() {
    std::vector<DeviceTarget> begin;
    const std::vector<PresentDevice> present = present_devices(roots_);
    for (const std::size_t i : plan_.look(present, std::chrono::steady_clock::now())) {
        const PresentDevice& d = present[i];
        const fs::path folder =
            rules_.dir.empty() ? fs::path() : round_folder(rules_.dir, d.name, rules_.force);
        begin.push_back({d.device, d.name, folder, d.serial});
    }
    for (const std::size_t i : plan_.left_alone()) left_alone_.push_back(present[i].device);
    return begin;
}

std::vector<std::string> DeviceRounds::left_alone() {
    const std::lock_guard lock(mutex_);
    return std::exchange(left_alone_, {});
}

std::vector<DeviceTarget> DeviceRounds::arrived(std::chrono::milliseconds most) {
    // A node held back for its stable name is looked at again each time.
    const bool waiting_for_a_name = plan_.waiting_for_a_name();
    // The first call looks without asking the watch.
    if (looked_ && !watch_.changed(most) && !waiting_for_a_name) return {};
    looked_ = true;
    // Locked only after the watch has answered, so that ended() is not held up meanwhile.
    const std::lock_guard lock(mutex_);
    return look();
}

void DeviceRounds::ended(const DeviceTarget& target, int exit_code) {
    const std::lock_guard lock(mutex_);
    plan_.ended(target.name, target.serial, exit_code == kExitOk);
}

bool DeviceRounds::done() const {
    const std::lock_guard lock(mutex_);
    return plan_.done();
}

} // namespace velmo::tool
