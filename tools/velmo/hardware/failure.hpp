// SPDX-License-Identifier: MIT
// Failures on a real line that a user can act on, each with its own message,
// hint and exit code.
#ifndef VELMO_HARDWARE_FAILURE_HPP
#define VELMO_HARDWARE_FAILURE_HPP

#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

#include "outcome_table.hpp"

namespace velmo::hardware {

enum class FailureClass {
    NoAnswer,         // the device did not answer within the time-out
    DeviceGone,       // the node is missing or was removed, the line hung up, EIO
    PermissionDenied, // the user may not open the node
    Busy,             // another process holds the port
    NotSerial,        // the path is not a terminal
};

// Exit codes of the tool for these failures, from the core's table of
// outcomes.
inline constexpr int kExitNoAnswer = core::exit_code_of(VELMOCORE_NO_ANSWER);
inline constexpr int kExitDeviceGone = core::exit_code_of(VELMOCORE_GONE);
inline constexpr int kExitPermissionDenied = core::exit_code_of(VELMOCORE_PERMISSION);
inline constexpr int kExitBusy = core::exit_code_of(VELMOCORE_BUSY);
inline constexpr int kExitNotSerial = core::exit_code_of(VELMOCORE_NOT_SERIAL);

int exit_code(FailureClass failure_class);

struct Problem {
    FailureClass failure_class;
    std::string message;  // what happened, naming the device
    std::string hint;     // what to try
    int error_number = 0; // the errno value behind it (EACCES, ENOENT, EBUSY...), or 0
};

// One line: "MESSAGE: HINT".
std::string to_text(const Problem& problem);

// A group's and a user's name, else the number; a mode's permission bits in
// octal ("660").
std::string group_name(gid_t gid);
std::string user_name(uid_t uid);
std::string mode_text(mode_t mode);

// Who opens a node: the user and the groups it acts with now, and those
// the group database lists it in (which the next login gets).
struct Opener {
    uid_t uid;
    std::string name;
    std::vector<gid_t> groups;
    std::vector<gid_t> listed_groups;
    static Opener this_process();
};

// What `who` can do about being refused `path`, a node with these owner,
// group and mode bits: join the node's group where that group may read and
// write it, else log in again, or use sudo or a udev rule where no group
// helps; `rule_example` names an example rule to start from, when there is
// one on the machine.
std::string permission_hint(const std::string& path, const struct stat& node, const Opener& who,
                            const std::optional<std::string>& rule_example = std::nullopt);

// The example udev rule of the installed tool's documentation, when it is
// there to be read.
std::optional<std::string> installed_rule_example();

// "; `velmo doctor PATH` tells more": the end of the hints of the failures
// that doctor explains.
std::string doctor_hint(const std::string& path);

// Why opening `path` failed with `error` (an errno value from open, or ENOTTY
// when the node is not a terminal). Errors that fit no class give nullopt.
std::optional<Problem> diagnose_open_error(const std::string& path, int error);

// No device is where one was looked for; `message` says where.
Problem not_there(const std::string& message);

// The device went away; `what` says how ("PATH was removed").
Problem device_gone(const std::string& what);

// Another process holds the port; `holder` names it when it is known.
Problem busy(const std::string& path, const std::string& holder);

// After a byte that was due did not come: whether the device went away (the
// node was removed, the line hung up or reports an error).
std::optional<Problem> diagnose_lost_line(const std::string& path, int fd);

// The device stayed silent for `seconds`; `sending` tells which side this
// one is, so that the hint can say what the device should be doing.
Problem no_answer(double seconds, bool sending);

// A lost line when the line is gone, else silence.
Problem diagnose_missing_byte(const std::string& path, int fd, double seconds, bool sending);

} // namespace velmo::hardware

#endif
