// SPDX-License-Identifier: MIT
// The line as the transfer code sees it: one byte in, one byte out, and a
// drain. On a POSIX system these are the system calls themselves, inline, so
// that a transfer makes exactly one read or write per byte and one tcdrain
// per drain. A pseudo-terminal does not drain (a virtual device, or the
// bridge to a device on another machine, is at its other end): there a read
// first waits, for at most the time the line still needs to carry what was
// written at 9600 baud, for a byte to come, so that the read's time-out
// counts the device's silence and not the host's lead. A build for a line that is no file
// descriptor (the browser's serial port) defines VELMO_EXTERNAL_LINE and links its own definitions
// of the three functions; the protocol code above them is the same.
#ifndef VELMO_LINE_HPP
#define VELMO_LINE_HPP

#include <cstdint>

#ifndef VELMO_EXTERNAL_LINE
#include <termios.h>
#include <unistd.h>
#endif

namespace velmo::line {

#ifdef VELMO_EXTERNAL_LINE

// One byte from the line, waiting at most the line's time-out; false when
// none came.
bool read_byte(int32_t fd, uint8_t& byte);
// The count of bytes written: 1 or 0.
int32_t write_byte(int32_t fd, uint8_t byte);
// Returns once every byte written so far has gone out.
void drain(int32_t fd);

#else

// The line's clock on a descriptor that does not drain (io.cpp): a byte
// written, and the wait for the line to have carried every byte written.
void count_written(int32_t fd);
void wait_for_the_line(int32_t fd);

inline bool read_byte(int32_t fd, uint8_t& byte) {
    wait_for_the_line(fd);
    return ::read(fd, &byte, 1) == 1;
}

inline int32_t write_byte(int32_t fd, uint8_t byte) {
    if (::write(fd, &byte, 1) != 1) return 0;
    count_written(fd);
    return 1;
}

inline void drain(int32_t fd) { ::tcdrain(fd); }

#endif

} // namespace velmo::line

#endif
