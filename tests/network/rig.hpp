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

// ser2net with one connection on a port of its own choosing on 127.0.0.1, in
// front of `device`. It opens the line as 9600n82 for a raw connection, and
// otherwise as 4800e71, so that 9600 8N2 must come from the client.
class Ser2net {
  public:
    Ser2net(const TempDir& dir, Accepter accepter, const std::string& device);
    uint16_t port() const { return port_; }
    // "tcp://127.0.0.1:PORT", or rfc2217:// for the telnet accepters.
    std::string url() const;
    // Whether a client is connected.
    bool has_client() const;
    // As if the machine went away: no goodbye on the connection.
    void kill_now();

  private:
    Accepter accepter_;
    Child process_;
    uint16_t port_ = 0;
};

// The virtual device as a process of its own on `store`, with its options
// (`--receive`, `--pace`, ...), and its device path.
struct Peer {
    Peer(const fs::path& store, const std::vector<std::string>& options);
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
