// SPDX-License-Identifier: MIT
// The host's serial port on a 9600-baud 8N2 line to the virtual device. The
// device paces what it writes; on a pseudo-terminal nothing paces what the
// host writes, so this port does: the host opens path(), and each byte it
// writes reaches the device one byte time (11 bits, about 1.146 ms) after the
// previous one, as a port's transmitter sends it. What the device writes
// reaches the host as it comes.
#ifndef VELMO_BENCH_PACED_PORT_HPP
#define VELMO_BENCH_PACED_PORT_HPP

#include <atomic>
#include <string>
#include <thread>

#include "pty_pair.hpp"

namespace velmo::bench {

class PacedPort {
  public:
    PacedPort();
    ~PacedPort(); // stops carrying and closes the device's line
    PacedPort(const PacedPort&) = delete;
    PacedPort& operator=(const PacedPort&) = delete;

    // The node the host opens.
    const std::string& path() const { return host_.path(); }
    // Opens the device's line with velmo_open() (which starts the device's
    // session) and starts carrying bytes both ways. Call it once the host
    // has opened path(), so that nothing the device sends is flushed away.
    void connect(const std::string& device_path);

  private:
    void carry_to_device();
    void carry_to_host();

    velmo::pty::PtyPair host_{velmo::pty::PtyPair::Master::nonblocking};
    int device_ = -1;
    std::atomic<bool> stop_{false};
    std::thread to_device_;
    std::thread to_host_;
};

} // namespace velmo::bench

#endif
