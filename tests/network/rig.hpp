// SPDX-License-Identifier: MIT
// Test support for devices on other machines: ser2net on 127.0.0.1 in front
// of a serial device (a pseudo-terminal of the test's own, or the virtual
// device run as `velmo peer`), each a real process that every wait bounds.
#ifndef VELMO_TEST_NETWORK_RIG_HPP
#define VELMO_TEST_NETWORK_RIG_HPP

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "process.hpp"

namespace velmo::test::network {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// The path of ser2net, or empty when it is not installed.
const std::string& ser2net_program();

// How ser2net takes connections.
enum class Accepter {
    Raw,        // tcp://
    Rfc2217,    // rfc2217:// (telnet with the serial-port option)
    TelnetOnly, // telnet without the serial-port option
};

// For test names and messages: "Tcp", "Rfc2217", "TelnetOnly".
void PrintTo(Accepter accepter, std::ostream* out);

// How ser2net sets up its serial device when a client connects.
enum class Opens {
    // 9600n82 for a raw connection, and otherwise 4800e71, so that 9600 8N2
    // must come from the client.
    ForTheClient,
    // 9600n82 for every connection, as docs/network.md configures them.
    AsDocumented,
};

// The key and certificate of a TLS accepter (gensio's ssl), PEM files.
struct ServerKey {
    std::string key;
    std::string certificate;
};

// ser2net with one connection on a port of its own choosing on 127.0.0.1, in
// front of `device`; with `tls`, behind a TLS accepter with that key.
class Ser2net {
  public:
    Ser2net(const TempDir& dir, Accepter accepter, const std::string& device,
            Opens opens = Opens::ForTheClient, const ServerKey* tls = nullptr);
    uint16_t port() const { return port_; }
    // "tcp://127.0.0.1:PORT", or rfc2217:// for the telnet accepters;
    // tls:// and rfc2217+tls:// behind TLS.
    std::string url() const;
    // The same with another host name for 127.0.0.1 ("localhost").
    std::string url(const std::string& host) const;
    // Whether a client is connected.
    bool has_client() const;
    // As if the machine went away: no goodbye on the connection.
    void kill_now();
    // Waits for a client (10 s at the most), lets its connection run for
    // `into`, then kills ser2net as kill_now() does; false, and ser2net left
    // running, when no client connected.
    bool kill_once_connected(milliseconds into = {});

  private:
    Accepter accepter_;
    bool tls_;
    Child process_;
    uint16_t port_ = 0;
};

// The virtual device as a process of its own on `store`, with its options
// (`--receive`, `--pace`, ...), and its device path.
struct Peer {
    Peer(const fs::path& store, const std::vector<std::string>& options);
    // Ends it (SIGTERM) and gives its log, one line per event.
    std::string log();
    // The log of a device started with --sessions N, once it ended by itself
    // after them (bounded: killed after five seconds).
    std::string log_once_done();
    Child process;
    std::string path;
};

// A port on 127.0.0.1 that is bound but takes no connection: connecting to
// it is refused for as long as the object lives.
class RefusingPort {
  public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

} // namespace velmo::test::network

#endif
