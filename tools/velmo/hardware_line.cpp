// The tool on a real line: locking, relaying for the trace, failure classes.
#include "hardware_line.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <variant>

#include "cli.hpp"

namespace velmo::tool {

namespace {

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

hardware::PortLock lock_device(const std::string& device) {
    auto acquired = hardware::PortLock::acquire(device);
    if (auto* problem = std::get_if<hardware::Problem>(&acquired)) throw LineFailure(*problem);
    return std::move(std::get<hardware::PortLock>(acquired));
}

velmo::Line open_device(const std::string& path, uint32_t timeout) {
    auto opened = velmo::Line::open(path.c_str(), velmo::Timeout{timeout});
    if (opened) return std::move(*opened);
    const int error = opened.error().value();
    if (auto problem = hardware::diagnose_open_error(path, error)) throw LineFailure(*problem);
    throw Failure("cannot open " + path + ": " + std::strerror(error));
}

DeviceNode::DeviceNode(const std::string& device) {
    if (network::is_remote_device(device)) {
        remote_.emplace(network::RemoteLine::open(device));
        path_ = remote_->path();
    } else {
        lock_.emplace(lock_device(device));
        path_ = device;
    }
}

std::optional<network::RemoteError> DeviceNode::connection_failure() const {
    return remote_ ? remote_->failure() : std::nullopt;
}

void DeviceNode::check_connection() const {
    if (auto failure = connection_failure()) throw *failure;
}

int report_line_failure(const LineFailure& failure) {
    print_error(hardware::to_text(failure.problem));
    return hardware::exit_code(failure.problem.failure_class);
}

std::unique_ptr<std::ofstream> open_trace_file(const std::string& file) {
    auto out = std::make_unique<std::ofstream>(file, std::ios::trunc);
    if (!*out) throw Failure("cannot write the trace " + file + ": " + std::strerror(errno));
    return out;
}

HardwareLine::HardwareLine(const std::string& device, uint32_t timeout,
                           const std::string& trace_file, const std::string& command)
    : device_(device), timeout_(timeout), node_(device) {
    if (trace_file.empty()) {
        app_ = open_device(node_.path(), timeout);
        return;
    }
    trace_file_ = open_trace_file(trace_file);
    trace_ = std::make_unique<trace::Trace>(*trace_file_);
    trace_->comment("velmo " + command + " on " + device + ", " + local_time_now() +
                    "; seconds since the start; host is velmo, device the other end");
    // The device's line blocks for each byte; the relay polls it. The
    // application's side is opened before the relay runs, so that nothing
    // the device sends first is flushed away by that open.
    device_line_ = open_device(node_.path(), 0);
    relay_ = std::make_unique<trace::TapRelay>(device_line_.fd(), trace_.get());
    app_ = open_device(relay_->path(), timeout);
    start_relay();
}

HardwareLine::~HardwareLine() { stop_relay(); }

void HardwareLine::start_relay() {
    relay_thread_ = std::thread([this] { relay_end_ = relay_->run(); });
}

void HardwareLine::stop_relay() {
    if (!relay_thread_.joinable()) return;
    relay_->request_stop();
    relay_thread_.join();
}

hardware::Problem HardwareLine::missing_byte(bool sending) {
    check_connection();
    const double seconds = timeout_ / kTenthsPerSecond;
    hardware::Problem problem;
    if (relay_) {
        // The relay sees the device itself; give it a moment to notice.
        stop_relay();
        problem =
            hardware::diagnose_missing_byte(node_.path(), device_line_.fd(), seconds, sending);
        if (relay_end_ == trace::TapRelay::End::LineGone &&
            problem.failure_class == hardware::FailureClass::NoAnswer) {
            problem = hardware::device_gone("the line to " + device_ + " failed");
        }
    } else {
        problem = hardware::diagnose_missing_byte(node_.path(), app_.fd(), seconds, sending);
    }
    note_failure(problem.message);
    return problem;
}

void HardwareLine::note_failure(const std::string& text) {
    if (trace_) trace_->failure(text);
}

} // namespace velmo::tool
