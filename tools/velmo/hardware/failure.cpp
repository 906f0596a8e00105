// Failure classes of a real line: message and hint for each.
#include "hardware/failure.hpp"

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

std::string group_name(gid_t gid) {
    const group* g = getgrgid(gid);
    return g != nullptr ? g->gr_name : std::to_string(gid);
}

std::string user_name() {
    const passwd* p = getpwuid(geteuid());
    return p != nullptr ? p->pw_name : std::to_string(geteuid());
}

bool in_group(gid_t gid) {
    if (getegid() == gid) return true;
    const int count = getgroups(0, nullptr);
    if (count <= 0) return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int got = getgroups(count, groups.data());
    for (int i = 0; i < got; ++i) {
        if (groups[static_cast<std::size_t>(i)] == gid) return true;
    }
    return false;
}

std::string mode_text(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%03o", static_cast<unsigned>(mode & 0777));
    return text;
}

Problem permission_denied(const std::string& path) {
    Problem p{FailureClass::PermissionDenied, "permission denied on " + path, ""};
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        p.hint = "check the permissions of the node";
        return p;
    }
    const std::string group = group_name(st.st_gid);
    if (!in_group(st.st_gid)) {
        p.hint = "the node belongs to group " + group + ", and user " + user_name() +
                 " is not in it; add the user (usermod -aG " + group + " " + user_name() +
                 ") and log in again";
    } else {
        p.hint = "the node belongs to group " + group + " with mode " + mode_text(st.st_mode) +
                 ", which does not let the group read and write it";
    }
    return p;
}

Problem not_there(const std::string& message) {
    return {FailureClass::DeviceGone, message,
            "is the adapter plugged in? " + std::string(kFindPortsHint)};
}

Problem not_serial(const std::string& path) {
    return {FailureClass::NotSerial, path + " is not a serial device",
            "give the node of a serial port; " + std::string(kFindPortsHint)};
}

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", seconds);
    return text;
}

} // namespace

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
    return 1;
}

std::string to_text(const Problem& problem) { return problem.message + ": " + problem.hint; }

std::optional<Problem> diagnose_open_error(const std::string& path, int error) {
    switch (error) {
    case EACCES:
    case EPERM:
        return permission_denied(path);
    case ENOENT:
        return not_there("there is no device at " + path);
    case ENXIO:
    case ENODEV:
    case EIO:
        return not_there("no device answers at " + path);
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

Problem device_gone(const std::string& what) {
    return not_there("the device went away (" + what + ")");
}

Problem busy(const std::string& path, const std::string& holder) {
    const std::string who = holder.empty() ? "another process" : holder;
    return {FailureClass::Busy, path + " is busy, held by " + who,
            "wait for the other transfer to end, or close the program that uses the port"};
}

std::optional<Problem> diagnose_lost_line(const std::string& path, int fd) {
    struct stat st {};
    const bool removed = (stat(path.c_str(), &st) != 0 && errno == ENOENT) ||
                         (fstat(fd, &st) == 0 && st.st_nlink == 0);
    pollfd p{fd, POLLIN, 0};
    const int events = poll(&p, 1, 0) == 1 ? p.revents : 0;
    const bool hung_up = (events & (POLLHUP | POLLNVAL)) != 0;
    const bool failed = (events & POLLERR) != 0;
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
    if (auto gone = diagnose_lost_line(path, fd)) return *gone;
    return no_answer(seconds, sending);
}

} // namespace velmo::hardware
