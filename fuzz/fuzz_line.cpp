#include "fuzz_line.hpp"

#include <cerrno>
#include <termios.h>
#include <unistd.h>

namespace velmo::fuzz {

FuzzLine& FuzzLine::get() {
    static FuzzLine line;
    return line;
}

FuzzLine::FuzzLine() {
    termios t{};
    expect(tcgetattr(line_.fd, &t) == 0, "tcgetattr");
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    expect(tcsetattr(line_.fd, TCSANOW, &t) == 0, "tcsetattr");
}

void FuzzLine::deliver(std::span<const uint8_t> peer_bytes) {
    tcflush(line_.fd, TCIOFLUSH);
    written();
    const int master = line_.pty.master();
    std::size_t done = 0;
    while (done < peer_bytes.size()) {
        const ssize_t n = write(master, peer_bytes.data() + done, peer_bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break; // the line is full: the peer stops here
        done += static_cast<std::size_t>(n);
    }
}

Bytes FuzzLine::written() const { return line_.written(); }

} // namespace velmo::fuzz
