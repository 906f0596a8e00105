// The line a fuzz target runs the library on: the test kit's pseudo-terminal
// line, on whose master side the fuzz input is the peer.
#ifndef VELMO_FUZZ_LINE_HPP
#define VELMO_FUZZ_LINE_HPP

#include <cstdint>
#include <span>

#include "fuzz_input.hpp"
#include "support/pty_line.hpp"

namespace velmo::fuzz {

// One line for the whole fuzzing run. The peer's bytes are all queued before
// the library runs; the library's descriptor is then set to return from a
// read at once when nothing is waiting, so that a peer whose bytes ran out
// reads as one that stopped, without a time-out's wait.
class FuzzLine {
  public:
    static FuzzLine& get();
    int fd() const { return line_.fd; }
    // Discards whatever an earlier input left on either side, then queues
    // the peer's bytes (as many as the line holds: a few kilobytes).
    void deliver(std::span<const uint8_t> peer_bytes);
    // Everything the library wrote since deliver().
    Bytes written() const;

  private:
    FuzzLine();
    velmo::test::PtyLine line_;
};

} // namespace velmo::fuzz

#endif
