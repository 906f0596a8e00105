// SPDX-License-Identifier: MIT
// A device on another machine, served by ser2net, as a local line: a
// pseudo-terminal whose other end a bridge thread relays to and from the
// connection. The library opens path() with velmo_open() like any serial
// device, so its line settings, its read time-out and its system calls stay
// what they are on a local port.
//
//     RemoteLine remote = RemoteLine::open("rfc2217://lab-pi:4000");
//     int fd = velmo_open(remote.path().c_str(), 50);
//     ...                                  // handshake, records
//     velmo_close(fd);
//     remote.close();                      // the last bytes go out first
//
// tcp:// is a raw connection: ser2net has the port set to 9600 8N2 itself.
// rfc2217:// is telnet with the serial-port option: open() negotiates the
// option and sets 9600 baud, 8 data bits, no parity, 2 stop bits and no flow
// control, and fails unless the server confirms each of them. tls:// and
// rfc2217+tls:// are the same inside TLS: open() makes the handshake first
// and fails, having sent nothing of the line's, unless the server's
// certificate passes the checks (tls.hpp).
//
// The remote device sees its line opened when the connection is made (or
// set up), before the library opens path(); so that velmo_open()'s flush of
// waiting input does not throw away what the device sends at once, the
// bridge holds what arrives until a host has opened the line (set its two
// stop bits) or written to it. One RemoteLine serves one open of the line.
//
// If the connection goes away, the bridge passes on what had arrived, waits
// a moment for the host to read it, and hangs up the pseudo-terminal: the
// library's next read or write fails at once, and failure() tells why.
#ifndef VELMO_NETWORK_REMOTE_LINE_HPP
#define VELMO_NETWORK_REMOTE_LINE_HPP

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "remote_error.hpp"
#include "remote_url.hpp"
#include "tls.hpp"

namespace velmo::network {

class RemoteLine {
  public:
    struct Waits {
        std::chrono::milliseconds connect{5000}; // for the connection to be made
        // For the TLS handshake, and again for the server's answers on telnet.
        std::chrono::milliseconds setup{3000};
    };

    // Connects, makes the TLS handshake with these checks (for tls:// and
    // rfc2217+tls://) and sets up the port (for rfc2217:// and
    // rfc2217+tls://); throws RemoteError.
    static RemoteLine open(std::string_view url, Waits waits, const TlsChecks& checks);
    // With the checks of the command line, tls_checks().
    static RemoteLine open(std::string_view url, Waits waits) {
        return open(url, waits, tls_checks());
    }
    static RemoteLine open(std::string_view url) { return open(url, Waits{}); }

    RemoteLine(RemoteLine&&) noexcept;
    RemoteLine& operator=(RemoteLine&&) = delete;
    RemoteLine(const RemoteLine&) = delete;
    RemoteLine& operator=(const RemoteLine&) = delete;
    ~RemoteLine(); // close()

    // The pseudo-terminal to open with velmo_open().
    const std::string& path() const;

    // Set once the connection went away (RemoteFailure::Dropped); the line
    // was hung up then. Safe to ask while the bridge runs.
    std::optional<RemoteError> failure() const;

    // Relays what the host wrote last, closes the connection (waiting a
    // bounded time for the server to take it) and ends the bridge. Close the
    // host's descriptor first.
    void close();

  private:
    struct Bridge;
    explicit RemoteLine(std::unique_ptr<Bridge> bridge);
    std::unique_ptr<Bridge> bridge_;
};

} // namespace velmo::network

#endif
