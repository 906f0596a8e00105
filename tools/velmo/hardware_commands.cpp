// SPDX-License-Identifier: MIT
// velmo ports and velmo tap: finding the port, and watching its traffic.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>

#include "cli.hpp"
#include "hardware/ports.hpp"
#include "hardware_line.hpp"
#include "json.hpp"
#include "kinds.hpp"
#include "options.hpp"
#include "terminal.hpp"
#include "velmo.h"

namespace velmo::tool {

namespace {

std::atomic<trace::TapRelay*> g_relay{nullptr};

void on_stop_signal(int) {
    if (trace::TapRelay* relay = g_relay.load()) relay->request_stop();
}

void catch_stop_signals() { catch_signals({SIGINT, SIGTERM}, on_stop_signal); }

int tap(const Arguments& a) {
    if (a.operands.size() != 1) throw UsageError("tap needs exactly one DEVICE");
    const std::string device = a.operands[0];
    const DeviceNode node(device);
    std::unique_ptr<std::ofstream> file;
    if (const auto name = a.last("trace"); name && *name != kStdio) file = open_trace_file(*name);
    std::ostream& out = file ? static_cast<std::ostream&>(*file) : std::cout;

    const velmo::Line line = open_device(node.path(), 0);
    trace::Trace trace(out);
    trace::TapRelay relay(line.fd(), &trace);
    // The device sees each open of the application's as an open of its line.
    relay.pass_opens_on([&device] { velmo_close(velmo_open(device.c_str(), 0)); });
    std::printf("%s\n", relay.path().c_str());
    std::fflush(stdout);
    trace.comment("velmo tap on " + device + " through " + relay.path() +
                  "; seconds since the start; host is the application, device the other end");
    g_relay.store(&relay);
    catch_stop_signals();
    const trace::TapRelay::End end = relay.run();
    g_relay.store(nullptr);
    if (end == trace::TapRelay::End::LineGone) {
        if (const auto dropped = node.connection_failure()) {
            trace.failure(dropped->message());
            throw *dropped;
        }
        std::optional<hardware::Problem> gone =
            hardware::diagnose_lost_line(node.path(), line.fd());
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
    return json::object({{"node", port.node},
                         {"name", port.name},
                         {"driver", port.driver},
                         {"usb", json::Raw{usb_json(port)}},
                         {"by_id", json::Raw{json::array(port.by_id)}}});
}

} // namespace

int run_ports(const std::vector<std::string>& args) {
    const Arguments a = parse_arguments(args, option_rules("ports"));
    if (a.has("help")) return print_help("ports");
    if (!a.operands.empty()) throw UsageError("ports takes no operand '" + a.operands[0] + "'");
    hardware::PortRoots roots;
    if (const auto sysfs = a.last("sysfs")) roots.sysfs = *sysfs;
    if (const auto dev = a.last("dev")) roots.dev = *dev;
    std::vector<hardware::SerialPort> ports = hardware::list_serial_ports(roots);
    if (a.has("json")) {
        for (const hardware::SerialPort& port : ports) {
            std::printf("%s\n", port_json(port).c_str());
        }
        return kExitOk;
    }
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
