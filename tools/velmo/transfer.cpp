// SPDX-License-Identifier: MIT
// velmo send and velmo receive: the command lines, one device or several.
// Building the records, sending and receiving live in send_records.cpp and
// receive_records.cpp; the rules they keep are the core's.
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "cli.hpp"
#include "device_set.hpp"
#include "many_devices.hpp"
#include "one_device.hpp"
#include "options.hpp"
#include "receive_records.hpp"
#include "records_to_send.hpp"
#include "send_records.hpp"
#include "terminal.hpp"
#include "transfer_output.hpp"

namespace velmo::tool {

namespace {

namespace fs = std::filesystem;

// ---- One device --------------------------------------------------------------

int send_all(const Arguments& a) {
    if (a.operands.empty()) throw UsageError("send needs a DEVICE");
    std::vector<Record> records = records_to_send(a, {a.operands.begin() + 1, a.operands.end()});
    const SendSettings s = send_settings(a, records);
    OneDevice out(a.has("quiet"), confirm_option(a), a.has("json"));
    send_records(the_one_device(a.operands[0]), records, s, out);
    return kExitOk;
}

int receive_all(const Arguments& a) {
    if (a.operands.size() != 1) throw UsageError("receive needs exactly one DEVICE");
    const ReceiveSettings s = receive_settings(a);
    OneDevice out(a.has("quiet"), Confirm::No, a.has("json"));
    return receive_records(the_one_device(a.operands[0]), s, out) ? kExitOk : kExitFailed;
}

// ---- Several devices -----------------------------------------------------------

void one_trace_at_most(const Arguments& a) {
    if (a.has("trace")) throw UsageError("--trace watches one device: give a single DEVICE");
}

// Each device of the set with its stable name; `dir` empty: no folders.
std::vector<DeviceTarget> targets_of(const Arguments& a, const fs::path& dir) {
    const std::vector<std::string> devices = devices_of_the_set(a);
    const std::vector<std::string> names = folder_names(devices);
    std::vector<DeviceTarget> targets;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        targets.push_back({devices[i], names[i], dir.empty() ? fs::path() : dir / names[i]});
    }
    return targets;
}

int send_to_each(const Arguments& a) {
    one_trace_at_most(a);
    const std::vector<Record> records = records_to_send(a, operands_after_the_devices(a));
    const SendSettings s = send_settings(a, records);
    const SetSettings set{Direction::Send, a.has("quiet"), a.has("json"),
                          confirm_option(a) == Confirm::Yes};
    const std::vector<DeviceTarget> targets = targets_of(a, {});
    return run_on_every_device(targets, set, [&](const DeviceTarget& target, TransferOutput& out) {
        std::vector<Record> own = copies_of(records);
        send_records(target.device, own, s, out);
        return true;
    });
}

int receive_from_each(const Arguments& a) {
    one_trace_at_most(a);
    if (const std::vector<std::string> extra = operands_after_the_devices(a); !extra.empty()) {
        throw UsageError("receive takes no operand besides the DEVICE, not '" + extra[0] + "'");
    }
    const ReceiveSettings base = receive_settings(a);
    const SetSettings set{Direction::Receive, a.has("quiet"), a.has("json")};
    const std::vector<DeviceTarget> targets = targets_of(a, base.dir);
    return run_on_every_device(targets, set, [&](const DeviceTarget& target, TransferOutput& out) {
        ReceiveSettings own = base;
        own.dir = target.dir;
        own.make_dir_when_open = true;
        return receive_records(target.device, own, out);
    });
}

int guarded(int (*command)(const Arguments&), const Arguments& a) {
    catch_interrupt();
    try {
        return command(a);
    } catch (const Interrupted& i) {
        print_error(i.message);
        // 130 for Ctrl-C, 143 for SIGTERM: the shell's code for a death by the signal.
        return kExitInterrupted - SIGINT + interrupting_signal();
    }
}

} // namespace

int run_send(const std::vector<std::string>& args) {
    const Arguments a =
        parse_device_arguments(args, option_rules("send"), DeviceOperand::BeforeFiles);
    if (a.has("help")) return print_help("send");
    return guarded(names_a_set(a) ? send_to_each : send_all, a);
}

int run_receive(const std::vector<std::string>& args) {
    const Arguments a = parse_device_arguments(args, option_rules("receive"), DeviceOperand::Alone);
    if (a.has("help")) return print_help("receive");
    return guarded(names_a_set(a) ? receive_from_each : receive_all, a);
}

} // namespace velmo::tool
