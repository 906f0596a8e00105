// The tool on a real line: locking, relaying for the trace, failure classes.
#include "hardware.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <variant>

#include "cli.hpp"
#include "velmo.h"

namespace velmo::tool {

namespace {

// Puts a command on a real serial line, either directly or through a relay thread that records the
// traffic in a trace. HardwareLine takes the port lock before it opens the device. Without a trace
// the application's descriptor is the device itself; with one it is the relay's path, and a second
// descriptor holds the device. When a due byte stays away, missing_byte() ends the relay, looks
// for the reason on the device's descriptor and notes it in the trace. Problems that have a class
// travel as LineFailure, which report_line_failure() turns into a message and an exit code.
constexpr double kTenthsPerSecond = 10.0;

std::string local_time_now() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    localtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

} // namespace

hw::PortLock lock_device(const std::string& device) {
    auto acquired = hw::PortLock::acquire(device);
    if (auto* problem = std::get_if<hw::Problem>(&acquired)) throw LineFailure(*problem);
    return std::move(std::get<hw::PortLock>(acquired));
}

int32_t open_device(const std::string& path, uint32_t timeout) {
    const int32_t fd = velmo_open(path.c_str(), timeout);
    if (fd >= 0) return fd;
    // errno is saved at once, because the calls that follow may overwrite it before the fallback
    // message needs it.
    const int error = errno;
    if (auto problem = hw::diagnose_open_error(path, error)) throw LineFailure(*problem);
    throw Failure("cannot open " + path + ": " + std::strerror(error));
}

int report_line_failure(const LineFailure& failure) {
    print_error(hw::to_text(failure.problem));
    return hw::exit_code(failure.problem.failure);
}

std::unique_ptr<std::ofstream> open_trace_file(const std::string& file) {
    auto out = std::make_unique<std::ofstream>(file, std::ios::trunc);
    if (!*out) throw Failure("cannot write the trace " + file + ": " + std::strerror(errno));
    return out;
}

HardwareLine::HardwareLine(const std::string& device, uint32_t timeout,
                           const std::string& trace_file, const std::string& command)
    : device_(device), timeout_(timeout), lock_(lock_device(device)) {
    if (trace_file.empty()) {
        app_fd_ = open_device(device, timeout);
        return;
    }
    trace_file_ = open_trace_file(trace_file);
    trace_ = std::make_unique<hw::Trace>(*trace_file_);
    trace_->comment("velmo " + command + " on " + device + ", " + local_time_now() +
                    "; seconds since the start; host is velmo, device the other end");
    // The device's line blocks for each byte; the relay polls it. The
    // application's side is opened before the relay runs, so that nothing
    // the device sends first is flushed away by that open.
    line_fd_ = open_device(device, 0);
    relay_ = std::make_unique<hw::Relay>(line_fd_, trace_.get());
    app_fd_ = open_device(relay_->path(), timeout);
    start_relay();
}

HardwareLine::~HardwareLine() {
    // The relay works on line_fd_, so its thread is joined before that descriptor is closed.
    stop_relay();
    if (app_fd_ >= 0) velmo_close(app_fd_);
    if (line_fd_ >= 0) velmo_close(line_fd_);
}

void HardwareLine::start_relay() {
    relay_thread_ = std::thread([this] { relay_end_ = relay_->run(); });
}

void HardwareLine::stop_relay() {
    // A second call ends here: missing_byte() may have joined the thread long before the
    // destructor runs.
    if (!relay_thread_.joinable()) return;
    relay_->request_stop();
    relay_thread_.join();
}

hw::Problem HardwareLine::missing_byte(bool sending) {
    // The time-out counts tenths of a second, so 25 gives 2.5.
    const double seconds = timeout_ / kTenthsPerSecond;
    hw::Problem problem;
    if (relay_) {
        // The relay sees the device itself; give it a moment to notice.
        stop_relay();
        problem = hw::diagnose_missing_byte(device_, line_fd_, seconds, sending);
        // The relay thread writes relay_end_; reading it here is free of a race because
        // stop_relay() has joined that thread. It replaces only the verdict of silence, so a more
        // exact finding, such as a removed node, is kept.
        if (relay_end_ == hw::RelayEnd::LineGone && problem.failure == hw::Failure::NoAnswer) {
            problem = hw::device_gone("the line to " + device_ + " failed");
        }
    } else {
        problem = hw::diagnose_missing_byte(device_, app_fd_, seconds, sending);
    }
    note_failure(problem.message);
    return problem;
}

void HardwareLine::note_failure(const std::string& text) {
    if (trace_) trace_->failure(text);
}

} // namespace velmo::tool
