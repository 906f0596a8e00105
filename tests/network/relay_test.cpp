// SPDX-License-Identifier: MIT
// The bridge of a remote line against a server of the test's own on
// 127.0.0.1, plain (tcp://) and inside TLS (tls://, the server keyed with a
// certificate the test makes): a side that stops reading holds the other back
// and loses nothing, in either direction; a connection that drops passes on
// what had come and then hangs the line up; and a server that breaks off the
// TLS handshake is told apart from one that refuses it. Every wait of the
// server's and the host's is bounded.
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "certificates.hpp"
#include "network/connect.hpp"
#include "network/remote_line.hpp"
#include "network/tls.hpp"
#include "process.hpp"
#include "support/bytes.hpp"
#include "support/pty_line.hpp"
#include "velmo.hpp"

namespace {

using namespace velmo::test;
using namespace velmo::test::network;
using velmo::network::RemoteError;
using velmo::network::RemoteFailure;
using velmo::network::RemoteLine;
using velmo::network::UniqueFd;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr milliseconds kBound{10000}; // no wait of the server's or the host's lasts longer
// The server's receive window: small, so that a server that stops reading
// soon has the bridge's sends block.
constexpr int kWindow = 4096;

int milliseconds_until(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    return std::max<int>(0, static_cast<int>(left.count()));
}

bool wait_for(int fd, short events, Clock::time_point deadline) {
    pollfd p{fd, events, 0};
    return poll(&p, 1, milliseconds_until(deadline)) == 1;
}

enum class Close {
    Abruptly, // as a machine that goes away: no goodbye inside TLS
    Goodbye,  // inside TLS, close_notify first
};

// The server's end of the one connection, non-blocking, inside TLS when
// given a key.
class ServerEnd {
  public:
    ServerEnd(UniqueFd fd, const ServerKey* key) : fd_(std::move(fd)) {
        fcntl(fd_.get(), F_SETFL, fcntl(fd_.get(), F_GETFL) | O_NONBLOCK);
        if (key != nullptr) start_tls(*key);
    }
    ~ServerEnd() {
        if (session_ != nullptr) gnutls_deinit(session_);
        if (credentials_ != nullptr) gnutls_certificate_free_credentials(credentials_);
    }
    ServerEnd(const ServerEnd&) = delete;
    ServerEnd& operator=(const ServerEnd&) = delete;

    bool ready() const { return ready_; }

    // All of `bytes`, inside TLS in records of at most 16 KB; false when the
    // connection failed or stayed full.
    bool send(const Bytes& bytes) {
        const auto deadline = Clock::now() + kBound;
        for (std::size_t at = 0; at < bytes.size();) {
            const ssize_t n =
                session_ != nullptr
                    ? gnutls_record_send(session_, bytes.data() + at, bytes.size() - at)
                    : ::send(fd_.get(), bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n > 0) {
                at += static_cast<std::size_t>(n);
            } else if (!would_block(n) || !wait_for(fd_.get(), POLLOUT, deadline)) {
                return false;
            }
        }
        return true;
    }

    // Up to `count` bytes, fewer when the connection ends or they do not
    // come within `wait`.
    Bytes receive(std::size_t count, milliseconds wait = kBound) {
        const auto deadline = Clock::now() + wait;
        Bytes got;
        uint8_t chunk[16384];
        while (got.size() < count) {
            const std::size_t want = std::min(sizeof chunk, count - got.size());
            const ssize_t n = session_ != nullptr ? gnutls_record_recv(session_, chunk, want)
                                                  : recv(fd_.get(), chunk, want, 0);
            if (n > 0) {
                got.insert(got.end(), chunk, chunk + n);
            } else if (n == 0 || !would_block(n) ||
                       (!pending() && !wait_for(fd_.get(), POLLIN, deadline))) {
                break;
            }
        }
        return got;
    }

    void close(Close how) {
        if (session_ != nullptr && how == Close::Goodbye) {
            const auto deadline = Clock::now() + kBound;
            while (would_block(gnutls_bye(session_, GNUTLS_SHUT_WR)) &&
                   wait_for(fd_.get(), POLLOUT, deadline)) {
            }
        }
        fd_ = UniqueFd();
    }

  private:
    bool would_block(ssize_t n) const {
        return session_ != nullptr ? n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED
                                   : n < 0 && (errno == EAGAIN || errno == EINTR);
    }
    bool pending() const {
        return session_ != nullptr && gnutls_record_check_pending(session_) > 0;
    }

    void start_tls(const ServerKey& key) {
        ready_ = false;
        if (gnutls_certificate_allocate_credentials(&credentials_) < 0 ||
            gnutls_certificate_set_x509_key_file(credentials_, key.certificate.c_str(),
                                                 key.key.c_str(), GNUTLS_X509_FMT_PEM) < 0 ||
            gnutls_init(&session_, GNUTLS_SERVER | GNUTLS_NONBLOCK) < 0 ||
            gnutls_set_default_priority(session_) < 0 ||
            gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials_) < 0) {
            return;
        }
        gnutls_transport_set_int(session_, fd_.get());
        const auto deadline = Clock::now() + kBound;
        for (;;) {
            const int r = gnutls_handshake(session_);
            if (r == GNUTLS_E_SUCCESS) break;
            if (gnutls_error_is_fatal(r)) return;
            const short events = gnutls_record_get_direction(session_) == 1 ? POLLOUT : POLLIN;
            if (!wait_for(fd_.get(), events, deadline)) return;
        }
        ready_ = true;
    }

    UniqueFd fd_;
    gnutls_certificate_credentials_t credentials_ = nullptr;
    gnutls_session_t session_ = nullptr;
    bool ready_ = true;
};

// A server that takes one connection and plays `play` on it, on a thread
// of its own.
class OwnServer {
  public:
    using Play = std::function<void(ServerEnd&)>;
    OwnServer(const ServerKey* key, Play play) : tls_(key != nullptr) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        setsockopt(listener_.get(), SOL_SOCKET, SO_RCVBUF, &kWindow, sizeof kWindow);
        if (bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            listen(listener_.get(), 1) != 0 ||
            getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this, key, play = std::move(play)] {
            if (!wait_for(listener_.get(), POLLIN, Clock::now() + kBound)) return;
            ServerEnd end(UniqueFd(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC)), key);
            if (end.ready()) play(end);
        });
    }
    ~OwnServer() { thread_.join(); }
    OwnServer(const OwnServer&) = delete;
    OwnServer& operator=(const OwnServer&) = delete;

    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string url() const { return (tls_ ? "tls://" : "tcp://") + address(); }

  private:
    bool tls_;
    UniqueFd listener_{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    uint16_t port_ = 0;
    std::thread thread_;
};

// The host's end: the line opened as the library opens one, then made
// non-blocking so that every write of the test's is bounded.
struct Host {
    explicit Host(const RemoteLine& remote)
        : line(velmo::Line::open(remote.path().c_str(), velmo::Timeout{1})) {
        if (!line) throw std::runtime_error("the host cannot open " + remote.path());
        fcntl(line->fd(), F_SETFL, fcntl(line->fd(), F_GETFL) | O_NONBLOCK);
    }
    int fd() const { return line->fd(); }
    velmo::Result<velmo::Line, std::error_code> line;
};

// Writes `bytes` on a thread of its own; whether all went.
class HostWriter {
  public:
    HostWriter(int fd, const Bytes& bytes)
        : thread_([this, fd, bytes] {
              try {
                  write_all(fd, bytes, kBound);
                  all_went_ = true;
              } catch (const std::runtime_error&) {
              }
          }) {}
    ~HostWriter() { finish(); }
    bool all_went() {
        finish();
        return all_went_;
    }

  private:
    void finish() {
        if (thread_.joinable()) thread_.join();
    }
    std::atomic<bool> all_went_{false};
    std::thread thread_;
};

class Relay : public testing::TestWithParam<bool> { // inside TLS
  protected:
    const ServerKey* key() const { return GetParam() ? &server.files : nullptr; }
    velmo::network::TlsChecks checks() const {
        velmo::network::TlsChecks c;
        c.ca_file = authority.certificate();
        return c;
    }
    RemoteLine open(const OwnServer& s) const {
        return RemoteLine::open(s.url(), {seconds(5), seconds(5)}, checks());
    }

    TempDir dir;
    const TestAuthority authority{dir.path(), "lab"};
    const Issued server = authority.issue("server", {"127.0.0.1"});
};
INSTANTIATE_TEST_SUITE_P(, Relay, testing::Bool(), [](const testing::TestParamInfo<bool>& row) {
    return row.param ? std::string("Tls") : std::string("Tcp");
});

// What the server sends at once is held until the host opened the line,
// and then comes whole though the host reads none of it for a while; what
// the host writes comes whole though the server reads none of it for a
// while. Inside TLS the server's bytes come in records of 16 KB, more than
// the bridge reads at once; the host's bytes fill the connection, so that
// TLS records wait half sent.
TEST_P(Relay, ASideThatStopsReadingHoldsTheOtherBackAndNothingIsLost) {
    const Bytes down = pattern(64 * 1024, 1); // server to host
    const Bytes up = pattern(512 * 1024, 2);  // host to server
    Bytes got_up;
    bool all_sent = false;
    {
        OwnServer there(key(), [&](ServerEnd& s) {
            all_sent = s.send(down);
            std::this_thread::sleep_for(milliseconds(300)); // reading nothing
            got_up = s.receive(up.size());
            s.receive(1); // until the bridge closes the connection
        });
        RemoteLine remote = open(there);
        std::this_thread::sleep_for(milliseconds(100)); // the server's bytes come before the open
        Host host(remote);
        HostWriter writing(host.fd(), up);
        std::this_thread::sleep_for(milliseconds(300)); // reading nothing
        EXPECT_EQ(read_within(host.fd(), down.size(), kBound), down);
        EXPECT_TRUE(writing.all_went());
        EXPECT_FALSE(remote.failure());
    }
    EXPECT_TRUE(all_sent);
    EXPECT_EQ(got_up.size(), up.size());
    EXPECT_EQ(got_up, up);
}

struct Drop {
    std::string what;
    Close how;
    bool while_the_host_sends; // else: the server sends, then closes
};

// The server's bytes that came before the drop reach the host, which reads
// them after the drop; then the line is hung up: the host's next read or
// write fails at once, and failure() tells why.
TEST_P(Relay, ADropPassesOnWhatCameAndThenHangsUpTheLine) {
    const Bytes came = pattern(3000, 3);
    const Drop cases[] = {
        {"the server sends and goes away", Close::Abruptly, false},
        {"the server sends and says goodbye", Close::Goodbye, false},
        {"the server goes away while the host sends", Close::Abruptly, true},
    };
    for (const Drop& c : cases) {
        SCOPED_TRACE(c.what);
        OwnServer there(key(), [&](ServerEnd& s) {
            if (s.receive(1) != Bytes{'?'}) return; // the host has opened the line
            if (c.while_the_host_sends) {
                s.receive(20000); // then leaves the rest unread
            } else if (s.send(came)) {
                // Until the bytes are in the host's input: a hang-up throws
                // away what the host's side of the terminal has not taken in.
                std::this_thread::sleep_for(milliseconds(50));
            } else {
                return;
            }
            s.close(c.how);
        });
        RemoteLine remote = open(there);
        Host host(remote);
        write_all(host.fd(), {'?'});
        if (c.while_the_host_sends) {
            HostWriter writing(host.fd(), pattern(8 * 1024 * 1024, 4));
            EXPECT_FALSE(writing.all_went()) << "the line was hung up";
        } else {
            std::this_thread::sleep_for(milliseconds(200)); // the drop comes first
            EXPECT_EQ(read_within(host.fd(), came.size(), kBound), came);
        }
        // The hang-up follows once the host has read what came.
        pollfd p{host.fd(), POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 1000), 1) << "hung up, not silent";
        uint8_t byte = 0;
        errno = 0;
        EXPECT_LE(read(host.fd(), &byte, 1), 0);
        EXPECT_NE(errno, EAGAIN) << "hung up, not silent";
        ASSERT_TRUE(remote.failure());
        EXPECT_EQ(remote.failure()->failure(), RemoteFailure::Dropped);
        EXPECT_EQ(remote.failure()->message(), "the connection to " + there.address() + " dropped");
    }
}

// A server that is not inside TLS: what it does once the client's hello came.
struct BrokenHandshake {
    std::string what;
    Bytes answer; // then it closes
    std::string why;
};

TEST(TlsHandshake, AServerThatBreaksItOffIsToldApartFromOneThatRefusesIt) {
    // A TLS record (content type 21, TLS 1.2) holding a fatal alert
    // (handshake failure), as a server sends it that takes none of the
    // client's ciphers.
    const Bytes fatal_alert = {21, 3, 3, 0, 2, 2, 40};
    const BrokenHandshake cases[] = {
        {"closes", {}, "the server closed the connection during the TLS handshake"},
        {"refuses with an alert", fatal_alert,
         std::string("the TLS handshake failed: ") +
             gnutls_strerror(GNUTLS_E_FATAL_ALERT_RECEIVED)},
    };
    for (const BrokenHandshake& c : cases) {
        SCOPED_TRACE(c.what);
        OwnServer there(nullptr, [&](ServerEnd& s) {
            // The hello's first byte, however slow the client (under valgrind,
            // say), then the rest of it.
            if (s.receive(1).empty()) return;
            s.receive(4096, milliseconds(100));
            s.send(c.answer);
            s.close(Close::Abruptly);
        });
        velmo::network::TlsChecks checks;
        try {
            RemoteLine::open("tls://" + there.address(), {seconds(5), seconds(5)}, checks);
            ADD_FAILURE() << "opened";
        } catch (const RemoteError& e) {
            EXPECT_EQ(e.failure(), RemoteFailure::NoTls);
            EXPECT_EQ(e.message(),
                      "cannot reach " + there.address() + ": no TLS connection: " + c.why);
        }
    }
}

} // namespace
