// SPDX-License-Identifier: MIT
// Line speed: the library's transfers against the virtual device, which paces
// what it writes at 9600 baud 8N2, through a port that paces what the host
// writes; beside the time the bytes of the exchange take on such a line.
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>

#include "paced_port.hpp"
#include "record_file.hpp"
#include "sections.hpp"
#include "support/bytes.hpp"
#include "table.hpp"
#include "velmo.hpp"
#include "virtual_device.hpp"
#include "wire.hpp"

namespace velmo::bench {
namespace {

using velmo::peer::VirtualDevice;

// A drain on a pseudo-terminal does not wait for the paced port to send the
// bytes, so a sent payload queues in the pseudo-terminal and the answer to
// its check byte comes up to a whole payload's line time after the last write
// (on a serial port the drain waits, and no read waits that long). A read
// time-out would end that wait, so the line waits for every byte (time-out 0)
// and a Deadline bounds the transfer instead.
constexpr uint32_t kLineTimeout = 0;
constexpr auto kSessionEnd = std::chrono::seconds(5);
constexpr double kDeadlineFactor = 2.0; // of the line time, plus the slack below
constexpr auto kDeadlineSlack = std::chrono::seconds(5);

// Interrupts the blocking reads of the thread that made it, every 100 ms,
// once `limit` has passed, until it goes. An interrupted read delivers no
// byte, so the library ends the transfer with VELMO_ST_IO_ERROR.
class Deadline {
  public:
    explicit Deadline(std::chrono::nanoseconds limit)
        : target_(pthread_self()), thread_([this, limit] { watch(limit); }) {}
    ~Deadline() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

  private:
    static void ignore(int) {}
    void watch(std::chrono::nanoseconds limit) {
        struct sigaction action {};
        action.sa_handler = ignore; // no SA_RESTART: the read returns EINTR
        sigaction(SIGALRM, &action, nullptr);
        std::unique_lock lock(mutex_);
        if (changed_.wait_for(lock, limit, [this] { return done_; })) return;
        while (!changed_.wait_for(lock, std::chrono::milliseconds(100), [this] { return done_; })) {
            pthread_kill(target_, SIGALRM);
        }
    }
    pthread_t target_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    std::thread thread_;
};

std::chrono::nanoseconds deadline_for(const LineBytes& bytes) {
    const auto line = std::chrono::nanoseconds(static_cast<std::int64_t>(
        static_cast<double>(bytes.total()) * static_cast<double>(wire::kByteTimeNs)));
    return std::chrono::duration_cast<std::chrono::nanoseconds>(line * kDeadlineFactor) +
           kDeadlineSlack;
}

double line_seconds(const LineBytes& bytes) {
    return static_cast<double>(bytes.total()) * static_cast<double>(wire::kByteTimeNs) * 1e-9;
}

velmo::peer::Options paced(velmo::peer::Role role) {
    velmo::peer::Options options;
    options.role = role;
    options.pace = true;
    options.wait = std::chrono::milliseconds(5000);
    return options;
}

// The host's line to the device through a paced port, closed when it goes.
class DeviceLine {
  public:
    explicit DeviceLine(const VirtualDevice& device)
        : fd_(velmo_open(port_.path().c_str(), kLineTimeout)) {
        if (fd_ < 0) throw BenchFailure("velmo_open failed on " + port_.path());
        port_.connect(device.path());
    }
    ~DeviceLine() { velmo_close(fd_); }
    DeviceLine(const DeviceLine&) = delete;
    DeviceLine& operator=(const DeviceLine&) = delete;
    int fd() const { return fd_; }

  private:
    PacedPort port_;
    int fd_;
};

void end_session(const VirtualDevice& device) {
    if (!device.wait_for_sessions(1, kSessionEnd) || device.completed_sessions() != 1) {
        throw BenchFailure("the virtual device did not complete its session");
    }
}

// Seconds that velmo_send() of `t` takes against the paced device.
double timed_send(Transfer& t) {
    VirtualDevice device(paced(velmo::peer::Role::Receive));
    device.start(1);
    double seconds = 0;
    {
        const Deadline deadline(deadline_for(bytes_of_send(t)));
        DeviceLine line(device);
        velmodata record = send_record(t);
        record.interactive = t.datatype == VELMO_DT_VM ? 1 : 0;
        if (velmo_handshake_send(line.fd(), &record) != 0) {
            throw BenchFailure("the virtual device did not answer the opening byte");
        }
        const Clock::time_point start = Clock::now();
        const bool ok = library_send(line.fd(), record);
        seconds = seconds_between(start, Clock::now());
        velmodata end{};
        end.format = VELMO_FMT_END;
        if (!ok || !library_send(line.fd(), end)) {
            throw BenchFailure("velmo_send to the virtual device failed with " +
                               std::string(velmo::status_name(record.status)));
        }
        end_session(device);
    }
    return seconds;
}

// Seconds that velmo_receive() of `t` takes from the paced device.
double timed_receive(const Transfer& t) {
    VirtualDevice device(paced(velmo::peer::Role::Send));
    const velmo::Record stored =
        velmo::records::parse_record(velmo::test::concat({t.block, t.payload}));
    velmo::records::write_record_file(device.store() / velmo::records::record_file_name(stored),
                                      stored, false);
    device.start(1);
    double seconds = 0;
    {
        const Deadline deadline(deadline_for(bytes_of_receive(t)));
        DeviceLine line(device);
        velmodata record{};
        if (velmo_handshake_receive(line.fd(), &record) != 0) {
            throw BenchFailure("the virtual device sent no opening byte");
        }
        const Clock::time_point start = Clock::now();
        const bool ok = library_receive(line.fd(), record);
        seconds = seconds_between(start, Clock::now());
        const bool same = ok && record.length == t.payload.size() &&
                          std::equal(t.payload.begin(), t.payload.end(), record.data);
        release_received(record);
        if (!same || !library_receive(line.fd(), record) || record.format != VELMO_FMT_END) {
            throw BenchFailure("velmo_receive from the virtual device failed");
        }
        release_received(record);
        end_session(device); // while the port still carries the host's last answer
    }
    return seconds;
}

void add_row(Table& table, const Transfer& t, const char* direction, const LineBytes& bytes,
             double measured) {
    const double theoretical = line_seconds(bytes);
    table.row({t.label, direction, std::to_string(bytes.total()), fixed(theoretical, 3),
               fixed(measured, 3), fixed(measured / theoretical, 4)});
}

} // namespace

void line_speed(std::vector<Transfer>& transfers, const Settings& settings, std::ostream& out) {
    Table table("Line speed: against the virtual device pacing at 9600 baud 8N2 "
                "(11 bits a byte, 872.7 B/s)",
                {"record", "direction", "bytes on the line", "line time s", "measured s",
                 "measured / line time"});
    const std::size_t count = settings.quick ? 1 : transfers.size();
    for (std::size_t i = 0; i < count; ++i) {
        Transfer& t = transfers[i];
        add_row(table, t, "send", bytes_of_send(t), timed_send(t));
        add_row(table, t, "receive", bytes_of_receive(t), timed_receive(t));
    }
    table.print(out);
}

} // namespace velmo::bench
