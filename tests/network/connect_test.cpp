// SPDX-License-Identifier: MIT
// Connecting to a device's server on this machine: a server that takes no
// more connections is told as unreachable once the wait is over, with the
// wait named, and a port nobody listens on as refused.
#include <arpa/inet.h>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "network/connect.hpp"
#include "network/remote_error.hpp"
#include "network/remote_url.hpp"

namespace {

using velmo::network::RemoteError;
using velmo::network::RemoteFailure;
using velmo::network::UniqueFd;
using namespace std::chrono_literals;

// A listener on 127.0.0.1 that never accepts; its port.
struct Listener {
    Listener() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(fd.get(), 0), 0);
        socklen_t size = sizeof address;
        EXPECT_EQ(getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
        port = ntohs(address.sin_port);
    }
    std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port); }
    UniqueFd fd{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    uint16_t port = 0;
};

RemoteError connect_error(const std::string& url, std::chrono::milliseconds wait) {
    try {
        (void)velmo::network::connect_to(velmo::network::parse_remote_url(url), wait);
    } catch (const RemoteError& e) {
        return e;
    }
    ADD_FAILURE() << "connected to " << url;
    return velmo::network::refused("nothing");
}

TEST(Connect, AServerWhoseQueueIsFullIsUnreachableWhenTheWaitIsOver) {
    Listener full;
    // Its queue of one is taken; the kernel drops the next connections' SYN.
    std::vector<UniqueFd> waiting;
    for (int i = 0; i < 2; ++i) {
        waiting.emplace_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(full.port);
        connect(waiting.back().get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    const RemoteError e = connect_error(full.url(), 300ms);
    EXPECT_EQ(e.failure(), RemoteFailure::Unreachable);
    EXPECT_EQ(e.message(),
              "cannot reach 127.0.0.1:" + std::to_string(full.port) + ": no answer within 0.3 s");
    EXPECT_EQ(e.hint(), "is the machine on, and the address right?");
}

TEST(Connect, APortNobodyListensOnIsRefused) {
    uint16_t port = 0;
    {
        const Listener closed; // a port that was free a moment ago
        port = closed.port;
    }
    const RemoteError e = connect_error("tcp://127.0.0.1:" + std::to_string(port), 1000ms);
    EXPECT_EQ(e.failure(), RemoteFailure::Refused);
    EXPECT_EQ(e.message(),
              "cannot reach 127.0.0.1:" + std::to_string(port) + ": connection refused");
}

} // namespace
