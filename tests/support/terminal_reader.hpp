// SPDX-License-Identifier: MIT
// Test kit: what a program shows on a pseudo-terminal, read from the master
// side on a thread of its own while the program runs, so that the terminal
// never fills up and holds the program back; and the terminal's size.
#ifndef VELMO_TEST_TERMINAL_READER_HPP
#define VELMO_TEST_TERMINAL_READER_HPP

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace velmo::test {

// Gives the terminal whose master is `master` the size of a window of `rows`
// by `columns`. Throws std::system_error when the terminal refuses it.
void set_terminal_size(int master, unsigned short rows, unsigned short columns);

class TerminalReader {
  public:
    // Reads the master descriptor `master` until finish().
    explicit TerminalReader(int master);
    ~TerminalReader();
    TerminalReader(const TerminalReader&) = delete;
    TerminalReader& operator=(const TerminalReader&) = delete;

    // Waits until the terminal has shown each of `texts`, for at most
    // `deadline`; false when one has not shown by then.
    bool shows(std::initializer_list<std::string_view> texts, std::chrono::milliseconds deadline);
    // Stops reading and returns all that the terminal showed, what waits on
    // it now included.
    std::string finish();

  private:
    void read_on();
    void take_waiting();
    bool holds(std::initializer_list<std::string_view> texts) const;

    const int master_;
    std::mutex mutex_;
    std::condition_variable grew_;
    std::string shown_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace velmo::test

#endif
