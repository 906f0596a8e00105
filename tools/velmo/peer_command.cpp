// SPDX-License-Identifier: MIT
// velmo peer: the virtual device from a shell.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include "cli.hpp"
#include "device_group.hpp"
#include "hardware_line.hpp"
#include "options.hpp"
#include "terminal.hpp"
#include "virtual_device.hpp"

namespace velmo::tool {

namespace {

using velmo::peer::Fault;
using velmo::peer::Role;

// Both waits are in tenths of a second: 100 is 10 seconds, 6000 is 10 minutes.
constexpr uint32_t kPeerDefaultWait = 100;
constexpr uint32_t kPeerLongestWait = 6000;
// Bounds the byte count of --silent-after as well as the number of sessions.
constexpr uint32_t kMostSessions = 1'000'000;
// Each device holds a pseudo-terminal, of which the system has a few thousand.
constexpr uint32_t kMostDevices = 1024;

// The group that a stop signal ends, null while none is registered. It is not owned: StopsOnSignal
// sets and clears it.
std::atomic<velmo::peer::DeviceGroup*> g_devices{nullptr};
volatile std::sig_atomic_t g_signal = 0;

// The signal is recorded before the stop is requested, so that run_peer() finds it set once
// serve() has returned because of it. With no group registered it is recorded and nothing else
// happens.
void on_signal(int signal) {
    g_signal = signal;
    if (velmo::peer::DeviceGroup* devices = g_devices.load()) devices->request_stop();
}

// A closed terminal (SIGHUP) ends the devices as Ctrl-C and SIGTERM do, so
// that their temporary stores go with them.
void catch_stop_signals() { catch_signals({SIGINT, SIGTERM, SIGHUP}, on_signal); }

// "peer: " for a lone device, "peer 3: " for the third of --count.
std::string log_prefix(std::size_t index, bool numbered) {
    return numbered ? "peer " + std::to_string(index + 1) + ": " : "peer: ";
}

// Builds the log sink of each device from its index. Under --quiet a device gets an empty Log
// instead of one that swallows its lines. The prefix is made once per device and kept in the sink
// by value, so it does not depend on this call's locals.
velmo::peer::DeviceGroup::LogFor logs(bool quiet, bool numbered) {
    return [quiet, numbered](std::size_t index) -> velmo::peer::Log {
        if (quiet) return {};
        return [prefix = log_prefix(index, numbered)](std::string_view line) {
            // A string_view need not end in a zero byte, hence the explicit length.
            std::fprintf(stderr, "%s%.*s\n", prefix.c_str(), static_cast<int>(line.size()),
                         line.data());
        };
    };
}

// Lets the stop signals reach `devices` while it lives.
class StopsOnSignal {
  public:
    // The group must outlive this object. In run_peer() it does: the guard is declared after the
    // group and so is destroyed first, which clears the pointer before the group goes.
    explicit StopsOnSignal(velmo::peer::DeviceGroup& devices) { g_devices.store(&devices); }
    ~StopsOnSignal() { g_devices.store(nullptr); }
    StopsOnSignal(const StopsOnSignal&) = delete;
    StopsOnSignal& operator=(const StopsOnSignal&) = delete;
};

// Takes the lock on a store directory, or throws the lock's problem as a LineFailure. The caller
// has to keep the returned lock for as long as the store is in use.
hardware::PortLock hold_store(const std::filesystem::path& store) {
    auto held = hardware::PortLock::acquire_directory(store.string());
    if (auto* problem = std::get_if<hardware::Problem>(&held)) throw LineFailure(*problem);
    return std::move(std::get<hardware::PortLock>(held));
}

struct FaultOption {
    const char* name;
    Fault fault;
};
// The options that each stand for one fault. A new fault needs a row here, an entry in the table
// of run_peer() and a line in the usage text.
constexpr FaultOption kFaultOptions[] = {
    {"refuse", Fault::RefuseHeader},     {"memory-full", Fault::MemoryFull},
    {"error", Fault::ReportError},       {"unexpected", Fault::UnexpectedAnswer},
    {"silent-after", Fault::FallSilent}, {"bad-check", Fault::CorruptCheck},
};

// Fault::None when no fault option is given. Two different ones, such as --refuse with --error,
// are a usage error, because a device carries a single fault.
Fault fault_option(const Arguments& a) {
    Fault chosen = Fault::None;
    for (const FaultOption& option : kFaultOptions) {
        if (!a.has(option.name)) continue;
        if (chosen != Fault::None) throw UsageError("only one fault at a time");
        chosen = option.fault;
    }
    return chosen;
}

// Turns the parsed arguments into the settings that all devices of the run share; run_peer() adds
// the trace callback and, with --count, the separate stores. An empty store stands for a temporary
// one.
velmo::peer::Options peer_options(const Arguments& a) {
    if (!a.operands.empty()) throw UsageError("peer takes no operand '" + a.operands[0] + "'");
    if (a.has("send") && a.has("receive"))
        throw UsageError("--send and --receive exclude each other");
    velmo::peer::Options o;
    o.store = a.last("dir").value_or("");
    // Without either option the role is Auto, which leaves the direction to how the host opens.
    o.role = a.has("send") ? Role::Send : a.has("receive") ? Role::Receive : Role::Auto;
    o.interactive = a.has("interactive");
    o.ask_overwrite = a.has("ask");
    o.fault = fault_option(a);
    // The option plays two parts: its presence chose the fault above, its value is the byte count.
    // 0 is allowed.
    if (const auto n = a.last("silent-after"))
        o.silent_after = number_option("silent-after", *n, 0, kMostSessions);
    o.pace = a.has("pace");
    o.request = a.last("request").value_or("");
    // The option counts tenths of a second, the field milliseconds: the default of 100 becomes
    // 10,000 ms.
    o.wait = std::chrono::milliseconds(100 * timeout_option(a, kPeerDefaultWait, kPeerLongestWait));
    return o;
}

} // namespace

int run_peer(const std::vector<std::string>& args) {
    const Arguments a = parse_arguments(args, option_rules("peer"));
    if (a.has("help")) return print_help("peer");
    velmo::peer::Options options = peer_options(a);
    const bool numbered = a.has("count");
    const std::size_t count =
        numbered ? number_option("count", *a.last("count"), 1, kMostDevices) : 1;
    if (numbered && a.has("trace")) throw UsageError("--trace watches one device: drop --count");
    std::unique_ptr<std::ofstream> trace_file;
    std::unique_ptr<trace::Trace> trace;
    if (const auto file = a.last("trace")) {
        trace_file = open_trace_file(*file);
        trace = std::make_unique<trace::Trace>(*trace_file);
        options.on_byte = [t = trace.get()](bool from_device, uint8_t byte) {
            t->byte(from_device ? trace::Side::Device : trace::Side::Host, byte,
                    trace::Clock::now());
        };
    }
    const std::size_t sessions =
        a.has("sessions") ? number_option("sessions", *a.last("sessions"), 1, kMostSessions) : 0;
    const bool quiet = a.has("quiet");
    try {
        const std::vector<velmo::peer::Options> each =
            numbered ? velmo::peer::numbered_stores(options, count)
                     : std::vector<velmo::peer::Options>{options};
        velmo::peer::DeviceGroup devices(each, logs(quiet, numbered));
        std::vector<hardware::PortLock> store_locks;
        if (!options.store.empty()) {
            if (numbered) store_locks.push_back(hold_store(options.store));
            for (std::size_t i = 0; i < devices.size(); ++i) {
                store_locks.push_back(hold_store(devices[i].store()));
            }
        }
        if (trace) {
            trace->comment("velmo peer on " + devices[0].path() +
                           "; seconds since the start; host is the other end, device this one");
        }
        // Caught before the paths go out: whoever read them may stop it at once.
        const StopsOnSignal stops(devices);
        catch_stop_signals();
        for (std::size_t i = 0; i < devices.size(); ++i) {
            std::printf("%s\n", devices[i].path().c_str());
        }
        std::fflush(stdout);
        for (std::size_t i = 0; i < devices.size() && !quiet && options.store.empty(); ++i) {
            std::fprintf(stderr, "%sstore %s (removed on exit; --dir keeps records)\n",
                         log_prefix(i, numbered).c_str(), devices[i].store().c_str());
        }
        devices.serve(sessions);
    } catch (const std::system_error& e) {
        throw Failure(e.what());
    }
    return g_signal == SIGINT ? kExitInterrupted : kExitOk;
}

} // namespace velmo::tool
