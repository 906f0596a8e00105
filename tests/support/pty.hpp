// The names the tool's, the hardware and the C++ layer's tests still use for
// the test kit's parts, until they move to the kit's own: Pty is a pair whose
// master the test plays, Line a PtyLine, Step a ScriptStep.
#ifndef VELMO_TEST_PTY_HPP
#define VELMO_TEST_PTY_HPP

#include "pty_pair.hpp"
#include "support/bytes.hpp"
#include "support/pty_line.hpp"
#include "support/run_bounded.hpp"
#include "support/scripted_peer.hpp"

namespace velmo::test {

using Line = PtyLine;
using Step = ScriptStep;

class Pty : public velmo::pty::PtyPair {
  public:
    Pty() : PtyPair(Master::nonblocking) {}
    void write_master(const Bytes& bytes) const { write_all(master(), bytes); }
    Bytes drain_master() const { return read_waiting(master()); }
};

} // namespace velmo::test

#endif
