// A relay between a real line and a pseudo-terminal of its own: an
// application opens the relay's pseudo-terminal instead of the line, and the
// relay passes every byte on at once while an observer watches them.
#ifndef VELMO_HW_RELAY_HPP
#define VELMO_HW_RELAY_HPP

#include <atomic>
#include <deque>
#include <string>

#include "hw/byte_observer.hpp"

namespace velmo::hw {

enum class RelayEnd {
    Stopped,  // request_stop() was called and the host side fell quiet
    LineGone, // the real line hung up or failed
};

class Relay {
  public:
    // `line` is an open, configured descriptor of the real line; the caller
    // keeps it open while the relay runs and closes it afterwards.
    explicit Relay(int line, ByteObserver* observer = nullptr);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // The pseudo-terminal for the application to open.
    const std::string& path() const { return path_; }

    // Forwards bytes until stopped or until the line goes away. Each byte
    // from the application goes out alone and the line is drained before the
    // next one is taken, so the device sees the pacing of a direct line.
    RelayEnd run();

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
    int master_ = -1;
    int slave_ = -1; // held open so that the master never sees a hang-up
    int wake_[2] = {-1, -1};
    std::string path_;
    std::deque<uint8_t> to_host_;
};

} // namespace velmo::hw

#endif
