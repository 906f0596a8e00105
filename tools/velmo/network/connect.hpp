// SPDX-License-Identifier: MIT
// A TCP connection to a device's server, made within a bounded time.
#ifndef VELMO_NETWORK_CONNECT_HPP
#define VELMO_NETWORK_CONNECT_HPP

#include <chrono>
#include <utility>

#include "remote_url.hpp"

namespace velmo::network {

// Owns a descriptor and closes it.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    void reset() noexcept;

  private:
    int fd_ = -1;
};

// A non-blocking socket connected to the URL's host and port, with small
// writes sent at once (no coalescing: the line protocol is one byte, then an
// answer). Tries every address the name has, all within `wait`. Throws
// RemoteError: UnknownHost, Refused or Unreachable.
UniqueFd connect_to(const RemoteUrl& url, std::chrono::milliseconds wait);

} // namespace velmo::network

#endif
