// SPDX-License-Identifier: MIT
// The tap relay: passes a real line through a pseudo-terminal of its own. An
// application opens the relay's pseudo-terminal instead of the line, and the
// relay passes every byte on at once while an observer (a trace) watches them.
#ifndef VELMO_TRACE_TAP_RELAY_HPP
#define VELMO_TRACE_TAP_RELAY_HPP

#include <deque>
#include <functional>
#include <string>

#include "pty_pair.hpp"
#include "trace/byte_observer.hpp"

namespace velmo::trace {

class TapRelay {
  public:
    // Why run() ended.
    enum class End {
        Stopped,  // request_stop() was called and the host side fell quiet
        LineGone, // the real line hung up or failed
    };

    // `line` is an open, configured descriptor of the real line; the caller
    // keeps it open while the relay runs and closes it afterwards.
    explicit TapRelay(int line, ByteObserver* observer = nullptr);
    ~TapRelay();
    TapRelay(const TapRelay&) = delete;
    TapRelay& operator=(const TapRelay&) = delete;

    // The pseudo-terminal for the application to open.
    const std::string& path() const { return pty_.path(); }

    // Forwards bytes until stopped or until the line goes away. Each byte
    // from the application goes out alone and the line is drained before the
    // next one is taken, so the device sees the pacing of a direct line.
    End run();

    // Before run(): `reopen_line` is called each time the application opens
    // the relay's pseudo-terminal with velmo_open(), whose flush of waiting
    // input the relay sees, before any byte the application writes after it
    // goes on. The line was opened long before, when the relay began; a
    // device that starts a session when a host opens its line then sees the
    // application's open as it would on a direct line.
    void pass_opens_on(std::function<void()> reopen_line);

    // Asks run() to end once the application has been quiet for a moment, so
    // that the last bytes it wrote still reach the line. Safe from another
    // thread and from a signal handler.
    void request_stop();

  private:
    bool forward_from_host();
    bool forward_from_line();
    void flush_to_host();

    int line_;
    ByteObserver* observer_;
    velmo::pty::PtyPair pty_{velmo::pty::PtyPair::Master::nonblocking};
    int wake_[2] = {-1, -1};
    std::deque<uint8_t> to_host_;
    std::function<void()> reopen_line_;
};

} // namespace velmo::trace

#endif
