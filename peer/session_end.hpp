// SPDX-License-Identifier: MIT
// Why a session of the virtual device ends before its END record. Every step
// of a session (a byte read or written, a record taken or sent) gives either
// what it produced or a SessionEnd, and the session stops at the first one.
#ifndef VELMO_PEER_SESSION_END_HPP
#define VELMO_PEER_SESSION_END_HPP

#include <string>
#include <utility>

#include "velmo.hpp"

namespace velmo::peer {

struct SessionEnd {
    enum class Cause {
        stop_requested, // serving ends; the session is not counted
        host_reopened,  // a host opened the line anew: the one that was there has gone
        fell_silent,    // Fault::FallSilent spent its bytes: the rest of the session is discarded
        failed,         // the host or the line did what the exchange cannot go on from
    };
    Cause cause = Cause::failed;
    std::string reason; // what failed, for the log
};

inline SessionEnd failed(std::string reason) {
    return {SessionEnd::Cause::failed, std::move(reason)};
}

// What a step of a session gives: a value of T, or why the session ends.
template <class T = void> using SessionResult = velmo::Result<T, SessionEnd>;

} // namespace velmo::peer

#endif
