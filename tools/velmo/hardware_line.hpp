// SPDX-License-Identifier: MIT
// The tool on a real line: the port locked for the transfer, an optional
// trace through the tap relay, and failures told by class with their exit
// codes.
#ifndef VELMO_TOOL_HARDWARE_LINE_HPP
#define VELMO_TOOL_HARDWARE_LINE_HPP

#include <atomic>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "hardware/failure.hpp"
#include "hardware/port_lock.hpp"
#include "network/remote_line.hpp"
#include "trace/tap_relay.hpp"
#include "trace/trace.hpp"
#include "velmo.hpp"

namespace velmo::tool {

// A failure the user can act on; main() prints its message and hint and
// exits with the code of its class.
class LineFailure : public std::runtime_error {
  public:
    explicit LineFailure(hardware::Problem p)
        : std::runtime_error(p.message), problem(std::move(p)) {}
    hardware::Problem problem;
};

// Prints "velmo: MESSAGE: HINT" on stderr; the exit code.
int report_line_failure(const LineFailure& failure);

// The device locked for this process alone; throws LineFailure.
hardware::PortLock lock_device(const std::string& device);

// The device opened as a line, with a failure told by its class; throws
// LineFailure, or Failure for an error of no class.
velmo::Line open_device(const std::string& path, uint32_t timeout);

// What a DEVICE operand names: a local node, locked for this process, or a
// device on another machine (tcp://HOST:PORT, rfc2217://HOST:PORT, or either
// inside TLS: tls://, rfc2217+tls://) reached through ser2net, whose remote
// line gives a pseudo-terminal to open. Throws LineFailure, or
// network::RemoteError (also when --ca or --pin was given for a device that
// is not behind TLS).
class DeviceNode {
  public:
    explicit DeviceNode(const std::string& device);
    // The node to open.
    const std::string& path() const { return path_; }
    // Set once the connection to a remote device dropped.
    std::optional<network::RemoteError> connection_failure() const;
    // Throws that failure.
    void check_connection() const;

  private:
    std::optional<hardware::PortLock> lock_;
    std::optional<network::RemoteLine> remote_;
    std::string path_;
};

// Opens the trace file FILE for a command; throws Failure when it cannot.
std::unique_ptr<std::ofstream> open_trace_file(const std::string& file);

// The line of one transfer. The port is locked first, so a second velmo on
// the same device is refused before it touches the line. With a trace the
// library talks to the tap relay's pseudo-terminal and the relay to the
// device.
class HardwareLine {
  public:
    // `trace_file` empty: no trace. Throws LineFailure.
    HardwareLine(const std::string& device, uint32_t timeout, const std::string& trace_file,
                 const std::string& command);
    ~HardwareLine();
    HardwareLine(const HardwareLine&) = delete;
    HardwareLine& operator=(const HardwareLine&) = delete;

    // The line the library transfers records on.
    velmo::Line& line() { return app_; }
    // Its read time-out in tenths of a second.
    uint32_t timeout() const { return timeout_; }

    // Waits without limit until a byte from the device is there to read,
    // the line is gone (the read that follows tells how) or the tool is
    // interrupted; true when it is time to read.
    bool wait_for_a_byte();

    // After the library reported a byte that did not come: the device went
    // away, or it stayed silent. Also told in the trace.
    hardware::Problem missing_byte(bool sending);
    // After a read that failed: the device went away, or nullopt when the
    // line is still there. Also told in the trace.
    std::optional<hardware::Problem> lost_line();
    // Any other failure, for the trace.
    void note_failure(const std::string& text);
    // Throws network::RemoteError once the connection to a remote device
    // dropped: whatever the library reported, that is the cause.
    void check_connection() const { node_.check_connection(); }

  private:
    void start_relay();
    void stop_relay();

    std::string device_;
    uint32_t timeout_;
    DeviceNode node_;             // before the lines: it outlives them
    velmo::Line device_line_{-1}; // the device itself when relayed
    std::unique_ptr<std::ofstream> trace_file_;
    std::unique_ptr<trace::Trace> trace_;
    std::unique_ptr<trace::TapRelay> relay_;
    velmo::Line app_{-1};
    std::thread relay_thread_;
    trace::TapRelay::End relay_end_ = trace::TapRelay::End::Stopped;
    std::atomic<bool> relay_ended_{false};
};

} // namespace velmo::tool

#endif
