// SPDX-License-Identifier: MIT
// Records from the device, judged by the core and kept as record files.
#include "receive_records.hpp"

#include <cerrno>
#include <memory>
#include <optional>
#include <unistd.h>

#include "core_outcome.hpp"
#include "hardware_line.hpp"
#include "kinds.hpp"
#include "one_device.hpp"
#include "terminal.hpp"
#include "velmo-core.h"

namespace velmo::tool {

namespace {

namespace fs = std::filesystem;

std::string shown(RecordView r) { return kinds::shown_name(r.name()); }

std::string summary(RecordView r) {
    return shown(r) + " (" + kinds::kind_label(r.format(), r.datatype()) + ", " +
           std::to_string(r.payload().size()) + " bytes)";
}

bool wait_wanted(const Arguments& a) {
    if (a.has("wait") && a.has("no-wait")) {
        throw UsageError("--wait and --no-wait exclude each other");
    }
    if (a.has("wait")) return true;
    if (a.has("no-wait")) return false;
    return isatty(STDERR_FILENO) == 1;
}

// The core's receiver on the line, freed with it (no path: the line tells
// a device that went away itself).
using Receiver = std::unique_ptr<velmocore_receiver, decltype(&velmocore_receiver_free)>;

Receiver receiver_on(HardwareLine& hardware) {
    Receiver receiver(velmocore_receiver_new(hardware.line().fd(), hardware.timeout(), nullptr),
                      &velmocore_receiver_free);
    if (!receiver) throw std::bad_alloc();
    return receiver;
}

// Waits for the opening byte (without limit when asked) and lets the core
// read and answer it.
void open_to_receive(HardwareLine& hardware, velmocore_receiver* receiver, const ReceiveSettings& s,
                     TransferOutput& out) {
    if (s.wait) {
        const Waiting notice(out);
        hardware.wait_for_a_byte();
    }
    stop_if_interrupted("interrupted before anything was received");
    velmocore_problem problem{};
    const int32_t failed = [&] {
        const InterruptibleCall waiting;
        return velmocore_receive_opening(receiver, nullptr, &problem);
    }();
    stop_if_interrupted("interrupted before anything was received");
    if (failed != 0) throw_problem(hardware, problem, Direction::Receive, out);
}

// Writes a record the core let keep into its file; the file, or nullopt
// when it could not be written (the reason is told).
std::optional<fs::path> write_received(RecordView r, const ReceiveSettings& s,
                                       TransferOutput& out) {
    velmocore_problem problem{};
    std::string path(4096, '\0');
    if (velmocore_write_record_file(s.dir.c_str(), r.get(), s.force ? 1 : 0, path.data(),
                                    path.size(), &problem) != 0) {
        // Only an existing file is the reason --force would help with.
        const bool exists = problem.error_number == EEXIST;
        out.warn(std::string(problem.message) + (exists ? "; use --force to replace it" : ""));
        return std::nullopt;
    }
    path.resize(path.find('\0'));
    return fs::path(path);
}

// Keeps one received record with its verdict and tells it; false when it
// could not be kept.
bool keep_record(RecordView r, const velmocore_verdict& verdict, const velmocore_problem& problem,
                 const ReceiveSettings& s, TransferOutput& out) {
    if (verdict.keep == 0) {
        out.warn(problem.message);
        out.received(r, std::nullopt, verdict.check_word);
        return false;
    }
    const std::optional<fs::path> file = write_received(r, s, out);
    out.received(r, file, verdict.check_word);
    if (!file) return false;
    if (r.format() == VELMO_FMT_REQ) {
        out.say("the device asks for the value of " + shown(r) + " (written to " + file->string() +
                ")");
    } else {
        out.say("received " + summary(r) + " into " + file->string());
    }
    if (verdict.warning[0] != '\0') out.warn(verdict.warning);
    if (const std::optional<double> value = r.value()) out.value(r, *value);
    return true;
}

} // namespace

fs::path prepared_directory(const fs::path& dir) {
    velmocore_problem problem{};
    if (velmocore_prepare_directory(dir.c_str(), &problem) != 0) throw Failure(problem.message);
    return dir;
}

ReceiveSettings receive_settings(const Arguments& a) {
    // Records go into one folder (one a device under it, for several).
    if (a.all("dir").size() > 1) throw UsageError("--dir is given once: records go into one DIR");
    const uint32_t timeout = timeout_option(a, kDefaultTimeout, kMaxTimeout);
    const bool wait = wait_wanted(a);
    ReceiveSettings s{prepared_directory(a.last("dir").value_or(".")), a.has("force"), timeout,
                      wait, a.last("trace").value_or("")};
    s.strict = a.has("strict");
    return s;
}

bool receive_records(const std::string& device, const ReceiveSettings& s, TransferOutput& out) {
    HardwareLine hardware(device, s.timeout, s.trace, "receive");
    if (s.make_dir_when_open) prepared_directory(s.dir);
    const Receiver receiver = receiver_on(hardware);
    open_to_receive(hardware, receiver.get(), s, out);
    bool all_kept = true;
    std::size_t warned = 0;
    Record in;
    for (;;) {
        stop_if_interrupted("interrupted; nothing more was written");
        velmocore_verdict verdict{};
        velmocore_problem problem{};
        in.get()->future = &out;
        const int32_t failed = [&] {
            const InterruptibleCall waiting;
            return velmocore_receive_record(receiver.get(), in.get(), follow_transfer, &verdict,
                                            &problem);
        }();
        in.get()->future = nullptr;
        out.record_ended(failed == 0);
        if (interrupted()) {
            velmocore_interrupted(&problem, VELMOCORE_RECEIVING, in.get());
            throw Interrupted{problem.message};
        }
        if (failed != 0) throw_problem(hardware, problem, Direction::Receive, out);
        if (in.format() == VELMO_FMT_END) break;
        // A record of no known kind ends the exchange: nothing after it can be read.
        if (in.format() == 0) throw Failure(problem.message);
        // A damaged record was refused to the device ('+'), which stops
        // sending there: the exchange is over.
        if (verdict.keep == 0) {
            keep_record(in, verdict, problem, s, out);
            return false;
        }
        const bool kept = keep_record(in, verdict, problem, s, out);
        if (kept) velmocore_receiver_kept(receiver.get(), in.get());
        if (kept && verdict.warning[0] != '\0') ++warned;
        all_kept = kept && all_kept;
    }
    if (s.strict && warned > 0 && all_kept) {
        throw Warned("--strict: " + std::to_string(warned) +
                     (warned == 1 ? " record was" : " records were") + " kept with a warning");
    }
    return all_kept;
}

} // namespace velmo::tool
