// SPDX-License-Identifier: MIT
#include "device_group.hpp"

#include <string>

namespace velmo::peer {

std::vector<Options> numbered_stores(const Options& options, std::size_t count) {
    std::vector<Options> each(count, options);
    if (options.store.empty()) return each;
    for (std::size_t n = 0; n < count; ++n) each[n].store = options.store / std::to_string(n + 1);
    return each;
}

DeviceGroup::DeviceGroup(const std::vector<Options>& each, const LogFor& log_for) {
    devices_.reserve(each.size());
    for (std::size_t index = 0; index < each.size(); ++index) {
        // Calling an empty std::function would throw, so without log_for each device gets an empty
        // Log.
        devices_.push_back(
            std::make_unique<VirtualDevice>(each[index], log_for ? log_for(index) : Log{}));
    }
}

// Asks all devices to stop before devices_ destroys them, so they wind down together.
DeviceGroup::~DeviceGroup() { request_stop(); }

void DeviceGroup::serve(std::size_t max_sessions) {
    for (const auto& device : devices_) device->start(max_sessions);
    // Checked after the starts, so a stop requested earlier reaches every started device again;
    // the flag is never cleared, so later serve() calls stop too.
    if (stop_requested_.load()) request_stop();
    for (const auto& device : devices_) device->wait();
}

void DeviceGroup::request_stop() noexcept {
    // Set before the loop, so serve() sees any request made while it is still starting devices.
    stop_requested_.store(true);
    for (const auto& device : devices_) device->request_stop();
}

} // namespace velmo::peer
