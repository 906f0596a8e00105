// SPDX-License-Identifier: MIT
// Which devices begin a round, as devices come and go.
#include "round_plan.hpp"

#include <algorithm>

namespace velmo::tool {

RoundPlan::RoundPlan(const RoundRules& rules)
    : filter_(rules.filter), once_(rules.once), only_(rules.only) {
    if (only_) retried_.assign(only_->size(), false);
}

bool RoundPlan::wanted(const PresentDevice& device) const {
    if (!chosen(device, filter_)) return false;
    if (!only_) return true;
    for (std::size_t i = 0; i < only_->size(); ++i) {
        const FailedDevice& failed = (*only_)[i];
        if (!retried_[i] && same_device(device, failed.name, failed.serial)) return true;
    }
    return false;
}

// A device gets a round when none is going on it and, after an earlier
// one, once it was unplugged since (a round that resumed after an unplug
// counts that one; one that ended with its device gone does not).
bool RoundPlan::may_begin(const PresentDevice& device) const {
    if (going_.count(device.name) != 0) return false;
    for (const auto& [name, node] : going_) {
        if (node == device.node) return false;
    }
    if (had_round_.count(device.name) == 0) return true;
    if (once_ || only_) return false;
    if (gone_when_ended_.count(device.name) != 0) return true;
    const auto unplugs = unplugs_.find(device.name);
    const unsigned now = unplugs == unplugs_.end() ? 0 : unplugs->second;
    return now > ended_at_.at(device.name);
}

// Whether a USB node is held back, its stable name still to come.
bool RoundPlan::still_unnamed(const PresentDevice& device, Clock::time_point now) {
    if (!device.port.is_usb() || !device.port.by_id.empty()) {
        unnamed_since_.erase(device.node);
        return false;
    }
    const auto since = unnamed_since_.try_emplace(device.node, now).first->second;
    return now - since < kUnnamedWait;
}

// Counts an unplug for each device of the last look that this one does not
// find, and keeps the names this one finds (in place: a look that finds the
// same devices as the last copies no name).
void RoundPlan::note_unplugs(const std::vector<PresentDevice>& present) {
    std::erase_if(present_, [this, &present](const std::string& name) {
        const bool gone = std::none_of(present.begin(), present.end(),
                                       [&name](const PresentDevice& d) { return d.name == name; });
        if (gone) ++unplugs_[name];
        return gone;
    });
    for (const PresentDevice& d : present) present_.insert(d.name);
}

std::vector<PresentDevice> RoundPlan::look(const std::vector<PresentDevice>& present,
                                           Clock::time_point now) {
    note_unplugs(present);
    // A node's wait for its name lasts while the look finds it unnamed: a
    // device that comes on it later, after a named one, waits afresh.
    std::erase_if(unnamed_since_, [&present](const auto& entry) {
        return std::none_of(present.begin(), present.end(), [&entry](const PresentDevice& d) {
            return d.node == entry.first && d.port.by_id.empty();
        });
    });
    std::vector<PresentDevice> begin;
    for (const PresentDevice& d : present) {
        if (!wanted(d) || !may_begin(d) || still_unnamed(d, now)) continue;
        unnamed_since_.erase(d.node);
        going_[d.name] = d.node;
        had_round_.insert(d.name);
        gone_when_ended_.erase(d.name);
        begin.push_back(d);
    }
    return begin;
}

void RoundPlan::ended(const std::string& name, const std::string& serial, bool succeeded) {
    going_.erase(name);
    ended_at_[name] = unplugs_[name];
    if (succeeded) {
        // It answered its round's end: it is there, whatever the last look
        // found (a resume may have brought it back before a look saw it
        // come), and only an unplug seen after this is a new round's.
        present_.insert(name);
    } else if (present_.count(name) == 0) {
        // No resume brought it back: its next plugging in is a new round.
        gone_when_ended_.insert(name);
    }
    if (!only_) return;
    for (std::size_t i = 0; i < only_->size(); ++i) {
        const FailedDevice& failed = (*only_)[i];
        const bool same = failed.serial.empty() ? failed.name == name : failed.serial == serial;
        if (same) retried_[i] = true;
    }
}

bool RoundPlan::done() const {
    if (!only_) return false;
    return std::all_of(retried_.begin(), retried_.end(), [](bool retried) { return retried; });
}

} // namespace velmo::tool
