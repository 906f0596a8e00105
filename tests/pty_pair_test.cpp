// SPDX-License-Identifier: MIT
// The pseudo-terminal pair every test line, relay and virtual device opens:
// the ends as its users take them for granted, and a pair the system cannot
// give.
#include "pty_pair.hpp"

#include <cerrno>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <iterator>
#include <pty.h>
#include <string>
#include <sys/resource.h>
#include <system_error>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using velmo::pty::PtyPair;

std::size_t open_descriptors() {
    namespace fs = std::filesystem;
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

bool closed_on_exec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
bool nonblocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

TEST(PtyPair, TheSlaveIsARawLineWithOneStopBitAndNoEndLeaksIntoAChild) {
    for (const auto master : {PtyPair::Master::blocking, PtyPair::Master::nonblocking}) {
        const bool asked_nonblocking = master == PtyPair::Master::nonblocking;
        SCOPED_TRACE(asked_nonblocking ? "non-blocking master" : "blocking master");
        const PtyPair pair(master);
        EXPECT_EQ(ttyname(pair.slave()), pair.path());
        termios t{};
        ASSERT_EQ(tcgetattr(pair.slave(), &t), 0);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u) << "bytes pass as they are";
        EXPECT_EQ(t.c_iflag & (ICRNL | IXON | ISTRIP), 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_EQ(t.c_cflag & CSTOPB, 0u) << "two stop bits are how a host's open shows";
        EXPECT_TRUE(closed_on_exec(pair.master()));
        EXPECT_TRUE(closed_on_exec(pair.slave()));
        EXPECT_EQ(nonblocking(pair.master()), asked_nonblocking);
        EXPECT_FALSE(nonblocking(pair.slave()));
    }
}

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(PtyPair, AnEndClosesOnceAndLeavesTheNextDescriptorUnderItsNumberAlone) {
    const std::size_t before = open_descriptors();
    {
        PtyPair pair;
        EXPECT_EQ(open_descriptors(), before + 2);
        const int slave = pair.slave();
        pair.close_slave();
        const int reused = dup(STDERR_FILENO); // takes the slave's number again
        ASSERT_EQ(reused, slave);
        pair.close_slave();
        EXPECT_EQ(pair.slave(), -1);

        const int master = pair.master();
        pair.hang_up();
        const int reused_too = dup(STDERR_FILENO);
        ASSERT_EQ(reused_too, master);
        pair.hang_up();
        EXPECT_EQ(pair.master(), -1);

        EXPECT_TRUE(is_open(reused));
        EXPECT_TRUE(is_open(reused_too));
        close(reused);
        close(reused_too);
    } // and the destructor closes nothing more
    { const PtyPair pair; }
    EXPECT_EQ(open_descriptors(), before);
}

// The lowest descriptor number the next open would get.
int next_descriptor() {
    const int fd = dup(STDERR_FILENO);
    close(fd);
    return fd;
}

// While set, openpty() runs with this many descriptors to spare. The limit
// is lifted again before the caller sees the failure: a sanitizer's checks
// of the error's construction need descriptors of their own.
int g_spare = -1;
bool g_limit_held = true; // false once openpty() made a pair in spite of it

} // namespace

extern "C" int openpty(int* master, int* slave, char* name, const termios* settings,
                       const winsize* size) noexcept {
    using Real = int (*)(int*, int*, char*, const termios*, const winsize*);
    const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "openpty"));
    if (g_spare < 0) return real(master, slave, name, settings, size);
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(next_descriptor() + g_spare);
    setrlimit(RLIMIT_NOFILE, &tight);
    int result = real(master, slave, name, settings, size);
    int error = errno;
    setrlimit(RLIMIT_NOFILE, &saved);
    if (result == 0) {
        // A checker that runs the program (valgrind) hands out descriptors
        // past the limit; the pair is given back and the test skipped.
        g_limit_held = false;
        close(*master);
        close(*slave);
        result = -1;
        error = EMFILE;
    }
    errno = error;
    return result;
}

namespace {

TEST(PtyPair, WithoutDescriptorsToSpareTheConstructorSaysWhyAndHoldsNone) {
    // Room for no descriptor, then for the master alone.
    for (const int spare : {0, 1}) {
        SCOPED_TRACE(spare);
        const std::size_t before = open_descriptors();
        std::string refusal = "(none)";
        int error = 0;
        g_spare = spare;
        try {
            const PtyPair pair;
        } catch (const std::system_error& e) {
            refusal = e.what();
            error = e.code().value();
        }
        g_spare = -1;
        if (!g_limit_held) GTEST_SKIP() << "the descriptor limit does not hold here";
        EXPECT_EQ(refusal, "cannot create a pseudo-terminal: Too many open files");
        EXPECT_EQ(error, EMFILE);
        EXPECT_EQ(open_descriptors(), before);
    }
}

} // namespace
