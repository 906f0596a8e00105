// SPDX-License-Identifier: MIT
// Each failure class produced for real and told with its own message: a
// regular file, a missing node, a node removed while open, a line whose
// other end hung up, a silent device, a node the user may not open.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <optional>
#include <poll.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "hardware/failure.hpp"
#include "hardware/port_lock.hpp"
#include "process.hpp"
#include "pty_pair.hpp"
#include "support/cases.hpp"
#include "support/pty_line.hpp"
#include "support/run_bounded.hpp"
#include "velmo.h"

namespace fs = std::filesystem;
using namespace velmo::hardware;
using velmo::pty::PtyPair;
using velmo::test::PtyLine;
using velmo::test::run_bounded;
using velmo::test::TempDir;

namespace {

// The messages for a silent device quote this number as "0.1 s", so the texts expected below
// change with it.
constexpr double kTimeoutSeconds = 0.1; // the time-out of a PtyLine

// dir_ is initialised from scratch_, so scratch_ has to stay declared first. Test fixtures are
// built anew for every test, which lets several tests use the same file names.
class Scratch : public testing::Test {
  protected:
    const TempDir scratch_;
    const fs::path dir_ = scratch_.path();
};

// Where the lock is granted after all, a made-up problem comes back instead of an exception from
// std::get. No caller expects NoAnswer or the text "opened", so the test then fails with a
// readable difference. The lock itself ends with the local result.
Problem refusal(const std::string& path) {
    auto result = PortLock::acquire(path);
    if (std::holds_alternative<PortLock>(result)) return {FailureClass::NoAnswer, "opened", ""};
    return std::get<Problem>(result);
}

// Every error an open can give has its class, its message and its exit
// code; errors that say nothing about the device have none.
TEST_F(Scratch, EachOpenErrorIsToldAsItsClass) {
    // The errors are passed in as numbers and nothing is opened. The file exists so that the look
    // at its permissions, which EACCES and EPERM lead to, finds a node.
    const std::string node = (dir_ / "ttyX").string();
    std::ofstream(node) << "";
    const std::string there = "there is no device at " + node;
    const std::string answers = "no device answers at " + node;
    const std::string denied = "permission denied on " + node;
    // Nobody holds a lock on this node, so the text can only speak of another process and gives no
    // number or name.
    const std::string busy_text = node + " is busy, held by another process";
    const std::string serial = node + " is not a serial device";
    // clang-format off
    const struct { int error; FailureClass failure_class; std::string message; int exit_code; } cases[] = {
        {EACCES,      FailureClass::PermissionDenied, denied,    5},
        {EPERM,       FailureClass::PermissionDenied, denied,    5},
        {ENOENT,      FailureClass::DeviceGone,       there,     4},
        {ENXIO,       FailureClass::DeviceGone,       answers,   4},
        {ENODEV,      FailureClass::DeviceGone,       answers,   4},
        {EIO,         FailureClass::DeviceGone,       answers,   4},
        {EBUSY,       FailureClass::Busy,             busy_text, 6},
        {EWOULDBLOCK, FailureClass::Busy,             busy_text, 6},
        {ENOTTY,      FailureClass::NotSerial,        serial,    7},
        {EISDIR,      FailureClass::NotSerial,        serial,    7},
        {EINVAL,      FailureClass::NotSerial,        serial,    7},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(std::strerror(c.error));
        const std::optional<Problem> p = diagnose_open_error(node, c.error);
        // Has to be an ASSERT, since the lines after it dereference the optional.
        ASSERT_TRUE(p);
        EXPECT_EQ(p->failure_class, c.failure_class);
        EXPECT_EQ(p->message, c.message);
        EXPECT_FALSE(p->hint.empty());
        EXPECT_EQ(exit_code(p->failure_class), c.exit_code);
    }
    for (const int error : {EMFILE, ENOMEM, EINTR}) {
        EXPECT_FALSE(diagnose_open_error(node, error)) << std::strerror(error);
    }
    // A node that is gone by the time its permissions are looked at.
    const std::optional<Problem> gone = diagnose_open_error((dir_ / "gone").string(), EACCES);
    ASSERT_TRUE(gone);
    // With no node left there is no owner, group or mode to explain, so the hint falls back to
    // general advice. The problem is still reported rather than dropped.
    EXPECT_EQ(gone->hint, "check the permissions of the node; `velmo doctor " +
                              (dir_ / "gone").string() + "` tells more");
    // None of the open errors above leads to NoAnswer, so its exit code is checked apart from the
    // table.
    EXPECT_EQ(exit_code(FailureClass::NoAnswer), 3);
}

TEST_F(Scratch, ARegularFileIsNotASerialDevice) {
    const std::string file = (dir_ / "record.txt").string();
    std::ofstream(file) << "hello";
    const Problem p = refusal(file);
    EXPECT_EQ(p.failure_class, FailureClass::NotSerial);
    EXPECT_EQ(p.message, file + " is not a serial device");
    EXPECT_EQ(p.hint, "give the node of a serial port; `velmo ports` lists the serial devices "
                      "of this machine");

    // The library refuses it too, and its errno leads to the same outcome.
    errno = 0;
    // errno was cleared just before, so a value left over from the refused lock cannot pass for
    // the library's. It has to be read before another call can overwrite it.
    ASSERT_EQ(velmo_open(file.c_str(), 1), -1);
    const auto from_library = diagnose_open_error(file, errno);
    ASSERT_TRUE(from_library.has_value());
    EXPECT_EQ(from_library->failure_class, FailureClass::NotSerial);
}

TEST_F(Scratch, ADirectoryIsNotASerialDevice) {
    // The same kind of path is a valid argument for PortLock::acquire_directory; it is acquire
    // that insists on a serial line.
    EXPECT_EQ(refusal(dir_.string()).failure_class, FailureClass::NotSerial);
}

TEST_F(Scratch, AMissingNodeIsADeviceThatIsNotThere) {
    const std::string path = (dir_ / "ttyUSB7").string();
    const Problem p = refusal(path);
    EXPECT_EQ(p.failure_class, FailureClass::DeviceGone);
    EXPECT_EQ(p.message, "there is no device at " + path);
    EXPECT_EQ(exit_code(p.failure_class), kExitDeviceGone);
}

TEST_F(Scratch, ANodeRemovedWhileOpenIsADeviceThatWentAway) {
    // A stable name, as udev makes them, leading to a line whose device is
    // silent; the name goes away while the line is open.
    PtyLine line;
    const std::string node = (dir_ / "usb-Acme_Serial_Lead-if00-port0").string();
    // The link's target stays in place for the whole test. Removing the link takes away only the
    // name, and the open descriptor still leads to a live line.
    ASSERT_EQ(symlink(line.pty.path().c_str(), node.c_str()), 0);
    const int fd = velmo_open(node.c_str(), 1);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(unlink(node.c_str()), 0);
    velmodata d{};
    // The handshake gives 1 and VELMO_ST_IO_ERROR here, after a hang-up and for a silent device
    // alike. The cause is only told apart afterwards, by diagnose_missing_byte.
    EXPECT_EQ(run_bounded(line.pty, [&] { return velmo_handshake_send(fd, &d); }), 1);
    EXPECT_EQ(d.status, VELMO_ST_IO_ERROR);
    // Called before velmo_close, because the diagnosis takes the open descriptor as well as the
    // path. The line itself is merely silent, so the missing name is what turns NoAnswer into
    // DeviceGone.
    const Problem p = diagnose_missing_byte(node, fd, kTimeoutSeconds, true);
    EXPECT_EQ(p.failure_class, FailureClass::DeviceGone);
    EXPECT_EQ(p.message, "the device went away (" + node + " was removed)");
    EXPECT_EQ(p.hint, "is the adapter plugged in? `velmo ports` lists the serial devices of this "
                      "machine");
    velmo_close(fd);
}

TEST(LostLine, AHangUpOnTheOtherEndIsADeviceThatWentAway) {
    // Closing a pseudo-terminal's master hangs up the line and removes the
    // node, as unplugging an adapter does.
    PtyLine line;
    line.pty.hang_up();
    velmodata d{};
    EXPECT_EQ(run_bounded(line.pty, [&] { return velmo_handshake_send(line.fd, &d); }), 1);
    EXPECT_EQ(d.status, VELMO_ST_IO_ERROR);
    // Both signs are present here, a line that hung up and a node that is gone, and the message
    // has to join them instead of reporting just one.
    const Problem p = diagnose_missing_byte(line.pty.path(), line.fd, kTimeoutSeconds, true);
    EXPECT_EQ(p.failure_class, FailureClass::DeviceGone);
    EXPECT_EQ(p.message, "the device went away (the line to " + line.pty.path() +
                             " hung up and its node was removed)");
}

TEST(LostLine, ASilentDeviceIsNoAnswerWithAHintForEachDirection) {
    PtyLine line;
    velmodata d{};
    EXPECT_EQ(run_bounded(line.pty, [&] { return velmo_handshake_send(line.fd, &d); }), 1);
    EXPECT_EQ(d.status, VELMO_ST_IO_ERROR);
    // The last argument gives the direction: true means the host was sending, so the hint asks
    // whether the device is waiting to receive.
    const Problem sending = diagnose_missing_byte(line.pty.path(), line.fd, kTimeoutSeconds, true);
    EXPECT_EQ(sending.failure_class, FailureClass::NoAnswer);
    EXPECT_EQ(to_text(sending),
              "no answer from the device within 0.1 s: is it connected and waiting to receive?");

    // The same line serves again, since a time-out leaves the descriptor open. Only the direction
    // differs from the first half.
    EXPECT_EQ(run_bounded(line.pty, [&] { return velmo_handshake_receive(line.fd, &d); }), 1);
    const Problem receiving =
        diagnose_missing_byte(line.pty.path(), line.fd, kTimeoutSeconds, false);
    EXPECT_EQ(receiving.failure_class, FailureClass::NoAnswer);
    EXPECT_EQ(to_text(receiving),
              "nothing came from the device within 0.1 s: is it connected and sending?");
}

// Opens `path` as an unprivileged user in a process of its own and returns
// the problem's message and hint, or a reason why that cannot be arranged.
struct Outcome {
    // When false, text holds the reason to skip the test; when true, it holds the problem as told
    // to the user.
    bool arranged;
    std::string text;
};

// Giving up root cannot be undone within a process, so the attempt runs in a forked child and its
// text comes back through a pipe. The parent stays root for the tests that follow.
Outcome refusal_for_an_unprivileged_user(const std::string& path) {
    if (geteuid() != 0) {
        // Our own node with no permissions refuses us as well.
        if (chmod(path.c_str(), 0) != 0) return {false, "cannot change the node's mode"};
        // The opener owns the node on this path, so the hint differs from the one root's child
        // gets. The caller therefore compares only the start of the text here.
        return {true, to_text(refusal(path))};
    }
    int out[2];
    if (pipe(out) != 0) return {false, "no pipe"};
    const pid_t child = fork();
    if (child < 0) return {false, "cannot fork"};
    if (child == 0) {
        close(out[0]);
        constexpr uid_t kNobody = 65534;
        // The order matters: setgroups and setgid need root's rights, which setuid gives up, so
        // setuid comes last. Emptying the supplementary groups keeps one inherited from root from
        // opening the node. Exit code 3 tells the parent that the switch failed.
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(3);
        const std::string text = to_text(refusal(path));
        [[maybe_unused]] ssize_t n = write(out[1], text.data(), text.size());
        // _exit skips the exit handlers and the flushing of buffers copied from the parent, which
        // would otherwise run twice.
        _exit(0);
    }
    // The pipe reports its end only once every write end is closed. With the parent's copy open,
    // the loop below would sit out its full poll time-out after the child has finished.
    close(out[1]);
    std::string text;
    char buf[512];
    pollfd p{out[0], POLLIN, 0};
    // Each wait lasts at most 5 seconds, so a stuck child cannot hold up the reading for ever.
    // When the child exits, poll returns 1 for the hang-up, read returns 0 and the loop ends.
    while (poll(&p, 1, 5000) == 1) {
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    close(out[0]);
    int status = 0;
    // Reaps the child and fetches the exit code that tells a failed switch of user from a real
    // result.
    waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3) {
        return {false, "cannot switch to the user nobody"};
    }
    return {true, text};
}

// The group that serial nodes are given, where this machine has it.
std::optional<gid_t> serial_group() {
    // getgrnam returns storage that a later lookup may overwrite, so only the number is kept.
    const group* g = getgrnam("dialout");
    if (g == nullptr) return std::nullopt;
    return g->gr_gid;
}

TEST(Permission, ANodeTheUserMayNotOpenIsDeniedWithAHintAboutGroups) {
    const PtyPair pty;
    ASSERT_EQ(chmod(pty.path().c_str(), 0660), 0);
    const std::optional<gid_t> dialout = serial_group();
    if (geteuid() == 0) {
        if (!dialout) GTEST_SKIP() << "this machine has no group dialout";
        // With mode 0660, owner root and group dialout, the user nobody falls under "others", who
        // have no access.
        ASSERT_EQ(chown(pty.path().c_str(), 0, *dialout), 0);
    }
    const Outcome out = refusal_for_an_unprivileged_user(pty.path());
    if (!out.arranged) GTEST_SKIP() << "an unprivileged open cannot be arranged: " << out.text;
    const std::string denied = "permission denied on " + pty.path() + ": ";
    EXPECT_EQ(out.text.substr(0, denied.size()), denied);
    // The full hint is predictable only for root, who could set the node's group and whose child
    // runs as nobody.
    if (geteuid() == 0) {
        EXPECT_EQ(out.text, denied +
                                "the node belongs to group dialout, and user nobody is not "
                                "in it; add the user (usermod -aG dialout nobody) and log "
                                "in again; `velmo doctor " +
                                pty.path() + "` tells more");
    }
}

// ---- The hint, from a node's owner, group and mode ----------------------------

enum class Membership { none, listed_only, held };

struct HintCase {
    std::string label;
    mode_t mode;
    bool root_group;       // the node's group is root; else dialout
    bool opener_owns_it;   // the opener is the node's owner
    // none means neither the process nor the database has the group, listed_only means just the
    // database has it, and held means both do.
    Membership membership; // the opener's place in the node's group
    std::string hint;      // {group}, {owner} and {path} stand for the node's
};
using velmo::test::PrintTo;

// Replaces each mark wherever it occurs: with the group dialout, "{group} ... -aG {group}" has
// both places filled.
std::string filled(std::string text, const std::string& group, const std::string& owner,
                   const std::string& path) {
    for (const auto& [mark, value] : {std::pair<std::string, std::string>{"{group}", group},
                                      {"{owner}", owner},
                                      {"{path}", path}}) {
        // The search starts again from the front after every replacement, so it ends only if no
        // value contains its own mark.
        for (std::size_t at; (at = text.find(mark)) != std::string::npos;) {
            text.replace(at, mark.size(), value);
        }
    }
    return text;
}

// Joins the scratch directory with the case parameter, so every case works on a node of its own.
class PermissionHint : public Scratch, public testing::WithParamInterface<HintCase> {};

// A fake node in the scratch folder: a file with the case's group and mode.
TEST_P(PermissionHint, FollowsTheNodesGroupAndMode) {
    const HintCase& c = GetParam();
    const std::string node = (dir_ / "ttyUSB0").string();
    std::ofstream(node) << "";
    const std::optional<gid_t> dialout = serial_group();
    if (!dialout) GTEST_SKIP() << "this machine has no group dialout";
    // The owner stays the same and only the group changes. A user other than root may give a file
    // only to a group they belong to, hence the skip.
    if (chown(node.c_str(), geteuid(), c.root_group ? 0 : *dialout) != 0) {
        GTEST_SKIP() << "cannot give the node that group: " << std::strerror(errno);
    }
    ASSERT_EQ(chmod(node.c_str(), c.mode), 0);
    struct stat st {};
    // Read after chown and chmod, because permission_hint judges by this structure.
    ASSERT_EQ(stat(node.c_str(), &st), 0);
    const std::vector<gid_t> in_group = {st.st_gid};
    // Any number other than the node's group will do. No open is attempted, so neither this group
    // nor alice has to exist.
    const std::vector<gid_t> other = {st.st_gid + 1000};
    // The third field holds the groups the process acts with, the fourth those the database lists.
    // For listed_only they are other and in_group, the state of a user who was added but has not
    // logged in again.
    const Opener alice{c.opener_owns_it ? st.st_uid : st.st_uid + 1000, "alice",
                       c.membership == Membership::held ? in_group : other,
                       c.membership == Membership::none ? other : in_group};
    const passwd* owner = getpwuid(st.st_uid);
    ASSERT_NE(owner, nullptr);
    EXPECT_EQ(permission_hint(node, st, alice),
              filled(c.hint, getgrgid(st.st_gid)->gr_name, owner->pw_name, node));
}

TEST_F(Scratch, WhereNoGroupHelpsTheHintPointsToTheExampleRuleWhenThereIsOne) {
    const std::string node = (dir_ / "ttyUSB0").string();
    std::ofstream(node) << "";
    ASSERT_EQ(chmod(node.c_str(), 0600), 0);
    struct stat st {};
    ASSERT_EQ(stat(node.c_str(), &st), 0);
    const Opener alice{st.st_uid + 1000, "alice", {}, {}};
    const std::string example = (dir_ / "60-velmo.rules").string();
    // The fourth argument replaces the rule written out in kNoGroupHelps with the path of an
    // example.
    const std::string hint = permission_hint(node, st, alice, example);
    // Compares from the last semicolon on; the part before it is covered by the owner_only case.
    EXPECT_EQ(hint.substr(hint.rfind(';')),
              "; run the command with sudo, or give the node a group with access by a udev rule "
              "(an example is " +
                  example + ")");
}

// The ending expected when permission_hint is given no example path, shared by the cases in which
// joining the node's group is not the advice.
const std::string kNoGroupHelps =
    "; run the command with sudo, or give the node a group with access by a udev rule (such as "
    "SUBSYSTEM==\"tty\", GROUP=\"dialout\", MODE=\"0660\")";

// The cases vary one thing at a time. Mode 640 gives the group read (4) but not read and write
// (6), so even a member is refused. Mode 060 refuses the owner although the group may do both,
// because the system applies the owner's bits to the owner and looks no further. For the group
// root the hint does not suggest joining it.
INSTANTIATE_TEST_SUITE_P(
    Nodes, PermissionHint,
    testing::Values(
        HintCase{"group_may_and_user_is_not_in_it", 0660, false, false, Membership::none,
                 "the node belongs to group {group}, and user alice is not in it; add the user "
                 "(usermod -aG {group} alice) and log in again"},
        HintCase{"user_added_but_not_logged_in_again", 0660, false, false, Membership::listed_only,
                 "user alice was added to the node's group {group}, but this login does not have "
                 "it yet; log in again (or run newgrp {group})"},
        HintCase{"user_in_the_group_and_refused_all_the_same", 0660, false, false, Membership::held,
                 "user alice is in the node's group {group}, which may read and write it, and is "
                 "refused all the same; check the node's access control list (getfacl {path})"},
        HintCase{"owner_only", 0600, false, false, Membership::none,
                 "only its owner {owner} may read and write it (mode 600), so no group helps" +
                     kNoGroupHelps},
        HintCase{"group_may_only_read", 0640, false, false, Membership::held,
                 "only its owner {owner} may read and write it (mode 640), so no group helps" +
                     kNoGroupHelps},
        HintCase{"only_the_root_group_may", 0660, true, false, Membership::none,
                 "only its owner {owner} and the group root may read and write it (mode 660)" +
                     kNoGroupHelps},
        HintCase{"owner_without_read_and_write", 0060, false, true, Membership::none,
                 "its mode 060 does not let its owner alice read and write it; chmod u+rw {path}"}),
    velmo::test::ByLabel());

} // namespace
