// SPDX-License-Identifier: MIT
// Setting up a serial port over telnet against servers that misbehave, each a
// real socket on 127.0.0.1 with a scripted server on the other end: one that
// takes the serial-port option and then answers none of the settings, one
// that sets its port to something else than asked, one that says a few words
// and closes; and a connection that the network itself refuses. Each is a
// clear error with its own message, never a hang.
#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "network/connect.hpp"
#include "network/remote_error.hpp"
#include "network/remote_line.hpp"

namespace {

using velmo::network::RemoteError;
using velmo::network::RemoteFailure;
using velmo::network::RemoteLine;
using velmo::network::UniqueFd;
using namespace std::chrono_literals;

using Bytes = std::vector<uint8_t>;

// The telnet bytes the servers below speak.
constexpr uint8_t kIac = 255, kDo = 253, kWill = 251, kSb = 250, kSe = 240;
constexpr uint8_t kBinary = 0, kComPort = 44;
constexpr int kBoundMs = 5000; // no wait of the server lasts longer

// Agrees to the serial-port option and to binary both ways.
const Bytes kAgrees = {kIac, kDo, kComPort, kIac, kDo, kBinary, kIac, kWill, kBinary};

// The server's answer to a setting: its command plus 100, then the value.
Bytes answer(uint8_t command, const Bytes& value) {
    Bytes out = {kIac, kSb, kComPort, static_cast<uint8_t>(command + 100)};
    for (const uint8_t b : value) out.push_back(b);
    out.push_back(kIac);
    out.push_back(kSe);
    return out;
}

Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A step of a server: once the client has sent `requests` more
// subnegotiations (0: at once), it sends `reply`.
struct Step {
    int requests;
    Bytes reply;
};

// Binds `fd` to a free port of 127.0.0.1 and listens on it; the port.
uint16_t bound_port(int fd) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(fd, 1), 0);
    socklen_t size = sizeof address;
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
    return ntohs(address.sin_port);
}

// A server that takes one connection and plays its steps; it then keeps the
// connection open until the client closes it, or closes it itself when
// `close_after` is set.
class ScriptedServer {
  public:
    ScriptedServer(std::vector<Step> steps, bool close_after)
        : thread_([this, steps = std::move(steps), close_after] { serve(steps, close_after); }) {}
    ~ScriptedServer() { thread_.join(); }
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  private:
    static bool readable(int fd) {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, kBoundMs) == 1;
    }

    // Reads until `requests` subnegotiations came; false if the client
    // closed first.
    static bool await_requests(int fd, int requests) {
        uint8_t last = 0;
        for (int seen = 0; seen < requests;) {
            uint8_t b = 0;
            if (!readable(fd) || read(fd, &b, 1) != 1) return false;
            if (last == kIac && b == kSe) ++seen;
            last = b;
        }
        return true;
    }

    void serve(const std::vector<Step>& steps, bool close_after) {
        if (!readable(listener_.get())) return;
        UniqueFd client(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (client.get() < 0) return;
        for (const Step& step : steps) {
            if (!await_requests(client.get(), step.requests)) return;
            EXPECT_EQ(write(client.get(), step.reply.data(), step.reply.size()),
                      static_cast<ssize_t>(step.reply.size()));
        }
        if (close_after) return;
        uint8_t sink[256];
        while (readable(client.get()) && read(client.get(), sink, sizeof sink) > 0) {
        }
    }

    UniqueFd listener_{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    uint16_t port_ = bound_port(listener_.get());
    std::thread thread_;
};

RemoteError setup_error(const std::string& url) {
    try {
        RemoteLine::open(url, {5s, 300ms});
    } catch (const RemoteError& e) {
        return e;
    }
    ADD_FAILURE() << "set up " << url;
    return velmo::network::refused("nothing");
}

constexpr int kSettings = 5; // baud rate, data size, parity, flow control, stop size

struct Misbehaviour {
    std::string label;
    std::vector<Step> steps;
    bool close_after;
    std::string why;
};

TEST(Rfc2217Setup, EachWayAServerFailsTheSetupIsToldApart) {
    const Bytes nine_six = answer(1, {0, 0, 0x25, 0x80});
    const Bytes eight_bits = answer(2, {8});
    const Bytes no_parity = answer(3, {1});
    const Bytes no_flow_control = answer(5, {1});
    const Bytes two_stop_bits = answer(4, {2});
    const Misbehaviour cases[] = {
        {"takes the option, answers no setting",
         {{0, kAgrees}},
         false,
         "no answer within 0.3 s to the baud rate"},
        {"answers all but the stop size",
         {{0, kAgrees}, {kSettings, joined({nine_six, eight_bits, no_parity, no_flow_control})}},
         false,
         "no answer within 0.3 s to the stop size"},
        {"sets one stop bit",
         {{0, kAgrees},
          {kSettings, joined({nine_six, eight_bits, no_parity, no_flow_control, answer(4, {1})})}},
         false,
         "the server could not set its serial port to 9600 8N2: its stop size is 1, not 2"},
        {"sets 4800 baud",
         {{0, kAgrees},
          {kSettings, joined({answer(1, {0, 0, 0x12, 0xC0}), eight_bits, no_parity, no_flow_control,
                              two_stop_bits})}},
         false,
         "the server could not set its serial port to 9600 8N2: its baud rate is 4800, not 9600"},
        {"says why and closes",
         {{0, Bytes{'p', 'o', 'r', 't', ' ', 'i', 'n', ' ', 'u', 's', 'e'}}},
         true,
         "the server closed the connection, saying: port in use"},
        {"says why on a line of its own and closes",
         {{0, Bytes{'i', 'n', ' ', 'u', 's', 'e', '\r', '\n'}}},
         true,
         "the server closed the connection, saying: in use"},
        {"says something that is no plain words and closes",
         {{0, Bytes{'p', 'o', 'r', 't', 0xC3, 0xA9}}},
         true,
         "the server closed the connection"},
        {"closes without a word", {}, true, "the server closed the connection"},
        {"takes the option, then closes", {{0, kAgrees}}, true, "the server closed the connection"},
    };
    for (const Misbehaviour& c : cases) {
        SCOPED_TRACE(c.label);
        const ScriptedServer server(c.steps, c.close_after);
        const RemoteError e = setup_error("rfc2217://" + server.address());
        EXPECT_EQ(e.failure(), RemoteFailure::OptionRefused);
        EXPECT_EQ(e.message(),
                  "cannot set up the serial port at " + server.address() + ": " + c.why);
        EXPECT_EQ(velmo::network::exit_code(e.failure()), 8);
    }
}

// Notices a server may send among its answers (a modem state, a request
// echoed back, an empty subnegotiation, a pause and its end) are no answers:
// the setup ends as soon as each setting is answered, and the line works.
TEST(Rfc2217Setup, NoticesAmongTheAnswersAreNoAnswers) {
    const Bytes notices = {kIac,     kSb,      kComPort, 107,      0x30, kIac,     kSe,  kIac,
                           kSb,      kComPort, 4,        2,        kIac, kSe,      kIac, kSb,
                           kComPort, kIac,     kSe,      kIac,     kSb,  kComPort, 108,  kIac,
                           kSe,      kIac,     kSb,      kComPort, 109,  kIac,     kSe};
    const Bytes answers = joined({notices, answer(1, {0, 0, 0x25, 0x80}), answer(2, {8}),
                                  answer(3, {1}), answer(5, {1}), answer(4, {2})});
    const ScriptedServer server({{0, kAgrees}, {kSettings, answers}}, false);
    try {
        RemoteLine line = RemoteLine::open("rfc2217://" + server.address(), {5s, 3s});
        EXPECT_FALSE(line.path().empty());
        EXPECT_FALSE(line.failure());
    } catch (const RemoteError& e) {
        ADD_FAILURE() << e.what();
    }
}

// The data bytes (telnet commands left out) that come on `fd` within
// `wait`, up to `most` of them.
std::string data_within(int fd, std::chrono::milliseconds wait, std::size_t most) {
    std::string data;
    const auto until = std::chrono::steady_clock::now() + wait;
    bool in_command = false;
    while (data.size() < most && std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10) != 1) continue;
        uint8_t b = 0;
        if (read(fd, &b, 1) != 1) break;
        if (b == kIac) {
            in_command = true;
        } else if (in_command) {
            in_command = b != kSe; // every command here is a subnegotiation
        } else {
            data += static_cast<char>(b);
        }
    }
    return data;
}

// A server that asks for a pause gets nothing of what the host writes until
// it asks to go on; then it gets all of it, in order.
TEST(Rfc2217Relay, APauseTheServerAsksForHoldsWhatTheHostWritesUntilItEnds) {
    UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const std::string at = "127.0.0.1:" + std::to_string(bound_port(listener.get()));
    const Bytes pause = {kIac, kSb, kComPort, 108, kIac, kSe};
    const Bytes go_on = {kIac, kSb, kComPort, 109, kIac, kSe};
    std::string during_the_pause, after_it;
    std::thread server([&] {
        pollfd p{listener.get(), POLLIN, 0};
        if (poll(&p, 1, kBoundMs) != 1) return;
        const UniqueFd client(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        const auto say = [&](const Bytes& bytes) {
            return write(client.get(), bytes.data(), bytes.size()) ==
                   static_cast<ssize_t>(bytes.size());
        };
        if (!say(kAgrees)) return;
        uint8_t last = 0;
        for (int seen = 0; seen < kSettings;) {
            uint8_t b = 0;
            pollfd c{client.get(), POLLIN, 0};
            if (poll(&c, 1, kBoundMs) != 1 || read(client.get(), &b, 1) != 1) return;
            if (last == kIac && b == kSe) ++seen;
            last = b;
        }
        if (!say(joined({answer(1, {0, 0, 0x25, 0x80}), answer(2, {8}), answer(3, {1}),
                         answer(5, {1}), answer(4, {2}), pause}))) {
            return;
        }
        during_the_pause = data_within(client.get(), 300ms, 4);
        if (!say(go_on)) return;
        after_it = data_within(client.get(), std::chrono::milliseconds(kBoundMs), 4);
    });
    {
        RemoteLine line = RemoteLine::open("rfc2217://" + at, {5s, 3s});
        const UniqueFd host(open(line.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
        // The pause is in effect once the setup is over: the answers came
        // with it.
        EXPECT_EQ(write(host.get(), "WXYZ", 4), 4);
        server.join();
    }
    EXPECT_EQ(during_the_pause, "");
    EXPECT_EQ(after_it, "WXYZ");
}

// TCP to a multicast address is refused by this machine's own network stack
// at once, with an error that is neither a refusal nor a time-out.
TEST(Connect, AnAddressTheNetworkCannotReachIsToldWithTheSystemsReason) {
    try {
        (void)velmo::network::connect_to(velmo::network::parse_remote_url("tcp://224.0.0.1:4000"),
                                         300ms);
        ADD_FAILURE() << "connected";
    } catch (const RemoteError& e) {
        EXPECT_EQ(e.failure(), RemoteFailure::Unreachable);
        EXPECT_EQ(e.message(), "cannot reach 224.0.0.1:4000: network is unreachable");
        EXPECT_EQ(e.hint(), "is the machine on, and the address right?");
    }
}

} // namespace
