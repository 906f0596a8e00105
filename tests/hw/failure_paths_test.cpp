// SPDX-License-Identifier: MIT
// The failure paths of a real line beyond the common ones: open errors that
// fit no class, a store directory that cannot be used, the lock table as the
// kernel writes it (with lines that are not ours), a line that hung up or
// failed while its node stays, and owners and groups the machine has no
// name for.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <optional>
#include <pwd.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "hardware/failure.hpp"
#include "hardware/port_lock.hpp"
#include "process.hpp"

namespace fs = std::filesystem;
using namespace velmo::hardware;
using velmo::test::TempDir;

namespace {

class PortFailures : public testing::Test {
  protected:
    const TempDir scratch_;
    const fs::path dir_ = scratch_.path();
};

template <class Acquire> Problem refusal(Acquire acquire, const std::string& path) {
    auto result = acquire(path);
    if (std::holds_alternative<PortLock>(result)) return {FailureClass::NoAnswer, "opened", ""};
    return std::get<Problem>(result);
}

Problem port_refusal(const std::string& path) { return refusal(PortLock::acquire, path); }
Problem store_refusal(const std::string& path) {
    return refusal(PortLock::acquire_directory, path);
}

// An open that fails for a reason no failure class covers still names the
// device and the system's reason.
TEST_F(PortFailures, AnOpenErrorOfNoClassIsToldWithTheSystemsReason) {
    std::ofstream(dir_ / "file") << "";
    const std::string under_a_file = (dir_ / "file" / "ttyUSB0").string();
    const std::string loop = (dir_ / "loop").string();
    ASSERT_EQ(symlink(loop.c_str(), loop.c_str()), 0);
    const std::pair<std::string, int> cases[] = {{under_a_file, ENOTDIR}, {loop, ELOOP}};
    for (const auto& [path, error] : cases) {
        SCOPED_TRACE(path);
        const Problem p = port_refusal(path);
        EXPECT_EQ(p.failure_class, FailureClass::DeviceGone);
        EXPECT_EQ(p.message, "cannot open " + path + ": " + std::strerror(error));
        EXPECT_EQ(p.hint, "check the device and its node");
    }
}

TEST_F(PortFailures, AStoreThatIsNoDirectoryIsRefusedAndAHeldOneIsBusy) {
    std::ofstream(dir_ / "file") << "";
    const std::pair<std::string, int> cases[] = {{(dir_ / "missing").string(), ENOENT},
                                                 {(dir_ / "file").string(), ENOTDIR}};
    for (const auto& [path, error] : cases) {
        SCOPED_TRACE(path);
        const Problem p = store_refusal(path);
        EXPECT_EQ(p.failure_class, FailureClass::NotSerial);
        EXPECT_EQ(p.message, "cannot use " + path + ": " + std::strerror(error));
        EXPECT_EQ(p.hint, "give a directory the device may keep its records in");
    }
    const auto held = PortLock::acquire_directory(dir_.string());
    ASSERT_TRUE(std::holds_alternative<PortLock>(held));
    const Problem p = store_refusal(dir_.string());
    EXPECT_EQ(p.failure_class, FailureClass::Busy);
    EXPECT_EQ(p.message.substr(0, dir_.string().size() + 23),
              dir_.string() + " is busy, held by proce");
}

// The lock table holds other kinds of locks, waiters, locks on other files
// and, in principle, lines it does not parse; only a FLOCK on this very file
// names its holder, and a holder whose name cannot be read is told by its
// number alone.
TEST_F(PortFailures, TheHolderIsFoundAmongTheOtherLinesOfTheLockTable) {
    const std::string file = (dir_ / "ttyUSB0").string();
    std::ofstream(file) << "";
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    char id[64];
    std::snprintf(id, sizeof id, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    char other_inode[64];
    std::snprintf(other_inode, sizeof other_inode, "%02x:%02x:%llu", major(st.st_dev),
                  minor(st.st_dev), static_cast<unsigned long long>(st.st_ino + 1));
    char other_device[64];
    std::snprintf(other_device, sizeof other_device, "%02x:%02x:%llu", major(st.st_dev),
                  minor(st.st_dev) + 1, static_cast<unsigned long long>(st.st_ino));
    const std::string self = std::to_string(getpid());
    // No process has this number: the kernel's largest is 2^22.
    const std::string no_process = "2147483647";
    const struct {
        std::string label;
        std::string table;
        std::string holder;
    } cases[] = {
        {"none", "", ""},
        {"only other kinds, waiters and garbage",
         "1: POSIX  ADVISORY  WRITE " + self + " " + id + " 0 EOF\n" +
             "1: -> FLOCK  ADVISORY  WRITE " + self + " " + id + " 0 EOF\n" +
             "2: FLOCK  ADVISORY  WRITE " + self + " not-an-id 0 EOF\n" + "garbage\n\n",
         ""},
        {"other files",
         "3: FLOCK  ADVISORY  WRITE " + self + " " + other_inode + " 0 EOF\n" +
             "4: FLOCK  ADVISORY  WRITE " + self + " " + other_device + " 0 EOF\n",
         ""},
        {"a holder with a name", "5: FLOCK  ADVISORY  WRITE " + self + " " + id + " 0 EOF\n",
         "process " + self + " (" +
             [] {
                 std::ifstream in("/proc/self/comm");
                 std::string name;
                 std::getline(in, name);
                 return name;
             }() +
             ")"},
        {"a holder without a name",
         "1: POSIX  ADVISORY  WRITE " + self + " " + id + " 0 EOF\n" +
             "6: FLOCK  ADVISORY  WRITE " + no_process + " " + id + " 0 EOF\n",
         "process " + no_process},
    };
    const fs::path table = dir_ / "locks";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::ofstream(table, std::ios::trunc) << c.table;
        EXPECT_EQ(flock_holder(fd, table), c.holder);
    }
    close(fd);
    EXPECT_EQ(flock_holder(fd, table), "") << "a descriptor that is closed";
}

// A line can hang up or fail while its node stays (a terminal server's
// socket, a device whose driver reports an error); the node that stays is
// no sign of a device that is there.
TEST_F(PortFailures, ALineThatHungUpOrFailedWhileItsNodeStaysIsADeviceThatWentAway) {
    const std::string node = (dir_ / "ttyUSB0").string();
    std::ofstream(node) << "";
    int hung[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, hung), 0);
    close(hung[1]);
    int failed[2];
    ASSERT_EQ(pipe2(failed, O_CLOEXEC), 0);
    close(failed[0]); // a write end without a reader reports an error
    int healthy[2];
    ASSERT_EQ(pipe2(healthy, O_CLOEXEC), 0);
    const struct {
        std::string label;
        int fd;
        std::string path;
        std::optional<std::string> message;
    } cases[] = {
        {"hung up", hung[0], node, "the device went away (the line to " + node + " hung up)"},
        {"failed", failed[1], node,
         "the device went away (the line to " + node + " reports an error, EIO)"},
        {"removed", healthy[1], (dir_ / "gone").string(),
         "the device went away (" + (dir_ / "gone").string() + " was removed)"},
        {"still there", healthy[1], node, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::optional<Problem> p = diagnose_lost_line(c.path, c.fd);
        ASSERT_EQ(p.has_value(), c.message.has_value());
        if (!p) continue;
        EXPECT_EQ(p->failure_class, FailureClass::DeviceGone);
        EXPECT_EQ(p->message, *c.message);
    }
    for (const int fd : {hung[0], failed[1], healthy[0], healthy[1]}) close(fd);
}

// Owners and groups that the machine's databases do not name are shown by
// their numbers.
TEST_F(PortFailures, AnOwnerAndAGroupWithoutANameAreShownByNumber) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can give a node an owner of no name";
    constexpr uid_t kNoSuchUser = 64101;
    constexpr gid_t kNoSuchGroup = 64102;
    if (getpwuid(kNoSuchUser) != nullptr || getgrgid(kNoSuchGroup) != nullptr) {
        GTEST_SKIP() << "this machine names them";
    }
    const std::string node = (dir_ / "ttyUSB0").string();
    std::ofstream(node) << "";
    ASSERT_EQ(chown(node.c_str(), kNoSuchUser, kNoSuchGroup), 0);
    ASSERT_EQ(chmod(node.c_str(), 0660), 0);
    struct stat st {};
    ASSERT_EQ(stat(node.c_str(), &st), 0);
    const Opener alice{kNoSuchUser + 1, "alice", {}, {}};
    EXPECT_EQ(permission_hint(node, st, alice),
              "the node belongs to group 64102, and user alice is not in it; add the user "
              "(usermod -aG 64102 alice) and log in again");
    ASSERT_EQ(chmod(node.c_str(), 0600), 0);
    ASSERT_EQ(stat(node.c_str(), &st), 0);
    const std::string hint = permission_hint(node, st, alice);
    EXPECT_EQ(hint.substr(0, hint.find(';')),
              "only its owner 64101 may read and write it (mode 600), so no group helps");
}

// The groups a process acts with come from the process itself: one that was
// given groups the group database does not list still has them.
TEST(Opener, TheGroupsOfTheProcessAreTheOnesItActsWith) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can give a process other groups";
    std::vector<gid_t> before(static_cast<std::size_t>(getgroups(0, nullptr)));
    ASSERT_EQ(getgroups(static_cast<int>(before.size()), before.data()),
              static_cast<int>(before.size()));
    constexpr gid_t kExtraGroups[] = {64103, 64104};
    ASSERT_EQ(setgroups(2, kExtraGroups), 0);
    const Opener who = Opener::this_process();
    ASSERT_EQ(setgroups(before.size(), before.data()), 0);
    for (const gid_t g : kExtraGroups) {
        EXPECT_NE(std::find(who.groups.begin(), who.groups.end(), g), who.groups.end()) << g;
        EXPECT_EQ(std::find(who.listed_groups.begin(), who.listed_groups.end(), g),
                  who.listed_groups.end())
            << g << " is no group the database lists";
    }
    EXPECT_NE(std::find(who.groups.begin(), who.groups.end(), getegid()), who.groups.end());
}

// A user the machine has no name for (a uid given by a container, say) is
// named by its number, and the groups it acts with stand for those listed.
TEST(Opener, AUserWithoutANameIsNamedByNumber) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can act as a user of no name";
    constexpr uid_t kNoSuchUser = 64105;
    if (getpwuid(kNoSuchUser) != nullptr) GTEST_SKIP() << "this machine names it";
    ASSERT_EQ(seteuid(kNoSuchUser), 0);
    const Opener who = Opener::this_process();
    ASSERT_EQ(seteuid(0), 0);
    EXPECT_EQ(who.uid, kNoSuchUser);
    EXPECT_EQ(who.name, "64105");
    EXPECT_EQ(who.listed_groups, who.groups);
}

} // namespace
