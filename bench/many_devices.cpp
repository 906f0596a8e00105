// SPDX-License-Identifier: MIT
// velmo_many_bench: the velmo tool on N virtual devices at once, each pacing
// its line both ways at 9600 baud 8N2, as a classroom or a lab would run it.
//
//     velmo_many_bench [--quick] [--counts N,N,...] [--send | --receive] [--local]
//
// --counts, --send, --receive and --local run only some rows (local lines,
// one direction, the counts named; watch mode only with all of them), as a
// look at one figure wants.
//
// The devices are velmo peer's own (DeviceGroup, as `velmo peer --pace
// --count N` runs them), here in the benchmark's process, so that a hook on
// each line sees when its first byte passes and how many bytes the exchange
// takes. The tool runs as a process of its own on all of them, once to send
// a 3 KB text to each and once to receive one from each, on local lines and
// through ser2net (a raw tcp:// connection per device) where it is
// installed, at up to 512 devices on local lines (4 with --quick). Prints
// the machine's limits that bear on N, then one Markdown table with the
// load average beside each row; exits 1 when a device did not succeed, 2 on
// a usage error.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "device_group.hpp"
#include "record_file.hpp"
#include "table.hpp"
#include "velmo.hpp"

#ifndef VELMO_TOOL_PATH
#error "VELMO_TOOL_PATH names the velmo tool the benchmark runs"
#endif
#ifndef VELMO_SER2NET_PATH
#error "VELMO_SER2NET_PATH names ser2net (empty when it is not installed)"
#endif

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using velmo::bench::fixed;

constexpr std::size_t kTextBytes = 3072;
// Watch mode is measured up to this many devices plugged in one by one.
constexpr std::size_t kMostWatched = 128;
// One byte on the line: a start bit, 8 data bits and 2 stop bits at 9600 baud.
constexpr double kByteSeconds = 11.0 / 9600.0;

class BenchFailure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

double cpu_seconds(const rusage& r) {
    const auto of = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return of(r.ru_utime) + of(r.ru_stime);
}

double process_cpu() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return cpu_seconds(r);
}

class TempDir {
  public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "velmo-many-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw BenchFailure("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// ---- What the machine allows --------------------------------------------------------

// A number from a file of /proc; -1 when it cannot be read.
long proc_number(const char* path) {
    std::ifstream in(path);
    long value = -1;
    if (!(in >> value)) return -1;
    return value;
}

// The load average over the last minute.
double load_average() {
    std::ifstream in("/proc/loadavg");
    double one_minute = 0;
    in >> one_minute;
    return one_minute;
}

// Descriptors for N devices: the benchmark's process holds four a device
// (both ends of its pseudo-terminal, a stop event and a watch on its path),
// the tool, which inherits the limit, a line and a lock a device.
std::size_t descriptors_needed(std::size_t count) { return 4 * count + 64; }

// Raises the soft limit on open files to the hard one when `need` is more
// than it allows; whether it allows `need` then.
bool allow_descriptors(std::size_t need) {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0) return false;
    if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < need) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
        getrlimit(RLIMIT_NOFILE, &files);
    }
    return files.rlim_cur == RLIM_INFINITY || files.rlim_cur >= need;
}

// Why N devices cannot be run here, or empty when they can: each device
// takes a pseudo-terminal of its own and the descriptors above.
std::string cannot_run(std::size_t count) {
    const long ptys_max = proc_number("/proc/sys/kernel/pty/max");
    const long ptys_in_use = proc_number("/proc/sys/kernel/pty/nr");
    if (ptys_max >= 0 && ptys_in_use >= 0 && static_cast<long>(count) > ptys_max - ptys_in_use) {
        return std::to_string(count) + " pseudo-terminals wanted, " +
               std::to_string(ptys_max - ptys_in_use) + " left of " + std::to_string(ptys_max);
    }
    if (!allow_descriptors(descriptors_needed(count))) {
        rlimit files{};
        getrlimit(RLIMIT_NOFILE, &files);
        return std::to_string(descriptors_needed(count)) +
               " open files wanted, the hard limit is " + std::to_string(files.rlim_max);
    }
    return {};
}

void print_limits(std::ostream& out, std::size_t most) {
    allow_descriptors(descriptors_needed(most));
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    const auto shown = [](rlim_t v) {
        return v == RLIM_INFINITY ? std::string("unlimited") : std::to_string(v);
    };
    out << "Limits for " << most << " devices: pseudo-terminals "
        << proc_number("/proc/sys/kernel/pty/max") << " (in use "
        << proc_number("/proc/sys/kernel/pty/nr") << "), open files " << shown(files.rlim_cur)
        << " (hard " << shown(files.rlim_max) << ", wanted " << descriptors_needed(most)
        << "), watches on paths " << proc_number("/proc/sys/fs/inotify/max_user_instances")
        << " a user, " << std::thread::hardware_concurrency() << " cores.\n\n";
}

// ---- The devices -----------------------------------------------------------------

// What the hook of one line saw since the last reset.
struct LineWatch {
    std::atomic<Clock::rep> first_byte{0}; // 0: none yet
    std::atomic<Clock::rep> last_byte{0};
    std::atomic<std::size_t> bytes{0};
    void reset() {
        first_byte = 0;
        last_byte = 0;
        bytes = 0;
    }
    void saw_a_byte() {
        const Clock::rep now = Clock::now().time_since_epoch().count();
        Clock::rep none = 0;
        first_byte.compare_exchange_strong(none, now);
        last_byte = now;
        ++bytes;
    }
    Clock::time_point first() const { return Clock::time_point(Clock::duration(first_byte)); }
    // From the first byte to the last, as the device saw them pass.
    double session() const {
        return seconds_between(first(), Clock::time_point(Clock::duration(last_byte)));
    }
};

// N paced devices serving on threads of their own: for a send they take
// records, for a receive they send the store (the text).
class Devices {
  public:
    Devices(std::size_t count, velmo::peer::Role role, const fs::path& store_root,
            const velmo::Record& text)
        : watches_(count) {
        std::vector<velmo::peer::Options> each;
        for (std::size_t i = 0; i < count; ++i) {
            velmo::peer::Options o;
            o.store = store_root / std::to_string(i + 1);
            fs::create_directories(o.store);
            if (role == velmo::peer::Role::Send) {
                velmo::records::write_record_file(o.store / "NOTES.txt", text, true);
            }
            o.role = role;
            o.pace = true;
            o.wait = std::chrono::milliseconds(5000);
            o.on_byte = [watch = &watches_[i]](bool, uint8_t) { watch->saw_a_byte(); };
            each.push_back(std::move(o));
        }
        group_ = std::make_unique<velmo::peer::DeviceGroup>(each);
        server_ = std::thread([this] { group_->serve(); });
    }
    ~Devices() {
        group_->request_stop();
        server_.join();
    }
    Devices(const Devices&) = delete;
    Devices& operator=(const Devices&) = delete;

    std::size_t size() const { return group_->size(); }
    std::string path(std::size_t i) const { return (*group_)[i].path(); }
    LineWatch& watch(std::size_t i) { return watches_[i]; }
    void reset() {
        for (LineWatch& w : watches_) w.reset();
    }
    // Waits until each device has ended as many sessions as it was given.
    void wait_for_the_sessions(std::size_t each) const {
        for (std::size_t i = 0; i < group_->size(); ++i) {
            (*group_)[i].wait_for_sessions(each, std::chrono::seconds(10));
        }
    }

  private:
    std::vector<LineWatch> watches_;
    std::unique_ptr<velmo::peer::DeviceGroup> group_;
    std::thread server_;
};

// ---- ser2net in front of them ------------------------------------------------------

// A port on 127.0.0.1 that nothing listens on as this returns.
uint16_t free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        throw BenchFailure("cannot bind a port on 127.0.0.1");
    }
    close(fd);
    return ntohs(address.sin_port);
}

// The local ports listening on 127.0.0.1, from the kernel's table.
std::set<uint16_t> listening_ports() {
    std::set<uint16_t> ports;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        unsigned address = 0, port = 0, state = 0;
        if (std::sscanf(line.c_str(), " %*d: %x:%x %*x:%*x %x", &address, &port, &state) == 3 &&
            state == 0x0A) {
            ports.insert(static_cast<uint16_t>(port));
        }
    }
    return ports;
}

// One ser2net with a raw connection per device, on ports of 127.0.0.1.
class Ser2net {
  public:
    Ser2net(const Devices& devices, const fs::path& dir) {
        const fs::path config = dir / "ser2net.yaml";
        std::ofstream out(config);
        for (std::size_t i = 0; i < devices.size(); ++i) {
            // A port just closed may be the next one handed out: each once.
            uint16_t port = free_port();
            while (std::find(ports_.begin(), ports_.end(), port) != ports_.end())
                port = free_port();
            ports_.push_back(port);
            out << "connection: &device" << i << "\n"
                << "    accepter: tcp,127.0.0.1," << ports_.back() << "\n"
                << "    connector: serialdev," << devices.path(i) << ",9600n82,local\n";
        }
        out.close();
        const std::string program = VELMO_SER2NET_PATH;
        const std::string log = (dir / "ser2net.log").string();
        pid_ = fork();
        if (pid_ == 0) {
            const int err = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(err, STDERR_FILENO);
            dup2(err, STDOUT_FILENO);
            execl(program.c_str(), program.c_str(), "-n", "-d", "-c", config.c_str(), nullptr);
            _exit(127);
        }
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < until) {
            const std::set<uint16_t> listening = listening_ports();
            if (std::all_of(ports_.begin(), ports_.end(),
                            [&](uint16_t p) { return listening.count(p) != 0; })) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        stop();
        throw BenchFailure("ser2net does not listen (log: " + log + ")");
    }
    ~Ser2net() { stop(); }
    Ser2net(const Ser2net&) = delete;
    Ser2net& operator=(const Ser2net&) = delete;

    std::string url(std::size_t i) const { return "tcp://127.0.0.1:" + std::to_string(ports_[i]); }

  private:
    // SIGTERM, and SIGKILL after 2 s: a ser2net that did not start every
    // port has been seen not to end on SIGTERM.
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        const auto until = Clock::now() + std::chrono::seconds(2);
        while (waitpid(pid_, nullptr, WNOHANG) == 0) {
            if (Clock::now() >= until) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = -1;
    }
    std::vector<uint16_t> ports_;
    pid_t pid_ = -1;
};

// ---- The tool ------------------------------------------------------------------

struct ToolRun {
    double seconds = 0; // from the command to its end
    double cpu = 0;     // the tool's, user and system
    std::string out;    // its --json
    Clock::time_point started;
};

ToolRun run_tool(const std::vector<std::string>& args, const fs::path& log) {
    std::vector<std::string> argv = {VELMO_TOOL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (std::string& a : argv) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw BenchFailure("pipe failed");
    ToolRun run;
    run.started = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out[1], STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        execv(pointers[0], pointers.data());
        _exit(127);
    }
    close(out[1]);
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        run.out.append(buffer, static_cast<std::size_t>(n));
    }
    close(out[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    run.seconds = seconds_between(run.started, Clock::now());
    run.cpu = cpu_seconds(usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::ifstream said(log);
        std::stringstream text;
        text << said.rdbuf();
        throw BenchFailure("velmo " + args[0] + " did not succeed on every device:\n" + text.str());
    }
    return run;
}

// The "seconds" of each device in the tool's --json, in order.
std::vector<double> device_seconds(const std::string& json) {
    std::vector<double> seconds;
    const std::string key = "\"seconds\": ";
    for (std::size_t at = json.find(key); at != std::string::npos; at = json.find(key, at + 1)) {
        seconds.push_back(std::strtod(json.c_str() + at + key.size(), nullptr));
    }
    return seconds;
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

// ---- One measurement -------------------------------------------------------------

enum class Path { Local, Ser2net };

struct Figures {
    double batch = 0;         // s
    double p99_over_line = 0; // per-device time / line time of its bytes
    double p99_session = 0;   // the device's own session / line time
    double tool_cpu_us = 0;   // per device per payload byte
    double device_cpu_us = 0; // the same, for the devices' threads
    double startup_ms = 0;    // to the first byte on the last line to see one
};

Figures measure(Path path, bool send, std::size_t count, const velmo::Record& text,
                const fs::path& text_file) {
    TempDir dir;
    Devices devices(count, send ? velmo::peer::Role::Receive : velmo::peer::Role::Send,
                    dir.path() / "stores", text);
    std::unique_ptr<Ser2net> server;
    if (path == Path::Ser2net) server = std::make_unique<Ser2net>(devices, dir.path());
    std::vector<std::string> args = {send ? "send" : "receive"};
    if (path == Path::Local) {
        // A pattern over links to the devices: the set comes from one operand,
        // however many devices it holds, one as well.
        const fs::path links = dir.path() / "ports";
        fs::create_directory(links);
        for (std::size_t i = 0; i < count; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "d%04zu", i);
            fs::create_symlink(devices.path(i), links / name);
        }
        args.push_back((links / "d*").string());
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            args.push_back("-D");
            args.push_back(server->url(i));
        }
        // One device named twice is a set of one, as the pattern above makes.
        if (count == 1) args.insert(args.end(), {"-D", server->url(0)});
    }
    if (send) {
        args.push_back(text_file.string());
    } else {
        args.insert(args.end(), {"--dir", (dir.path() / "back").string(), "--no-wait"});
    }
    args.insert(args.end(), {"--quiet", "--json", "--timeout=50"});
    devices.reset();
    const double devices_cpu_before = process_cpu();
    const ToolRun run = run_tool(args, dir.path() / "tool.log");
    devices.wait_for_the_sessions(1);
    const double devices_cpu = process_cpu() - devices_cpu_before;

    Figures f;
    f.batch = run.seconds;
    const std::vector<double> seconds = device_seconds(run.out);
    if (seconds.size() != count) throw BenchFailure("the tool's --json lacks devices: " + run.out);
    std::vector<double> over_line, session;
    double last_first_byte = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const LineWatch& w = devices.watch(i);
        if (w.first_byte == 0) throw BenchFailure("a line saw no byte");
        const double line_time = static_cast<double>(w.bytes) * kByteSeconds;
        over_line.push_back(seconds[i] / line_time);
        session.push_back(w.session() / line_time);
        last_first_byte = std::max(last_first_byte, seconds_between(run.started, w.first()));
    }
    f.p99_over_line = percentile(over_line, 0.99);
    f.p99_session = percentile(session, 0.99);
    const double per_byte = 1e6 / (static_cast<double>(count) * static_cast<double>(kTextBytes));
    f.tool_cpu_us = run.cpu * per_byte;
    f.device_cpu_us = devices_cpu * per_byte;
    f.startup_ms = last_first_byte * 1000;
    return f;
}

// ---- Watch mode ----------------------------------------------------------------

// A stand-in /sys and /dev: adapter I a USB device with a serial number,
// plugged in by linking its node to device I's line and its stable name to
// the node, as udev does.
class StandInMachine {
  public:
    explicit StandInMachine(const fs::path& root) : root_(root) {
        fs::create_directories(root_ / "sys" / "class" / "tty");
        fs::create_directories(root_ / "dev" / "serial" / "by-id");
    }
    std::vector<std::string> roots() const {
        return {"--sysfs", (root_ / "sys").string(), "--dev", (root_ / "dev").string()};
    }
    void adapter(std::size_t i) {
        const std::string tty = "ttyUSB" + std::to_string(i);
        const fs::path usb = root_ / "sys" / "devices" / "usb1" / ("1-" + std::to_string(i));
        const fs::path port = usb / "1-0:1.0" / tty;
        fs::create_directories(port / "tty" / tty);
        for (const auto& [name, value] : {std::pair<std::string, std::string>{"idVendor", "1a2b"},
                                          {"idProduct", "3c4d"},
                                          {"serial", "S" + std::to_string(i)}}) {
            std::ofstream(usb / name) << value << "\n";
        }
        fs::create_directory_symlink("../../../" + tty, port / "tty" / tty / "device");
        fs::create_directory_symlink(
            fs::relative(port / "tty" / tty, root_ / "sys" / "class" / "tty"),
            root_ / "sys" / "class" / "tty" / tty);
    }
    void plug(std::size_t i, const std::string& line) {
        const std::string tty = "ttyUSB" + std::to_string(i);
        fs::create_symlink(line, root_ / "dev" / tty);
        fs::create_symlink("../../" + tty,
                           root_ / "dev" / "serial" / "by-id" / ("usb-S" + std::to_string(i)));
    }

  private:
    fs::path root_;
};

std::size_t lines_in(const fs::path& file) {
    std::ifstream in(file);
    return static_cast<std::size_t>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
}

// send --watch, the devices plugged in kPlugApart one after another: the
// batch from the first plug to the last round's line in the report, and
// the start-up from each plug to the first byte on its line (the most).
constexpr auto kPlugApart = std::chrono::milliseconds(10);

Figures measure_watching(std::size_t count, const velmo::Record& text, const fs::path& text_file) {
    TempDir dir;
    Devices devices(count, velmo::peer::Role::Receive, dir.path() / "stores", text);
    StandInMachine machine(dir.path() / "machine");
    for (std::size_t i = 0; i < count; ++i) machine.adapter(i);
    const fs::path report = dir.path() / "report.json";
    std::vector<std::string> argv = {VELMO_TOOL_PATH,    "send",     "--watch",
                                     text_file.string(), "--report", report.string(),
                                     "--quiet",          "--json",   "--timeout=50"};
    for (const std::string& r : machine.roots()) argv.push_back(r);
    std::vector<char*> pointers;
    for (std::string& a : argv) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    const fs::path log = dir.path() / "tool.log";
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        execv(pointers[0], pointers.data());
        _exit(127);
    }
    // The watch is set up once the tool has read its record file: a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    devices.reset();
    const double devices_cpu_before = process_cpu();
    std::vector<Clock::time_point> plugged;
    const Clock::time_point first_plug = Clock::now();
    for (std::size_t i = 0; i < count; ++i) {
        plugged.push_back(Clock::now());
        machine.plug(i, devices.path(i));
        std::this_thread::sleep_until(first_plug + kPlugApart * static_cast<long>(i + 1));
    }
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (lines_in(report) < count && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double batch = seconds_between(first_plug, Clock::now());
    kill(pid, SIGINT);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (lines_in(report) < count)
        throw BenchFailure("not every device had its round in watch mode");
    const std::string failed = "\"result\": \"failed\"";
    std::ifstream lines(report);
    const std::string all{std::istreambuf_iterator<char>(lines), {}};
    if (all.find(failed) != std::string::npos) throw BenchFailure("a round failed:\n" + all);
    Figures f;
    f.batch = batch;
    std::vector<double> over_line, session;
    double slowest_start = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const LineWatch& w = devices.watch(i);
        if (w.first_byte == 0) throw BenchFailure("a line saw no byte");
        const double line_time = static_cast<double>(w.bytes) * kByteSeconds;
        over_line.push_back(
            seconds_between(plugged[i], Clock::time_point(Clock::duration(w.last_byte))) /
            line_time);
        session.push_back(w.session() / line_time);
        slowest_start = std::max(slowest_start, seconds_between(plugged[i], w.first()));
    }
    f.p99_over_line = percentile(over_line, 0.99);
    f.p99_session = percentile(session, 0.99);
    const double per_byte = 1e6 / (static_cast<double>(count) * static_cast<double>(kTextBytes));
    f.tool_cpu_us = cpu_seconds(usage) * per_byte;
    f.device_cpu_us = (process_cpu() - devices_cpu_before) * per_byte;
    f.startup_ms = slowest_start * 1000;
    return f;
}

// Which rows run: all by default.
struct Selection {
    bool quick = false;
    std::vector<std::size_t> counts; // empty: the default counts
    bool send = true, receive = true;
    bool remote = true, watch = true;
};

void run_all(const Selection& only) {
    const bool quick = only.quick;
    TempDir work;
    velmo::Record text = velmo::Record::text("NOTES", std::string(kTextBytes, 'n'));
    velmo_hdr_generate(text.get());
    const fs::path text_file = work.path() / "NOTES.txt";
    velmo::records::write_record_file(text_file, text, false);
    const std::vector<std::size_t> counts =
        !only.counts.empty() ? only.counts
        : quick              ? std::vector<std::size_t>{1, 4}
                             : std::vector<std::size_t>{1, 4, 16, 64, 128, 256, 512};
    const std::vector<std::size_t> remote_counts =
        quick ? std::vector<std::size_t>{1} : std::vector<std::size_t>{1, 16};
    const bool have_ser2net = only.remote && !std::string(VELMO_SER2NET_PATH).empty();

    velmo::bench::Table table("Many devices at once: a 3 KB text to and from N paced devices",
                              {"line", "direction", "N", "batch s", "batch / one device",
                               "p99 device / line time", "p99 device's session / line time",
                               "tool CPU µs / device / byte", "devices' CPU µs / device / byte",
                               "start-up ms", "load before"});
    print_limits(std::cout, counts.back());
    std::vector<std::string> skipped;
    for (const Path path : {Path::Local, Path::Ser2net}) {
        if (path == Path::Ser2net && !have_ser2net) continue;
        for (const bool send : {true, false}) {
            if (!(send ? only.send : only.receive)) continue;
            double one = 0;
            for (const std::size_t n : path == Path::Local ? counts : remote_counts) {
                if (const std::string why = cannot_run(n); !why.empty()) {
                    skipped.push_back("N = " + std::to_string(n) + ": " + why);
                    continue;
                }
                // The machine's load as the row starts (the rows before it
                // are in the minute it averages).
                const double load = load_average();
                const Figures f = measure(path, send, n, text, text_file);
                if (one == 0) one = f.batch;
                table.row({path == Path::Local ? "local" : "ser2net", send ? "send" : "receive",
                           std::to_string(n), fixed(f.batch, 3), fixed(f.batch / one, 3),
                           fixed(f.p99_over_line, 3), fixed(f.p99_session, 3),
                           fixed(f.tool_cpu_us, 2), fixed(f.device_cpu_us, 2),
                           fixed(f.startup_ms, 1), fixed(load, 1)});
            }
        }
    }
    // Watch mode, the devices plugged in one after another; the batch from
    // the first plug, each device's time from its own plug.
    double one = 0;
    for (const std::size_t n : only.watch ? counts : std::vector<std::size_t>{}) {
        if (n > kMostWatched) break;
        if (const std::string why = cannot_run(n); !why.empty()) continue;
        const double load = load_average();
        const Figures f = measure_watching(n, text, text_file);
        if (n == 1) one = f.batch;
        table.row({"local, --watch", "send", std::to_string(n), fixed(f.batch, 3),
                   fixed(f.batch / one, 3), fixed(f.p99_over_line, 3), fixed(f.p99_session, 3),
                   fixed(f.tool_cpu_us, 2), fixed(f.device_cpu_us, 2), fixed(f.startup_ms, 1),
                   fixed(load, 1)});
    }
    table.print(std::cout);
    for (const std::string& why : skipped) std::cout << "\nNot run here: " << why << '\n';
    if (only.remote && !have_ser2net) {
        std::cout << "\nser2net is not installed: no rows through it.\n";
    }
}

// "1,256,512": the counts, each from 1 to 512; empty when one is not.
std::vector<std::size_t> counts_from(const std::string& text) {
    std::vector<std::size_t> counts;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        char* end = nullptr;
        const unsigned long n = std::strtoul(item.c_str(), &end, 10);
        if (item.empty() || *end != '\0' || n < 1 || n > 512) return {};
        counts.push_back(n);
    }
    return counts;
}

// The selection of rows the arguments ask for; nullopt on a usage error.
std::optional<Selection> selection_from(int argc, char** argv) {
    Selection only;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--quick") {
            only.quick = true;
        } else if (arg == "--counts" && i + 1 < argc) {
            only.counts = counts_from(argv[++i]);
            if (only.counts.empty()) return std::nullopt;
            only.watch = false;
        } else if (arg == "--send" || arg == "--receive") {
            only.send = arg == "--send";
            only.receive = !only.send;
            only.watch = false;
        } else if (arg == "--local") {
            only.remote = false;
            only.watch = false;
        } else {
            return std::nullopt;
        }
    }
    return only;
}

} // namespace

int main(int argc, char** argv) {
    const std::optional<Selection> only = selection_from(argc, argv);
    if (!only) {
        std::cerr << "usage: velmo_many_bench [--quick] [--counts N,N,...] [--send | --receive] "
                     "[--local]\n";
        return 2;
    }
    try {
        run_all(*only);
    } catch (const std::exception& e) {
        std::cerr << "velmo_many_bench: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
