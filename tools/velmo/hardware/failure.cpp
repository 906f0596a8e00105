// SPDX-License-Identifier: MIT
// Failure classes of a real line: message and hint for each.
#include "hardware/failure.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace velmo::hardware {

namespace {

const char* const kFindPortsHint = "`velmo ports` lists the serial devices of this machine";

bool holds(const std::vector<gid_t>& groups, gid_t gid) {
    return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

// The groups this process acts with.
std::vector<gid_t> process_groups() {
    // The effective group comes first, because getgroups() need not include it. It can therefore
    // be in the list twice, which does no harm to a search with holds().
    std::vector<gid_t> groups{getegid()};
    // A size of 0 asks only for the number of groups and writes nothing, so the vector can be made
    // to fit.
    const int count = getgroups(0, nullptr);
    if (count <= 0) return groups;
    std::vector<gid_t> more(static_cast<std::size_t>(count));
    const int got = getgroups(count, more.data());
    // Only the `got` entries that were filled in are taken. If the second call fails, the
    // effective group alone is returned.
    if (got > 0) groups.insert(groups.end(), more.begin(), more.begin() + got);
    return groups;
}

// The groups the group database lists the user in, which a new login gets.
std::vector<gid_t> groups_listed_for(const std::string& user, gid_t primary) {
    int count = 32;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    // A negative result means that 32 places were too few; the call has then stored the needed
    // number in `count`, and the second try uses it. If that fails too, the primary group is all
    // that is known.
    if (getgrouplist(user.c_str(), primary, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        if (getgrouplist(user.c_str(), primary, groups.data(), &count) < 0) return {primary};
    }
    // On success `count` is the number of groups found. Cutting the vector to it drops the unused
    // places, whose zeros would otherwise read as membership of the root group.
    groups.resize(static_cast<std::size_t>(count));
    return groups;
}

constexpr mode_t kGroupReadWrite = S_IRGRP | S_IWGRP;
constexpr mode_t kOwnerReadWrite = S_IRUSR | S_IWUSR;
constexpr gid_t kRootGroup = 0;

// Where the installed tool's documentation keeps its example udev rule (the
// build says where it installs it; a build that does not, the usual place).
#ifndef VELMO_UDEV_RULE_EXAMPLE
#define VELMO_UDEV_RULE_EXAMPLE "/usr/share/doc/velmo/examples/60-velmo.rules"
#endif
constexpr const char* kUdevRuleExample = VELMO_UDEV_RULE_EXAMPLE;

Problem permission_denied(const std::string& path) {
    Problem p{FailureClass::PermissionDenied, "permission denied on " + path, ""};
    struct stat node {};
    // If the node cannot be looked at, its owner, group and mode are unknown, so the hint stays
    // general and points to the doctor.
    if (stat(path.c_str(), &node) != 0) {
        p.hint = "check the permissions of the node" + doctor_hint(path);
        return p;
    }
    p.hint = permission_hint(path, node, Opener::this_process(), installed_rule_example()) +
             doctor_hint(path);
    return p;
}

Problem not_serial(const std::string& path) {
    return {FailureClass::NotSerial, path + " is not a serial device",
            "give the node of a serial port; " + std::string(kFindPortsHint)};
}

std::string seconds_text(double seconds) {
    char text[32];
    // One decimal place: 2 gives "2.0 s" and 0.25 gives a rounded tenth.
    std::snprintf(text, sizeof text, "%.1f s", seconds);
    return text;
}

} // namespace

std::optional<std::string> installed_rule_example() {
    // Tested at run time, since the documentation may not be installed; permission_hint() then
    // writes out a rule instead of naming a file that is not there.
    if (access(kUdevRuleExample, R_OK) != 0) return std::nullopt;
    return kUdevRuleExample;
}

std::string doctor_hint(const std::string& path) {
    return "; `velmo doctor " + path + "` tells more";
}

// An id without an entry in the group database is given as its number, so the result can always go
// into a message. user_name() does the same for users.
std::string group_name(gid_t gid) {
    const group* g = getgrgid(gid);
    return g != nullptr ? g->gr_name : std::to_string(gid);
}

std::string user_name(uid_t uid) {
    const passwd* p = getpwuid(uid);
    return p != nullptr ? p->pw_name : std::to_string(uid);
}

std::string mode_text(mode_t mode) {
    char text[8];
    // The mask drops the file type and the set-id and sticky bits: a character device with st_mode
    // 020660 gives "660". Three digits are always written, so mode 0 gives "000".
    std::snprintf(text, sizeof text, "%03o", static_cast<unsigned>(mode & 0777));
    return text;
}

Problem not_there(const std::string& message) {
    return {FailureClass::DeviceGone, message,
            "is the adapter plugged in? " + std::string(kFindPortsHint)};
}

int exit_code(FailureClass failure_class) {
    switch (failure_class) {
    case FailureClass::NoAnswer:
        return kExitNoAnswer;
    case FailureClass::DeviceGone:
        return kExitDeviceGone;
    case FailureClass::PermissionDenied:
        return kExitPermissionDenied;
    case FailureClass::Busy:
        return kExitBusy;
    case FailureClass::NotSerial:
        return kExitNotSerial;
    }
    // Reached only by a value that is none of the enumerators.
    return 1;
}

std::string to_text(const Problem& problem) { return problem.message + ": " + problem.hint; }

Opener Opener::this_process() {
    const uid_t uid = geteuid();
    const passwd* p = getpwuid(uid);
    Opener who{uid, user_name(uid), process_groups(), {}};
    // The listed groups can be ahead of those the process acts with, when a user was added to a
    // group after logging in; permission_hint() lives on that difference. A user without a
    // database entry gets the same list twice, so the "log in again" advice does not come up for
    // them.
    who.listed_groups = p != nullptr ? groups_listed_for(p->pw_name, p->pw_gid) : who.groups;
    return who;
}

// Explains a refusal that has already happened and does not test for one. The cases run from the
// most specific to the most general, and each relies on those before it having returned.
std::string permission_hint(const std::string& path, const struct stat& node, const Opener& who,
                            const std::optional<std::string>& rule_example) {
    const std::string group = group_name(node.st_gid);
    const std::string mode = mode_text(node.st_mode);
    const bool group_may = (node.st_mode & kGroupReadWrite) == kGroupReadWrite;
    // Joining the root group would hand out far more than one serial port.
    const bool a_group_helps = group_may && node.st_gid != kRootGroup;
    // Comes first because the system applies only the owner's bits to the owner: with mode 060 the
    // owner is refused even as a member of the group, so no advice about groups would help.
    if (node.st_uid == who.uid && (node.st_mode & kOwnerReadWrite) != kOwnerReadWrite) {
        return "its mode " + mode + " does not let its owner " + who.name +
               " read and write it; chmod u+rw " + path;
    }
    // The running process already has the group and the mode lets the group in, so neither can be
    // the reason for the refusal.
    if (a_group_helps && holds(who.groups, node.st_gid)) {
        return "user " + who.name + " is in the node's group " + group +
               ", which may read and write it, and is refused all the same; check the node's "
               "access control list (getfacl " +
               path + ")";
    }
    // Must come after the test of the acting groups: a group in both lists is in effect already,
    // and logging in again would change nothing.
    if (a_group_helps && holds(who.listed_groups, node.st_gid)) {
        return "user " + who.name + " was added to the node's group " + group +
               ", but this login does not have it yet; log in again (or run newgrp " + group + ")";
    }
    // The usual case: a node of root and dialout with mode 660, and a user who is in dialout by
    // neither list.
    if (a_group_helps) {
        return "the node belongs to group " + group + ", and user " + who.name +
               " is not in it; add the user (usermod -aG " + group + " " + who.name +
               ") and log in again";
    }
    const std::string owner = user_name(node.st_uid);
    // Here either the mode shuts the group out, as 600 does, or the group is root, which is not
    // offered. The first gives "so no group helps", the second names the group root beside the
    // owner.
    const std::string why = group_may ? "only its owner " + owner +
                                            " and the group root may "
                                            "read and write it (mode " +
                                            mode + ")"
                                      : "only its owner " + owner +
                                            " may read and write it "
                                            "(mode " +
                                            mode + "), so no group helps";
    const std::string rule = rule_example ? "an example is " + *rule_example
                                          : "such as SUBSYSTEM==\"tty\", GROUP=\"dialout\", "
                                            "MODE=\"0660\"";
    return why +
           "; run the command with sudo, or give the node a group with access by a udev "
           "rule (" +
           rule + ")";
}

namespace {

Problem with_doctor_hint(Problem problem, const std::string& path) {
    problem.hint += doctor_hint(path);
    return problem;
}

// Turns the errno of a failed open into a class and its hint. nullopt means that the error fits
// none of the classes, and the caller has to report it itself.
std::optional<Problem> open_error_problem(const std::string& path, int error) {
    switch (error) {
    case EACCES:
    case EPERM:
        return permission_denied(path);
    case ENOENT:
        return with_doctor_hint(not_there("there is no device at " + path), path);
    case ENXIO:
    case ENODEV:
    case EIO:
        return with_doctor_hint(not_there("no device answers at " + path), path);
    case EBUSY:
    case EWOULDBLOCK:
        return busy(path, "");
    case ENOTTY:
    case EISDIR:
    case EINVAL:
        return not_serial(path);
    default:
        return std::nullopt;
    }
}

} // namespace

std::optional<Problem> diagnose_open_error(const std::string& path, int error) {
    std::optional<Problem> problem = open_error_problem(path, error);
    // Both codes mean that somebody else has the port, so they are stored as one and a caller need
    // compare with EBUSY only.
    if (problem) problem->error_number = error == EWOULDBLOCK ? EBUSY : error;
    return problem;
}

Problem device_gone(const std::string& what) {
    return not_there("the device went away (" + what + ")");
}

Problem busy(const std::string& path, const std::string& holder) {
    // open_error_problem() passes an empty holder, because an errno does not tell who has the
    // port.
    const std::string who = holder.empty() ? "another process" : holder;
    return {FailureClass::Busy, path + " is busy, held by " + who,
            "wait for the other transfer to end, or close the program that uses the port" +
                doctor_hint(path)};
}

// Call it while `fd` is still open. It combines what the path says with what the descriptor says,
// since an adapter that is pulled out may show in either one first; nullopt means that neither
// shows a loss.
std::optional<Problem> diagnose_lost_line(const std::string& path, int fd) {
    struct stat st {};
    // Only ENOENT counts as removed, as another error of stat() does not prove it. The link count
    // covers a node that was deleted while a new one has already taken its path.
    const bool removed = (stat(path.c_str(), &st) != 0 && errno == ENOENT) ||
                         (fstat(fd, &st) == 0 && st.st_nlink == 0);
    pollfd p{fd, POLLIN, 0};
    // A timeout of 0 makes poll() report the present state without waiting. It reports POLLHUP,
    // POLLERR and POLLNVAL though only POLLIN is asked for; when it fails or has nothing to
    // report, no event is assumed.
    const int events = poll(&p, 1, 0) == 1 ? p.revents : 0;
    const bool hung_up = (events & (POLLHUP | POLLNVAL)) != 0;
    const bool failed = (events & POLLERR) != 0;
    // The combined case has to come first, or one of the two tests below would return with half of
    // what is known.
    if (hung_up && removed) {
        return device_gone("the line to " + path + " hung up and its node was removed");
    }
    if (removed) return device_gone(path + " was removed");
    if (hung_up) return device_gone("the line to " + path + " hung up");
    if (failed) return device_gone("the line to " + path + " reports an error, EIO");
    return std::nullopt;
}

Problem no_answer(double seconds, bool sending) {
    const std::string within = " within " + seconds_text(seconds);
    if (sending) {
        return {FailureClass::NoAnswer, "no answer from the device" + within,
                "is it connected and waiting to receive?"};
    }
    return {FailureClass::NoAnswer, "nothing came from the device" + within,
            "is it connected and sending?"};
}

Problem diagnose_missing_byte(const std::string& path, int fd, double seconds, bool sending) {
    // A lost line is looked for first, because a missing device also shows as silence; only a line
    // that still stands is reported as giving no answer.
    if (auto gone = diagnose_lost_line(path, fd)) return *gone;
    return no_answer(seconds, sending);
}

} // namespace velmo::hardware
