// SPDX-License-Identifier: MIT
// Watch mode's rounds, as devices come and go.
#include "device_rounds.hpp"

#include <algorithm>

namespace velmo::tool {

namespace fs = std::filesystem;

fs::path round_folder(const fs::path& dir, const std::string& name, bool force) {
    fs::path folder = dir / name;
    if (force) return folder;
    std::error_code error;
    for (int n = 2; fs::exists(folder, error) || fs::is_symlink(folder, error); ++n) {
        folder = dir / (name + "." + std::to_string(n));
    }
    return folder;
}

DeviceRounds::DeviceRounds(const hardware::PortRoots& roots, RoundRules rules)
    : roots_(roots), rules_(std::move(rules)), watch_(roots_) {
    if (rules_.only) retried_.assign(rules_.only->size(), false);
}

bool DeviceRounds::wanted(const PresentDevice& device) const {
    if (!chosen(device, rules_.filter)) return false;
    if (!rules_.only) return true;
    for (std::size_t i = 0; i < rules_.only->size(); ++i) {
        const FailedDevice& failed = (*rules_.only)[i];
        if (!retried_[i] && same_device(device, failed.name, failed.serial)) return true;
    }
    return false;
}

// A device gets a round when none is going on it and, after an earlier
// one, once it was unplugged since (a round that resumed after an unplug
// counts that one).
bool DeviceRounds::may_begin(const PresentDevice& device) const {
    if (going_.count(device.name) != 0) return false;
    for (const auto& [name, node] : going_) {
        if (node == device.node) return false;
    }
    if (had_round_.count(device.name) == 0) return true;
    if (rules_.once || rules_.only) return false;
    const auto unplugs = unplugs_.find(device.name);
    const unsigned now = unplugs == unplugs_.end() ? 0 : unplugs->second;
    return now > ended_at_.at(device.name);
}

namespace {
// How long a USB node may go without a stable name before it is taken by
// its node's name: udev makes the name within milliseconds, when it makes
// one.
constexpr auto kUnnamedWait = std::chrono::milliseconds(500);
} // namespace

// Whether a USB node is held back, its stable name still to come.
bool DeviceRounds::still_unnamed(const PresentDevice& device) {
    if (!device.port.is_usb() || !device.port.by_id.empty()) {
        unnamed_since_.erase(device.node);
        return false;
    }
    const auto now = std::chrono::steady_clock::now();
    const auto since = unnamed_since_.try_emplace(device.node, now).first->second;
    return now - since < kUnnamedWait;
}

std::vector<DeviceTarget> DeviceRounds::look() {
    const std::vector<PresentDevice> present = present_devices(roots_);
    std::set<std::string> names;
    for (const PresentDevice& d : present) names.insert(d.name);
    for (const std::string& name : present_) {
        if (names.count(name) == 0) ++unplugs_[name];
    }
    present_ = names;
    std::erase_if(unnamed_since_, [&present](const auto& entry) {
        return std::none_of(present.begin(), present.end(),
                            [&entry](const PresentDevice& d) { return d.node == entry.first; });
    });
    std::vector<DeviceTarget> begin;
    for (const PresentDevice& d : present) {
        if (!wanted(d) || !may_begin(d) || still_unnamed(d)) continue;
        unnamed_since_.erase(d.node);
        going_[d.name] = d.node;
        had_round_.insert(d.name);
        const fs::path folder =
            rules_.dir.empty() ? fs::path() : round_folder(rules_.dir, d.name, rules_.force);
        begin.push_back({d.device, d.name, folder, d.serial});
    }
    return begin;
}

std::vector<DeviceTarget> DeviceRounds::arrived(std::chrono::milliseconds most) {
    // A node held back for its stable name is looked at again each time.
    const bool waiting_for_a_name = !unnamed_since_.empty();
    if (looked_ && !watch_.changed(most) && !waiting_for_a_name) return {};
    looked_ = true;
    const std::lock_guard lock(mutex_);
    return look();
}

void DeviceRounds::ended(const DeviceTarget& target, int) {
    const std::lock_guard lock(mutex_);
    going_.erase(target.name);
    // A device gone as its round ends (the cable pulled in it) gets a new
    // round when it is plugged in again: that unplug is not the round's.
    const unsigned unplugs = unplugs_[target.name];
    const bool gone = present_.count(target.name) == 0 && unplugs > 0;
    ended_at_[target.name] = gone ? unplugs - 1 : unplugs;
    if (!rules_.only) return;
    for (std::size_t i = 0; i < rules_.only->size(); ++i) {
        const FailedDevice& failed = (*rules_.only)[i];
        const bool same =
            failed.serial.empty() ? failed.name == target.name : failed.serial == target.serial;
        if (same) retried_[i] = true;
    }
}

bool DeviceRounds::done() const {
    const std::lock_guard lock(mutex_);
    if (!rules_.only) return false;
    return std::all_of(retried_.begin(), retried_.end(), [](bool retried) { return retried; });
}

} // namespace velmo::tool
