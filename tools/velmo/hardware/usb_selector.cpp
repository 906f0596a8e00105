// SPDX-License-Identifier: MIT
// usb:VID:PID[:SERIAL]: parsing and matching.
#include "hardware/usb_selector.hpp"

#include <algorithm>
#include <cctype>

namespace velmo::hardware {

namespace {

// USB ids are 16 bits wide. The limit also keeps std::stoul below from going out of range.
constexpr std::size_t kMostHexDigits = 4;
constexpr int kHexBase = 16;

const char* const kForm = "usb:VID:PID[:SERIAL] (hex ids as `velmo ports` shows them, an empty "
                          "field for any)";

// True for empty text, so callers test for that themselves. The cast is needed because isxdigit is
// undefined for negative char values.
bool all_hex(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// An id field: empty for any, else 1 to 4 hex digits; nullopt in `ok` false
// when it is neither.
std::optional<unsigned> id_field(std::string_view field, bool& ok) {
    // Leaves `ok` as the caller set it, so it must be true on entry; that is how "any" differs
    // from a bad field, as both return nullopt.
    if (field.empty()) return std::nullopt;
    ok = field.size() <= kMostHexDigits && all_hex(field);
    if (!ok) return std::nullopt;
    return static_cast<unsigned>(std::stoul(std::string(field), nullptr, kHexBase));
}

bool id_agrees(const std::optional<unsigned>& wanted, const std::string& sysfs_value) {
    if (!wanted) return true;
    // Checked before std::stoul, which throws on text that is no number. The ids then compare by
    // value, so a wanted "403" agrees with "0403" in sysfs.
    if (sysfs_value.empty() || sysfs_value.size() > kMostHexDigits || !all_hex(sysfs_value)) {
        return false;
    }
    return std::stoul(sysfs_value, nullptr, kHexBase) == *wanted;
}

std::string refusal(std::string_view text, const std::string& why) {
    return "'" + std::string(text) + "' is no USB selector: " + why + "; give " + kForm;
}

} // namespace

bool is_usb_selector(std::string_view text) { return text.starts_with(kUsbPrefix); }

std::variant<UsbSelector, std::string> parse_usb_selector(std::string_view text) {
    if (!is_usb_selector(text)) return refusal(text, "it does not start with usb:");
    const std::string_view rest = text.substr(kUsbPrefix.size());
    const std::size_t vendor_end = rest.find(':');
    if (vendor_end == std::string_view::npos) return refusal(text, "the product id is missing");
    // For "usb:0403:6001:A1", `rest` is "0403:6001:A1", vendor_end is 4 and product_end is 9, so
    // the product is the 4 characters from 5.
    const std::size_t product_end = rest.find(':', vendor_end + 1);
    const std::string_view vendor = rest.substr(0, vendor_end);
    const std::string_view product = rest.substr(
        vendor_end + 1, product_end == std::string_view::npos ? std::string_view::npos
                                                              : product_end - vendor_end - 1);
    UsbSelector s;
    s.text = std::string(text);
    bool ok = true;
    s.vendor = id_field(vendor, ok);
    if (!ok) return refusal(text, "the vendor id '" + std::string(vendor) + "' is not hex");
    s.product = id_field(product, ok);
    if (!ok) return refusal(text, "the product id '" + std::string(product) + "' is not hex");
    // Takes everything after the third colon, so a serial may itself contain colons.
    if (product_end != std::string_view::npos) s.serial = std::string(rest.substr(product_end + 1));
    return s;
}

bool UsbSelector::matches(const SerialPort& port) const {
    // The serial matches as a part of the port's serial, and an empty one is found in any. A port
    // without a vendor id is refused even when every field is left open.
    return port.is_usb() && id_agrees(vendor, port.vendor_id) &&
           id_agrees(product, port.product_id) && port.serial.find(serial) != std::string::npos;
}

std::vector<SerialPort> UsbSelector::select(const std::vector<SerialPort>& ports) const {
    std::vector<SerialPort> chosen;
    std::copy_if(ports.begin(), ports.end(), std::back_inserter(chosen),
                 [this](const SerialPort& port) { return matches(port); });
    const auto exact = [this](const SerialPort& port) { return port.serial == serial; };
    // A full match beats partial ones: "A1" picks the port "A1" and drops "A10", while with just
    // "A10" and "A11" present both stay. Several ports with the same exact serial are all kept, so
    // the result can still hold more than one, in the order given.
    if (!serial.empty() && std::any_of(chosen.begin(), chosen.end(), exact)) {
        std::erase_if(chosen, [&exact](const SerialPort& port) { return !exact(port); });
    }
    return chosen;
}

} // namespace velmo::hardware
