// SPDX-License-Identifier: MIT
// The fault table: transfers with the velmo tool, as a real process, to and
// from the virtual device through a line that misbehaves on purpose (see
// fault_relay.hpp), each sorted by its outcome:
//  - byte-identical: the tool succeeded and every record arrived unchanged;
//  - clean failure: the tool failed and said why in its own messages,
//    nothing damaged was kept and every record it reported as done is there
//    unchanged;
//  - kept with a warning: a damaged record was kept, but the tool said so;
//  - corrupted, reported as success: a damaged record was kept without a
//    word, or the tool succeeded while a record is missing;
//  - other failure: anything else (no message, words that are not the
//    tool's, a hang, a crash, a record it reported missing, a file left half
//    written).
// A seeded generator chooses each transfer: its direction, one or two kinds
// of record, the fault, the direction the fault strikes and the byte it
// strikes, uniformly among the bytes a clean transfer of the same records
// sends that way (counted once per combination, by a clean run that also
// counts in the table). Damage that was kept is sorted once more by where it
// lies: in bytes a check of the line covers (the payload's check byte, the
// check byte of a 49-byte block, the byte after a payload's check byte, which
// tells a payload that slipped by a byte where the 8-bit sum cannot), or in
// bytes none covers (a 39-byte block carries no check byte). Exits 1 when a
// transfer failed otherwise, or when damage a check covers was kept without
// a word: what the tool, the device and the library can catch, they must.
//
// Usage: velmo_fault_table [--transfers N] [--seed S] [--jobs J] [--only I [--clean]]
//   --only I  runs transfer I of the seed alone and tells all about it
//   --clean   runs it without its fault
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "catalogue.hpp"
#include "fault_relay.hpp"
#include "process.hpp"
#include "record_file.hpp"
#include "virtual_device.hpp"

#ifndef VELMO_TOOL_PATH
#error "VELMO_TOOL_PATH names the velmo tool the table runs"
#endif

namespace {

using namespace velmo::test;
using namespace velmo::test::faults;
namespace fs = std::filesystem;
using Files = std::map<std::string, std::vector<uint8_t>>;

const std::string kTool = VELMO_TOOL_PATH;
// The shortest time-out of the tool, 0.1 s, for the faulted transfers. The
// counting runs wait longer: on pseudo-terminals nothing paces the sender, so
// the answer to a large record can come later than 0.1 s after its last byte
// on a loaded machine, and a counting run has to arrive whole.
const std::string kShortestTimeout = "1";
const std::string kCountingTimeout = "20";
// The tool's longest transfer here takes about a second; past this it hangs.
constexpr auto kToolDeadline = std::chrono::seconds(60);
// The device gives up on a silent host after this long, longer than a stall
// holds bytes back. Once the tool has ended, the device is given the time to
// finish its session (to keep what it took, or to give up), then stopped.
constexpr auto kDeviceWait = std::chrono::milliseconds(500);
constexpr auto kSessionEndsWithin = std::chrono::seconds(5);
constexpr int kCountingAttempts = 3;

// ---- Plans -------------------------------------------------------------------

enum class Direction { send, receive };

struct Plan {
    Direction direction = Direction::send;
    std::vector<std::size_t> kinds; // indexes into kCatalogue, distinct
    uint32_t variant = 0;
    Fault fault;
    uint64_t position_draw = 0; // the struck byte, once the bytes that way are counted
};

std::size_t below(std::mt19937_64& rng, std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

// Transfer `index` of `seed`: the same plan every time.
Plan choose(uint64_t seed, std::size_t index) {
    std::seed_seq seq{static_cast<uint32_t>(seed), static_cast<uint32_t>(seed >> 32),
                      static_cast<uint32_t>(index), static_cast<uint32_t>(index >> 32)};
    std::mt19937_64 rng(seq);
    Plan p;
    p.direction = below(rng, 2) == 0 ? Direction::send : Direction::receive;
    const std::size_t count = 1 + below(rng, 2);
    while (p.kinds.size() < count) {
        const std::size_t kind = below(rng, kCatalogue.size());
        if (std::find(p.kinds.begin(), p.kinds.end(), kind) == p.kinds.end()) {
            p.kinds.push_back(kind);
        }
    }
    p.variant = static_cast<uint32_t>(rng());
    p.fault.kind = kFaultKinds[below(rng, kFaultKinds.size())];
    p.fault.way = below(rng, 2) == 0 ? Way::to_device : Way::to_host;
    p.fault.value = static_cast<uint8_t>(below(rng, p.fault.kind == FaultKind::flip ? 8 : 256));
    p.position_draw = rng();
    return p;
}

std::string describe(const Plan& p) {
    std::string text = p.direction == Direction::send ? "send" : "receive";
    for (std::size_t i = 0; i < p.kinds.size(); ++i) {
        text += (i == 0 ? " " : ", ") + std::string(kCatalogue[p.kinds[i]].label);
    }
    return text;
}

std::vector<velmo::Record> records_of(const Plan& p) {
    std::vector<velmo::Record> records;
    for (const std::size_t kind : p.kinds) records.push_back(kCatalogue[kind].make(p.variant));
    return records;
}

// ---- One transfer ------------------------------------------------------------

struct Run {
    Finished tool;
    Files kept;                         // the device's store, or the tool's directory
    std::array<std::size_t, 2> taken{}; // bytes that travelled each way
    bool struck = false;
    std::vector<std::string> device_log;
};

Files files_in(const std::string& dir) {
    Files files;
    for (const auto& entry : fs::directory_iterator(dir)) {
        files[entry.path().filename().string()] = read_bytes(entry.path().string());
    }
    return files;
}

Run run_transfer(const Plan& plan, const Fault& fault, const std::string& timeout) {
    const std::vector<velmo::Record> records = records_of(plan);
    const bool sending = plan.direction == Direction::send;
    TempDir store;
    TempDir work;
    std::vector<std::string> files;
    for (const velmo::Record& r : records) {
        const std::string file = (sending ? work : store) / velmo::records::record_file_name(r);
        velmo::records::write_record_file(file, r, true);
        files.push_back(file);
    }
    velmo::peer::Options o;
    o.store = store.path();
    o.role = sending ? velmo::peer::Role::Receive : velmo::peer::Role::Send;
    o.wait = kDeviceWait;
    Run run;
    std::mutex log_mutex;
    velmo::peer::VirtualDevice device(o, [&](std::string_view line) {
        std::lock_guard lock(log_mutex);
        run.device_log.emplace_back(line);
    });
    device.start();
    FaultRelay relay(device.path(), fault);
    std::vector<std::string> argv = {kTool, sending ? "send" : "receive", relay.path()};
    if (sending) {
        argv.insert(argv.end(), files.begin(), files.end());
        argv.push_back("--yes");
    } else {
        argv.insert(argv.end(), {"--dir", work.path()});
    }
    argv.insert(argv.end(), {"--timeout", timeout});
    Child tool(argv);
    run.tool = tool.wait(kToolDeadline);
    device.wait_for_sessions(1, kSessionEndsWithin);
    device.stop();
    relay.stop();
    run.kept = files_in(sending ? store.path() : work.path());
    run.taken = {relay.taken(Way::to_device), relay.taken(Way::to_host)};
    run.struck = relay.struck();
    return run;
}

// ---- Sorting outcomes ----------------------------------------------------------

enum class Outcome { identical, clean_failure, warned, corrupted, other };
constexpr std::array<Outcome, 5> kOutcomes = {Outcome::identical, Outcome::clean_failure,
                                              Outcome::warned, Outcome::corrupted, Outcome::other};

std::string_view outcome_name(Outcome o) {
    switch (o) {
    case Outcome::identical:
        return "byte-identical";
    case Outcome::clean_failure:
        return "clean failure";
    case Outcome::warned:
        return "kept with a warning";
    case Outcome::corrupted:
        return "corrupted, reported as success";
    case Outcome::other:
        return "other failure";
    }
    return "?";
}

struct Verdict {
    Outcome outcome;
    std::string detail;
    std::string where = {}; // for damage kept or lost: where it lies
    bool covered = false;   // and whether a check of the line covers it
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool is_warning(const std::string& line) { return line.starts_with("velmo: warning: "); }
bool is_error(const std::string& line) { return line.starts_with("velmo: ") && !is_warning(line); }

// What the tool says on stderr of a transfer: its messages and what it did.
bool is_told(const std::string& line) {
    for (const char* start : {"velmo: ", "sent ", "received ", "kept the device's ",
                              "the device asks for the value of "}) {
        if (line.starts_with(start)) return true;
    }
    return false;
}

// The record files the tool reported as done: sent (the first N of the
// command line, in order) or received (by the file it names).
std::vector<std::string> reported(const Plan& plan, const std::vector<std::string>& err,
                                  const Files& expected, const std::vector<std::string>& order) {
    std::vector<std::string> done;
    if (plan.direction == Direction::send) {
        std::size_t sent = 0;
        for (const std::string& line : err) sent += line.starts_with("sent ") ? 1 : 0;
        for (std::size_t i = 0; i < sent && i < order.size(); ++i) done.push_back(order[i]);
        return done;
    }
    for (const std::string& line : err) {
        for (const auto& [file, bytes] : expected) {
            if (line.find("/" + file + "\n") != std::string::npos || line.ends_with("/" + file) ||
                line.ends_with("/" + file + ")")) {
                done.push_back(file);
            }
        }
    }
    return done;
}

std::size_t first_difference(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    return at;
}

// What the transfer should leave: each record's file, bytes and block length.
struct Expected {
    Files files;
    std::map<std::string, int32_t> block_lengths;
    std::vector<std::string> order; // as sent
};

Expected expected_of(const Plan& plan) {
    Expected e;
    for (const velmo::Record& r : records_of(plan)) {
        const std::string file = velmo::records::record_file_name(r);
        e.files[file] = velmo::records::record_file_bytes(r);
        e.block_lengths[file] = r.hlength();
        e.order.push_back(file);
    }
    return e;
}

// Where a damaged record lies, and whether a check of the line covers it.
struct Damage {
    std::string where;
    bool covered;
};

// A payload that slipped by one byte (a byte twice, or a stray one) reads
// as its first bytes with the last byte sent taken for the check byte; the
// 8-bit sum cannot tell when that adds up.
bool slipped_and_adds_up(std::span<const uint8_t> got, std::span<const uint8_t> want) {
    return !want.empty() && got.size() == want.size() &&
           velmo::wire::check_byte(got) == want.back();
}

// Where a damaged record differs from the one sent, which tells which check
// let it pass, or that none covers it.
Damage where_damaged(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want,
                     int32_t block_length, Direction direction) {
    const std::size_t at = first_difference(got, want);
    const auto block = static_cast<std::size_t>(block_length);
    if (at >= block) {
        const std::span<const uint8_t> all_got(got), all_want(want);
        if (slipped_and_adds_up(all_got.subspan(std::min(block, got.size())),
                                all_want.subspan(block))) {
            return {"in a payload that slipped by a byte, whose 8-bit check byte added up (the "
                    "byte after it tells)",
                    true};
        }
        return {"in a payload, past its check byte", true};
    }
    if (block_length != velmo::wire::kLongBlock) {
        return {"in a 39-byte header block, which carries no check byte", false};
    }
    return {direction == Direction::send
                ? "in a 49-byte header block, whose check byte the device compares"
                : "in a 49-byte header block, whose check byte the tool compares",
            true};
}

// A file kept that no record should have left: the record it was, and where
// it differs from it.
Verdict damaged(const std::string& file, const std::vector<uint8_t>& bytes, const Expected& e,
                const Run& run, Direction direction, bool warned) {
    std::string original = file;
    if (e.files.count(file) == 0) {
        for (const auto& [name, want] : e.files) {
            if (run.kept.count(name) == 0 && want.size() == bytes.size()) original = name;
        }
    }
    const auto want = e.files.find(original);
    if (want == e.files.end()) {
        return {warned ? Outcome::warned : Outcome::corrupted,
                "kept as " + file + ", a record it was not sent", "a record that was not sent",
                true};
    }
    const std::size_t at = first_difference(bytes, want->second);
    const Damage damage =
        where_damaged(bytes, want->second, e.block_lengths.at(original), direction);
    return {warned ? Outcome::warned : Outcome::corrupted,
            original + " kept as " + file + ", " + std::to_string(bytes.size()) + " bytes of " +
                std::to_string(want->second.size()) + ", first difference at byte " +
                std::to_string(at) + " (" + damage.where + ")",
            damage.where, damage.covered};
}

Verdict sort_outcome(const Plan& plan, const Fault& fault, const Run& run) {
    const Expected e = expected_of(plan);
    const std::vector<std::string> err = lines_of(run.tool.err);
    const auto errors = std::count_if(err.begin(), err.end(), is_error);
    const bool warned = std::any_of(err.begin(), err.end(), is_warning);
    for (const auto& [file, bytes] : run.kept) {
        if (file.starts_with("."))
            return {Outcome::other, "a temporary file was left: " + file, {}};
        const auto want = e.files.find(file);
        if (want == e.files.end() || bytes != want->second) {
            return damaged(file, bytes, e, run, plan.direction, warned);
        }
    }
    const int code = run.tool.exit_code;
    if (code == 0) {
        if (run.kept.size() != e.files.size()) {
            return {Outcome::corrupted,
                    "the tool succeeded with " + std::to_string(e.files.size() - run.kept.size()) +
                        " record(s) missing",
                    "lost: the tool succeeded without it", true};
        }
        if (warned) return {Outcome::other, "a warning about records that arrived unchanged", {}};
        return {Outcome::identical, {}, {}};
    }
    if (code < 0) return {Outcome::other, "the tool hung: killed at the deadline", {}};
    if (code >= 128) {
        return {Outcome::other, "the tool ended by signal " + std::to_string(code - 128), {}};
    }
    if (errors == 0) return {Outcome::other, "no message (exit " + std::to_string(code) + ")", {}};
    for (const std::string& line : err) {
        if (!is_told(line)) return {Outcome::other, "the tool wrote '" + line + "'", {}};
    }
    for (const std::string& file : reported(plan, err, e.files, e.order)) {
        if (run.kept.count(file) != 0) continue;
        // A 39-byte block changed on its way to the device, which cannot
        // tell, can make it wait for data that never comes.
        if (plan.direction == Direction::send && fault.kind != FaultKind::none &&
            fault.way == Way::to_device) {
            const bool short_block = e.block_lengths.at(file) != velmo::wire::kLongBlock;
            return {Outcome::corrupted, file + " was reported sent but the device did not keep it",
                    short_block ? "lost: a 39-byte block changed on its way to the device, which "
                                  "carries no check byte"
                                : "lost: a record reported sent that the device did not keep",
                    !short_block};
        }
        return {Outcome::other, file + " was reported but is missing", {}};
    }
    return {Outcome::clean_failure, errors > 1 ? "more than one message" : "", {}};
}

// ---- The table -------------------------------------------------------------------

struct Row {
    std::array<std::size_t, kOutcomes.size()> counts{};
    std::map<int, std::size_t> exits; // exit codes of clean failures
    std::size_t total() const {
        std::size_t n = 0;
        for (const std::size_t c : counts) n += c;
        return n;
    }
};

struct Finding {
    std::size_t index;
    std::string text;
};

struct Table {
    std::mutex mutex;
    std::map<std::pair<int, int>, Row> rows; // by fault kind and way
    std::vector<Finding> findings;           // what was corrupted or failed otherwise
    // Damage kept, by where it lies and whether a check covers it: [warned, corrupted].
    std::map<std::pair<std::string, bool>, std::array<std::size_t, 2>> damage;
    std::size_t told_twice = 0; // clean failures told in more than one message

    // What the product could have caught: a failure of no clean kind, or
    // damage where a check of the line covers it. Damage where none does is
    // told in the table but is no failure of the tool's.
    bool failed() const {
        for (const auto& [key, row] : rows) {
            if (row.counts[static_cast<std::size_t>(Outcome::other)] > 0) return true;
        }
        for (const auto& [key, counts] : damage) {
            if (key.second && counts[1] > 0) return true;
        }
        return false;
    }

    void add(const Fault& fault, const Verdict& verdict, std::size_t index,
             const std::string& plan_text, int exit_code) {
        std::lock_guard lock(mutex);
        const int way = fault.kind == FaultKind::none ? 0 : static_cast<int>(fault.way);
        Row& row = rows[{static_cast<int>(fault.kind), way}];
        row.counts[static_cast<std::size_t>(verdict.outcome)] += 1;
        if (verdict.outcome == Outcome::clean_failure) row.exits[exit_code] += 1;
        if (verdict.outcome == Outcome::clean_failure && !verdict.detail.empty()) {
            told_twice += 1;
        }
        if (verdict.outcome == Outcome::warned) damage[{verdict.where, verdict.covered}][0] += 1;
        if (verdict.outcome == Outcome::corrupted) damage[{verdict.where, verdict.covered}][1] += 1;
        const bool clean_run_failed =
            fault.kind == FaultKind::none && verdict.outcome != Outcome::identical;
        if (verdict.outcome == Outcome::corrupted || verdict.outcome == Outcome::other ||
            verdict.outcome == Outcome::warned || clean_run_failed) {
            findings.push_back({index, plan_text + "; " + describe(fault) + ": " +
                                           std::string(outcome_name(verdict.outcome)) + ": " +
                                           verdict.detail});
        }
    }
};

std::string exits_text(const Row& row) {
    std::string text;
    for (const auto& [code, count] : row.exits) {
        text += (text.empty() ? "" : ", ") + std::to_string(code) + ": " + std::to_string(count);
    }
    return text.empty() ? "-" : text;
}

void print_row(const std::string& fault, const std::string& way, const Row& row) {
    std::printf("| %-23s | %-13s | %9zu |", fault.c_str(), way.c_str(), row.total());
    for (const std::size_t c : row.counts) std::printf(" %9zu |", c);
    std::printf(" %s |\n", exits_text(row).c_str());
}

void print_table(Table& t, uint64_t seed, std::size_t faulted, double seconds) {
    std::printf("\nFault table: seed %llu, %zu faulted transfers and %zu clean ones, tool time-out "
                "0.1 s, %.0f s\n\n",
                static_cast<unsigned long long>(seed), faulted,
                t.rows[{static_cast<int>(FaultKind::none), 0}].total(), seconds);
    std::printf("| fault                   | way           | transfers |");
    for (const Outcome o : kOutcomes) std::printf(" %s |", std::string(outcome_name(o)).c_str());
    std::printf(" exit codes of the clean failures |\n");
    std::printf("|---|---|---:|---:|---:|---:|---:|---:|---|\n");
    Row all;
    const auto add_to_all = [&all](const Row& row) {
        for (std::size_t i = 0; i < row.counts.size(); ++i) all.counts[i] += row.counts[i];
        for (const auto& [code, count] : row.exits) all.exits[code] += count;
    };
    const Row& clean = t.rows[{static_cast<int>(FaultKind::none), 0}];
    print_row("none (counting run, 2 s)", "-", clean);
    add_to_all(clean);
    for (const FaultKind kind : kFaultKinds) {
        for (const Way way : {Way::to_device, Way::to_host}) {
            const Row& row = t.rows[{static_cast<int>(kind), static_cast<int>(way)}];
            print_row(std::string(fault_name(kind)), std::string(way_name(way)), row);
            add_to_all(row);
        }
    }
    print_row("all", "", all);
    std::printf("\nOf the clean failures, %zu were told in more than one message (a damaged "
                "record, then what followed it).\n",
                t.told_twice);
    if (!t.damage.empty()) {
        std::printf("\nDamaged or lost records, by where the damage lies:\n\n"
                    "| where | a check of the line covers it | kept with a warning | corrupted, "
                    "reported as success |\n|---|---|---:|---:|\n");
        for (const auto& [key, counts] : t.damage) {
            std::printf("| %s | %s | %zu | %zu |\n", key.first.c_str(), key.second ? "yes" : "no",
                        counts[0], counts[1]);
        }
    }
    std::sort(t.findings.begin(), t.findings.end(),
              [](const Finding& a, const Finding& b) { return a.index < b.index; });
    if (!t.findings.empty()) std::printf("\nTransfers to look at (rerun one with --only N):\n");
    for (const Finding& f : t.findings) std::printf("  %zu: %s\n", f.index, f.text.c_str());
    std::fflush(stdout);
}

// ---- Counting runs -------------------------------------------------------------

// The bytes a clean transfer of the same records sends each way; counted once
// per combination.
class Counts {
  public:
    std::optional<std::array<std::size_t, 2>> find(const std::string& key) {
        std::lock_guard lock(mutex_);
        const auto it = counts_.find(key);
        if (it == counts_.end()) return std::nullopt;
        return it->second;
    }
    void put(const std::string& key, std::array<std::size_t, 2> taken) {
        std::lock_guard lock(mutex_);
        counts_.emplace(key, taken);
    }

  private:
    std::mutex mutex_;
    std::map<std::string, std::array<std::size_t, 2>> counts_;
};

struct Settings {
    uint64_t seed = 0;
    std::size_t transfers = 1000;
    std::size_t jobs = 0;
    std::optional<std::size_t> only;
    bool clean = false;
};

std::array<std::size_t, 2> bytes_each_way(const Plan& plan, Counts& counts, Table& table,
                                          std::size_t index) {
    const std::string key = describe(plan);
    if (const auto known = counts.find(key)) return *known;
    const Fault none{};
    // Only a run that arrived whole counts the bytes: a clean run can still
    // fail on a loaded machine, the time-out being the shortest there is.
    std::array<std::size_t, 2> taken{};
    for (int attempt = 0; attempt < kCountingAttempts; ++attempt) {
        const Run run = run_transfer(plan, none, kCountingTimeout);
        const Verdict verdict = sort_outcome(plan, none, run);
        table.add(none, verdict, index, key + " (counting run)", run.tool.exit_code);
        taken = run.taken;
        if (verdict.outcome == Outcome::identical) break;
    }
    counts.put(key, taken);
    return taken;
}

Fault placed(Plan plan, const std::array<std::size_t, 2>& taken) {
    const std::size_t that_way = taken[static_cast<std::size_t>(plan.fault.way)];
    plan.fault.at = that_way == 0 ? 0 : plan.position_draw % that_way;
    return plan.fault;
}

int run_one(const Settings& s) {
    Table table;
    Counts counts;
    const Plan plan = choose(s.seed, *s.only);
    const Fault fault =
        s.clean ? Fault{} : placed(plan, bytes_each_way(plan, counts, table, *s.only));
    const Run run = run_transfer(plan, fault, kShortestTimeout);
    const Verdict verdict = sort_outcome(plan, fault, run);
    std::printf("transfer %zu of seed %llu: %s; %s\n", *s.only,
                static_cast<unsigned long long>(s.seed), describe(plan).c_str(),
                describe(fault).c_str());
    std::printf("bytes to the device %zu, to the host %zu; the fault %s\n", run.taken[0],
                run.taken[1], run.struck ? "struck" : "never struck");
    std::printf("tool exit %d\n--- tool stderr\n%s--- tool stdout\n%s--- device\n",
                run.tool.exit_code, run.tool.err.c_str(), run.tool.out.c_str());
    for (const std::string& line : run.device_log) std::printf("%s\n", line.c_str());
    std::printf("--- kept:");
    for (const auto& [file, bytes] : run.kept) std::printf(" %s (%zu)", file.c_str(), bytes.size());
    std::printf("\noutcome: %s %s\n", std::string(outcome_name(verdict.outcome)).c_str(),
                verdict.detail.c_str());
    return verdict.outcome == Outcome::corrupted || verdict.outcome == Outcome::other ? 1 : 0;
}

int run_all(const Settings& s) {
    Table table;
    Counts counts;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    const auto started = std::chrono::steady_clock::now();
    const auto work = [&] {
        for (std::size_t i = next.fetch_add(1); i < s.transfers; i = next.fetch_add(1)) {
            const Plan plan = choose(s.seed, i);
            const Fault fault = placed(plan, bytes_each_way(plan, counts, table, i));
            const Run run = run_transfer(plan, fault, kShortestTimeout);
            table.add(fault, sort_outcome(plan, fault, run), i, describe(plan), run.tool.exit_code);
            const std::size_t finished = done.fetch_add(1) + 1;
            if (finished % 500 == 0) {
                std::fprintf(stderr, "fault table: %zu of %zu transfers\n", finished, s.transfers);
            }
        }
    };
    std::vector<std::thread> workers;
    for (std::size_t j = 0; j < s.jobs; ++j) workers.emplace_back(work);
    for (std::thread& w : workers) w.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    print_table(table, s.seed, s.transfers, seconds);
    return table.failed() ? 1 : 0;
}

uint64_t number(const char* option, const char* text) {
    char* end = nullptr;
    const unsigned long long n = std::strtoull(text, &end, 10);
    if (*text == '\0' || *end != '\0') {
        std::fprintf(stderr, "velmo_fault_table: %s wants a number, not '%s'\n", option, text);
        std::exit(2);
    }
    return n;
}

Settings settings(int argc, char** argv) {
    Settings s;
    s.seed = std::random_device{}();
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    s.jobs = std::max(1u, cores / 2);
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--clean") {
            s.clean = true;
            continue;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "usage: velmo_fault_table [--transfers N] [--seed S] "
                                 "[--jobs J] [--only I [--clean]]\n");
            std::exit(2);
        }
        const uint64_t n = number(argv[i], argv[i + 1]);
        ++i;
        if (option == "--transfers") {
            s.transfers = n;
        } else if (option == "--seed") {
            s.seed = n;
        } else if (option == "--jobs") {
            s.jobs = std::max<uint64_t>(1, n);
        } else if (option == "--only") {
            s.only = n;
        } else {
            std::fprintf(stderr, "velmo_fault_table: unknown option %s\n", option.c_str());
            std::exit(2);
        }
    }
    return s;
}

} // namespace

int main(int argc, char** argv) {
    const Settings s = settings(argc, argv);
    return s.only ? run_one(s) : run_all(s);
}
