// SPDX-License-Identifier: MIT
// Test support: the fixture of a test against real ser2net, skipped where
// ser2net is not installed, with a folder of its own for its configuration
// and files.
#ifndef VELMO_TEST_NETWORK_WITH_SER2NET_HPP
#define VELMO_TEST_NETWORK_WITH_SER2NET_HPP

#include <gtest/gtest.h>

#include "process.hpp"
#include "rig.hpp"

namespace velmo::test::network {

class WithSer2net : public testing::Test {
  protected:
    void SetUp() override {
        if (ser2net_program().empty()) GTEST_SKIP() << "ser2net is not installed";
    }
    TempDir dir;
};

} // namespace velmo::test::network

#endif
