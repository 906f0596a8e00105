// SPDX-License-Identifier: MIT
// Something that watches the bytes of a line go by, one at a time.
#ifndef VELMO_TRACE_BYTE_OBSERVER_HPP
#define VELMO_TRACE_BYTE_OBSERVER_HPP

#include <chrono>
#include <cstdint>

namespace velmo::trace {

using Clock = std::chrono::steady_clock;

// Who put a byte on the line: this side (the application that uses the
// library) or the device at the other end.
enum class Side { Host, Device };

inline Side other(Side side) { return side == Side::Host ? Side::Device : Side::Host; }
inline const char* side_name(Side side) { return side == Side::Host ? "host" : "device"; }

class ByteObserver {
  public:
    virtual ~ByteObserver() = default;
    virtual void byte(Side from, uint8_t value, Clock::time_point at) = 0;
    // The line has been quiet for a while.
    virtual void idle() {}
};

} // namespace velmo::trace

#endif
