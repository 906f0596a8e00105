// SPDX-License-Identifier: MIT
// The device's end of the line: the master side of a pseudo-terminal pair.
// It tells when a host opens the line, reads and writes one byte at a time
// with every wait bounded, paces both directions when asked, shows every
// byte to the byte hook and counts the bytes of the current session.
//
// A device that waits costs nothing: it sleeps in poll() on the master, a
// stop event and a watch on the slave's path, and wakes only when one of
// them has something. A host opens the line with velmo_open(), which sets
// two stop bits (nothing on a pseudo-terminal depends on them, so the flag
// tells an open); the master is in packet mode, which reports the flush of
// waiting input that velmo_open() makes, and the path's watch reports every
// open, so the device looks at the line settings only after a host touched
// the line. Settings that change with no open or flush before them are the
// host that holds the line setting it up (a serial server does so for its
// remote client, setting by setting), not a new host.
#ifndef VELMO_PEER_LINE_END_HPP
#define VELMO_PEER_LINE_END_HPP

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>

#include "pty_pair.hpp"
#include "session_end.hpp"
#include "virtual_device.hpp"

namespace velmo::peer {

// How often the line settings are looked at for a while after a host
// touched the line, and waits that poll (the end of serving) look again.
inline constexpr std::chrono::milliseconds kSlice{2};

// When the next byte the device writes goes on a paced line, asked for at
// `now`; the byte before it was due at `previous_slot` and handed over at
// `handed`. While the device writes back to back (it asks again within a
// byte time of handing over the byte before) the slot is the previous one's
// plus a byte time, however late the device is: the line keeps its rate, so
// a wake-up later than asked holds back that byte alone, which then goes out
// at once, and the bytes after it go out at their slots until the schedule
// is caught up. After a longer gap the device had nothing to write, the line
// was idle, and idle time is not owed: the schedule starts again at `now`.
// Either way no slot is less than a byte time after the one before.
std::chrono::steady_clock::time_point
next_write_slot(std::chrono::steady_clock::time_point previous_slot,
                std::chrono::steady_clock::time_point handed,
                std::chrono::steady_clock::time_point now);

class LineEnd {
  public:
    struct Settings {
        // Longest wait for the host inside a session, reading or writing.
        std::chrono::milliseconds wait{0};
        // Paces both directions at the line speed, 9600 baud 8N2: each byte
        // it writes, and each byte of the host's it reads, one byte time
        // after the one before.
        bool pace = false;
        ByteHook on_byte;
        // Writes nothing more once this many bytes of a session have passed
        // either way (Fault::FallSilent); none: no limit.
        std::optional<std::size_t> silent_after;
    };

    // Opens the pseudo-terminal pair; throws std::system_error when it cannot.
    explicit LineEnd(Settings settings);
    ~LineEnd();
    LineEnd(const LineEnd&) = delete;
    LineEnd& operator=(const LineEnd&) = delete;

    // The device path a host opens.
    const std::string& path() const noexcept { return pair_.path(); }

    // Whether a host opened the line (or flushed it) and set it up since the
    // last mark_unopened(), which clears the two-stop-bit flag and forgets
    // the opens seen so far, so that only the next open shows. Where the
    // path cannot be watched the settings alone tell.
    bool opened() const;
    void mark_unopened();

    // Every wait ends soon after a stop request; safe in a signal handler.
    void request_stop() noexcept;
    void allow_serving() noexcept;
    bool stop_requested() const noexcept { return stop_requested_.load(); }

    // Starts counting the bytes of a new session.
    void begin_session() noexcept { bytes_.store(0); }
    std::size_t session_bytes() const noexcept { return bytes_.load(); }

    // Between sessions, waiting as long as it takes: the byte the host sends
    // first, or none when (with `watch_opens`) the host opened the line.
    SessionResult<std::optional<uint8_t>> byte_or_open(bool watch_opens);
    // Between sessions: the byte that arrives within `wait`, or none.
    SessionResult<std::optional<uint8_t>> byte_within(std::chrono::milliseconds wait);
    // The byte that arrives within `wait`, left to be read, or none.
    SessionResult<std::optional<uint8_t>> peek_within(std::chrono::microseconds wait);

    // Inside a session, each within Settings::wait; `what` names what was
    // awaited, for the reason a session ends.
    SessionResult<uint8_t> read(const char* what);
    SessionResult<> read_into(std::span<uint8_t> bytes, const char* what);
    SessionResult<> expect(uint8_t wanted, const char* what);
    // `more_follow`: the device writes more right after, without waiting
    // for the host; when pacing, the byte may then go out a few byte times
    // late, with the ones after it, the line keeping its rate.
    SessionResult<> write(uint8_t byte, bool more_follow = false);
    SessionResult<> write(std::span<const uint8_t> bytes, bool more_follow = false);

    // After falling silent: reads and drops what comes until the host has
    // been quiet for a while or opens the line anew.
    SessionResult<> discard_until_quiet();

    // What the device wrote and the host has not read yet waits in the
    // slave's input queue, which closing the master would drop: this gives
    // the host at most one wait to take it.
    void let_host_read_the_rest() const;

  private:
    using Clock = std::chrono::steady_clock;
    enum class Wake { byte_due, host_opened, deadline };
    struct Arrived {
        uint8_t byte;
        Clock::time_point due; // when the device may read it
    };

    SessionResult<Wake> await(std::optional<Clock::time_point> deadline, bool watch_opens);
    bool collect_from_master();
    void collect_open_notices();
    void note_host_touched_line(Clock::time_point now);
    void sleep_on_line(std::optional<Clock::time_point> until, short master_events);
    std::optional<Clock::time_point> next_settings_look(Clock::time_point now) const;
    uint8_t take_due_byte();
    SessionResult<std::optional<uint8_t>> byte_until(Clock::time_point deadline);
    void pace_next_write(bool more_follow);

    Settings settings_;
    pty::PtyPair pair_;
    int stop_event_ = -1;   // readable once a stop was requested
    int open_notices_ = -1; // a watch on the slave's path for opens; -1: none
    std::atomic<bool> stop_requested_{false};
    std::atomic<std::size_t> bytes_{0};
    std::deque<Arrived> inbox_;
    Clock::time_point last_due_{};
    Clock::time_point look_at_settings_until_{};
    bool touched_since_mark_ = false; // an open or a flush since mark_unopened()
    Clock::time_point write_slot_{};  // when the last byte written was due
    Clock::time_point handed_{};      // when it was handed over
    // What the last sleep found ready, to be read before the next wait.
    bool look_at_master_ = true;
    bool look_at_notices_ = true;
};

} // namespace velmo::peer

#endif
