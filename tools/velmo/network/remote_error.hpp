// SPDX-License-Identifier: MIT
// Why a device on another machine could not be used: each failure with a
// message that names the address, a hint, and the tool's exit code.
#ifndef VELMO_NETWORK_REMOTE_ERROR_HPP
#define VELMO_NETWORK_REMOTE_ERROR_HPP

#include <stdexcept>
#include <string>

#include "outcome_table.hpp"

namespace velmo::network {

enum class RemoteFailure {
    BadUrl,        // not tcp://, rfc2217://, tls:// or rfc2217+tls://HOST:PORT
    BadCheck,      // a --ca or --pin that cannot be used, or one for no device behind TLS
    UnknownHost,   // the name could not be looked up
    Refused,       // nothing listens on that port
    Unreachable,   // no answer to the connection, or no route to the machine
    NoTls,         // the TLS handshake failed, or got no answer
    Untrusted,     // the server's certificate failed a check: nothing was sent
    OptionRefused, // the server would not set up the serial port over telnet
    Dropped,       // the connection went away after it was made
};

// Exit codes of the tool for these failures, from the core's table of
// outcomes. A bad URL, CA file or pin is a usage error.
inline constexpr int kExitCannotConnect = core::exit_code_of(VELMOCORE_CANNOT_CONNECT);
inline constexpr int kExitConnectionDropped = core::exit_code_of(VELMOCORE_DROPPED);

int exit_code(RemoteFailure failure);

class RemoteError : public std::runtime_error {
  public:
    // what() is "MESSAGE (HINT)".
    RemoteError(RemoteFailure failure, std::string message, std::string hint);

    RemoteFailure failure() const noexcept { return failure_; }
    // What happened, naming the address.
    const std::string& message() const noexcept { return message_; }
    // What to try.
    const std::string& hint() const noexcept { return hint_; }

  private:
    RemoteFailure failure_;
    std::string message_;
    std::string hint_;
};

// The failures, with their wording. `address` is "HOST:PORT" as the user gave it.
RemoteError bad_url(const std::string& url, const std::string& why);
RemoteError unknown_host(const std::string& address, const std::string& lookup_error);
RemoteError refused(const std::string& address);
RemoteError unreachable(const std::string& address, const std::string& why);
RemoteError option_refused(const std::string& address, const std::string& why);
// `option` is "--ca FILE" or "--pin PIN" as given.
RemoteError bad_check(const std::string& option, const std::string& why, const std::string& hint);
RemoteError no_tls(const std::string& address, const std::string& why);
// `why` says which check failed; `hint` what to look at.
RemoteError untrusted(const std::string& address, const std::string& why, const std::string& hint);
// `said`: what the server said in plain words before it closed, if it closed
// at once (ser2net does so when another client has the port, or when it
// cannot open its serial device); empty otherwise.
RemoteError dropped(const std::string& address, const std::string& said);

} // namespace velmo::network

#endif
