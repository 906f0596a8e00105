// SPDX-License-Identifier: MIT
#include "pty_pair.hpp"

#include <cerrno>
#include <fcntl.h>
#include <pty.h>
#include <system_error>
#include <termios.h>
#include <unistd.h>

namespace velmo::pty {

namespace {

void make_raw(int fd) {
    termios raw{};
    if (tcgetattr(fd, &raw) != 0) return;
    cfmakeraw(&raw);
    // One stop bit until a host opens the line: velmo_open() sets two, which
    // is how the virtual device notices an open.
    raw.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
    tcsetattr(fd, TCSANOW, &raw);
}

void close_on_exec(int fd) { fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC); }

} // namespace

PtyPair::PtyPair(Master master) {
    char name[256];
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot create a pseudo-terminal");
    }
    path_ = name;
    make_raw(slave_);
    close_on_exec(master_);
    close_on_exec(slave_);
    if (master == Master::nonblocking) {
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
}

PtyPair::~PtyPair() {
    hang_up();
    close_slave();
}

void PtyPair::hang_up() noexcept {
    if (master_ >= 0) close(master_);
    master_ = -1;
}

void PtyPair::close_slave() noexcept {
    if (slave_ >= 0) close(slave_);
    slave_ = -1;
}

} // namespace velmo::pty
