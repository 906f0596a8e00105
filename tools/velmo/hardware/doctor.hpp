// SPDX-License-Identifier: MIT
// velmo doctor: why a port cannot be used, and what fixes it, one finding at
// a time.
#ifndef VELMO_HARDWARE_DOCTOR_HPP
#define VELMO_HARDWARE_DOCTOR_HPP

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "hardware/failure.hpp"
#include "hardware/ports.hpp"

namespace velmo::hardware {

// The name of the udev rule that the velmo package installs, and in which
// folders udev looks for rules (a file in an earlier folder masks a
// same-named one in a later folder).
inline constexpr const char* kUdevRuleName = "70-velmo.rules";
inline const std::vector<std::filesystem::path> kUdevRuleFolders = {
    "/etc/udev/rules.d", "/run/udev/rules.d", "/usr/local/lib/udev/rules.d", "/lib/udev/rules.d",
    "/usr/lib/udev/rules.d"};

// Where the doctor looks; tests point them at fakes.
struct DoctorPlaces {
    PortRoots roots;
    std::filesystem::path udev_data = "/run/udev/data";
    std::vector<std::filesystem::path> rule_folders = kUdevRuleFolders;
    std::filesystem::path proc = "/proc";
};

struct Finding {
    std::string subject;                 // the node, or "udev" for the machine's rules
    std::optional<FailureClass> failure; // set when the finding keeps the port from use
    bool note = false;                   // neither wrong nor a confirmation: worth knowing
    std::string text;                    // what was found; for a failure, what fixes it
};

// "SUBJECT: TAG: TEXT", TAG "ok", "note" or the failure's word ("missing",
// "not serial", "permission", "busy").
std::string to_line(const Finding& finding);

// Everything about the node `node`: there, a character device, open to
// `who`, tagged uaccess, held by another process, a terminal, the driver
// sysfs binds (when `port` is the sysfs entry for it), and the line
// settings read back after setting 9600 8N2 (the settings it had are put
// back). `ports` are the serial ports there are, named when the node is
// missing.
std::vector<Finding> examine_node(const std::string& node, const SerialPort* port,
                                  const std::vector<SerialPort>& ports, const Opener& who,
                                  const DoctorPlaces& places = {});

// Whether the velmo udev rule is installed, masked or missing, and whether
// the example rule was copied into the folder of the machine's own rules.
std::vector<Finding> examine_udev_rules(const DoctorPlaces& places = {});

// 0 when no finding is a failure, else the exit code of the worst: a device
// missing before one that is no serial device, before permission, before busy.
int exit_code_of(const std::vector<Finding>& findings);

} // namespace velmo::hardware

#endif
