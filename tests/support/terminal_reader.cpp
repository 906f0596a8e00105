// SPDX-License-Identifier: MIT
#include "support/terminal_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <sys/ioctl.h>
#include <system_error>

#include "support/pty_line.hpp"

namespace velmo::test {

namespace {

// Collects a terminal's output on a thread that wakes every 5 ms, appends what waits on the master
// to `shown_` and notifies shows(). Each check searches the whole text gathered so far, so a text
// that came early or in two pieces still counts. `shown_` is guarded by the mutex, and finish()
// joins the thread before its own last read, so that two threads never take bytes from the master
// at once.
constexpr std::chrono::milliseconds kReadEvery{5};

} // namespace

void set_terminal_size(int master, unsigned short rows, unsigned short columns) {
    const winsize size{rows, columns, 0, 0};
    if (ioctl(master, TIOCSWINSZ, &size) != 0) {
        throw std::system_error(errno, std::generic_category(), "TIOCSWINSZ");
    }
}

TerminalReader::TerminalReader(int master) : master_(master), thread_([this] { read_on(); }) {}

TerminalReader::~TerminalReader() {
    stop_ = true;
    // finish() may have joined the thread already, and a second join() would throw.
    if (thread_.joinable()) thread_.join();
}

void TerminalReader::read_on() {
    while (!stop_) {
        take_waiting();
        std::this_thread::sleep_for(kReadEvery);
    }
}

void TerminalReader::take_waiting() {
    const Bytes got = read_waiting(master_);
    if (got.empty()) return;
    {
        std::lock_guard lock(mutex_);
        shown_.append(got.begin(), got.end());
    }
    grew_.notify_all();
}

// The caller must hold `mutex_`; in shows() the wait takes it back before each check.
bool TerminalReader::holds(std::initializer_list<std::string_view> texts) const {
    return std::all_of(texts.begin(), texts.end(), [this](std::string_view text) {
        return shown_.find(text) != std::string::npos;
    });
}

bool TerminalReader::shows(std::initializer_list<std::string_view> texts,
                           std::chrono::milliseconds deadline) {
    std::unique_lock lock(mutex_);
    return grew_.wait_for(lock, deadline, [&] { return holds(texts); });
}

std::string TerminalReader::finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    take_waiting();
    std::lock_guard lock(mutex_);
    return shown_;
}

} // namespace velmo::test
