// The terminal: Ctrl-C, the confirmation question and the progress bar.
#ifndef VELMO_TOOL_TERMINAL_HPP
#define VELMO_TOOL_TERMINAL_HPP

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "hw/redraw.hpp"
#include "velmo.h"

namespace velmo::tool {

// Runs `handler` on each of `signals`; interrupted calls restart.
void catch_signals(std::initializer_list<int> signals, void (*handler)(int));

// SIGINT sets a flag (the handler restarts interrupted calls); transfers
// read it in their status callback and stop at the next byte.
void catch_interrupt();
bool interrupted();

// Asks a y/N question on stderr and reads the answer from stdin when stdin is
// a terminal. False for anything but y or yes, for no terminal, for Ctrl-C,
// and after a minute without an answer.
bool ask_yes_no(const std::string& question);
bool stdin_is_terminal();

// The progress of one record's payload on stderr: bytes done of total,
// percent, rate and time left. Draws only when enabled.
class Progress {
  public:
    explicit Progress(bool enabled) : enabled_(enabled) {}
    // Called from the status callback with the record being transferred.
    void update(const velmodata& d);
    // Ends the line if one was drawn.
    void finish();

  private:
    void draw(const std::string& name, uint64_t done, uint64_t total);
    bool enabled_;
    bool drawn_ = false;
    bool in_payload_ = false;
    std::chrono::steady_clock::time_point started_{};
    hw::RedrawLimiter redraw_; // about ten redraws a second at most
};

// Whether a progress bar goes to stderr: a terminal and not --quiet.
bool progress_wanted(bool quiet);

} // namespace velmo::tool

#endif
