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
bool RoundPlan::may_begin(const PresentDevice& device, const Seen& seen) const {
    if (seen.going) return false;
    for (const auto& [name, other] : seen_) {
        if (other.going && other.node == device.node) return false;
    }
    if (!seen.had_round) return true;
    if (once_ || only_) return false;
    if (seen.gone_when_ended) return true;
    return seen.unplugs > seen.ended_at;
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
// find.
void RoundPlan::count_unplugs(const std::vector<PresentDevice>& present) {
    for (auto& [seen_name, seen] : seen_) {
        if (!seen.present) continue;
        const std::string& name = seen_name; // a lambda captures no structured binding
        seen.present = std::any_of(present.begin(), present.end(),
                                   [&name](const PresentDevice& d) { return d.name == name; });
        if (!seen.present) ++seen.unplugs;
    }
}

std::vector<std::size_t> RoundPlan::look(const std::vector<PresentDevice>& present,
                                         Clock::time_point now) {
    count_unplugs(present);
    // A node's wait for its name lasts while the look finds it unnamed: a
    // device that comes on it later, after a named one, waits afresh.
    std::erase_if(unnamed_since_, [&present](const auto& entry) {
        return std::none_of(present.begin(), present.end(), [&entry](const PresentDevice& d) {
            return d.node == entry.first && d.port.by_id.empty();
        });
    });
    std::vector<std::size_t> begin;
    left_alone_.clear();
    for (std::size_t i = 0; i < present.size(); ++i) {
        const PresentDevice& d = present[i];
        Seen& seen = seen_.try_emplace(d.name).first->second;
        const bool came = !seen.present;
        seen.present = true;
        if (!wanted(d)) continue;
        if (once_ && came && seen.had_round && !seen.going) left_alone_.push_back(i);
        if (!may_begin(d, seen) || still_unnamed(d, now)) continue;
        unnamed_since_.erase(d.node);
        seen.going = true;
        seen.node = d.node;
        seen.had_round = true;
        seen.gone_when_ended = false;
        begin.push_back(i);
    }
    return begin;
}

void RoundPlan::ended(const std::string& name, const std::string& serial, bool succeeded) {
    Seen& seen = seen_[name];
    seen.going = false;
    seen.ended_at = seen.unplugs;
    if (succeeded) {
        // It answered its round's end: it is there, whatever the last look
        // found (a resume may have brought it back before a look saw it
        // come), and only an unplug seen after this is a new round's.
        seen.present = true;
    } else if (!seen.present) {
        // No resume brought it back: its next plugging in is a new round.
        seen.gone_when_ended = true;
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
