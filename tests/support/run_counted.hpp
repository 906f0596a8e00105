// SPDX-License-Identifier: MIT
// Test kit, GoogleTest part: a bounded library call whose system calls and
// allocations are counted (the binary links velmo_counting).
#ifndef VELMO_TEST_RUN_COUNTED_HPP
#define VELMO_TEST_RUN_COUNTED_HPP

#include <cstddef>
#include <cstdint>
#include <functional>

#include "pty_pair.hpp"
#include "support/counting.hpp"
#include "support/run_bounded.hpp"

namespace velmo::test {

// run_bounded() of count_calls(): `call` is counted on the thread it runs on.
inline Counted run_counted(velmo::pty::PtyPair& pty, const std::function<int32_t()>& call,
                           std::size_t fail_allocation = 0) {
    Counted out{};
    run_bounded(pty, [&] {
        out = count_calls(call, fail_allocation);
        return out.result;
    });
    return out;
}

} // namespace velmo::test

#endif
