// SPDX-License-Identifier: MIT
// Test kit: a bounded wait for something another thread or process brings
// about (a client connected, a fault struck, a line opened).
#ifndef VELMO_TEST_EVENTUALLY_HPP
#define VELMO_TEST_EVENTUALLY_HPP

#include <chrono>
#include <thread>

#include "support/pty_line.hpp"

namespace velmo::test {

// Whether `holds()` comes true within `deadline`, asked again every `slice`.
template <class Condition>
bool eventually(const Condition& holds, std::chrono::milliseconds deadline = kWaitBound,
                std::chrono::milliseconds slice = std::chrono::milliseconds(1)) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!holds()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(slice);
    }
    return true;
}

} // namespace velmo::test

#endif
