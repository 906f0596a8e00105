#include "fuzz_line.hpp"

#include <cerrno>
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace velmo::fuzz {

FuzzLine& FuzzLine::get() {
    static FuzzLine line;
    return line;
}

FuzzLine::FuzzLine() {
    char path[256];
    expect(openpty(&master_, &slave_, path, nullptr, nullptr) == 0, "openpty");
    fd_ = velmo_open(path, 1);
    expect(fd_ >= 0, "velmo_open on the pseudo-terminal");
    termios t{};
    expect(tcgetattr(fd_, &t) == 0, "tcgetattr");
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    expect(tcsetattr(fd_, TCSANOW, &t) == 0, "tcsetattr");
    const int flags = fcntl(master_, F_GETFL);
    expect(fcntl(master_, F_SETFL, flags | O_NONBLOCK) == 0, "non-blocking master");
}

void FuzzLine::deliver(std::span<const uint8_t> peer_bytes) {
    tcflush(fd_, TCIOFLUSH);
    written();
    std::size_t done = 0;
    while (done < peer_bytes.size()) {
        const ssize_t n = write(master_, peer_bytes.data() + done, peer_bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break; // the line is full: the peer stops here
        done += static_cast<std::size_t>(n);
    }
}

Bytes FuzzLine::written() {
    Bytes out;
    uint8_t buf[4096];
    for (;;) {
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

} // namespace velmo::fuzz
