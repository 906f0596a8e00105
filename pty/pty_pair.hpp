// SPDX-License-Identifier: MIT
// A pseudo-terminal pair: the slave is the device path a host opens with
// velmo_open(); whoever plays the other end of the line (the virtual device,
// the tap relay, a test's scripted peer, a benchmark's peer) reads and writes
// the master. Both ends are in raw mode and closed on exec; the pair keeps a
// slave descriptor of its own open, so that the master sees no hang-up while
// no host holds the line.
#ifndef VELMO_PTY_PAIR_HPP
#define VELMO_PTY_PAIR_HPP

#include <string>

namespace velmo::pty {

class PtyPair {
  public:
    // How the master end is used.
    enum class Master {
        blocking,    // reads wait for a byte
        nonblocking, // reads return EAGAIN at once when nothing waits (for poll() loops)
    };

    // Opens a new pair; throws std::system_error when the system has none to give.
    explicit PtyPair(Master master = Master::blocking);
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    // The slave's path, for velmo_open().
    const std::string& path() const noexcept { return path_; }
    // The master descriptor; -1 once hung up.
    int master() const noexcept { return master_; }
    // The pair's own slave descriptor; -1 once closed.
    int slave() const noexcept { return slave_; }

    // Closes the master: a host on the slave then reads end-of-file or EIO.
    void hang_up() noexcept;
    // Closes the pair's own slave descriptor, so that the master reads EIO
    // once the last host closes the line.
    void close_slave() noexcept;

  private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

} // namespace velmo::pty

#endif
