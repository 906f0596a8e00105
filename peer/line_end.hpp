// The device's end of the line: the master side of a pseudo-terminal pair.
// It tells when a host opens the line, reads and writes one byte at a time
// with every wait bounded, paces what it writes when asked, shows every byte
// to the byte hook and counts the bytes of the current session.
#ifndef VELMO_PEER_LINE_END_HPP
#define VELMO_PEER_LINE_END_HPP

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "pty_pair.hpp"
#include "session_end.hpp"
#include "virtual_device.hpp"

namespace velmo::peer {

// How often waits look at the stop request and at the line settings.
inline constexpr std::chrono::milliseconds kSlice{2};

class LineEnd {
  public:
    struct Settings {
        // Longest wait for the host inside a session, reading or writing.
        std::chrono::milliseconds wait{0};
        // Paces each byte written at the line speed, 9600 baud 8N2.
        bool pace = false;
        ByteHook on_byte;
        // Writes nothing more once this many bytes of a session have passed
        // either way (Fault::FallSilent); none: no limit.
        std::optional<std::size_t> silent_after;
    };

    // Opens the pseudo-terminal pair; throws std::system_error when it cannot.
    explicit LineEnd(Settings settings);

    // The device path a host opens.
    const std::string& path() const noexcept { return pair_.path(); }

    // velmo_open() sets two stop bits, which nothing on a pseudo-terminal
    // depends on: the flag tells that a host opened the line, and clearing it
    // lets the device notice the next open.
    bool opened() const;
    void mark_unopened() const;

    // Every wait ends soon after a stop request; safe in a signal handler.
    void request_stop() noexcept { stop_requested_.store(true); }
    void allow_serving() noexcept { stop_requested_.store(false); }
    bool stop_requested() const noexcept { return stop_requested_.load(); }

    // Starts counting the bytes of a new session.
    void begin_session() noexcept { bytes_.store(0); }
    std::size_t session_bytes() const noexcept { return bytes_.load(); }

    // Between sessions: the byte that arrives within `wait`, or none.
    SessionResult<std::optional<uint8_t>> byte_within(std::chrono::milliseconds wait);

    // Inside a session, each within Settings::wait; `what` names what was
    // awaited, for the reason a session ends.
    SessionResult<uint8_t> read(const char* what);
    SessionResult<> read_into(std::span<uint8_t> bytes, const char* what);
    SessionResult<> expect(uint8_t wanted, const char* what);
    SessionResult<> write(uint8_t byte);
    SessionResult<> write(std::span<const uint8_t> bytes);

    // After falling silent: reads and drops what comes until the host has
    // been quiet for a while or opens the line anew.
    SessionResult<> discard_until_quiet();

    // What the device wrote and the host has not read yet waits in the
    // slave's input queue, which closing the master would drop: this gives
    // the host at most one wait to take it.
    void let_host_read_the_rest() const;

  private:
    enum class Within { between_sessions, session };
    SessionResult<std::optional<uint8_t>> read_within(std::chrono::milliseconds wait,
                                                      Within within);
    void pace_next_byte();

    Settings settings_;
    pty::PtyPair pair_;
    std::atomic<bool> stop_requested_{false};
    std::atomic<std::size_t> bytes_{0};
    std::chrono::steady_clock::time_point next_byte_slot_{};
};

} // namespace velmo::peer

#endif
