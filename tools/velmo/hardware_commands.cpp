// SPDX-License-Identifier: MIT
// velmo ports and velmo tap: finding the port, and watching its traffic.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>
#include <set>
#include <variant>

#include "cli.hpp"
#include "device_set.hpp"
#include "hardware/doctor.hpp"
#include "hardware/ports.hpp"
#include "hardware/usb_selector.hpp"
#include "hardware_line.hpp"
#include "json.hpp"
#include "kinds.hpp"
#include "network/remote_url.hpp"
#include "options.hpp"
#include "terminal.hpp"
#include "velmo.h"

namespace velmo::tool {

namespace {

// Implements the commands that list, diagnose and relay serial ports. Listing and diagnosis start
// from the ports found under the sysfs and dev roots, narrow them with USB selectors, and make
// device-supplied text visible before the terminal shows it. The relay command holds one device,
// prints the pseudo-terminal an application should open, and runs until a signal or the loss of
// the line. The pointer below is shared with the signal handler: it is set before the handler is
// installed and cleared once the relay's run returns.
std::atomic<trace::TapRelay*> g_relay{nullptr};

void on_stop_signal(int) {
    if (trace::TapRelay* relay = g_relay.load()) relay->request_stop();
}

void catch_stop_signals() { catch_signals({SIGINT, SIGTERM}, on_stop_signal); }

int tap(const Arguments& a) {
    if (a.operands.size() != 1) throw UsageError("tap needs exactly one DEVICE");
    const std::string device = the_one_device(a.operands[0]);
    // Built before the trace file is opened: a port that is already locked throws here, so that
    // file is not truncated for a run that cannot start.
    const DeviceNode node(device);
    std::unique_ptr<std::ofstream> file;
    // Without --trace, or with kStdio as its name, `file` stays null and the trace shares stdout
    // with the path printed below. Declared before `trace` and `relay`, the stream outlives both.
    if (const auto name = a.last("trace"); name && *name != kStdio) file = open_trace_file(*name);
    std::ostream& out = file ? static_cast<std::ostream&>(*file) : std::cout;

    const velmo::Line line = open_device(node.path(), 0);
    trace::Trace trace(out);
    trace::TapRelay relay(line.fd(), &trace);
    // The device sees each open of the application's as an open of its line.
    relay.pass_opens_on([&device] { velmo_close(velmo_open(device.c_str(), 0)); });
    std::printf("%s\n", relay.path().c_str());
    // Stdout into a pipe is buffered in blocks, so without the flush a script waiting for the path
    // might not get it while the relay runs.
    std::fflush(stdout);
    trace.comment("velmo tap on " + device + " through " + relay.path() +
                  "; seconds since the start; host is the application, device the other end");
    g_relay.store(&relay);
    catch_stop_signals();
    const trace::TapRelay::End end = relay.run();
    // The relay is a local object, so the handler must not find its address once this function is
    // left.
    g_relay.store(nullptr);
    if (end == trace::TapRelay::End::LineGone) {
        // A dropped remote connection can also end the run as a lost line, so it is asked about
        // first; it has its own error type, from which main() takes the exit code.
        if (const auto dropped = node.connection_failure()) {
            trace.failure(dropped->message());
            throw *dropped;
        }
        std::optional<hardware::Problem> gone =
            hardware::diagnose_lost_line(node.path(), line.fd());
        // The run has already reported the line gone, so a diagnosis that finds nothing still
        // becomes a failure here instead of a successful exit.
        if (!gone) gone = hardware::device_gone("the line to " + device + " failed");
        trace.failure(gone->message);
        throw LineFailure(*gone);
    }
    return kExitOk;
}

// What the device reported, as the terminal may show it.
hardware::SerialPort made_visible(hardware::SerialPort port) {
    for (std::string* text : {&port.name, &port.node, &port.driver, &port.vendor_id,
                              &port.product_id, &port.manufacturer, &port.product, &port.serial}) {
        *text = kinds::visible(*text);
    }
    for (std::string& link : port.by_id) link = kinds::visible(link);
    return port;
}

std::string usb_json(const hardware::SerialPort& port) {
    if (!port.is_usb()) return "null";
    return json::object({{"vendor_id", port.vendor_id},
                         {"product_id", port.product_id},
                         {"manufacturer", port.manufacturer},
                         {"product", port.product},
                         {"serial", port.serial}});
}

std::string port_json(const hardware::SerialPort& port) {
    // The nested object and array are wrapped in json::Raw because a plain string would be quoted
    // and escaped a second time.
    return json::object(
        {{"node", port.node},
         {"name", port.name},
         {"driver", port.driver},
         {"usb", json::Raw{usb_json(port)}},
         {"by_id", json::Raw{json::array(port.by_id)}},
         {"serial_adapter", hardware::is_serial_adapter(port)},
         {"not_an_adapter",
          port.not_an_adapter.empty() ? json::Value{nullptr} : json::Value{port.not_an_adapter}}});
}

// The ports that any of the filters (USB selectors) chooses, in their order;
// every port without filters.
std::vector<hardware::SerialPort> filtered(std::vector<hardware::SerialPort> ports,
                                           const std::vector<std::string>& filters) {
    if (filters.empty()) return ports;
    // Nodes are collected first and ports erased afterwards, so each filter selects from the full
    // list and a port chosen twice appears once. With ports A, B, C and filters choosing C and
    // then A, the result is A, C.
    std::set<std::string> chosen;
    for (const std::string& text : filters) {
        for (const auto& port : usb_selector(text).select(ports)) {
            chosen.insert(port.node);
        }
    }
    std::erase_if(
        ports, [&chosen](const hardware::SerialPort& port) { return !chosen.contains(port.node); });
    return ports;
}

hardware::PortRoots port_roots(const Arguments& a) {
    hardware::PortRoots roots;
    if (const auto sysfs = a.last("sysfs")) roots.sysfs = *sysfs;
    if (const auto dev = a.last("dev")) roots.dev = *dev;
    return roots;
}

// ---- velmo doctor ----------------------------------------------------------------

namespace fs = std::filesystem;

std::string canonical_or_same(const std::string& path) {
    // Resolves symbolic links for as much of the path as exists; the form with an error code
    // reports a failed lookup without throwing a filesystem error.
    std::error_code error;
    const fs::path canonical = fs::weakly_canonical(path, error);
    return error ? path : canonical.string();
}

const hardware::SerialPort* port_at(const std::string& node,
                                    const std::vector<hardware::SerialPort>& ports) {
    // Both sides are resolved, so a /dev/serial/by-id link finds the port listed as /dev/ttyUSB0
    // when it points there. The result points into `ports` and is valid only while that vector is
    // unchanged; nullptr means no listed port has this node.
    const std::string wanted = canonical_or_same(node);
    for (const hardware::SerialPort& port : ports) {
        if (canonical_or_same(port.node) == wanted) return &port;
    }
    return nullptr;
}

std::string port_names(const std::vector<hardware::SerialPort>& ports) {
    std::string names;
    for (const auto& port : ports) names += (names.empty() ? "" : ", ") + port.node;
    return names;
}

// The findings on the ports DEVICE names: one node, each port a selector
// chooses, or without DEVICE every port.
std::vector<hardware::Finding> examine_ports(const std::optional<std::string>& device,
                                             const hardware::DoctorPlaces& places) {
    const std::vector<hardware::SerialPort> ports = hardware::list_serial_ports(places.roots);
    const hardware::Opener who = hardware::Opener::this_process();
    std::vector<hardware::Finding> findings;
    const auto examine = [&](const std::string& node, const hardware::SerialPort* port) {
        const auto found = hardware::examine_node(node, port, ports, who, places);
        findings.insert(findings.end(), found.begin(), found.end());
    };
    std::vector<hardware::SerialPort> chosen = ports;
    // A plain path is examined even when it is not among the listed ports; port_at() then gives a
    // null port.
    if (device && !hardware::is_usb_selector(*device)) {
        examine(*device, port_at(*device, ports));
        return findings;
    }
    if (device) chosen = usb_selector(*device).select(ports);
    // An empty choice becomes a finding of its own. For usb:1234: with only /dev/ttyUSB0 present
    // it reads "no serial device matches it; the serial ports here: /dev/ttyUSB0". Without DEVICE
    // the list itself is empty, so the question about the adapter follows.
    if (chosen.empty()) {
        const std::string subject = device ? *device : places.roots.sysfs.string();
        const std::string what = device ? "no serial device matches it" : "no serial ports found";
        const std::string there = ports.empty() ? "; is the adapter plugged in?"
                                                : "; the serial ports here: " + port_names(ports);
        findings.push_back({subject, hardware::FailureClass::DeviceGone, false, what + there});
    }
    for (const hardware::SerialPort& port : chosen) examine(port.node, &port);
    return findings;
}

} // namespace

int run_doctor(const std::vector<std::string>& args) {
    const Arguments a = parse_arguments(args, option_rules("doctor"));
    if (a.has("help")) return print_help("doctor");
    if (a.operands.size() > 1) {
        throw UsageError("doctor takes one DEVICE at most, not '" + a.operands[1] + "'");
    }
    std::optional<std::string> device;
    if (!a.operands.empty()) device = a.operands[0];
    if (device && network::is_remote_device(*device)) {
        throw UsageError("doctor looks at the serial ports of this machine, not " + *device);
    }
    hardware::DoctorPlaces places;
    places.roots = port_roots(a);
    std::vector<hardware::Finding> findings = examine_ports(device, places);
    const std::vector<hardware::Finding> rules = hardware::examine_udev_rules(places);
    findings.insert(findings.end(), rules.begin(), rules.end());
    for (const hardware::Finding& finding : findings) {
        std::printf("%s\n", kinds::visible(hardware::to_line(finding)).c_str());
    }
    return hardware::exit_code_of(findings);
}

int run_ports(const std::vector<std::string>& args) {
    const Arguments a = parse_arguments(args, option_rules("ports"));
    if (a.has("help")) return print_help("ports");
    for (const std::string& operand : a.operands) {
        if (!hardware::is_usb_selector(operand)) {
            throw UsageError("ports takes USB selectors (usb:VID:PID[:SERIAL]), not '" + operand +
                             "'");
        }
    }
    std::vector<hardware::SerialPort> ports =
        filtered(hardware::list_serial_ports(port_roots(a)), a.operands);
    if (a.has("json")) {
        // The fields go out as reported because json::quoted() escapes control and non-ASCII bytes
        // itself; with no ports nothing is printed.
        for (const hardware::SerialPort& port : ports) {
            std::printf("%s\n", port_json(port).c_str());
        }
        return kExitOk;
    }
    if (ports.empty() && !a.operands.empty()) {
        std::string filters;
        for (const std::string& filter : a.operands)
            filters += (filters.empty() ? "" : " or ") + filter;
        std::printf("no serial device matches %s\n", kinds::visible(filters).c_str());
        return kExitOk;
    }
    // Done only after filtering, so the selectors compare against the serial numbers as the device
    // reported them.
    for (hardware::SerialPort& port : ports) port = made_visible(std::move(port));
    std::fputs(hardware::describe_ports(ports).c_str(), stdout);
    return kExitOk;
}

int run_tap(const std::vector<std::string>& args) {
    const Arguments a = parse_device_arguments(args, option_rules("tap"), DeviceOperand::Alone);
    if (a.has("help")) return print_help("tap");
    return tap(a);
}

} // namespace velmo::tool
