// SPDX-License-Identifier: MIT
// Serving: waits for each session on the line, tells which way it goes and
// plays it, counting sessions as they end.
#include "virtual_device.hpp"

#include <thread>

#include "line_end.hpp"
#include "log_lines.hpp"
#include "receiving_session.hpp"
#include "sending_session.hpp"
#include "session_end.hpp"
#include "store.hpp"
#include "wire.hpp"

namespace velmo::peer {

namespace {

using namespace velmo::wire;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// In Role::Auto, how long after the line was opened an opening byte makes
// the session one of records sent to the device.
constexpr milliseconds kOpeningGrace{50};

LineEnd::Settings line_settings(const Options& options) {
    LineEnd::Settings settings;
    settings.wait = options.wait;
    settings.pace = options.pace;
    settings.on_byte = options.on_byte;
    if (options.fault == Fault::FallSilent) settings.silent_after = options.silent_after;
    return settings;
}

bool is_opening(uint8_t byte) { return byte == kSyn || byte == kAck; }

} // namespace

struct VirtualDevice::Impl {
    Options options;
    Log log;
    LineEnd line;
    Store store;
    std::thread thread;
    std::atomic<std::size_t> sessions{0};
    std::atomic<std::size_t> completed{0};

    Impl(Options o, Log l)
        : options(std::move(o)), log(std::move(l)), line(line_settings(options)),
          store(options.store, log) {}

    enum class Serving { goes_on, stopped };

    // An open until the session's first step belongs to the host that starts
    // it (it may open twice, or a tap in between may pass its open on late);
    // only an open after that is a host that opened the line anew.
    Serving receive(uint8_t opening) {
        line.mark_unopened();
        line.begin_session();
        return count(ReceivingSession(options, line, store, log).run(opening));
    }

    Serving send() {
        line.mark_unopened();
        line.begin_session();
        return count(SendingSession(options, line, store, log).run());
    }

    // Counts a session that ended, unless serving was stopped in it.
    Serving count(const SessionResult<>& outcome) {
        if (outcome) {
            completed.fetch_add(1);
            say(log, "session complete");
        } else if (after_early_end(outcome.error()) == Serving::stopped) {
            return Serving::stopped;
        }
        sessions.fetch_add(1);
        return Serving::goes_on;
    }

    Serving after_early_end(const SessionEnd& end) {
        switch (end.cause) {
        case SessionEnd::Cause::stop_requested:
            return Serving::stopped;
        case SessionEnd::Cause::host_reopened:
            say(log, "session ended: the host opened the line anew");
            break;
        case SessionEnd::Cause::fell_silent:
            say(log, "fell silent after " + std::to_string(line.session_bytes()) + " bytes");
            if (!line.discard_until_quiet()) return Serving::stopped;
            break;
        case SessionEnd::Cause::failed:
            say(log, "session ended: " + end.reason);
            break;
        }
        return Serving::goes_on;
    }

    // Between sessions only a stop request or a broken line ends a wait.
    Serving stopped_between_sessions(const SessionEnd& end) const {
        if (end.cause != SessionEnd::Cause::stop_requested)
            say(log, "stopped serving: " + end.reason);
        return Serving::stopped;
    }

    void say_ignored(uint8_t byte) const {
        say(log, "ignored " + shown_byte(byte) + " between sessions");
    }

    // A host that sends an opening byte sends records. In Role::Auto a host
    // that opens the line and stays silent for the grace period receives them.
    Serving next_session() {
        const SessionResult<std::optional<uint8_t>> byte =
            line.byte_or_open(options.role != Role::Receive);
        if (!byte) return stopped_between_sessions(byte.error());
        if (*byte) {
            if (options.role == Role::Send || !is_opening(**byte)) {
                say_ignored(**byte);
                return Serving::goes_on;
            }
            return receive(**byte);
        }
        line.mark_unopened();
        if (options.role == Role::Auto) {
            const SessionResult<std::optional<uint8_t>> opening = line.byte_within(kOpeningGrace);
            if (!opening) return stopped_between_sessions(opening.error());
            if (*opening && is_opening(**opening)) return receive(**opening);
            if (*opening) say_ignored(**opening);
        }
        return send();
    }

    void serve(std::size_t max_sessions) {
        while (max_sessions == 0 || sessions.load() < max_sessions) {
            if (next_session() == Serving::stopped) return;
        }
        line.let_host_read_the_rest();
    }
};

VirtualDevice::VirtualDevice(Options options, Log log)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(log))) {}

VirtualDevice::~VirtualDevice() { stop(); }

const std::string& VirtualDevice::path() const { return impl_->line.path(); }
const std::filesystem::path& VirtualDevice::store() const { return impl_->store.directory(); }

void VirtualDevice::serve(std::size_t max_sessions) { impl_->serve(max_sessions); }

void VirtualDevice::start(std::size_t max_sessions) {
    stop();
    impl_->line.allow_serving();
    impl_->thread = std::thread([this, max_sessions] { impl_->serve(max_sessions); });
}

void VirtualDevice::request_stop() noexcept { impl_->line.request_stop(); }

void VirtualDevice::stop() {
    request_stop();
    wait();
}

void VirtualDevice::wait() {
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::size_t VirtualDevice::sessions() const { return impl_->sessions.load(); }
std::size_t VirtualDevice::completed_sessions() const { return impl_->completed.load(); }
std::size_t VirtualDevice::session_bytes() const { return impl_->line.session_bytes(); }

bool VirtualDevice::wait_for_sessions(std::size_t count, std::chrono::milliseconds deadline) const {
    const auto until = Clock::now() + deadline;
    while (impl_->sessions.load() < count) {
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(kSlice);
    }
    return true;
}

} // namespace velmo::peer
