// SPDX-License-Identifier: MIT
// USB selectors: what parses and what is refused with which reason, and
// which ports a selector matches and chooses.
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "hardware/usb_selector.hpp"

namespace {

using velmo::hardware::parse_usb_selector;
using velmo::hardware::SerialPort;
using velmo::hardware::UsbSelector;

// Turns selector texts into UsbSelector values and checks three things: the parsed fields, the
// exact refusal message, and the ports a selector picks from a made-up list. The parser returns
// either a selector or a reason as text; parsed() unwraps it for the tests that expect success,
// and on a refusal records a failure and hands back an empty selector so that the remaining cases
// still run. Ports are plain values filled in by usb_port(), so no hardware or sysfs is read.
UsbSelector parsed(const std::string& text) {
    auto result = parse_usb_selector(text);
    if (auto* why = std::get_if<std::string>(&result)) {
        ADD_FAILURE() << text << ": " << *why;
        return {};
    }
    return std::get<UsbSelector>(result);
}

TEST(UsbSelector, ParsesEachFieldAnEmptyOneForAny) {
    // An empty id must come out as nullopt, not as 0, since 0 is an id that can be asked for. An
    // id may have fewer than four digits: 403 gives 0x0403. Colons after the third belong to the
    // serial number, so x:y z stays whole.
    const struct {
        std::string text;
        std::optional<unsigned> vendor, product;
        std::string serial;
    } cases[] = {
        {"usb:0403:6001", 0x0403, 0x6001, ""},
        {"usb:0403:6001:A1", 0x0403, 0x6001, "A1"},
        {"usb:403:", 0x0403, std::nullopt, ""},
        {"usb::6001:", std::nullopt, 0x6001, ""},
        {"usb::", std::nullopt, std::nullopt, ""},
        {"usb:AbCd:eF01:x:y z", 0xabcd, 0xef01, "x:y z"}, // the rest is the serial number
    };
    for (const auto& c : cases) {
        const UsbSelector s = parsed(c.text);
        EXPECT_EQ(s.vendor, c.vendor) << c.text;
        EXPECT_EQ(s.product, c.product) << c.text;
        EXPECT_EQ(s.serial, c.serial) << c.text;
        EXPECT_EQ(s.text, c.text);
    }
}

TEST(UsbSelector, RefusesWhatIsNoSelectorSayingWhy) {
    // The second colon is what makes the product field present: usb:0403 is refused, while
    // usb:403: parses with the product left open. Five digits are refused even with a leading
    // zero, and so is a sign, which a plain number conversion might let through.
    const struct {
        std::string text;
        std::string why;
    } cases[] = {
        {"usb:0403", "the product id is missing"},
        {"usb:", "the product id is missing"},
        {"usb:04031:", "the vendor id '04031' is not hex"},
        {"usb:-403:", "the vendor id '-403' is not hex"},
        {"usb:0403:60g1", "the product id '60g1' is not hex"},
        {"/dev/ttyUSB0", "it does not start with usb:"},
    };
    for (const auto& c : cases) {
        auto result = parse_usb_selector(c.text);
        // std::get on the wrong alternative throws, so the test stops here with the case's text
        // instead.
        ASSERT_TRUE(std::holds_alternative<std::string>(result)) << c.text;
        EXPECT_EQ(std::get<std::string>(result),
                  "'" + c.text + "' is no USB selector: " + c.why +
                      "; give usb:VID:PID[:SERIAL] (hex ids as `velmo ports` shows them, an "
                      "empty field for any)");
    }
}

SerialPort usb_port(const std::string& node, const std::string& vid, const std::string& pid,
                    const std::string& serial) {
    SerialPort port;
    port.node = node;
    port.vendor_id = vid;
    port.product_id = pid;
    port.serial = serial;
    return port;
}

std::vector<std::string> nodes(const std::vector<SerialPort>& ports) {
    std::vector<std::string> out;
    for (const SerialPort& port : ports) out.push_back(port.node);
    return out;
}

TEST(UsbSelector, MatchesAFragmentAndChoosesAWholeSerialNumberOverFragments) {
    // This port has a node but no ids. It is in neither list of usb::, which shows that leaving
    // both ids open still asks for a USB port.
    SerialPort uart;
    uart.node = "ttyS0";
    const std::vector<SerialPort> ports = {
        usb_port("a", "0403", "6001", "A10K3"),
        usb_port("b", "0403", "6001", "A10K33"),
        usb_port("c", "0403", "6015", ""),
        usb_port("d", "10c4", "ea60", "0001"),
        usb_port("e", "zz", "6001", "A10K3"), // sysfs gave a vendor id that is no hex
        uart,
    };
    // The two lists differ where a serial number is held whole: A10K3 is part of both a's and b's
    // number, so both match, but it equals a's, so a alone is chosen. K3 equals neither, so both
    // stay chosen.
    const struct {
        std::string selector;
        std::vector<std::string> matching, chosen;
    } cases[] = {
        {"usb:0403:", {"a", "b", "c"}, {"a", "b", "c"}},
        {"usb::6001:", {"a", "b", "e"}, {"a", "b", "e"}},
        {"usb::", {"a", "b", "c", "d", "e"}, {"a", "b", "c", "d", "e"}},
        {"usb:0:6001:", {}, {}}, // an id that sysfs gave garbled matches no vendor
        {"usb:0403:6001:A10K3", {"a", "b"}, {"a"}},
        {"usb:0403:6001:K3", {"a", "b"}, {"a", "b"}},
        {"usb:10C4:EA60:1", {"d"}, {"d"}},
        {"usb:0403:6001:a10k3", {}, {}}, // serial numbers keep their case
    };
    for (const auto& c : cases) {
        const UsbSelector s = parsed(c.selector);
        std::vector<std::string> matching;
        // matches() judges one port by itself; select() needs the whole list, as a whole serial
        // number on one port shuts out fragments on others.
        for (const SerialPort& port : ports) {
            if (s.matches(port)) matching.push_back(port.node);
        }
        EXPECT_EQ(matching, c.matching) << c.selector;
        EXPECT_EQ(nodes(s.select(ports)), c.chosen) << c.selector;
    }
}

// An id that sysfs gives empty or longer than four digits matches no
// selector that asks for that id, and any selector that leaves it open.
TEST(UsbSelector, AnIdSysfsGaveEmptyOrTooLongMatchesOnlyWhereItIsLeftOpen) {
    // 06001 has the same value as 6001, so comparing numbers alone would wrongly let the second
    // port match usb:0403:6001; the same goes for 00403 in the third.
    const std::vector<SerialPort> ports = {
        usb_port("no product", "0403", "", "A1"),
        usb_port("long product", "0403", "06001", "A2"),
        usb_port("long vendor", "00403", "6001", "A3"),
    };
    const struct {
        std::string selector;
        std::vector<std::string> chosen;
    } cases[] = {
        {"usb:0403:6001", {}},
        {"usb:0403:", {"no product", "long product"}},
        {"usb::6001", {"long vendor"}},
        {"usb:::A", {"no product", "long product", "long vendor"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nodes(parsed(c.selector).select(ports)), c.chosen) << c.selector;
    }
}

} // namespace
