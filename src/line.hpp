// The line as the transfer code sees it: one byte in, one byte out, and a
// drain. On a POSIX system these are the system calls themselves, inline, so
// that a transfer makes exactly one read or write per byte and one tcdrain
// per drain. A build for a line that is no file descriptor (the browser's
// serial port) defines VELMO_EXTERNAL_LINE and links its own definitions of
// the three functions; the protocol code above them is the same.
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

inline bool read_byte(int32_t fd, uint8_t& byte) { return ::read(fd, &byte, 1) == 1; }

inline int32_t write_byte(int32_t fd, uint8_t byte) { return ::write(fd, &byte, 1) == 1 ? 1 : 0; }

inline void drain(int32_t fd) { ::tcdrain(fd); }

#endif

} // namespace velmo::line

#endif
