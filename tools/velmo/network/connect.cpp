// SPDX-License-Identifier: MIT
#include "connect.hpp"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "remote_error.hpp"

namespace velmo::network {

namespace {

using Clock = std::chrono::steady_clock;

// Resolves a host name and tries its addresses in turn until one accepts a TCP connection. This
// type frees the resolver's list however connect_to() is left, by return or by exception.
// connect_one() reports each attempt as an errno value, and connect_to() turns the outcome of the
// whole round into a single error. UniqueFd closes the sockets of failed attempts and hands the
// connected one to the caller.
struct AddressList {
    addrinfo* first = nullptr;
    ~AddressList() {
        if (first != nullptr) freeaddrinfo(first);
    }
};

// Looks the name up; the system's resolver bounds how long that takes.
void look_up(const RemoteUrl& url, AddressList& list) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    const std::string port = std::to_string(url.port);
    const int error = getaddrinfo(url.host.c_str(), port.c_str(), &hints, &list.first);
    if (error == 0) return;
    // These codes pass an empty text, which unknown_host() words as "unknown host"; other errors,
    // such as a temporary resolver failure, keep the resolver's own description.
    const bool no_such_name = error == EAI_NONAME || error == EAI_NODATA || error == EAI_FAIL;
    throw unknown_host(url.address(), no_such_name ? "" : gai_strerror(error));
}

int milliseconds_until(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Clamped at zero because poll() takes a negative timeout as no limit, so a deadline already
    // past would wait forever.
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// 0 once connected, else the errno of the failure (ETIMEDOUT at the deadline).
int connect_one(const addrinfo& address, Clock::time_point deadline, UniqueFd& out) {
    // Non-blocking from the start, so that connect() returns at once with EINPROGRESS and the
    // deadline can be enforced by poll(). The socket stays non-blocking for the caller.
    UniqueFd fd(socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                       address.ai_protocol));
    if (fd.get() < 0) return errno;
    if (connect(fd.get(), address.ai_addr, address.ai_addrlen) != 0) {
        if (errno != EINPROGRESS) return errno;
        pollfd p{fd.get(), POLLOUT, 0};
        int ready = 0;
        // A signal restarts the wait with the time that is left, not the full wait.
        while ((ready = poll(&p, 1, milliseconds_until(deadline))) < 0 && errno == EINTR) {
        }
        if (ready == 0) return ETIMEDOUT;
        // Being writable means just that the attempt has ended; SO_ERROR tells whether it
        // succeeded.
        int error = 0;
        socklen_t size = sizeof error;
        if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
        if (error != 0) return error;
    }
    const int on = 1;
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    out = std::move(fd);
    return 0;
}

// strerror()'s text as the middle of a sentence.
std::string error_text(int error) {
    std::string text = std::strerror(error);
    if (!text.empty())
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

std::string wait_text(std::chrono::milliseconds wait) {
    // Tenths are cut off, not rounded: 2550 ms gives "2.5 s".
    return std::to_string(wait.count() / 1000) + "." + std::to_string(wait.count() % 1000 / 100) +
           " s";
}

} // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // Without this test a self-move would close the descriptor it is meant to keep.
    if (this != &other) {
        reset();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void UniqueFd::reset() noexcept {
    if (fd_ >= 0) close(fd_);
    // The -1 makes a second reset(), or the destructor after one, do nothing; closing the same
    // number twice could hit a descriptor opened since.
    fd_ = -1;
}

UniqueFd connect_to(const RemoteUrl& url, std::chrono::milliseconds wait) {
    AddressList list;
    look_up(url, list);
    // Set after the lookup, so a slow resolver does not eat into the wait, and shared by the
    // addresses rather than granted to each.
    const auto deadline = Clock::now() + wait;
    bool any_refused = false;
    int last_error = 0;
    for (const addrinfo* a = list.first; a != nullptr; a = a->ai_next) {
        UniqueFd fd;
        last_error = connect_one(*a, deadline, fd);
        if (last_error == 0) return fd;
        any_refused = any_refused || last_error == ECONNREFUSED;
        // The deadline is common to the addresses, so after a timeout the remaining ones are not
        // tried.
        if (last_error == ETIMEDOUT) break;
    }
    // A name with several addresses is refused if one of them refused: that
    // machine is there, and ser2net is not listening.
    if (any_refused) throw refused(url.address());
    if (last_error == ETIMEDOUT)
        throw unreachable(url.address(), "no answer within " + wait_text(wait));
    throw unreachable(url.address(), error_text(last_error));
}

} // namespace velmo::network
