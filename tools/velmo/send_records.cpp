// SPDX-License-Identifier: MIT
// The records' way to the device.
#include "send_records.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>

#include "core_outcome.hpp"
#include "hardware_line.hpp"
#include "kinds.hpp"
#include "one_device.hpp"
#include "records_to_send.hpp"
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

// The output of a send that may resume: it notes whether the payload of
// the record going out had begun to go (the device had taken its header),
// so that the device's question about that record sent again after an
// unplug is answered yes: the copy it may hold is this record.
class ResumableOutput final : public ForwardingOutput {
  public:
    using ForwardingOutput::ForwardingOutput;

    void progress(RecordView record) override {
        if (record.status() == Status::sending_data) payload_began_ = true;
        ForwardingOutput::progress(record);
    }
    void record_ended(bool completed) override {
        ForwardingOutput::record_ended(completed);
        if (completed) {
            payload_began_ = false;
            replace_again_ = false;
        }
    }
    bool replace(RecordView record) override {
        return replace_again_ || ForwardingOutput::replace(record);
    }
    void resumed(std::size_t number) override {
        replace_again_ = payload_began_;
        payload_began_ = false;
        ForwardingOutput::resumed(number);
    }

  private:
    bool payload_began_ = false;
    bool replace_again_ = false;
};

// One session on `device`: the opening, the records from `next` on, the
// END record. `next` follows the first record not yet acknowledged;
// `answered` is called once the device answered the opening.
void send_session(const std::string& device, std::vector<Record>& records, std::size_t& next,
                  const SendSettings& s, TransferOutput& out,
                  const std::function<void()>& answered = {}) {
    HardwareLine hardware(device, s.timeout, s.trace, "send");
    const Sender sender = sender_on(hardware);
    velmocore_problem problem{};
    const int32_t refused = [&] {
        const InterruptibleCall waiting;
        return velmocore_send_opening(sender.get(), s.interactive ? 1 : 0, &problem);
    }();
    stop_if_interrupted("interrupted before anything was sent");
    if (refused != 0) throw_problem(hardware, problem, Direction::Send, out);
    if (answered) answered();
    for (; next < records.size(); ++next) {
        Record& r = records[next];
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

bool went_away(const LineFailure& e) {
    return e.problem.failure_class == hardware::FailureClass::DeviceGone;
}

std::string seconds_text(std::chrono::milliseconds within) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(within.count()) / 1000);
    return text;
}

// Where a send goes on after an unplug, in words: "record 3" or "the END
// record".
std::string resume_point(std::size_t next, std::size_t count) {
    return next < count ? "record " + std::to_string(next + 1) : "the END record";
}

} // namespace

SendSettings send_settings(const Arguments& a, const std::vector<Record>& records) {
    const bool interactive = std::any_of(records.begin(), records.end(),
                                         [](const Record& r) { return is_single_value(r); });
    return {timeout_option(a, kDefaultTimeout, kMaxTimeout),
            interactive,
            a.last("trace").value_or(""),
            resume_option(a, std::chrono::milliseconds(0)),
            {}};
}

std::chrono::milliseconds resume_option(const Arguments& a, std::chrono::milliseconds fallback) {
    constexpr uint32_t kMostSeconds = 3600;
    const std::optional<std::string> text = a.last("resume-within");
    if (!text) return fallback;
    return std::chrono::seconds(number_option("resume-within", *text, 0, kMostSeconds));
}

void send_records(const std::string& device, std::vector<Record>& records, const SendSettings& s,
                  TransferOutput& out) {
    if (s.resume_within.count() == 0 || !s.find_again) {
        std::size_t next = 0;
        send_session(device, records, next, s, out);
        return;
    }
    const std::vector<Record> pristine = copies_of(records);
    ResumableOutput resumable(out);
    std::string path = device;
    std::size_t next = 0; // the first record the device has not acknowledged
    // While the device is waited for: when the wait ends. A resume counts
    // once the device found again answers the opening: a node that is
    // still there a moment after its device went away fails again, and
    // is waited past within the same time.
    std::optional<std::chrono::steady_clock::time_point> waiting_until;
    const auto resumed = [&] {
        if (!waiting_until) return;
        waiting_until.reset();
        out.say("resumed at " + resume_point(next, records.size()) + " on " + path);
        resumable.resumed(next + 1);
    };
    for (;;) {
        try {
            send_session(path, records, next, s, resumable, resumed);
            return;
        } catch (const LineFailure& e) {
            if (!went_away(e) || interrupted()) throw;
            const auto now = std::chrono::steady_clock::now();
            if (!waiting_until) {
                waiting_until = now + s.resume_within;
                out.say("the device went away; waiting up to " + seconds_text(s.resume_within) +
                        " s for it to come back");
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*waiting_until - now);
            if (left.count() <= 0) throw;
            const std::optional<std::string> again = [&] {
                const Waiting waiting(out);
                return s.find_again(left);
            }();
            if (!again) throw;
            path = *again;
            records = copies_of(pristine); // the library wrote into the one cut off
        }
    }
}

} // namespace velmo::tool
