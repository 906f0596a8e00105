// SPDX-License-Identifier: MIT
// velmo send and velmo receive: the command lines, one device or several.
// Building the records, sending and receiving live in send_records.cpp and
// receive_records.cpp; the rules they keep are the core's.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli.hpp"
#include "core_outcome.hpp"
#include "device_rounds.hpp"
#include "device_set.hpp"
#include "many_devices.hpp"
#include "one_device.hpp"
#include "options.hpp"
#include "receive_records.hpp"
#include "records_to_send.hpp"
#include "send_records.hpp"
#include "terminal.hpp"
#include "transfer_output.hpp"
#include "watched_ports.hpp"

namespace velmo::tool {

namespace {

namespace fs = std::filesystem;

// ---- One device --------------------------------------------------------------

// ---- Where devices are found, and the report -----------------------------------

// --sysfs and --dev, as velmo ports takes them.
hardware::PortRoots port_roots(const Arguments& a) {
    // An option that was not given leaves the default root of PortRoots in place.
    hardware::PortRoots roots;
    if (const auto sysfs = a.last("sysfs")) roots.sysfs = *sysfs;
    if (const auto dev = a.last("dev")) roots.dev = *dev;
    return roots;
}

fs::path stable_names_of(const hardware::PortRoots& roots) {
    return roots.dev / "serial" / "by-id";
}

std::unique_ptr<ReportFile> report_option(const Arguments& a) {
    // Null stands for no --report; reported() tests for it, and the set commands pass the raw
    // pointer on.
    const std::optional<std::string> file = a.last("report");
    return file ? std::make_unique<ReportFile>(*file) : nullptr;
}

// The device a send goes on with after an unplug: the same serial number,
// or without one the same stable name.
FindAgain finder(const hardware::PortRoots& roots, const std::string& name,
                 const std::string& serial) {
    // Everything is captured by value because the function is kept in the send settings and called
    // long after these arguments may be gone. The answer is the device's path as found again,
    // which can differ from the one before the unplug; nothing is returned if the wait ends
    // without the device.
    return [roots, name, serial](std::chrono::milliseconds within) -> std::optional<std::string> {
        const std::optional<PresentDevice> again = wait_for_device(roots, name, serial, within);
        if (!again) return std::nullopt;
        return again->device;
    };
}

// The target of one named device: its stable name and serial number.
DeviceTarget target_of(const std::string& device, const hardware::PortRoots& roots,
                       const std::vector<PresentDevice>& present) {
    // The folder stays empty here; receive_all() fills it in afterwards, and a send leaves it so.
    return {device, stable_name(device, stable_names_of(roots)), {}, serial_of(device, present)};
}

// Counts what one device's transfer did, for its line in the report.
class Tally final : public ForwardingOutput {
  public:
    using ForwardingOutput::ForwardingOutput;
    void sent(RecordView record, bool replaced) override {
        if (replaced) count(record);
        ForwardingOutput::sent(record, replaced);
    }
    void received(RecordView record, const std::optional<std::filesystem::path>& file,
                  std::string_view check) override {
        // A record that came without a file is passed on but adds nothing to the totals.
        if (file) count(record);
        ForwardingOutput::received(record, file, check);
    }
    void resumed(std::size_t number) override {
        // Appended in the order the resumes happen, so a transfer cut off twice leaves two
        // entries.
        line.resumed_at.push_back(number);
        ForwardingOutput::resumed(number);
    }
    // Open to reported(), which fills in the device's identity, times and outcome around the
    // counts gathered here.
    RoundLine line;

  private:
    // Only payload bytes count: a record with a 300-byte payload adds 1 to records and 300 to
    // bytes, without header or check bytes.
    void count(RecordView record) {
        ++line.records;
        line.bytes += record.payload().size();
    }
};

// Runs `transfer` on one device, its round written into the report when
// --report asks for one, however it ends.
int reported(const Arguments& a, TransferOutput& out, const DeviceTarget& target,
             const std::function<int(TransferOutput&)>& transfer) {
    const std::unique_ptr<ReportFile> report = report_option(a);
    // Without a report the transfer talks to the caller's output directly; otherwise Tally sits
    // between the two, counting and passing each call on.
    if (!report) return transfer(out);
    Tally tally(out);
    tally.line.name = target.name;
    tally.line.serial = target.serial;
    tally.line.device = target.device;
    tally.line.dir = target.dir.string();
    tally.line.started = std::chrono::system_clock::now();
    // The report's start time is wall-clock time, but the duration comes from the steady clock, so
    // setting the system clock during a transfer does not distort the seconds.
    const auto started = std::chrono::steady_clock::now();
    // Completes the line with the outcome and writes it. Both ways out of the transfer, return and
    // exception, go through here, so the counts reached before a failure are reported too.
    const auto write = [&](int exit_code, const std::string& message) {
        tally.line.exit_code = exit_code;
        tally.line.message = message;
        tally.line.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        report->write(tally.line);
    };
    try {
        const int exit_code = transfer(tally);
        // A transfer can fail without throwing, as when receive_records() returns false, and then
        // has no message of its own; this text stands in for it.
        write(exit_code, exit_code == kExitOk ? "" : "not every record was written");
        return exit_code;
    } catch (...) {
        // The exception is turned into an exit code and message for the report alone. It is thrown
        // on unchanged, so an Interrupted still reaches guarded() and decides the exit code there.
        const RoundOutcome failed = outcome_of(std::current_exception());
        write(failed.exit_code, failed.message);
        throw;
    }
}

int send_all(const Arguments& a) {
    // Must come first: the next line takes begin() + 1, which is undefined for an empty list. The
    // first operand is the device and the rest go to records_to_send().
    if (a.operands.empty()) throw UsageError("send needs a DEVICE");
    std::vector<Record> records = records_to_send(a, {a.operands.begin() + 1, a.operands.end()});
    SendSettings s = send_settings(a, records);
    const hardware::PortRoots roots = port_roots(a);
    const DeviceTarget target =
        target_of(the_one_device(a.operands[0], roots), roots, present_devices(roots));
    // Set once the target is known, because the search after an unplug goes by its stable name and
    // serial number, not by the path it had.
    s.find_again = finder(roots, target.name, target.serial);
    OneDevice out(a.has("quiet"), confirm_option(a), a.has("json"));
    return reported(a, out, target, [&](TransferOutput& o) {
        // Success is simply coming back: send_records() gives no result that is looked at here, so
        // a failure shows as an exception.
        send_records(target.device, records, s, o);
        return kExitOk;
    });
}

int receive_all(const Arguments& a) {
    if (a.operands.size() != 1) throw UsageError("receive needs exactly one DEVICE");
    const ReceiveSettings s = receive_settings(a);
    const hardware::PortRoots roots = port_roots(a);
    DeviceTarget target =
        target_of(the_one_device(a.operands[0], roots), roots, present_devices(roots));
    // Tells the report where the files went; the transfer itself takes the folder from the
    // settings.
    target.dir = s.dir;
    OneDevice out(a.has("quiet"), Confirm::No, a.has("json"));
    return reported(a, out, target, [&](TransferOutput& o) {
        // False becomes kExitFailed, which reported() writes with its general message.
        return receive_records(target.device, s, o) ? kExitOk : kExitFailed;
    });
}

// ---- Several devices -----------------------------------------------------------

void one_trace_at_most(const Arguments& a) {
    if (a.has("trace")) throw UsageError("--trace watches one device: give a single DEVICE");
}

// Each device of the set with its stable name; `dir` empty: no folders.
std::vector<DeviceTarget> targets_of(const Arguments& a, const fs::path& dir) {
    const hardware::PortRoots roots = port_roots(a);
    const std::vector<std::string> devices = devices_of_the_set(a, roots);
    // Parallel to `devices`: names[i] belongs to devices[i], and the loop below relies on the
    // equal order and length.
    const std::vector<std::string> names = folder_names(devices, stable_names_of(roots));
    const std::vector<PresentDevice> present = present_devices(roots);
    std::vector<DeviceTarget> targets;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        // With `dir` "in" and the name "a" the folder is "in/a"; a send passes an empty `dir` and
        // gets empty folders.
        targets.push_back({devices[i], names[i], dir.empty() ? fs::path() : dir / names[i],
                           serial_of(devices[i], present)});
    }
    return targets;
}

// The work of a send on each device: its own copies of the records, and
// the way back to it after an unplug.
DeviceWork send_work(const std::vector<Record>& records, const SendSettings& s,
                     const hardware::PortRoots& roots) {
    // The records are captured by reference, so the caller must keep them alive until the run over
    // the devices has ended; the settings and roots are copies.
    return [&records, s, roots](const DeviceTarget& target, TransferOutput& out) {
        std::vector<Record> own = copies_of(records);
        // A copy for each call, since find_again differs from device to device and must not reach
        // another device's send.
        SendSettings settings = s;
        settings.find_again = finder(roots, target.name, target.serial);
        send_records(target.device, own, settings, out);
        return true;
    };
}

DeviceWork receive_work(const ReceiveSettings& base) {
    // `base` is held by reference and must outlive the returned work. Each call changes only its
    // own copy, so one device's folder never shows up in another's settings.
    return [&base](const DeviceTarget& target, TransferOutput& out) {
        ReceiveSettings own = base;
        own.dir = target.dir;
        own.make_dir_when_open = true;
        return receive_records(target.device, own, out);
    };
}

int send_to_each(const Arguments& a) {
    one_trace_at_most(a);
    // Built once for the whole set; send_work() copies them for each device.
    const std::vector<Record> records = records_to_send(a, operands_after_the_devices(a));
    const SendSettings s = send_settings(a, records);
    // Owns the report file while `set` carries a bare pointer to it, so it has to stay in scope
    // until run_on_every_device() returns.
    const std::unique_ptr<ReportFile> report = report_option(a);
    const SetSettings set{Direction::Send, a.has("quiet"), a.has("json"),
                          confirm_option(a) == Confirm::Yes, report.get()};
    const std::vector<DeviceTarget> targets = targets_of(a, {});
    return run_on_every_device(targets, set, send_work(records, s, port_roots(a)));
}

int receive_from_each(const Arguments& a) {
    one_trace_at_most(a);
    // Unlike a send, which takes these operands as its files, a receive has no use for them and
    // refuses, naming the first.
    if (const std::vector<std::string> extra = operands_after_the_devices(a); !extra.empty()) {
        throw UsageError("receive takes no operand besides the DEVICE, not '" + extra[0] + "'");
    }
    const ReceiveSettings base = receive_settings(a);
    const std::unique_ptr<ReportFile> report = report_option(a);
    const SetSettings set{Direction::Receive, a.has("quiet"), a.has("json"), false, report.get()};
    // The base folder gets one subfolder per device, named after its stable name.
    const std::vector<DeviceTarget> targets = targets_of(a, base.dir);
    return run_on_every_device(targets, set, receive_work(base));
}

// ---- Devices as they come: --watch, --retry-failed -----------------------------

// A send cut off by an unplug waits this long for the device in watch mode.
constexpr std::chrono::seconds kWatchResumeWithin{30};

bool finds_devices_itself(const Arguments& a) { return a.has("watch") || a.has("retry-failed"); }

void watch_options_fit(const Arguments& a) {
    one_trace_at_most(a);
    // The set is chosen by what is plugged in or by the old report, so a list from the user would
    // contradict it. With both options given, the message names --watch.
    if (a.has("device") || a.has("all")) {
        throw UsageError(std::string(a.has("watch") ? "--watch" : "--retry-failed") +
                         " finds the devices itself: leave out -D and --all");
    }
}

void watch_only_options(const Arguments& a) {
    for (const char* option : {"once", "match"}) {
        // Either --watch or --retry-failed is enough for these options to be accepted.
        if (a.has(option) && !finds_devices_itself(a)) {
            throw UsageError(std::string("--") + option + " goes with --watch");
        }
    }
}

RoundRules round_rules(const Arguments& a, const fs::path& dir) {
    RoundRules rules;
    rules.filter = device_filter(a.all("match"));
    rules.once = a.has("once");
    // `only` has three states: unset without --retry-failed, empty when the report holds no failed
    // device, and otherwise the devices to try again. nothing_to_retry() and failed_and_present()
    // depend on the difference.
    if (const auto report = a.last("retry-failed")) rules.only = failed_in_report(*report);
    rules.dir = dir;
    rules.force = a.has("force");
    return rules;
}

// --retry-failed without --watch: the failed devices that are there now.
std::vector<DeviceTarget> failed_and_present(const Arguments& a, const RoundRules& rules) {
    // Needs rules.only to be set, as it is dereferenced without a check; on_devices_as_they_come()
    // calls this only when --watch is absent, which leaves --retry-failed as the reason to be
    // here.
    std::vector<DeviceTarget> targets;
    for (const PresentDevice& d : present_devices(port_roots(a))) {
        // --match narrows the retry further: a device must pass the filter and also appear among
        // the failed ones.
        if (!chosen(d, rules.filter)) continue;
        for (const FailedDevice& f : *rules.only) {
            if (!same_device(d, f.name, f.serial)) continue;
            const fs::path folder =
                rules.dir.empty() ? fs::path() : round_folder(rules.dir, d.name, rules.force);
            targets.push_back({d.device, d.name, folder, d.serial});
            // One match is enough. Without the break, a device that fits two entries of the report
            // would be listed twice and worked on twice.
            break;
        }
    }
    // Failed devices that are absent are passed over quietly as long as at least one is there;
    // only when none is left does the command fail.
    if (targets.empty()) {
        throw LineFailure(hardware::not_there("none of the " + std::to_string(rules.only->size()) +
                                              " devices that failed in " + *a.last("retry-failed") +
                                              " is there"));
    }
    return targets;
}

// --retry-failed with a report in which every device succeeded: said, and
// nothing done (a --report FILE is left as it is).
bool nothing_to_retry(const Arguments& a, const RoundRules& rules) {
    // Unset means there is no --retry-failed, and a filled list means there is work; just the
    // empty list ends the command here.
    if (!rules.only || !rules.only->empty()) return false;
    Reporter{a.has("quiet")}.say("no device failed in " + *a.last("retry-failed") +
                                 ": nothing to retry");
    return true;
}

int on_devices_as_they_come(const Arguments& a, const RoundRules& rules, const SetSettings& set,
                            const DeviceWork& work) {
    // With both options --watch decides: the rounds then get the same rules, including the list of
    // failed devices.
    if (!a.has("watch")) return run_on_every_device(failed_and_present(a, rules), set, work);
    DeviceRounds rounds(port_roots(a), rules);
    return run_as_devices_come(rounds, set, work);
}

int send_as_they_come(const Arguments& a) {
    watch_options_fit(a);
    // No operand names a device in this mode, so all of them go to records_to_send(), where
    // send_all() leaves out the first.
    const std::vector<Record> records = records_to_send(a, a.operands);
    SendSettings s = send_settings(a, records);
    // Has to precede send_work() below, which copies the settings; a later change would not reach
    // the sends.
    if (a.has("watch")) s.resume_within = resume_option(a, kWatchResumeWithin);
    const RoundRules rules = round_rules(a, {});
    // The old report has been read by round_rules() at this point and the new one is not yet
    // created, so leaving here touches neither.
    if (nothing_to_retry(a, rules)) return kExitOk;
    const std::unique_ptr<ReportFile> report = report_option(a);
    const SetSettings set{Direction::Send, a.has("quiet"), a.has("json"),
                          confirm_option(a) == Confirm::Yes, report.get()};
    return on_devices_as_they_come(a, rules, set, send_work(records, s, port_roots(a)));
}

int receive_as_they_come(const Arguments& a) {
    watch_options_fit(a);
    // Here even the first operand is too many, since the devices are found and not named.
    if (!a.operands.empty()) {
        throw UsageError("receive " + std::string(a.has("watch") ? "--watch" : "--retry-failed") +
                         " takes no DEVICE, not '" + a.operands[0] + "'");
    }
    const ReceiveSettings base = receive_settings(a);
    // The receive folder goes into the rules because each device's own folder is worked out from
    // it when the device is chosen.
    const RoundRules rules = round_rules(a, base.dir);
    if (nothing_to_retry(a, rules)) return kExitOk;
    const std::unique_ptr<ReportFile> report = report_option(a);
    const SetSettings set{Direction::Receive, a.has("quiet"), a.has("json"), false, report.get()};
    return on_devices_as_they_come(a, rules, set, receive_work(base));
}

// Catching is set up before the command starts, so that an interrupt can arrive as an exception.
// Only Interrupted ends here; usage errors and line failures go on to the caller. The exit code
// shifts by the signal's number: 130 - 2 + 15 gives 143 for SIGTERM.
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
    // Help is answered before the options are checked against each other, so it also works beside
    // a combination that would be refused.
    if (a.has("help")) return print_help("send");
    watch_only_options(a);
    // Asked before names_a_set(), so that -D or --all together with --watch reaches
    // watch_options_fit() and is refused there instead of being run as a plain set.
    if (finds_devices_itself(a)) return guarded(send_as_they_come, a);
    return guarded(names_a_set(a) ? send_to_each : send_all, a);
}

int run_receive(const std::vector<std::string>& args) {
    // Alone, because a receive has no files after its device; the rest takes the same order of
    // choices as run_send().
    const Arguments a = parse_device_arguments(args, option_rules("receive"), DeviceOperand::Alone);
    if (a.has("help")) return print_help("receive");
    watch_only_options(a);
    if (finds_devices_itself(a)) return guarded(receive_as_they_come, a);
    return guarded(names_a_set(a) ? receive_from_each : receive_all, a);
}

} // namespace velmo::tool
