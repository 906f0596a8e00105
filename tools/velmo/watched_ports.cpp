// SPDX-License-Identifier: MIT
// The serial devices that come and go, and the watch on their folders.
#include "watched_ports.hpp"

#include <cerrno>
#include <cstring>
#include <fnmatch.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <variant>

#include "cli.hpp"
#include "device_set.hpp"
#include "terminal.hpp"

namespace velmo::tool {

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
// A change is taken once the folders were quiet this long, or this much
// after it at most: udev makes the node, then its stable names.
constexpr int kSettleMs = 10;
constexpr int kMostSettleMs = 50;

fs::path stable_names_folder(const hardware::PortRoots& roots) {
    return roots.dev / "serial" / "by-id";
}

fs::path resolved(const std::string& path) {
    std::error_code error;
    const fs::path node = fs::canonical(path, error);
    return error ? fs::path() : node;
}

bool matches(const std::string& pattern, const std::string& text) {
    return !text.empty() && fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
}

// What a watch takes without being told: a serial adapter (not a Bluetooth
// link nor a console) that is on USB or has a stable name. Built-in UARTs
// that may have nothing on them are left to --match.
bool serial_adapter_by_default(const hardware::SerialPort& port) {
    return hardware::is_serial_adapter(port) && (port.is_usb() || !port.by_id.empty());
}

bool named_by_a_pattern(const PresentDevice& device, const std::string& pattern) {
    for (const std::string* text :
         {&device.name, &device.device, &device.port.node, &device.port.name}) {
        if (matches(pattern, *text)) return true;
    }
    return false;
}

} // namespace

DeviceFilter device_filter(const std::vector<std::string>& matches) {
    DeviceFilter filter;
    for (const std::string& text : matches) {
        if (!hardware::is_usb_selector(text)) {
            filter.patterns.push_back(text);
            continue;
        }
        auto parsed = hardware::parse_usb_selector(text);
        if (auto* why = std::get_if<std::string>(&parsed)) throw UsageError(*why);
        filter.usb.push_back(std::get<hardware::UsbSelector>(std::move(parsed)));
    }
    return filter;
}

bool chosen(const PresentDevice& device, const DeviceFilter& filter) {
    if (filter.patterns.empty() && filter.usb.empty()) {
        return serial_adapter_by_default(device.port);
    }
    for (const hardware::UsbSelector& usb : filter.usb) {
        if (usb.matches(device.port)) return true;
    }
    for (const std::string& pattern : filter.patterns) {
        if (named_by_a_pattern(device, pattern)) return true;
    }
    return false;
}

std::vector<PresentDevice> present_devices(const hardware::PortRoots& roots) {
    std::vector<PresentDevice> present;
    std::vector<std::string> devices;
    for (hardware::SerialPort& port : hardware::list_serial_ports(roots)) {
        const fs::path node = resolved(port.node);
        if (node.empty()) continue;
        devices.push_back(port.by_id.empty() ? port.node : port.by_id.front());
        present.push_back({devices.back(), {}, port.serial, node.string(), std::move(port)});
    }
    // The stable names of all at once: the folder is read once.
    const std::vector<std::string> names = folder_names(devices, stable_names_folder(roots));
    for (std::size_t i = 0; i < present.size(); ++i) present[i].name = names[i];
    return present;
}

std::string serial_of(const std::string& device, const std::vector<PresentDevice>& present) {
    const fs::path node = resolved(device);
    for (const PresentDevice& d : present) {
        if (!node.empty() && d.node == node.string()) return d.serial;
    }
    return {};
}

bool same_device(const PresentDevice& device, const std::string& name, const std::string& serial) {
    return serial.empty() ? device.name == name : device.serial == serial;
}

PortWatch::PortWatch(const hardware::PortRoots& roots)
    : roots_(roots), fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0) throw Failure(std::string("cannot watch for devices: ") + std::strerror(errno));
    if (inotify_add_watch(fd_, roots_.dev.c_str(), kEvents) < 0) {
        const std::string why = std::strerror(errno);
        close(fd_);
        throw Failure("cannot watch " + roots_.dev.string() + " for devices: " + why);
    }
    watch_folders();
}

PortWatch::~PortWatch() { close(fd_); }

// serial/ and serial/by-id/ may come after the watch began: each is
// watched once it is there (a watch added again is the same watch).
void PortWatch::watch_folders() {
    for (const fs::path& folder : {roots_.dev / "serial", stable_names_folder(roots_)}) {
        inotify_add_watch(fd_, folder.c_str(), kEvents | IN_ONLYDIR);
    }
}

// Reads what events there are within `timeout_ms`; true when any came.
bool PortWatch::drain(int timeout_ms) {
    pollfd waiting{fd_, POLLIN, 0};
    if (poll(&waiting, 1, timeout_ms) <= 0) return false;
    alignas(inotify_event) char events[4096];
    bool any = false;
    while (read(fd_, events, sizeof events) > 0) any = true;
    return any;
}

bool PortWatch::changed(std::chrono::milliseconds most) {
    if (!drain(static_cast<int>(most.count()))) return false;
    int settled = 0;
    while (settled < kMostSettleMs && drain(kSettleMs)) settled += kSettleMs;
    watch_folders();
    return true;
}

std::optional<PresentDevice> wait_for_device(const hardware::PortRoots& roots,
                                             const std::string& name, const std::string& serial,
                                             std::chrono::milliseconds within) {
    using Clock = std::chrono::steady_clock;
    constexpr auto kTick = std::chrono::milliseconds(50);
    PortWatch watch(roots);
    const auto until = Clock::now() + within;
    bool look = true;
    while (!interrupted()) {
        if (look) {
            for (PresentDevice& d : present_devices(roots)) {
                if (same_device(d, name, serial)) return std::move(d);
            }
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) break;
        look = watch.changed(std::min(left, std::chrono::milliseconds(kTick)));
    }
    return std::nullopt;
}

} // namespace velmo::tool
