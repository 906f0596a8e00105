// SPDX-License-Identifier: MIT
// The serial devices that come and go: which are there now, by the stable
// name and USB serial number that tell them apart, and a watch on the
// folders where they appear (the device nodes and the stable names),
// woken by the kernel's notifications rather than by looking again and
// again.
#ifndef VELMO_TOOL_WATCHED_PORTS_HPP
#define VELMO_TOOL_WATCHED_PORTS_HPP

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "hardware/ports.hpp"
#include "hardware/usb_selector.hpp"

namespace velmo::tool {

// A device that is there: its node exists.
struct PresentDevice {
    std::string device; // what is opened: its first stable name, else its node
    std::string name;   // its stable name, safe as a folder name
    std::string serial; // the USB serial number; empty when sysfs tells none
    std::string node;   // the node it leads to, resolved
    hardware::SerialPort port;
};

// What chooses the devices a watch takes: --match patterns over the stable
// name, its link and the node, and usb:VID:PID[:SERIAL] selectors over the
// USB identity (any one matching; none given: every device that is a serial
// adapter on USB or with a stable name).
struct DeviceFilter {
    std::vector<std::string> patterns;
    std::vector<hardware::UsbSelector> usb;
};

// The filter of the --match values; throws UsageError for a usb: value that
// is no selector.
DeviceFilter device_filter(const std::vector<std::string>& matches);

// Whether `device` is taken by `filter`.
bool chosen(const PresentDevice& device, const DeviceFilter& filter);

// Every serial device there now under `roots`.
std::vector<PresentDevice> present_devices(const hardware::PortRoots& roots);

// The USB serial number of `device` (a node or a stable name) among
// `present`; empty when it is none of them or tells none.
std::string serial_of(const std::string& device, const std::vector<PresentDevice>& present);

// The same device as one that went away: the same USB serial number, or
// without one the same stable name.
bool same_device(const PresentDevice& device, const std::string& name, const std::string& serial);

// A watch on the node folder, its serial/ and serial/by-id/ (each once it
// exists). Throws Failure when the kernel refuses the watch.
class PortWatch {
  public:
    explicit PortWatch(const hardware::PortRoots& roots);
    ~PortWatch();
    PortWatch(const PortWatch&) = delete;
    PortWatch& operator=(const PortWatch&) = delete;

    // Waits at most `most` for a change in the folders, then for them to
    // settle (a node comes a moment before its stable name); true when
    // something changed. A signal ends the wait early.
    bool changed(std::chrono::milliseconds most);

  private:
    void watch_folders();
    bool drain(int timeout_ms);
    hardware::PortRoots roots_;
    int fd_;
};

// Waits until `within` has passed for the device named so to be there;
// nullopt when it did not come, or on Ctrl-C.
std::optional<PresentDevice> wait_for_device(const hardware::PortRoots& roots,
                                             const std::string& name, const std::string& serial,
                                             std::chrono::milliseconds within);

} // namespace velmo::tool

#endif
