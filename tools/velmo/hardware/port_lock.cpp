// SPDX-License-Identifier: MIT
// Port locking with flock, and naming the process that holds a port.
#include "hardware/port_lock.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>
#include <utility>

namespace velmo::hardware {

namespace {

// A problem for `error`, which must have a class; anything unexpected is
// told as a device that cannot be used.
Problem open_problem(const std::string& path, int error) {
    if (auto p = diagnose_open_error(path, error)) return *p;
    return {FailureClass::DeviceGone, "cannot open " + path + ": " + std::strerror(error),
            "check the device and its node", error};
}

// CLOCAL belongs to the terminal, not to this descriptor, so a later open of the same node through
// another descriptor sees it too. If the settings cannot be read, the line is left as it was and
// acquire() still succeeds.
void ignore_modem_lines(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return;
    t.c_cflag |= CLOCAL;
    tcsetattr(fd, TCSANOW, &t);
}

// Empty when the comm file cannot be read, for instance because the process has ended;
// flock_holder_of() then gives the PID alone.
std::string process_name(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// "MAJOR:MINOR:INODE" as the lock table writes it: hex, hex, decimal.
bool same_file(const std::string& id, const struct stat& st) {
    // With "00:05:87" this reads major 0, minor 5 and inode 87; a minor written "1f" is 31. Text
    // without all three numbers matches no file.
    unsigned major_no = 0, minor_no = 0;
    unsigned long long inode = 0;
    if (std::sscanf(id.c_str(), "%x:%x:%llu", &major_no, &minor_no, &inode) != 3) return false;
    return major_no == major(st.st_dev) && minor_no == minor(st.st_dev) && inode == st.st_ino;
}

} // namespace

std::variant<PortLock, Problem> PortLock::acquire(const std::string& path) {
    // O_NOCTTY keeps the port from becoming the controlling terminal of this process. O_CLOEXEC
    // matters for the lock: a flock lasts while any copy of the descriptor is open, so a program
    // started from here would otherwise keep the port held.
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return open_problem(path, errno);
    // Owns the descriptor from here on, so the early returns below close it.
    PortLock lock(fd);
    if (!isatty(fd)) return open_problem(path, ENOTTY);
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            // The holder is looked up while `fd` is still open, because flock_holder() needs it
            // for fstat.
            Problem held = busy(path, flock_holder(fd));
            held.error_number = EBUSY;
            return held;
        }
        return open_problem(path, errno);
    }
    ignore_modem_lines(fd);
    // Moves into the variant; the local object is left with -1 and closes nothing, so the lock
    // survives the return.
    return lock;
}

std::variant<PortLock, Problem> PortLock::acquire_directory(const std::string& path) {
    // O_DIRECTORY makes the open fail when the path is something other than a directory.
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return Problem{FailureClass::NotSerial, "cannot use " + path + ": " + std::strerror(errno),
                       "give a directory the device may keep its records in"};
    }
    PortLock lock(fd);
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) return busy(path, flock_holder(fd));
    return lock;
}

PortLock::PortLock(PortLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

PortLock::~PortLock() {
    if (fd_ >= 0) close(fd_);
}

std::string flock_holder(int fd, const std::filesystem::path& locks) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return {};
    return flock_holder_of(st, locks);
}

std::string flock_holder_of(const struct stat& st, const std::filesystem::path& locks) {
    std::ifstream in(locks);
    std::string line;
    while (std::getline(in, line)) {
        // "1: FLOCK  ADVISORY  WRITE 1234 00:05:87 0 EOF"; waiters carry "->".
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid, id;
        fields >> number >> kind;
        // A waiter's line has "->" as its second field, so `kind` is not FLOCK there and a process
        // still queuing is not named as the holder. Other lock types, such as POSIX, drop out here
        // as well.
        if (kind != "FLOCK") continue;
        fields >> mode >> access >> pid >> id;
        if (!same_file(id, st)) continue;
        const std::string name = process_name(pid);
        return "process " + pid + (name.empty() ? "" : " (" + name + ")");
    }
    return {};
}

} // namespace velmo::hardware
