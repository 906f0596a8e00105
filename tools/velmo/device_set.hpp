// SPDX-License-Identifier: MIT
// Several devices from one command: the devices that -D/--device given more
// than once, a glob pattern and --all name, and the stable name of each, which
// names the folder its received records go into.
#ifndef VELMO_TOOL_DEVICE_SET_HPP
#define VELMO_TOOL_DEVICE_SET_HPP

#include <filesystem>
#include <string>
#include <vector>

#include "cli.hpp"
#include "hardware/ports.hpp"
#include "hardware/usb_selector.hpp"

namespace velmo::tool {

inline const std::filesystem::path kStableNames = "/dev/serial/by-id";

// Whether the command line names a set of devices rather than one: --all,
// -D/--device more than once, or a DEVICE with a glob pattern (*, ? or [).
// Then the command works on each device of the set at once, however many
// the set turns out to hold.
bool names_a_set(const Arguments& a);

// The selector `text` gives; throws UsageError saying why it is none.
hardware::UsbSelector usb_selector(const std::string& text);

// The device a command on one device works on: `device` itself, or the one
// port a USB selector (usb:VID:PID[:SERIAL]) chooses under `roots`, by its
// stable name where it has one. Throws UsageError for a selector that is
// malformed or chooses several ports (naming them), LineFailure (the device
// is not there) for one that chooses none.
std::string the_one_device(const std::string& device, const hardware::PortRoots& roots = {});

// The operands that are not a DEVICE: with -D or --all every operand, else
// those after the first.
std::vector<std::string> operands_after_the_devices(const Arguments& a);

// Every device of the set, each once (two names of one node are one device),
// in the order named: each -D (or else the DEVICE operand), a pattern
// expanded by glob(3) in its sorted order, a USB selector by every port it
// chooses, and with --all every serial adapter that `velmo ports` lists
// under `roots` (ports that are no serial adapter only when named), by its
// stable name where it has one. Throws LineFailure (the device is not there)
// when a pattern or a selector matches nothing or --all finds no port,
// UsageError for a malformed selector.
std::vector<std::string> devices_of_the_set(const Arguments& a,
                                            const hardware::PortRoots& roots = {});

// A device's stable name: the name under `stable_names` that leads to its
// node, else the node's own name; for a device on another machine HOST_PORT.
// Every byte but letters, digits, '.', '_', '+' and '-' is written as '_',
// and so is a '.' at the start, so that it is a safe folder name.
std::string stable_name(const std::string& device,
                        const std::filesystem::path& stable_names = kStableNames);

// stable_name() of each device; where two agree, the later ones get "-2",
// "-3", ... so that no two devices share a folder.
std::vector<std::string> folder_names(const std::vector<std::string>& devices,
                                      const std::filesystem::path& stable_names = kStableNames);

} // namespace velmo::tool

#endif
