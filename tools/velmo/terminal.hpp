// SPDX-License-Identifier: MIT
// The terminal: Ctrl-C, the confirmation question and the progress bar with
// its redraw limit.
#ifndef VELMO_TOOL_TERMINAL_HPP
#define VELMO_TOOL_TERMINAL_HPP

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>

#include "velmo.hpp"

namespace velmo::tool {

// Runs `handler` on each of `signals`; with `restart`, interrupted calls
// restart, else they fail with EINTR.
void catch_signals(std::initializer_list<int> signals, void (*handler)(int), bool restart = true);

// The signals that stop a transfer: Ctrl-C and a polite kill.
inline constexpr std::initializer_list<int> kInterruptSignals = {SIGINT, SIGTERM};

// kInterruptSignals set a flag. Calls they interrupt fail with EINTR: a read
// blocked on the line ends at once, so the library's transfer ends with
// Status::io_error; status callbacks read the flag and stop at the next
// byte.
void catch_interrupt();
bool interrupted();
// The signal that interrupted, 0 while none did.
int interrupting_signal();

// Marks a call that waits on the line (a record sent or received) for as
// long as this lives: once Ctrl-C came, the thread is signalled again every
// few milliseconds, so that a wait that began after the signal (the read
// that follows the device's question) ends at once too.
class InterruptibleCall {
  public:
    InterruptibleCall();
    ~InterruptibleCall();
    InterruptibleCall(const InterruptibleCall&) = delete;
    InterruptibleCall& operator=(const InterruptibleCall&) = delete;
};

// Asks a y/N question on stderr and reads the answer from stdin when stdin is
// a terminal. False for anything but y or yes, for no terminal, for Ctrl-C,
// and after a minute without an answer.
bool ask_yes_no(const std::string& question);
bool stdin_is_terminal();

// Limits how often a progress bar is drawn, however fast the line.
class RedrawLimiter {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kDefaultInterval{100}; // ten a second

    explicit RedrawLimiter(std::chrono::milliseconds interval = kDefaultInterval)
        : interval_(interval) {}

    // Whether to draw now: the first time, then once `interval` has passed
    // since the last draw. A final draw (the transfer ended) always happens.
    bool should_draw(Clock::time_point now, bool final = false);

    // The next transfer starts afresh.
    void reset() { drawn_ = false; }

  private:
    std::chrono::milliseconds interval_;
    bool drawn_ = false;
    Clock::time_point last_{};
};

// What a progress line shows.
struct ProgressFigures {
    std::string name; // as shown: made visible, or (no name)
    uint64_t done = 0;
    uint64_t total = 0;
    double rate = 0;          // bytes a second; 0 while not known
    double seconds_left = -1; // below 0 while not known
};

// The figures of a payload of `total` bytes, `done` of which the library has
// handed to the line or taken from it, `elapsed` after its first byte. The
// bytes shown are those the line has carried: at 9600 baud 8N2 one every
// 1.146 ms, however far ahead of it the host is (a pseudo-terminal takes a
// whole record at once), all of them once the record `ended`; the rate and
// the time left are the line's.
ProgressFigures payload_figures(std::string name, uint64_t done, uint64_t total,
                                std::chrono::steady_clock::duration elapsed, bool ended);

// The progress line for a terminal `columns` wide, without the carriage
// return: "NAME [#####.....] 1024/3075 B  33%  960.0 B/s 0:02 left". It is at
// most columns - 1 long, so that it never wraps: the bar shrinks first, then
// the name's padding goes, then the rate, the time left, the name (cut to a
// few characters), the byte counts, the name and the bar; the percentage
// stays to the last.
std::string progress_line(const ProgressFigures& figures, std::size_t columns);

// The width of the terminal on `fd`; COLUMNS when it tells none, else 80.
std::size_t terminal_columns(int fd);

// The progress of one record's payload on stderr: bytes done of total,
// percent, rate and time left, fitted to the terminal's width. Draws only
// when enabled.
// The line is redrawn as time passes too, from a thread of its own, so that
// it goes on showing what the line carries while the library waits for the
// device's answer.
class Progress {
  public:
    explicit Progress(bool enabled) : enabled_(enabled) {}
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    // Called from the status callback with the record being transferred.
    void update(RecordView record);
    // Ends the line if one was drawn; `completed`: the whole record went
    // through, and the line shows it.
    void finish(bool completed = false);

  private:
    void draw(bool ended);
    void tick();
    void stop_ticking();
    bool enabled_;
    std::mutex mutex_; // the figures below, and the drawing
    bool drawn_ = false;
    bool in_payload_ = false;
    std::string name_;
    uint64_t done_ = 0;
    uint64_t total_ = 0;
    std::chrono::steady_clock::time_point started_{};
    RedrawLimiter redraw_; // about ten redraws a second at most
    std::condition_variable stopped_;
    bool ticking_ = false;
    std::thread ticker_;
};

// Whether a progress bar goes to stderr: a terminal and not --quiet.
bool progress_wanted(bool quiet);

} // namespace velmo::tool

#endif
