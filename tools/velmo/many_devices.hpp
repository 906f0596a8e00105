// SPDX-License-Identifier: MIT
// One command on many devices at once: a thread per device, each with a line
// through the library of its own; on a terminal one progress line per device
// redrawn in place; at the end a summary table, or one JSON object per
// device for scripts.
#ifndef VELMO_TOOL_MANY_DEVICES_HPP
#define VELMO_TOOL_MANY_DEVICES_HPP

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cli.hpp"
#include "messages.hpp"
#include "round_report.hpp"
#include "transfer_output.hpp"

namespace velmo::tool {

struct DeviceTarget {
    std::string device;        // as named: a node, a stable name or a URL
    std::string name;          // its stable name
    std::filesystem::path dir; // where its received records go; empty for send
    std::string serial;        // its USB serial number; empty when unknown
};

// What the command does on one device, on that device's thread: it tells
// what happens through `out` and throws as the command on one device does
// (LineFailure, network::RemoteError, Failure, Interrupted). False when the
// transfer ended but not every record was kept.
using DeviceWork = std::function<bool(const DeviceTarget& target, TransferOutput& out)>;

struct SetSettings {
    Direction direction;
    bool quiet = false;
    bool json = false;
    // The device's question whether to replace a record is answered so.
    bool replace = false;
    // Each round's line goes here as it ends; nullptr: no report.
    ReportFile* report = nullptr;
};

// How a round that threw ended: the exit code the command on that device
// alone would have had, and the message.
struct RoundOutcome {
    int exit_code;
    std::string message;
};
RoundOutcome outcome_of(const std::exception_ptr& failure);

// Runs `work` on every target at once and sums up. A failure on one device
// leaves the others going; Ctrl-C or SIGTERM stops them all (the interrupt
// handler must be installed: catch_interrupt()). The exit status: 0 when
// every device succeeded, 130 (143) when interrupted, else 1.
int run_on_every_device(const std::vector<DeviceTarget>& targets, const SetSettings& settings,
                        const DeviceWork& work);

// Where the devices of a watch come from, asked on the waiting thread;
// ended() comes from the rounds' threads.
class DeviceArrivals {
  public:
    virtual ~DeviceArrivals() = default;
    // Waits at most `most` for devices to come; the rounds to begin now.
    virtual std::vector<DeviceTarget> arrived(std::chrono::milliseconds most) = 0;
    // The round on `target` has ended: called on that round's thread.
    virtual void ended(const DeviceTarget& target, int exit_code) = 0;
    // True once no more rounds are to come.
    virtual bool done() const = 0;
    // The devices (as DeviceTarget::device) plugged in again that get no
    // round, each having had its one, since the last call.
    virtual std::vector<std::string> left_alone() { return {}; }
};

// Runs `work` on each device as it comes, a round at a time per device,
// many at once, until Ctrl-C or SIGTERM (or `arrivals` is done); then sums
// up as run_on_every_device() does.
int run_as_devices_come(DeviceArrivals& arrivals, const SetSettings& settings,
                        const DeviceWork& work);

} // namespace velmo::tool

#endif
