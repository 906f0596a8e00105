// SPDX-License-Identifier: MIT
// Watch mode's plan of rounds, driven by hand through chosen looks: a
// device that a round's resume brought back before any look saw it come
// gets no second round, and one unplugged after its round ended does;
// with --once one plugged in again is named as left alone.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "round_plan.hpp"

namespace {

using velmo::tool::PresentDevice;
using velmo::tool::RoundPlan;

PresentDevice adapter(const std::string& pts) {
    PresentDevice d;
    d.name = "usb-Velmo_Lead_SER1-if00-port0";
    d.serial = "SER1";
    d.device = "/dev/serial/by-id/" + d.name;
    d.node = pts;
    d.port.node = "/dev/ttyUSB0";
    d.port.name = "ttyUSB0";
    d.port.vendor_id = "1a2b";
    d.port.product_id = "3c4d";
    d.port.serial = "SER1";
    d.port.by_id = {d.device};
    return d;
}

TEST(RoundPlan, AResumeThatEndedWellBeforeALookSawItsDeviceComeIsNoNewRound) {
    RoundPlan plan({});
    const auto now = RoundPlan::Clock::now();
    ASSERT_EQ(plan.look({adapter("/dev/pts/1")}, now).size(), 1u);
    // Unplugged mid-round: a look sees it gone; the round's resume finds it
    // back and ends well before the next look.
    EXPECT_TRUE(plan.look({}, now).empty());
    plan.ended("usb-Velmo_Lead_SER1-if00-port0", "SER1", true);
    EXPECT_TRUE(plan.look({adapter("/dev/pts/2")}, now).empty()) << "a second round";
    // Unplugged after its round and plugged in again: a new round.
    EXPECT_TRUE(plan.look({}, now).empty());
    EXPECT_EQ(plan.look({adapter("/dev/pts/3")}, now).size(), 1u);
}

TEST(RoundPlan, ARoundThatFailedWithItsDeviceGoneLeavesItARoundWhenItComes) {
    RoundPlan plan({});
    const auto now = RoundPlan::Clock::now();
    ASSERT_EQ(plan.look({adapter("/dev/pts/1")}, now).size(), 1u);
    EXPECT_TRUE(plan.look({}, now).empty());
    plan.ended("usb-Velmo_Lead_SER1-if00-port0", "SER1", false);
    EXPECT_EQ(plan.look({adapter("/dev/pts/2")}, now).size(), 1u);
}

TEST(RoundPlan, OnceNamesADevicePluggedInAgainOnceForEachTimeItComes) {
    velmo::tool::RoundRules rules;
    rules.once = true;
    RoundPlan plan(rules);
    const auto now = RoundPlan::Clock::now();
    ASSERT_EQ(plan.look({adapter("/dev/pts/1")}, now).size(), 1u);
    EXPECT_TRUE(plan.left_alone().empty()) << "its first round";
    plan.ended("usb-Velmo_Lead_SER1-if00-port0", "SER1", true);
    EXPECT_TRUE(plan.left_alone().empty());
    for (int time = 0; time < 2; ++time) {
        EXPECT_TRUE(plan.look({}, now).empty());
        EXPECT_TRUE(plan.look({adapter("/dev/pts/2")}, now).empty());
        EXPECT_EQ(plan.left_alone(), std::vector<std::size_t>{0}) << "plugged in again";
        EXPECT_TRUE(plan.look({adapter("/dev/pts/2")}, now).empty());
        EXPECT_TRUE(plan.left_alone().empty()) << "still there: said already";
    }
}

} // namespace
