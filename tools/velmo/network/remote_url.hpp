// SPDX-License-Identifier: MIT
// The address of a device on another machine: tcp://HOST:PORT for a raw
// ser2net connection whose port ser2net itself sets to the line's settings,
// rfc2217://HOST:PORT for a telnet connection through which this side sets
// them; tls://HOST:PORT and rfc2217+tls://HOST:PORT for the same inside TLS.
// HOST is a name, an IPv4 address, or an IPv6 address in brackets.
#ifndef VELMO_NETWORK_REMOTE_URL_HPP
#define VELMO_NETWORK_REMOTE_URL_HPP

#include <cstdint>
#include <string>
#include <string_view>

namespace velmo::network {

enum class Scheme {
    Tcp,     // bytes as they are
    Rfc2217, // telnet, with the serial-port option
};

struct RemoteUrl {
    Scheme scheme;
    std::string host; // without brackets
    uint16_t port;
    bool tls = false; // inside TLS, the server's certificate checked

    // "HOST:PORT" ("[::1]:PORT" for IPv6), for messages.
    std::string address() const;
};

// Whether `device` is meant as a URL ("SCHEME://..."), not as a path.
bool is_remote_device(std::string_view device);
// Whether it is a URL of a device behind TLS (tls:// or rfc2217+tls://).
bool is_tls_device(std::string_view device);

// Throws RemoteError (RemoteFailure::BadUrl) saying what is wrong.
RemoteUrl parse_remote_url(std::string_view url);

} // namespace velmo::network

#endif
