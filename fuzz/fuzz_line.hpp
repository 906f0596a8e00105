// SPDX-License-Identifier: MIT
// The line a fuzz target runs the library on, with the fuzz input as the
// peer. Two lines answer the same calls the same way:
//  - the pty line, the test kit's pseudo-terminal line with the peer on its
//    master side, where every byte the library reads or writes is a system
//    call on a real terminal;
//  - the memory line, where the library's read(), write(), tcdrain() and
//    tcflush() on the line's descriptor are redirected at link time
//    (-Wl,--wrap) to a queue in memory, the library's code unchanged.
// The fuzzers run on the memory line; the seeds replay on both, and the
// replay holds what each left against the other.
#ifndef VELMO_FUZZ_LINE_HPP
#define VELMO_FUZZ_LINE_HPP

#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_input.hpp"
#include "line_kind.hpp"

namespace velmo::fuzz {

// All the peer's bytes are queued before the library runs, and a read with
// nothing waiting returns at once with nothing, so that a peer whose bytes
// ran out reads as one that stopped, without a time-out's wait.
class FuzzLine {
  public:
    // The line that use_line() chose; the memory line unless told otherwise.
    static FuzzLine& get();

    virtual ~FuzzLine() = default;
    virtual int fd() const = 0;
    // Discards whatever an earlier input left on either side, then queues
    // the peer's bytes.
    virtual void deliver(std::span<const uint8_t> peer_bytes) = 0;
    // Everything the library wrote since deliver().
    virtual const Bytes& written() = 0;
    // How many of the peer's bytes the library has not read.
    virtual std::size_t unread() const = 0;
};

} // namespace velmo::fuzz

#endif
