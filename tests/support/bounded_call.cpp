// SPDX-License-Identifier: MIT
#include "support/bounded_call.hpp"

#include <future>

namespace velmo::test {

BoundedResult call_within(velmo::pty::PtyPair& pty, const std::function<int32_t()>& call,
                          std::chrono::seconds deadline) {
    auto result = std::async(std::launch::async, call);
    const bool overran = result.wait_for(deadline) != std::future_status::ready;
    if (overran) pty.hang_up();
    return {result.get(), overran};
}

} // namespace velmo::test
