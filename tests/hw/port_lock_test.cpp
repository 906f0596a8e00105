// SPDX-License-Identifier: MIT
// Exclusive use of a port: a second descriptor or a second process is
// refused, with a message that names the holder.
#include <cstdio>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <variant>

#include <gtest/gtest.h>

#include "hardware/port_lock.hpp"
#include "pty_pair.hpp"

using velmo::hardware::FailureClass;
using velmo::hardware::PortLock;
using velmo::hardware::Problem;
using velmo::pty::PtyPair;

namespace {

// Checks that a port has one holder at a time, first within one process and then between a parent
// and its forked child, and that a refusal names the holder. Each test takes a fresh
// pseudo-terminal as the port and reads the outcome from a variant: a PortLock on success, a
// Problem on refusal. The last two tests give flock_holder a lock table of their own. The limit
// here bounds the waits on the pipes between the two processes.
constexpr int kWaitMs = 5000;

// The name the kernel gives this process (and a child forked from it).
std::string own_name() {
    // The kernel cuts this name to 15 characters, so the tests read it back and do not spell out
    // the program's name.
    std::ifstream in("/proc/self/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

bool wait_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, kWaitMs) == 1;
}

TEST(PortLock, ASecondDescriptorIsRefusedUntilTheFirstLetsGo) {
    const PtyPair pty;
    auto first = PortLock::acquire(pty.path());
    ASSERT_TRUE(std::holds_alternative<PortLock>(first)) << std::get<Problem>(first).message;

    // A flock lock belongs to the open file description, so a second open conflicts even inside
    // the process that holds the first.
    const auto second = PortLock::acquire(pty.path());
    ASSERT_TRUE(std::holds_alternative<Problem>(second));
    const Problem& p = std::get<Problem>(second);
    EXPECT_EQ(p.failure_class, FailureClass::Busy);
    EXPECT_EQ(p.message, pty.path() + " is busy, held by process " + std::to_string(getpid()) +
                             " (" + own_name() + ")");

    first = Problem{}; // releases the lock
    EXPECT_TRUE(std::holds_alternative<PortLock>(PortLock::acquire(pty.path())));
}

TEST(PortLock, AnotherProcessHoldingThePortIsNamed) {
    const PtyPair pty;
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const auto held = PortLock::acquire(pty.path());
        // The child reports by a byte, since a failed assertion here would be recorded only in its
        // own copy of the test state.
        const char ok = std::holds_alternative<PortLock>(held) ? 'y' : 'n';
        [[maybe_unused]] ssize_t n = write(ready[1], &ok, 1);
        wait_readable(release[0]);
        // _exit skips the destructors and exit handlers that came along with the fork; the kernel
        // drops the lock as it closes the child's descriptors.
        _exit(0);
    }
    ASSERT_TRUE(wait_readable(ready[0]));
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');

    const auto refused = PortLock::acquire(pty.path());
    ASSERT_TRUE(std::holds_alternative<Problem>(refused));
    EXPECT_EQ(std::get<Problem>(refused).message, pty.path() + " is busy, held by process " +
                                                      std::to_string(child) + " (" + own_name() +
                                                      ")");

    ASSERT_EQ(write(release[1], "x", 1), 1);
    int status = 0;
    // Once the child is reaped its descriptors are closed, so the acquire below cannot race with
    // its exit.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(std::holds_alternative<PortLock>(PortLock::acquire(pty.path())));
    for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
}

TEST(PortLock, TheHolderIsUnknownWhenTheLockTableDoesNotListIt) {
    const PtyPair pty;
    const auto held = PortLock::acquire(pty.path());
    ASSERT_TRUE(std::holds_alternative<PortLock>(held));
    EXPECT_EQ(velmo::hardware::flock_holder(std::get<PortLock>(held).fd(), "/dev/null"), "");
}

// The holder is the process whose lock is on this very file: same device
// numbers and same inode. Waiters ("->") and locks of other kinds are no
// holders.
TEST(PortLock, TheHolderIsTheLockOnThisFileAlone) {
    const PtyPair pty;
    const auto held = PortLock::acquire(pty.path());
    ASSERT_TRUE(std::holds_alternative<PortLock>(held));
    const int fd = std::get<PortLock>(held).fd();
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    const auto id = [&](unsigned long long inode) {
        char text[64];
        std::snprintf(text, sizeof text, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                      inode);
        return std::string(text);
    };
    std::string table_path = testing::TempDir() + "velmo-locks-XXXXXX";
    const int table = mkstemp(table_path.data());
    ASSERT_GE(table, 0);
    close(table);
    {
        std::ofstream locks(table_path);
        locks << "1: FLOCK  ADVISORY  WRITE 11 " << id(st.st_ino + 1) << " 0 EOF\n"
              << "2: POSIX  ADVISORY  WRITE 12 " << id(st.st_ino) << " 0 EOF\n"
              << "3: -> FLOCK  ADVISORY  WRITE 13 " << id(st.st_ino) << " 0 EOF\n"
              << "4: FLOCK  ADVISORY  WRITE " << getpid() << " " << id(st.st_ino) << " 0 EOF\n";
    }
    EXPECT_EQ(velmo::hardware::flock_holder(fd, table_path),
              "process " + std::to_string(getpid()) + " (" + own_name() + ")");
    // A line the table garbled is passed over; a holder that /proc does not
    // show (gone since, or of another pid namespace) is named by its number.
    {
        std::ofstream locks(table_path);
        locks << "1: FLOCK  ADVISORY  WRITE 11 not-an-id 0 EOF\n"
              << "2: FLOCK  ADVISORY  WRITE 999999999 " << id(st.st_ino) << " 0 EOF\n";
    }
    EXPECT_EQ(velmo::hardware::flock_holder(fd, table_path), "process 999999999");
    std::remove(table_path.c_str());
}

} // namespace
