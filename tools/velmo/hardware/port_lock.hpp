// SPDX-License-Identifier: MIT
// Exclusive use of a serial port: an advisory lock (flock) on its node.
#ifndef VELMO_HARDWARE_PORT_LOCK_HPP
#define VELMO_HARDWARE_PORT_LOCK_HPP

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <utility>
#include <variant>

#include "hardware/failure.hpp"

namespace velmo::hardware {

// Holds the lock from acquire() until destruction. The lock lives on a
// descriptor of its own, so the line that velmo_open() opens afterwards is
// unaffected; every other process that asks for the lock is refused until
// this one ends.
class PortLock {
  public:
    // Opens `path` without waiting for a carrier, checks that it is a
    // terminal, takes the lock without waiting, and lets the line ignore the
    // modem lines so that a later blocking open cannot hang on them. A failure
    // comes back as the Problem that describes it.
    static std::variant<PortLock, Problem> acquire(const std::string& path);

    // The same lock on a directory: a virtual device takes it on its store,
    // so that two devices never write into one store at once.
    static std::variant<PortLock, Problem> acquire_directory(const std::string& path);

    PortLock(PortLock&& other) noexcept;
    PortLock& operator=(PortLock&& other) = delete;
    PortLock(const PortLock&) = delete;
    PortLock& operator=(const PortLock&) = delete;
    ~PortLock();

    int fd() const { return fd_; }
    // Gives up the descriptor, which holds the lock until the caller closes it.
    int release() noexcept { return std::exchange(fd_, -1); }

  private:
    explicit PortLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// The process that holds a flock on the file open at `fd`, as "process PID
// (NAME)", from the kernel's lock table; empty when it cannot be told.
std::string flock_holder(int fd, const std::filesystem::path& locks = "/proc/locks");

// The same for the file that `file` describes (stat of its node).
std::string flock_holder_of(const struct stat& file,
                            const std::filesystem::path& locks = "/proc/locks");

} // namespace velmo::hardware

#endif
