// The serial line: open it in the protocol's raw mode, drain it, close it.
#include <cerrno>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "line.hpp"
#include "velmo.h"

namespace {

// 9600 baud, 8 data bits, no parity, 2 stop bits, receiver on, modem lines
// ignored; no input, output or line processing. The speed travels in c_cflag.
termios raw_line_settings(uint32_t timeout) {
    termios t{};
    t.c_iflag = IGNPAR;
    t.c_oflag = 0;
    t.c_cflag = B9600 | CS8 | CSTOPB | CREAD | CLOCAL;
    t.c_lflag = 0;
    t.c_cc[VTIME] = static_cast<cc_t>(timeout & 0xFF);
    t.c_cc[VMIN] = timeout == 0 ? 1 : 0;
    return t;
}

} // namespace

extern "C" {

int32_t velmo_open(const char* devfile, uint32_t timeout) {
    if (devfile == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const int fd = open(devfile, O_RDWR | O_NOCTTY);
    if (fd < 0) return -1;
    const termios settings = raw_line_settings(timeout);
    tcflush(fd, TCIFLUSH);
    if (tcsetattr(fd, TCSANOW, &settings) != 0) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

void velmo_close(int32_t fd) { close(fd); }

void _velmo_sync(int32_t fd) { velmo::line::drain(fd); }

} // extern "C"
