// SPDX-License-Identifier: MIT
#include "remote_url.hpp"

#include <algorithm>
#include <cctype>

#include "remote_error.hpp"

namespace velmo::network {

namespace {

// Both tests for a remote device and the parser cut at the first occurrence of this text, so they
// agree on what the scheme is.
constexpr std::string_view kSeparator = "://";
constexpr unsigned kLargestPort = 65535;

struct SchemeName {
    std::string_view name;
    Scheme scheme;
    bool tls;
};
constexpr SchemeName kSchemes[] = {
    {"tcp", Scheme::Tcp, false},
    {"rfc2217", Scheme::Rfc2217, false},
    {"tls", Scheme::Tcp, true},
    {"rfc2217+tls", Scheme::Rfc2217, true},
};

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The pointer is into the static table and stays valid. A null result is not an error here:
// scheme_of() turns it into an exception, is_tls_device() into false.
const SchemeName* find_scheme(std::string_view name) {
    const std::string wanted = lower(name);
    for (const SchemeName& s : kSchemes) {
        if (s.name == wanted) return &s;
    }
    return nullptr;
}

const SchemeName& scheme_of(std::string_view url, std::string_view name) {
    if (const SchemeName* s = find_scheme(name)) return *s;
    throw bad_url(std::string(url), "the scheme '" + std::string(name) + "' is not known");
}

uint16_t port_of(std::string_view url, std::string_view text) {
    if (text.empty()) throw bad_url(std::string(url), "the port is missing");
    unsigned value = 0;
    for (const char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
            throw bad_url(std::string(url), "the port '" + std::string(text) + "' is not a number");
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Stopping at the first value over the limit keeps the sum from overflowing: it can reach
        // 655359 at most. "99999x" is therefore reported as out of range, not as no number.
        if (value > kLargestPort) break;
    }
    if (value == 0 || value > kLargestPort) {
        throw bad_url(std::string(url), "the port must be 1 to 65535");
    }
    return static_cast<uint16_t>(value);
}

// Splits "HOST:PORT" or "[V6]:PORT" into host and port text.
std::pair<std::string_view, std::string_view> split_host_port(std::string_view url,
                                                              std::string_view rest) {
    if (rest.starts_with('[')) {
        const std::size_t close = rest.find(']');
        // The port colon must follow the bracket directly. "[::1]" fails here, while "[::1]:"
        // passes with an empty port text that port_of() refuses.
        if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
            throw bad_url(std::string(url), "an IPv6 address is written [ADDRESS]:PORT");
        }
        // For "[::1]:4000" the bracket closes at 4, so the host is the 3 characters from 1, "::1",
        // and the port starts at 6.
        return {rest.substr(1, close - 1), rest.substr(close + 2)};
    }
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos) throw bad_url(std::string(url), "the port is missing");
    const std::string_view host = rest.substr(0, colon);
    // A colon left in the host means an IPv6 address without brackets; in "::1:4000" nothing tells
    // where the address ends.
    if (host.find(':') != std::string_view::npos) {
        throw bad_url(std::string(url), "an IPv6 address is written [ADDRESS]:PORT");
    }
    return {host, rest.substr(colon + 1)};
}

} // namespace

std::string RemoteUrl::address() const {
    // The host is stored without brackets, so a colon in it marks an IPv6 address that needs them
    // back.
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool is_remote_device(std::string_view device) {
    const std::size_t at = device.find(kSeparator);
    if (at == std::string_view::npos || at == 0) return false;
    return std::all_of(device.begin(), device.begin() + static_cast<std::ptrdiff_t>(at),
                       [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-'; });
}

bool is_tls_device(std::string_view device) {
    if (!is_remote_device(device)) return false;
    const SchemeName* s = find_scheme(device.substr(0, device.find(kSeparator)));
    return s != nullptr && s->tls;
}

RemoteUrl parse_remote_url(std::string_view url) {
    const std::size_t at = url.find(kSeparator);
    if (at == std::string_view::npos) throw bad_url(std::string(url), "it has no scheme");
    const SchemeName& scheme = scheme_of(url, url.substr(0, at));
    const std::string_view rest = url.substr(at + kSeparator.size());
    if (rest.find('/') != std::string_view::npos) {
        throw bad_url(std::string(url), "it has a path after the port");
    }
    const auto [host, port] = split_host_port(url, rest);
    if (host.empty()) throw bad_url(std::string(url), "the host is missing");
    // The parts so far are views into the caller's text; the host is copied so that the result
    // does not depend on it.
    return {scheme.scheme, std::string(host), port_of(url, port), scheme.tls};
}

} // namespace velmo::network
