// SPDX-License-Identifier: MIT
// The long run: round trips of every kind of record in turn (velmo send, then
// velmo receive, each a real process) against one virtual device (velmo peer,
// a process of its own) and then against a fresh one each round. Every so
// many rounds it prints the open descriptors and the resident memory of the
// device (from /proc/PID/fd and /proc/PID/status, after each round trip) and
// of the tool (the most descriptors seen while it ran, and its peak resident
// memory), the highest of the rounds since the row before; they stay flat
// when nothing leaks. Exits 1 when a round trip failed or a figure grew.
//
// Usage: velmo_long_run [--rounds N] [--every K]
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "catalogue.hpp"
#include "process.hpp"
#include "record_file.hpp"

#ifndef VELMO_TOOL_PATH
#error "VELMO_TOOL_PATH names the velmo tool the long run runs"
#endif

extern char** environ;

namespace {

using namespace velmo::test;
using namespace velmo::test::faults;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const std::string kTool = VELMO_TOOL_PATH;
const std::string kPatient = "20"; // 2 s: nothing here is silent
constexpr milliseconds kToolDeadline{30'000};
constexpr milliseconds kSampleEvery{1};

// ---- /proc ---------------------------------------------------------------------

std::optional<std::size_t> open_descriptors(pid_t pid) {
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr) return std::nullopt;
    std::size_t count = 0;
    while (const dirent* entry = readdir(dir)) count += entry->d_name[0] != '.' ? 1 : 0;
    closedir(dir);
    return count;
}

std::optional<std::size_t> resident_kb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
    }
    return std::nullopt;
}

// ---- Processes -------------------------------------------------------------------

pid_t spawn(const std::vector<std::string>& argv, const std::string& out, const std::string& err) {
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, args[0], &files, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    return failed == 0 ? pid : -1;
}

// One run of the tool, watched while it runs.
struct ToolRun {
    int exit_code = -1; // -1: it did not end by itself before the deadline
    std::size_t most_descriptors = 0;
    std::size_t peak_kb = 0;
    std::string err;
};

ToolRun run_tool(const std::vector<std::string>& args, const TempDir& scratch) {
    std::vector<std::string> argv = {kTool};
    argv.insert(argv.end(), args.begin(), args.end());
    ToolRun run;
    const pid_t pid = spawn(argv, scratch / "tool.out", scratch / "tool.err");
    if (pid < 0) return run;
    const auto until = Clock::now() + kToolDeadline;
    int status = 0;
    rusage usage{};
    pid_t done = 0;
    while ((done = wait4(pid, &status, WNOHANG, &usage)) == 0) {
        if (const auto n = open_descriptors(pid)) {
            run.most_descriptors = std::max(run.most_descriptors, *n);
        }
        if (Clock::now() >= until) {
            kill(pid, SIGKILL);
            wait4(pid, &status, 0, &usage);
            run.err = read_text(scratch / "tool.err");
            return run;
        }
        std::this_thread::sleep_for(kSampleEvery);
    }
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.peak_kb = static_cast<std::size_t>(usage.ru_maxrss);
    run.err = read_text(scratch / "tool.err");
    return run;
}

// velmo peer on a store of its own, as a process; its first line on stdout
// is the device path.
class DeviceProcess {
  public:
    explicit DeviceProcess(const std::string& store)
        : pid_(spawn({kTool, "peer", "--dir", store, "--quiet"}, scratch_ / "peer.out",
                     scratch_ / "peer.err")) {
        const auto until = Clock::now() + kToolDeadline;
        while (pid_ > 0 && Clock::now() < until) {
            const std::string out = read_text(scratch_ / "peer.out");
            if (const std::size_t end = out.find('\n'); end != std::string::npos) {
                path_ = out.substr(0, end);
                return;
            }
            std::this_thread::sleep_for(kSampleEvery);
        }
    }
    ~DeviceProcess() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        const auto until = Clock::now() + kToolDeadline;
        while (waitpid(pid_, nullptr, WNOHANG) == 0) {
            if (Clock::now() >= until) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                return;
            }
            std::this_thread::sleep_for(kSampleEvery);
        }
    }
    DeviceProcess(const DeviceProcess&) = delete;
    DeviceProcess& operator=(const DeviceProcess&) = delete;
    const std::string& path() const { return path_; }
    pid_t pid() const { return pid_; }

  private:
    TempDir scratch_;
    pid_t pid_;
    std::string path_;
};

// ---- Rounds ----------------------------------------------------------------------

struct Round {
    ToolRun send;
    ToolRun receive;
    std::string failure; // empty when the record came back byte-identical
};

Round round_trip(const std::string& device, const std::string& store, std::size_t n) {
    const Kind& kind = kCatalogue[n % kCatalogue.size()];
    const velmo::Record record = kind.make(static_cast<uint32_t>(n));
    const std::string file = velmo::records::record_file_name(record);
    TempDir work, out, scratch;
    velmo::records::write_record_file(work / file, record, true);
    Round r;
    r.send = run_tool({"send", device, work / file, "--yes", "--timeout", kPatient}, scratch);
    r.receive = run_tool({"receive", device, "--dir", out.path(), "--force", "--timeout", kPatient},
                         scratch);
    std::error_code ignored;
    fs::remove(fs::path(store) / file, ignored);
    if (r.send.exit_code != 0) {
        r.failure = "sending " + std::string(kind.label) + ": " + r.send.err;
    } else if (r.receive.exit_code != 0) {
        r.failure = "receiving " + std::string(kind.label) + ": " + r.receive.err;
    } else if (read_bytes(out / file) != velmo::records::record_file_bytes(record)) {
        r.failure = std::string(kind.label) + " came back changed";
    }
    return r;
}

struct Figures {
    std::size_t device_fds = 0;
    std::size_t device_kb = 0;
    std::size_t tool_fds = 0;
    std::size_t tool_kb = 0;
};

void print_header(const char* title) {
    std::printf("\n%s\n\n| round | device: descriptors | device: resident kB | tool: descriptors "
                "(most) | tool: resident kB (peak) | failed round trips |\n"
                "|---:|---:|---:|---:|---:|---:|\n",
                title);
}

// The figures every so many rounds: the highest of the rounds since the row
// before (each round has one kind, and each kind needs its own memory), the
// device's taken after each round trip.
struct Report {
    std::vector<Figures> rows;
    Figures since_last_row;
    std::size_t failures = 0;
    std::vector<std::string> first_failures;

    void add(std::size_t n, std::size_t every, const Round& r, pid_t device) {
        if (!r.failure.empty()) {
            ++failures;
            if (first_failures.size() < 10) {
                first_failures.push_back("round " + std::to_string(n) + ": " + r.failure);
            }
        }
        Figures& f = since_last_row;
        f.tool_fds = std::max({f.tool_fds, r.send.most_descriptors, r.receive.most_descriptors});
        f.tool_kb = std::max({f.tool_kb, r.send.peak_kb, r.receive.peak_kb});
        f.device_fds = std::max(f.device_fds, open_descriptors(device).value_or(0));
        f.device_kb = std::max(f.device_kb, resident_kb(device).value_or(0));
        if (n % every != 0 && n != 1) return;
        rows.push_back(f);
        since_last_row = {};
        const Figures& row = rows.back();
        std::printf("| %zu | %zu | %zu | %zu | %zu | %zu |\n", n, row.device_fds, row.device_kb,
                    row.tool_fds, row.tool_kb, failures);
        std::fflush(stdout);
    }
};

Report against_one_device(std::size_t rounds, std::size_t every) {
    print_header("One device for every round trip");
    Report report;
    TempDir store;
    DeviceProcess device(store.path());
    for (std::size_t n = 1; n <= rounds; ++n) {
        report.add(n, every, round_trip(device.path(), store.path(), n), device.pid());
    }
    return report;
}

Report against_fresh_devices(std::size_t rounds, std::size_t every) {
    print_header("A fresh device for each round trip");
    Report report;
    for (std::size_t n = 1; n <= rounds; ++n) {
        TempDir store;
        DeviceProcess device(store.path());
        report.add(n, every, round_trip(device.path(), store.path(), n), device.pid());
    }
    return report;
}

// Descriptors must not change at all. Resident memory may move by some pages
// (the allocator's, and for the tool, a new process each round, by where its
// libraries land: its peak moves by up to 256 kB from run to run), but must
// not grow with the rounds.
constexpr std::size_t kMemorySlackKb = 512;

bool flat(const Report& report, const char* what) {
    if (report.rows.size() < 2) return true;
    // The first row is taken after one round, when everything is in place.
    const Figures& first = report.rows[1 < report.rows.size() ? 1 : 0];
    const Figures& last = report.rows.back();
    const bool fds_flat = last.device_fds == first.device_fds && last.tool_fds == first.tool_fds;
    const bool memory_flat = last.device_kb <= first.device_kb + kMemorySlackKb &&
                             last.tool_kb <= first.tool_kb + kMemorySlackKb;
    std::printf("\n%s: device descriptors %zu -> %zu, resident %zu -> %zu kB; tool descriptors "
                "%zu -> %zu, peak resident %zu -> %zu kB: %s\n",
                what, first.device_fds, last.device_fds, first.device_kb, last.device_kb,
                first.tool_fds, last.tool_fds, first.tool_kb, last.tool_kb,
                fds_flat && memory_flat ? "flat" : "GROWING");
    for (const std::string& f : report.first_failures) std::printf("  %s\n", f.c_str());
    return fds_flat && memory_flat && report.failures == 0;
}

std::size_t number(const char* option, const char* text) {
    char* end = nullptr;
    const unsigned long n = std::strtoul(text, &end, 10);
    if (*text == '\0' || *end != '\0' || n == 0) {
        std::fprintf(stderr, "velmo_long_run: %s wants a number from 1, not '%s'\n", option, text);
        std::exit(2);
    }
    return n;
}

} // namespace

int main(int argc, char** argv) {
    std::size_t rounds = 1000;
    std::size_t every = 100;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--rounds") {
            rounds = number(argv[i], argv[i + 1]);
        } else if (option == "--every") {
            every = number(argv[i], argv[i + 1]);
        } else {
            std::fprintf(stderr, "usage: velmo_long_run [--rounds N] [--every K]\n");
            return 2;
        }
    }
    if (argc % 2 == 0) {
        std::fprintf(stderr, "usage: velmo_long_run [--rounds N] [--every K]\n");
        return 2;
    }
    std::printf("Long run: %zu round trips of every kind in turn (%zu kinds), figures every %zu\n",
                rounds, kCatalogue.size(), every);
    const auto started = Clock::now();
    const bool one = flat(against_one_device(rounds, every), "one device");
    const bool fresh = flat(against_fresh_devices(rounds, every), "fresh devices");
    std::printf("\n%.0f s\n", std::chrono::duration<double>(Clock::now() - started).count());
    return one && fresh ? 0 : 1;
}
