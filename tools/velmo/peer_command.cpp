// velmo peer: the virtual device from a shell.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <system_error>

#include "cli.hpp"
#include "hardware_line.hpp"
#include "terminal.hpp"
#include "virtual_device.hpp"

namespace velmo::tool {

namespace {

using velmo::peer::Fault;
using velmo::peer::Role;

constexpr const char* kPeerUsage = R"(usage: velmo peer [--dir DIR] [OPTIONS]

Runs a virtual device on a pseudo-terminal and prints the device path to open
as the first line on stdout. It takes the records sent to it into DIR and
sends the records of DIR when a host opens the line to receive.

  -d, --dir DIR         the device's store (default: a temporary directory,
                        removed on exit)
  --receive / --send    only take records / only send them (default: take
                        them when the host opens with a byte, send otherwise)
  --interactive         open the sessions it sends in interactive mode
  --ask                 ask before replacing a record it already has
  --request NAME        send a value request for NAME instead of the store
  --refuse              answer every header block with NAK
  --memory-full         answer every header block with '$'
  --error               answer every header block with '+'
  --unexpected          answer every header block with a byte out of place
  --silent-after N      fall silent after N bytes of a session
  --bad-check           send wrong check bytes, take every received one as wrong
  --pace                pace its side at 9600 baud 8N2 (1.146 ms a byte)
  -t, --timeout TENTHS  give up on a silent host after this long (default 100)
  --sessions N          exit after N sessions (default: run until Ctrl-C)
  --trace FILE          write every byte on the line, time-stamped and decoded,
                        into FILE
  -q, --quiet           no messages about sessions

A store given with --dir is held for the device alone: a second device on the
same store is refused as busy (exit 6).
)";

constexpr uint32_t kPeerDefaultWait = 100;
constexpr uint32_t kPeerLongestWait = 6000;
constexpr uint32_t kMostSessions = 1'000'000;

std::atomic<velmo::peer::VirtualDevice*> g_device{nullptr};
volatile std::sig_atomic_t g_signal = 0;

void on_signal(int signal) {
    g_signal = signal;
    if (velmo::peer::VirtualDevice* device = g_device.load()) device->request_stop();
}

void catch_stop_signals() { catch_signals({SIGINT, SIGTERM}, on_signal); }

struct FaultOption {
    const char* name;
    Fault fault;
};
constexpr FaultOption kFaultOptions[] = {
    {"refuse", Fault::RefuseHeader},     {"memory-full", Fault::MemoryFull},
    {"error", Fault::ReportError},       {"unexpected", Fault::UnexpectedAnswer},
    {"silent-after", Fault::FallSilent}, {"bad-check", Fault::CorruptCheck},
};

Fault fault_option(const Arguments& a) {
    Fault chosen = Fault::None;
    for (const FaultOption& option : kFaultOptions) {
        if (!a.has(option.name)) continue;
        if (chosen != Fault::None) throw UsageError("only one fault at a time");
        chosen = option.fault;
    }
    return chosen;
}

velmo::peer::Options peer_options(const Arguments& a) {
    if (!a.operands.empty()) throw UsageError("peer takes no operand '" + a.operands[0] + "'");
    if (a.has("send") && a.has("receive"))
        throw UsageError("--send and --receive exclude each other");
    velmo::peer::Options o;
    o.store = a.last("dir").value_or("");
    o.role = a.has("send") ? Role::Send : a.has("receive") ? Role::Receive : Role::Auto;
    o.interactive = a.has("interactive");
    o.ask_overwrite = a.has("ask");
    o.fault = fault_option(a);
    if (const auto n = a.last("silent-after"))
        o.silent_after = number_option("silent-after", *n, 0, kMostSessions);
    o.pace = a.has("pace");
    o.request = a.last("request").value_or("");
    o.wait = std::chrono::milliseconds(100 * timeout_option(a, kPeerDefaultWait, kPeerLongestWait));
    return o;
}

} // namespace

int run_peer(const std::vector<std::string>& args) {
    const Arguments a = parse_arguments(args, {{"dir", true, 'd'},
                                               {"send", false},
                                               {"receive", false},
                                               {"interactive", false},
                                               {"ask", false},
                                               {"request", true},
                                               {"refuse", false},
                                               {"memory-full", false},
                                               {"error", false},
                                               {"unexpected", false},
                                               {"silent-after", true},
                                               {"bad-check", false},
                                               {"pace", false},
                                               {"timeout", true, 't'},
                                               {"sessions", true},
                                               {"quiet", false, 'q'},
                                               {"trace", true},
                                               {"help", false, 'h'}});
    if (a.has("help")) {
        std::fputs(kPeerUsage, stdout);
        return kExitOk;
    }
    velmo::peer::Options options = peer_options(a);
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
        velmo::peer::VirtualDevice device(options, [quiet](std::string_view line) {
            if (!quiet)
                std::fprintf(stderr, "peer: %.*s\n", static_cast<int>(line.size()), line.data());
        });
        std::optional<hardware::PortLock> store_lock;
        if (!options.store.empty()) {
            auto held = hardware::PortLock::acquire_directory(device.store().string());
            if (auto* problem = std::get_if<hardware::Problem>(&held)) throw LineFailure(*problem);
            store_lock = std::move(std::get<hardware::PortLock>(held));
        }
        if (trace) {
            trace->comment("velmo peer on " + device.path() +
                           "; seconds since the start; host is the other end, device this one");
        }
        std::printf("%s\n", device.path().c_str());
        std::fflush(stdout);
        if (!quiet && options.store.empty()) {
            std::fprintf(stderr, "peer: store %s (removed on exit; --dir keeps records)\n",
                         device.store().c_str());
        }
        g_device.store(&device);
        catch_stop_signals();
        device.serve(sessions);
        g_device.store(nullptr);
    } catch (const std::system_error& e) {
        throw Failure(e.what());
    }
    return g_signal == SIGINT ? kExitInterrupted : kExitOk;
}

} // namespace velmo::tool
