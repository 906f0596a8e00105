// SPDX-License-Identifier: MIT
// The tool on a real line: locking, relaying for the trace, failure classes.
#include "hardware_line.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <pthread.h>
#include <variant>

#include "cli.hpp"
#include "terminal.hpp"

namespace velmo::tool {

namespace {

// Turns a device name into a line ready for records and sorts its failures into classes. A local
// node is first locked, or a remote connection set up, and only then is its path opened. Without a
// trace the line is opened on that path directly; with one, a relay thread stands between the
// device and a pseudo-terminal, and the trace records what passes. When a read fails, the
// diagnosis checks the remote connection first, then stops the relay, then examines the device's
// descriptor.
constexpr double kTenthsPerSecond = 10.0;

// Keeps the interrupt signals from the threads started while it lives (they
// inherit the mask): Ctrl-C must reach the thread that reads the line, so
// that its read ends at once.
class InterruptsKeptFromNewThreads {
  public:
    // The previous mask is kept and put back by the destructor, so the guard must live and die on
    // the thread that creates the others, with each new thread started inside its scope.
    InterruptsKeptFromNewThreads() {
        sigset_t interrupts;
        sigemptyset(&interrupts);
        for (const int signal : kInterruptSignals) sigaddset(&interrupts, signal);
        pthread_sigmask(SIG_BLOCK, &interrupts, &old_);
    }
    ~InterruptsKeptFromNewThreads() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    InterruptsKeptFromNewThreads(const InterruptsKeptFromNewThreads&) = delete;
    InterruptsKeptFromNewThreads& operator=(const InterruptsKeptFromNewThreads&) = delete;

  private:
    sigset_t old_;
};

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
    network::refuse_checks_without_tls(device);
    if (network::is_remote_device(device)) {
        const InterruptsKeptFromNewThreads for_the_remote_lines_thread;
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
    // The initialiser list has already locked the device through node_, so a refused device leaves
    // an existing trace file untouched.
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
    // Started last: an exception in an earlier step then leaves no running thread behind, whose
    // std::thread would end the program when destroyed unjoined.
    start_relay();
}

HardwareLine::~HardwareLine() { stop_relay(); }

void HardwareLine::start_relay() {
    const InterruptsKeptFromNewThreads for_the_relay_thread;
    relay_thread_ = std::thread([this] {
        // The result is stored before the flag, so a thread that sees the flag set can also read
        // how the run ended.
        relay_end_ = relay_->run();
        relay_ended_ = true;
    });
}

bool HardwareLine::wait_for_a_byte() {
    constexpr int kSliceMs = 100; // how soon a line gone or a Ctrl-C is seen
    while (!interrupted() && !relay_ended_ && !node_.connection_failure()) {
        pollfd p{app_.fd(), POLLIN, 0};
        // poll() also counts a hang-up or an error as ready, so true does not promise that a byte
        // is there.
        if (poll(&p, 1, kSliceMs) == 1) return true;
    }
    // A relay that ended or a connection that dropped leaves the loop without a byte yet gives
    // true, so that the caller reads and learns the cause. Only an interruption gives false.
    return !interrupted();
}

void HardwareLine::stop_relay() {
    // Not joinable without a trace, where relay_ is null, nor after an earlier stop, so
    // lost_line() and the destructor can both call this.
    if (!relay_thread_.joinable()) return;
    relay_->request_stop();
    relay_thread_.join();
}

std::optional<hardware::Problem> HardwareLine::lost_line() {
    check_connection();
    std::optional<hardware::Problem> problem;
    if (relay_) {
        // The relay sees the device itself; give it a moment to notice.
        stop_relay();
        // app_ would be the wrong descriptor here, since it belongs to the relay's
        // pseudo-terminal.
        problem = hardware::diagnose_lost_line(node_.path(), device_line_.fd());
        // The thread was joined above, so relay_end_ is final; its verdict decides when the
        // diagnosis finds nothing.
        if (!problem && relay_end_ == trace::TapRelay::End::LineGone) {
            problem = hardware::device_gone("the line to " + device_ + " failed");
        }
    } else {
        problem = hardware::diagnose_lost_line(node_.path(), app_.fd());
    }
    if (problem) note_failure(problem->message);
    return problem;
}

hardware::Problem HardwareLine::missing_byte(bool sending) {
    if (std::optional<hardware::Problem> gone = lost_line()) return *gone;
    // timeout_ counts tenths of a second: 25 becomes 2.5 seconds, the double divisor keeping the
    // fraction.
    const hardware::Problem silent = hardware::no_answer(timeout_ / kTenthsPerSecond, sending);
    note_failure(silent.message);
    return silent;
}

void HardwareLine::note_failure(const std::string& text) {
    if (trace_) trace_->failure(text);
}

} // namespace velmo::tool
