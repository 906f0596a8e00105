// SPDX-License-Identifier: MIT
// Test kit, GoogleTest part: a bounded library call that fails the test when
// it overruns its deadline.
#ifndef VELMO_TEST_RUN_BOUNDED_HPP
#define VELMO_TEST_RUN_BOUNDED_HPP

#include <chrono>
#include <cstdint>
#include <functional>

#include "pty_pair.hpp"
#include "support/bounded_call.hpp"

namespace velmo::test {

// call_within(); an overrun fails the test.
int32_t run_bounded(velmo::pty::PtyPair& pty, const std::function<int32_t()>& call,
                    std::chrono::seconds deadline = kCallDeadline);

} // namespace velmo::test

#endif
