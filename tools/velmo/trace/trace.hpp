// SPDX-License-Identifier: MIT
// The trace of a line: a time-stamped, direction-tagged hex dump of every
// byte, with the decoder's events between the bytes that complete them.
//
//     0.000000 host   16
//     0.000000 ==     handshake: host opens to send, normal mode (SYN)
//     0.001146 device 13
//     0.001146 ==     handshake: device accepts (DC3)
//
// Times are seconds since the trace began. A dump line holds up to 16 bytes
// from one side; a new line starts when the other side speaks or an event
// has been told.
#ifndef VELMO_TRACE_TRACE_HPP
#define VELMO_TRACE_TRACE_HPP

#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "trace/byte_observer.hpp"
#include "trace/decoder.hpp"

namespace velmo::trace {

class Trace : public ByteObserver {
  public:
    explicit Trace(std::ostream& out, Clock::time_point start = Clock::now());
    ~Trace() override;
    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;

    void byte(Side from, uint8_t value, Clock::time_point at) override;
    void idle() override;

    // A line "# TEXT", for what the trace is of.
    void comment(const std::string& text);
    // A failure that the host saw, such as a byte that never came; the
    // decoder then forgets the exchange in progress.
    void failure(const std::string& text, Clock::time_point at = Clock::now());

  private:
    void flush_dump();
    void write_event(const std::string& text, Clock::time_point at);
    std::string stamp(Clock::time_point at) const;

    std::mutex mutex_;
    std::ostream& out_;
    Clock::time_point start_;
    Decoder decoder_;
    Side dump_side_ = Side::Host;
    Clock::time_point dump_at_{};
    std::vector<uint8_t> dump_;
};

} // namespace velmo::trace

#endif
