// SPDX-License-Identifier: MIT
// The wording of each failure of a remote line.
#include "remote_error.hpp"

namespace velmo::network {

namespace {

// Words the failures of a remote line and sorts them into the tool's exit codes. Each factory
// function ties one kind of failure to a message and a hint and returns the error for the caller
// to throw or keep. RemoteError holds message and hint separately, for callers that show them
// apart, and joined in what(). exit_code() depends on the kind alone, so rewording a message
// cannot change the code.
constexpr int kExitUsage = core::exit_code_of(VELMOCORE_REFUSED);

std::string cannot_reach(const std::string& address, const std::string& why) {
    return "cannot reach " + address + ": " + why;
}

} // namespace

int exit_code(RemoteFailure failure) {
    switch (failure) {
    case RemoteFailure::BadUrl:
    case RemoteFailure::BadCheck:
        return kExitUsage;
    case RemoteFailure::UnknownHost:
    case RemoteFailure::Refused:
    case RemoteFailure::Unreachable:
    case RemoteFailure::NoTls:
    case RemoteFailure::Untrusted:
    case RemoteFailure::OptionRefused:
        return kExitCannotConnect;
    case RemoteFailure::Dropped:
        return kExitConnectionDropped;
    }
    // Each enumerator is handled above; this return serves a value outside them. With no default
    // label, a compiler can warn when a new kind is added without a case.
    return kExitCannotConnect;
}

// The base class is initialized first, so it joins the two strings while they are still whole; the
// moves into the members come after. Moving either one earlier could leave what() with an empty
// part.
RemoteError::RemoteError(RemoteFailure failure, std::string message, std::string hint)
    : std::runtime_error(message + " (" + hint + ")"), failure_(failure),
      message_(std::move(message)), hint_(std::move(hint)) {}

RemoteError bad_url(const std::string& url, const std::string& why) {
    return {RemoteFailure::BadUrl, "'" + url + "' is not a device on another machine: " + why,
            "give tcp://HOST:PORT or rfc2217://HOST:PORT, or tls:// or rfc2217+tls:// for the "
            "same inside TLS"};
}

RemoteError bad_check(const std::string& option, const std::string& why, const std::string& hint) {
    return {RemoteFailure::BadCheck, option + ": " + why, hint};
}

RemoteError no_tls(const std::string& address, const std::string& why) {
    return {RemoteFailure::NoTls, cannot_reach(address, "no TLS connection: " + why),
            "is it an ssl accepter in ser2net's configuration (ssl,tcp,PORT)? Without TLS the "
            "device is reached with tcp:// or rfc2217://"};
}

// The message promises that nothing was sent, so this error fits a check that fails before any of
// the host's data is written to the connection.
RemoteError untrusted(const std::string& address, const std::string& why, const std::string& hint) {
    return {RemoteFailure::Untrusted, "cannot trust " + address + ": " + why + "; nothing was sent",
            hint};
}

RemoteError unknown_host(const std::string& address, const std::string& lookup_error) {
    // An empty lookup_error means that the name does not exist; a text means that the lookup
    // itself failed, which calls for checking the network rather than the spelling.
    if (lookup_error.empty()) {
        return {RemoteFailure::UnknownHost, cannot_reach(address, "unknown host"),
                "check the name, or give the machine's address"};
    }
    return {RemoteFailure::UnknownHost,
            cannot_reach(address, "the name could not be looked up: " + lookup_error),
            "check the network and the name server, or give the machine's address"};
}

RemoteError refused(const std::string& address) {
    return {RemoteFailure::Refused, cannot_reach(address, "connection refused"),
            "is ser2net running there, with a connection on this port?"};
}

RemoteError unreachable(const std::string& address, const std::string& why) {
    return {RemoteFailure::Unreachable, cannot_reach(address, why),
            "is the machine on, and the address right?"};
}

RemoteError option_refused(const std::string& address, const std::string& why) {
    return {RemoteFailure::OptionRefused,
            "cannot set up the serial port at " + address + ": " + why,
            "is it a telnet(rfc2217) connection in ser2net's configuration? A plain tcp one is "
            "reached with tcp://" +
                address};
}

RemoteError dropped(const std::string& address, const std::string& said) {
    // The server's own words point to its device or to another client, so the hint does too.
    // Without them the cause is open, and the hint asks about ser2net and the network.
    if (!said.empty()) {
        return {RemoteFailure::Dropped, address + " closed the connection, saying: " + said,
                "ser2net serves one client at a time, and needs its serial device plugged in"};
    }
    return {RemoteFailure::Dropped, "the connection to " + address + " dropped",
            "did ser2net stop, or the network fail? Try again"};
}

} // namespace velmo::network
