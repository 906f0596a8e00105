// SPDX-License-Identifier: MIT
// The records' way to the device.
#include "send_records.hpp"

#include <algorithm>
#include <memory>

#include "core_outcome.hpp"
#include "hardware_line.hpp"
#include "kinds.hpp"
#include "terminal.hpp"
#include "velmo-core.h"

namespace velmo::tool {

namespace {

std::string shown(RecordView r) { return kinds::shown_name(r.name()); }

std::string summary(RecordView r) {
    return shown(r) + " (" + kinds::kind_label(r.format(), r.datatype()) + ", " +
           std::to_string(r.payload().size()) + " bytes)";
}

bool is_single_value(RecordView r) {
    return r.format() == VELMO_FMT_VAL && r.datatype() == VELMO_DT_VM;
}

// The core's sender on the line, freed with it. The line tells a device
// that went away itself (a remote one too), so the core is given no path.
using Sender = std::unique_ptr<velmocore_sender, decltype(&velmocore_sender_free)>;

Sender sender_on(HardwareLine& hardware) {
    Sender sender(velmocore_sender_new(hardware.line().fd(), hardware.timeout(), nullptr),
                  &velmocore_sender_free);
    if (!sender) throw std::bad_alloc();
    return sender;
}

// Sends one record; false when the device kept its own.
bool send_one(velmocore_sender* sender, HardwareLine& hardware, Record& r, TransferOutput& out) {
    velmocore_problem problem{};
    int32_t kept_own = 0;
    r.get()->future = &out;
    const int32_t failed = [&] {
        const InterruptibleCall waiting;
        return velmocore_send_record(sender, r.get(), follow_transfer, &kept_own, &problem);
    }();
    r.get()->future = nullptr;
    out.record_ended(failed == 0);
    if (failed != 0 && problem.failure_class == VELMOCORE_INTERRUPTED) {
        throw Interrupted{problem.message};
    }
    if (interrupted()) {
        velmocore_interrupted(&problem, VELMOCORE_SENDING, r.get());
        throw Interrupted{problem.message};
    }
    if (failed != 0) throw_problem(hardware, problem, Direction::Send, out);
    return kept_own == 0;
}

} // namespace

SendSettings send_settings(const Arguments& a, const std::vector<Record>& records) {
    const bool interactive = std::any_of(records.begin(), records.end(),
                                         [](const Record& r) { return is_single_value(r); });
    return {timeout_option(a, kDefaultTimeout, kMaxTimeout), interactive,
            a.last("trace").value_or("")};
}

void send_records(const std::string& device, std::vector<Record>& records, const SendSettings& s,
                  TransferOutput& out) {
    HardwareLine hardware(device, s.timeout, s.trace, "send");
    const Sender sender = sender_on(hardware);
    velmocore_problem problem{};
    const int32_t refused = [&] {
        const InterruptibleCall waiting;
        return velmocore_send_opening(sender.get(), s.interactive ? 1 : 0, &problem);
    }();
    stop_if_interrupted("interrupted before anything was sent");
    if (refused != 0) throw_problem(hardware, problem, Direction::Send, out);
    for (Record& r : records) {
        if (send_one(sender.get(), hardware, r, out)) {
            out.say("sent " + summary(r));
            out.sent(r, true);
        } else {
            out.say("kept the device's " + shown(r) + "; it was not replaced");
            out.sent(r, false);
        }
    }
    const int32_t unended = [&] {
        const InterruptibleCall waiting;
        return velmocore_send_end(sender.get(), follow_transfer, &problem);
    }();
    stop_if_interrupted("interrupted before the END record went out");
    if (unended != 0) throw_problem(hardware, problem, Direction::Send, out);
}

} // namespace velmo::tool
