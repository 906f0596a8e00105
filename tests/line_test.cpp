// SPDX-License-Identifier: MIT
// The serial line on a real pseudo-terminal.
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "pty_pair.hpp"
#include "support/bytes.hpp"
#include "support/cases.hpp"
#include "support/pty_line.hpp"
#include "velmo.h"

using namespace velmo::test;
using velmo::pty::PtyPair;

namespace {

using velmo::test::PrintTo;

// Opens the slave side of a pseudo-terminal with velmo_open and checks the terminal settings, the
// discarding of old input, the read timeout, the errors for bad paths, and sync and close. The
// master side plays the device: bytes written there arrive on the opened line, and bytes sent on
// the line are read back from it. Settings are read back with tcgetattr through settings_of().
termios settings_of(int fd) {
    termios t{};
    EXPECT_EQ(tcgetattr(fd, &t), 0);
    return t;
}

// The timeout counts tenths of a second, as VTIME does. With 0, VMIN 1 and VTIME 0 make a read
// wait until a byte comes; otherwise VMIN 0 lets it return empty-handed after VTIME tenths, so 20
// means two seconds. 255 is the most an 8-bit cc_t holds.
struct TimeoutCase {
    const char* label;
    uint32_t timeout;
    cc_t vmin;
    cc_t vtime;
};

class LineSettings : public testing::TestWithParam<TimeoutCase> {};

TEST_P(LineSettings, RawNineSixHundredEightN2) {
    const PtyLine line(GetParam().timeout);
    const termios t = settings_of(line.fd);
    // Compared whole, not bit by bit, so that a stray flag such as IXON or ICRNL fails the test;
    // either would swallow or change control bytes that are data here.
    EXPECT_EQ(t.c_iflag, static_cast<tcflag_t>(IGNPAR));
    EXPECT_EQ(t.c_oflag, 0u);
    EXPECT_EQ(t.c_lflag, 0u);
    EXPECT_EQ(t.c_cflag & CBAUD, static_cast<tcflag_t>(B9600));
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_TRUE(t.c_cflag & CSTOPB);
    EXPECT_FALSE(t.c_cflag & PARENB);
    EXPECT_TRUE(t.c_cflag & CREAD);
    EXPECT_TRUE(t.c_cflag & CLOCAL);
    EXPECT_FALSE(t.c_cflag & CRTSCTS);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
    EXPECT_EQ(t.c_cc[VMIN], GetParam().vmin);
    EXPECT_EQ(t.c_cc[VTIME], GetParam().vtime);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Timeouts, LineSettings,
                         testing::Values(TimeoutCase{"blocking",    0,   1, 0},
                                         TimeoutCase{"two_seconds", 20,  0, 20},
                                         TimeoutCase{"shortest",    1,   0, 1},
                                         TimeoutCase{"longest",     255, 0, 255}),
                         ByLabel{});
// clang-format on

TEST(Line, InputWaitingBeforeOpenIsDiscarded) {
    const PtyPair pty(PtyPair::Master::nonblocking);
    write_all(pty.master(), {0x41, 0x42, 0x43});
    const int fd = velmo_open(pty.path().c_str(), 1);
    ASSERT_GE(fd, 0);
    // Sent after the open, so it must survive; had the earlier bytes been kept, the read would
    // give 0x41.
    write_all(pty.master(), {0x16});
    uint8_t byte = 0;
    ASSERT_EQ(read(fd, &byte, 1), 1);
    EXPECT_EQ(byte, 0x16);
    velmo_close(fd);
}

TEST(Line, ReadGivesUpAfterTheTimeout) {
    const PtyLine line;
    uint8_t byte = 0;
    // A timeout is 0, not -1.
    EXPECT_EQ(read(line.fd, &byte, 1), 0);
}

TEST(Line, BadPathsGiveMinusOne) {
    errno = 0;
    EXPECT_EQ(velmo_open(nullptr, 1), -1);
    EXPECT_EQ(errno, EINVAL);

    const char* missing = "/tmp/velmo-line-test-missing-node";
    unlink(missing);
    EXPECT_EQ(velmo_open(missing, 1), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_NE(access(missing, F_OK), 0) << "the node must not be created";
}

TEST(Line, NonTerminalIsRefusedAndClosed) {
    char path[] = "/tmp/velmo-line-test-XXXXXX";
    const int file = mkstemp(path);
    ASSERT_GE(file, 0);
    close(file);
    // dup gives the lowest free number, so this notes which one comes next; a descriptor leaked by
    // the failed open would push the second dup higher.
    const int before = dup(0);
    close(before);
    errno = 0;
    EXPECT_EQ(velmo_open(path, 1), -1);
    EXPECT_EQ(errno, ENOTTY);
    // The descriptor that was opened was closed again: the next free one is unchanged.
    const int after = dup(0);
    EXPECT_EQ(after, before);
    close(after);
    unlink(path);
}

TEST(Line, SyncReturnsOnAnOpenLine) {
    const PtyPair pty(PtyPair::Master::nonblocking);
    const int fd = velmo_open(pty.path().c_str(), 1);
    ASSERT_GE(fd, 0);
    const uint8_t byte = 0x16;
    ASSERT_EQ(write(fd, &byte, 1), 1);
    _velmo_sync(fd);
    EXPECT_EQ(read_waiting(pty.master()), Bytes{0x16});
    velmo_close(fd);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the descriptor is closed";
}

} // namespace
