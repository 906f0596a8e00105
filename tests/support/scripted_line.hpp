// SPDX-License-Identifier: MIT
// Test kit, GoogleTest part: a velmo::Line of the C++ layer, open at the
// shortest time-out on the slave of a fresh pseudo-terminal whose master a
// ScriptedPeer plays, one call of the line at a time.
#ifndef VELMO_TEST_SCRIPTED_LINE_HPP
#define VELMO_TEST_SCRIPTED_LINE_HPP

#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include "pty_pair.hpp"
#include "support/bytes.hpp"
#include "support/pty_line.hpp"
#include "support/run_bounded.hpp"
#include "support/scripted_peer.hpp"
#include "velmo.hpp"

namespace velmo::test {

struct ScriptedLine {
    // Runs `call` with the line while the peer plays `script`, bounded as
    // run_bounded() bounds it, and keeps in `written` every byte the library
    // wrote. Returns what `call` returned; what it threw is rethrown once the
    // transcript is in.
    template <class Call> auto run(Script script, Call call) {
        ScriptedPeer peer(pty, std::move(script));
        std::optional<decltype(call(line))> result;
        std::exception_ptr thrown;
        run_bounded(pty, [&] {
            try {
                result.emplace(call(line));
            } catch (...) {
                thrown = std::current_exception();
            }
            return 0;
        });
        written = peer.transcript();
        if (thrown) std::rethrow_exception(thrown);
        return std::move(result).value();
    }

    velmo::pty::PtyPair pty{velmo::pty::PtyPair::Master::nonblocking};
    velmo::Line line = open(pty); // throws std::runtime_error when it does not open
    Bytes written;

  private:
    static velmo::Line open(const velmo::pty::PtyPair& pty) {
        auto opened = velmo::Line::open(pty.path().c_str(), velmo::Timeout{kShortestTimeout});
        if (!opened) throw std::runtime_error("cannot open " + pty.path());
        return std::move(opened).value();
    }
};

} // namespace velmo::test

#endif
