// SPDX-License-Identifier: MIT
// Test kit: a library call with a deadline, so that no exchange can hang the
// program that makes it.
#ifndef VELMO_TEST_BOUNDED_CALL_HPP
#define VELMO_TEST_BOUNDED_CALL_HPP

#include <chrono>
#include <cstdint>
#include <functional>

#include "pty_pair.hpp"

namespace velmo::test {

inline constexpr std::chrono::seconds kCallDeadline{10};

struct BoundedResult {
    int32_t result;
    bool overran; // the call did not return by the deadline; the line was hung up
};

// Runs `call` on a thread of its own. A call that has not returned by
// `deadline` is released by hanging up the line's master, which ends every
// read on the line; its result is then what the call returned after that.
BoundedResult call_within(velmo::pty::PtyPair& pty, const std::function<int32_t()>& call,
                          std::chrono::seconds deadline = kCallDeadline);

} // namespace velmo::test

#endif
