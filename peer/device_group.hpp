// SPDX-License-Identifier: MIT
// Several virtual devices in one process, for a rig of many lines. Each
// serves on a thread of its own: a session is a sequence of blocking steps,
// and a thread whose line is idle sleeps in poll() until the line has
// something, so a device that waits costs its thread's stack and no time.
#ifndef VELMO_PEER_DEVICE_GROUP_HPP
#define VELMO_PEER_DEVICE_GROUP_HPP

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "virtual_device.hpp"

namespace velmo::peer {

// `count` copies of `options`, each with a store of its own: with
// options.store set, device n (counted from 1) keeps its records in
// options.store / "n"; otherwise each gets a temporary store.
std::vector<Options> numbered_stores(const Options& options, std::size_t count);

class DeviceGroup {
  public:
    // The log of device `index` (from 0); empty: none.
    using LogFor = std::function<Log(std::size_t index)>;

    // One device for each element of `each`. Throws std::system_error when a
    // pseudo-terminal or a store cannot be made.
    explicit DeviceGroup(const std::vector<Options>& each, const LogFor& log_for = {});
    ~DeviceGroup(); // stops and joins every device
    DeviceGroup(const DeviceGroup&) = delete;
    DeviceGroup& operator=(const DeviceGroup&) = delete;

    std::size_t size() const noexcept { return devices_.size(); }
    VirtualDevice& operator[](std::size_t index) { return *devices_[index]; }

    // Serves on every device until each has served `max_sessions` sessions
    // (0: no limit) or a stop was asked for.
    void serve(std::size_t max_sessions = 0);
    // Asks every device to stop serving; safe in a signal handler.
    void request_stop() noexcept;

  private:
    std::vector<std::unique_ptr<VirtualDevice>> devices_;
    // Set by request_stop(), so that a stop asked for before serve() holds.
    std::atomic<bool> stop_requested_{false};
};

} // namespace velmo::peer

#endif
