// SPDX-License-Identifier: MIT
// Choosing a port by what it is: usb:VID:PID[:SERIAL], matched against the
// USB identity that sysfs gives each port.
#ifndef VELMO_HARDWARE_USB_SELECTOR_HPP
#define VELMO_HARDWARE_USB_SELECTOR_HPP

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "hardware/ports.hpp"

namespace velmo::hardware {

// usb:VID:PID[:SERIAL]. VID and PID are hex (1 to 4 digits, any case), as
// `velmo ports` shows them; an empty field matches any. SERIAL, everything
// after the third colon, is a serial number or a part of one.
struct UsbSelector {
    std::optional<unsigned> vendor;  // nullopt: any
    std::optional<unsigned> product; // nullopt: any
    std::string serial;              // empty: any
    std::string text;                // as given, to name it in messages

    // A USB port whose ids agree and whose serial number holds `serial`
    // (a fragment is enough: the filter of `velmo ports` and of watching).
    bool matches(const SerialPort& port) const;

    // The ports of `ports` that the selector chooses: those that match,
    // and of them only the ones whose serial number is `serial` exactly
    // when there are such.
    std::vector<SerialPort> select(const std::vector<SerialPort>& ports) const;
};

inline constexpr std::string_view kUsbPrefix = "usb:";

// Whether `text` is meant as a selector (it starts with "usb:").
bool is_usb_selector(std::string_view text);

// The selector `text` gives, or why it is not one (a sentence naming it).
std::variant<UsbSelector, std::string> parse_usb_selector(std::string_view text);

} // namespace velmo::hardware

#endif
