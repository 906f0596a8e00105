// SPDX-License-Identifier: MIT
#include "support/run_bounded.hpp"

#include <gtest/gtest.h>

namespace velmo::test {

// Hands the call and its deadline to call_within() and turns an overrun into a non-fatal test
// failure, so the caller still gets a result back.
int32_t run_bounded(velmo::pty::PtyPair& pty, const std::function<int32_t()>& call,
                    std::chrono::seconds deadline) {
    const BoundedResult bounded = call_within(pty, call, deadline);
    if (bounded.overran) {
        ADD_FAILURE() << "the library call did not return within " << deadline.count() << " s";
    }
    return bounded.result;
}

} // namespace velmo::test
