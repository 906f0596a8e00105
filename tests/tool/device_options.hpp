// SPDX-License-Identifier: MIT
// Test support: the virtual device's options for the role it plays and the
// fault it injects.
#ifndef VELMO_TEST_DEVICE_OPTIONS_HPP
#define VELMO_TEST_DEVICE_OPTIONS_HPP

#include <cstddef>

#include "virtual_device.hpp"

namespace velmo::test {

inline velmo::peer::Options with_role(velmo::peer::Role role) {
    velmo::peer::Options o;
    o.role = role;
    return o;
}

// The fault, injected after `silent_after` bytes where it is a silence.
inline velmo::peer::Options with_fault(velmo::peer::Role role, velmo::peer::Fault fault,
                                       std::size_t silent_after = 0) {
    velmo::peer::Options o = with_role(role);
    o.fault = fault;
    o.silent_after = silent_after;
    return o;
}

} // namespace velmo::test

#endif
