// Each failure class produced for real and told with its own message: a
// regular file, a missing node, a node removed while open, a line whose
// other end hung up, a silent device, a node the user may not open.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <variant>

#include <gtest/gtest.h>

#include "hardware/failure.hpp"
#include "hardware/port_lock.hpp"
#include "support/pty.hpp"
#include "velmo.h"

namespace fs = std::filesystem;
using namespace velmo::hardware;
using velmo::test::Line;
using velmo::test::Pty;
using velmo::test::run_bounded;

namespace {

constexpr double kTimeoutSeconds = 0.1; // the time-out of a Line

class Scratch : public testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/velmo-failure-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

Problem refusal(const std::string& path) {
    auto result = PortLock::acquire(path);
    if (std::holds_alternative<PortLock>(result)) return {FailureClass::NoAnswer, "opened", ""};
    return std::get<Problem>(result);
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
    ASSERT_EQ(velmo_open(file.c_str(), 1), -1);
    const auto from_library = diagnose_open_error(file, errno);
    ASSERT_TRUE(from_library.has_value());
    EXPECT_EQ(from_library->failure_class, FailureClass::NotSerial);
}

TEST_F(Scratch, ADirectoryIsNotASerialDevice) {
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
    Line line;
    const std::string node = (dir_ / "usb-Acme_Serial_Lead-if00-port0").string();
    ASSERT_EQ(symlink(line.pty.path().c_str(), node.c_str()), 0);
    const int fd = velmo_open(node.c_str(), 1);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(unlink(node.c_str()), 0);
    velmodata d{};
    EXPECT_EQ(run_bounded(line.pty, [&] { return velmo_handshake_send(fd, &d); }), 1);
    EXPECT_EQ(d.status, VELMO_ST_IO_ERROR);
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
    Line line;
    line.pty.hang_up();
    velmodata d{};
    EXPECT_EQ(run_bounded(line.pty, [&] { return velmo_handshake_send(line.fd, &d); }), 1);
    EXPECT_EQ(d.status, VELMO_ST_IO_ERROR);
    const Problem p = diagnose_missing_byte(line.pty.path(), line.fd, kTimeoutSeconds, true);
    EXPECT_EQ(p.failure_class, FailureClass::DeviceGone);
    EXPECT_EQ(p.message, "the device went away (the line to " + line.pty.path() +
                             " hung up and its node was removed)");
}

TEST(LostLine, ASilentDeviceIsNoAnswerWithAHintForEachDirection) {
    Line line;
    velmodata d{};
    EXPECT_EQ(run_bounded(line.pty, [&] { return velmo_handshake_send(line.fd, &d); }), 1);
    EXPECT_EQ(d.status, VELMO_ST_IO_ERROR);
    const Problem sending = diagnose_missing_byte(line.pty.path(), line.fd, kTimeoutSeconds, true);
    EXPECT_EQ(sending.failure_class, FailureClass::NoAnswer);
    EXPECT_EQ(to_text(sending),
              "no answer from the device within 0.1 s: is it connected and waiting to receive?");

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
    bool arranged;
    std::string text;
};

Outcome refusal_for_an_unprivileged_user(const std::string& path) {
    if (geteuid() != 0) {
        // Our own node with no permissions refuses us as well.
        if (chmod(path.c_str(), 0) != 0) return {false, "cannot change the node's mode"};
        return {true, to_text(refusal(path))};
    }
    int out[2];
    if (pipe(out) != 0) return {false, "no pipe"};
    const pid_t child = fork();
    if (child < 0) return {false, "cannot fork"};
    if (child == 0) {
        close(out[0]);
        constexpr uid_t kNobody = 65534;
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(3);
        const std::string text = to_text(refusal(path));
        [[maybe_unused]] ssize_t n = write(out[1], text.data(), text.size());
        _exit(0);
    }
    close(out[1]);
    std::string text;
    char buf[512];
    pollfd p{out[0], POLLIN, 0};
    while (poll(&p, 1, 5000) == 1) {
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3) {
        return {false, "cannot switch to the user nobody"};
    }
    return {true, text};
}

TEST(Permission, ANodeTheUserMayNotOpenIsDeniedWithAHintAboutGroups) {
    Pty pty;
    ASSERT_EQ(chmod(pty.path().c_str(), 0660), 0);
    struct stat st {};
    ASSERT_EQ(stat(pty.path().c_str(), &st), 0);
    const group* g = getgrgid(st.st_gid);
    ASSERT_NE(g, nullptr);
    const std::string group_name = g->gr_name;

    const Outcome out = refusal_for_an_unprivileged_user(pty.path());
    if (!out.arranged) GTEST_SKIP() << "an unprivileged open cannot be arranged: " << out.text;
    const std::string denied = "permission denied on " + pty.path() + ": ";
    EXPECT_EQ(out.text.substr(0, denied.size()), denied);
    if (geteuid() == 0) {
        EXPECT_EQ(out.text, denied + "the node belongs to group " + group_name +
                                ", and user nobody is not in it; add the user (usermod -aG " +
                                group_name + " nobody) and log in again");
    }
}

} // namespace
