// SPDX-License-Identifier: MIT
// A virtual peer device: plays the device's side of the line protocol on a
// pseudo-terminal it creates, so that the library, the velmo tool and any
// application can be exercised with no hardware.
//
//     velmo::peer::Options options;
//     options.store = "/tmp/device";          // records it keeps and sends
//     velmo::peer::VirtualDevice device(options);
//     device.start();                          // serves on a thread of its own
//     int fd = velmo_open(device.path().c_str(), 10);
//     ...                                      // send or receive records
//     device.stop();
//
// How it decides what a session is:
//  - Records sent to it: a session starts when an opening byte arrives (SYN,
//    or ACK in interactive mode); it answers DC3, takes records until an END
//    record and keeps each in the store.
//  - Records sent by it: a session starts when a host opens the line, that is
//    when the line settings are set to 8N2 as velmo_open() sets them. It opens
//    with SYN (NAK in interactive mode, or when it sends a single value), waits
//    for DC3 and sends every record of its store, then an END record.
//  - Role::Auto (the default) does both: a host that opens the line and sends
//    an opening byte within a short grace period sends records; a host that
//    stays silent receives them. Role::Receive and Role::Send do only one.
// After each session it marks the line as unopened again (it clears the
// two-stop-bit flag, which nothing on a pseudo-terminal depends on), so the
// next velmo_open() starts the next session.
//
// Every wait is bounded: a host that falls silent inside a session is given
// up after Options::wait, and stop() ends serving at once. A device that
// waits for a host sleeps in poll() and costs no time; DeviceGroup runs many
// in one process.
#ifndef VELMO_PEER_VIRTUAL_DEVICE_HPP
#define VELMO_PEER_VIRTUAL_DEVICE_HPP

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace velmo::peer {

enum class Role {
    Auto,    // receives when the host opens with a byte, sends when it stays silent
    Receive, // only takes records
    Send,    // sends its store each time a host opens the line
};

// Faults injected for testing an application's error paths.
enum class Fault {
    None,
    RefuseHeader,     // answers every header block (but END's) with NAK
    MemoryFull,       // answers every header block (but END's) with '$'
    ReportError,      // answers every header block (but END's) with '+'
    UnexpectedAnswer, // answers every header block (but END's) with a byte the exchange has not
    FallSilent,       // after `silent_after` bytes of a session (either way) it writes nothing more
    CorruptCheck,     // sends a wrong payload check byte; takes every received one as wrong
};

// Every byte on the line as it passes: `from_device` is true for the bytes
// the device writes, false for those it reads. Called on the serving thread.
using ByteHook = std::function<void(bool from_device, uint8_t byte)>;

struct Options {
    // Directory of record files it keeps and sends, one record a file. Empty:
    // a fresh temporary directory that is removed with the device.
    std::filesystem::path store;
    Role role = Role::Auto;
    // Opens every session it sends with NAK; a session that holds a single
    // value (VAL, datatype VM) opens with NAK in any case.
    bool interactive = false;
    // When a record arrives whose name is already in the store, asks '!' and
    // honours the answer; otherwise the record replaces the stored one.
    bool ask_overwrite = false;
    Fault fault = Fault::None;
    std::size_t silent_after = 0; // for Fault::FallSilent
    // Paces the line at its real speed, 9600 baud 8N2, one byte every 11 bit
    // times (about 1.146 ms), both ways: what it writes, and what the host
    // writes, which it reads no sooner than one byte time after the byte
    // before. A pseudo-terminal cannot hold the host's writes back, so a host
    // waits for the answer to a payload as long as the payload takes.
    bool pace = false;
    // Non-empty: the sessions it sends hold a value request ("REQ") for this
    // name, then END, instead of the store.
    std::string request;
    // Longest wait for the host's next byte inside a session.
    std::chrono::milliseconds wait{10000};
    // Sees every byte, for a trace of the line; empty: none.
    ByteHook on_byte;
};

// What happened, for logs: one line per event ("received TXT/PG 'HELLO', 5 bytes").
using Log = std::function<void(std::string_view line)>;

class VirtualDevice {
  public:
    // Creates the pseudo-terminal and the store. Throws std::system_error when
    // either cannot be made.
    explicit VirtualDevice(Options options, Log log = {});
    ~VirtualDevice(); // stops and joins
    VirtualDevice(const VirtualDevice&) = delete;
    VirtualDevice& operator=(const VirtualDevice&) = delete;

    // The device path a host opens (the pseudo-terminal's slave).
    const std::string& path() const;
    const std::filesystem::path& store() const;

    // Serves sessions in the calling thread until stop() (or request_stop())
    // or until `max_sessions` sessions have ended (0: no limit). Once stopped,
    // it serves again only after start().
    void serve(std::size_t max_sessions = 0);
    // Serves on a thread of its own.
    void start(std::size_t max_sessions = 0);
    // Asks serving to end; safe in a signal handler.
    void request_stop() noexcept;
    // Asks serving to end and joins the thread of start().
    void stop();
    // Waits until serving on the thread of start() has ended: after
    // `max_sessions` sessions or a stop request.
    void wait();

    // Sessions that have ended (completed or not), and those that completed.
    std::size_t sessions() const;
    std::size_t completed_sessions() const;
    // Waits until `count` sessions have ended or the deadline passed.
    bool wait_for_sessions(std::size_t count, std::chrono::milliseconds deadline) const;
    // Bytes that passed the line in the current (or last) session, either way.
    std::size_t session_bytes() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace velmo::peer

#endif
