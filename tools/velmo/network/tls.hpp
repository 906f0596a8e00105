// SPDX-License-Identifier: MIT
// TLS on a connection to ser2net's ssl accepter, through GnuTLS. The
// server's certificate is checked during the handshake: its chain against the
// system's authorities, or those of a CA file instead; its name against the
// URL's host; and, when pins are given, its SHA-256 fingerprint against them.
// A failed check ends the handshake before the connection carries a byte of
// the line's.
#ifndef VELMO_NETWORK_TLS_HPP
#define VELMO_NETWORK_TLS_HPP

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "remote_url.hpp"

namespace velmo::network {

// The SHA-256 fingerprint of a certificate (of its DER encoding).
using Fingerprint = std::array<uint8_t, 32>;

struct TlsChecks {
    std::string ca_file;           // empty: the system's authorities
    std::vector<Fingerprint> pins; // the certificate must have one of these; empty: any
    bool any() const { return !ca_file.empty() || !pins.empty(); }
};

// --ca FILE and each --pin PIN as the command line gave them. The file must
// hold at least one certificate (PEM); a pin is "sha256:" and 64 hex digits,
// in pairs parted by ':' or not, in either case. Throws RemoteError
// (BadCheck) saying what is wrong.
TlsChecks tls_checks_of(const std::optional<std::string>& ca_file,
                        const std::vector<std::string>& pins);
Fingerprint parse_pin(std::string_view pin);
// "sha256:" and 64 lower-case hex digits, as --pin takes it.
std::string pin_text(const Fingerprint& fingerprint);

// The checks the command line asked for, for every device behind TLS that
// it opens; none until set. Set them before any remote line opens.
void set_tls_checks(TlsChecks checks);
const TlsChecks& tls_checks();

// Throws RemoteError (BadCheck) when checks were asked for and `device` is
// not behind TLS, where they would check nothing.
void refuse_checks_without_tls(const std::string& device);

// A TLS session over a connected non-blocking socket, as the bridge uses it:
// every call returns at once.
class TlsSession {
  public:
    // Makes the handshake within `wait` and checks the server as `checks`
    // say. Throws RemoteError: NoTls when there is no TLS connection to be
    // had, Untrusted when a check failed. `url` and `checks` must outlive it.
    TlsSession(int fd, const RemoteUrl& url, const TlsChecks& checks,
               std::chrono::milliseconds wait);
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    enum class Status { Done, WouldBlock, Closed };
    struct Io {
        Status status;
        std::size_t bytes = 0; // with Done
    };
    Io receive(std::span<uint8_t> into);
    // Takes up to all of `bytes`. After WouldBlock, call again with the same
    // bytes at the front (more may follow them): they are already on their way.
    Io send(std::span<const uint8_t> bytes);
    // Bytes received and decrypted that poll() on the socket does not show.
    bool has_buffered() const;
    // Whether the call that would block waits for room to write.
    bool waits_to_write() const { return waits_to_write_; }
    // Tells the server that this side sends no more (close_notify); false
    // while that would block.
    bool say_goodbye();

  private:
    struct State;
    std::unique_ptr<State> state_;
    std::size_t in_flight_ = 0; // bytes of a send that would block
    bool waits_to_write_ = false;
};

} // namespace velmo::network

#endif
