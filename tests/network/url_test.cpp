// SPDX-License-Identifier: MIT
// Device URLs: what is taken as a URL, what each part becomes, and the
// reason given for each kind of bad URL.
#include <gtest/gtest.h>

#include "network/remote_error.hpp"
#include "network/remote_url.hpp"

namespace {

using namespace velmo::network;

// Checks the reading of device URLs on strings alone, with tables of good and bad ones.
// parse_remote_url either returns the parts or throws a RemoteError, whose kind, full message and
// exit code are all compared. is_remote_device looks only at the shape of the string, so a URL it
// accepts may still be refused by the parser.
struct Good {
    const char* url;
    Scheme scheme;
    bool tls;
    const char* host;
    uint16_t port;
    const char* address;
};

TEST(Url, ReadsSchemeHostAndPort) {
    const Good cases[] = {
        {"tcp://127.0.0.1:4000", Scheme::Tcp, false, "127.0.0.1", 4000, "127.0.0.1:4000"},
        {"rfc2217://lab-pi:2001", Scheme::Rfc2217, false, "lab-pi", 2001, "lab-pi:2001"},
        {"RFC2217://lab-pi.example:1", Scheme::Rfc2217, false, "lab-pi.example", 1,
         "lab-pi.example:1"},
        {"tcp://[::1]:65535", Scheme::Tcp, false, "::1", 65535, "[::1]:65535"},
        {"tls://lab-pi:4000", Scheme::Tcp, true, "lab-pi", 4000, "lab-pi:4000"},
        {"RFC2217+TLS://[2001:db8::7]:4001", Scheme::Rfc2217, true, "2001:db8::7", 4001,
         "[2001:db8::7]:4001"},
    };
    for (const Good& c : cases) {
        SCOPED_TRACE(c.url);
        const RemoteUrl url = parse_remote_url(c.url);
        EXPECT_EQ(url.scheme, c.scheme);
        EXPECT_EQ(url.tls, c.tls);
        EXPECT_EQ(url.host, c.host);
        EXPECT_EQ(url.port, c.port);
        EXPECT_EQ(url.address(), c.address);
        // is_tls_device takes the unparsed string and must agree with the parsed flag.
        EXPECT_EQ(is_tls_device(c.url), c.tls);
    }
}

TEST(Url, SaysWhatIsWrongWithABadOne) {
    // The large ports guard against wrapping: cut to 16 bits, 655350 would become 65526 and look
    // valid, while 99999999999 does not fit in 32 bits either.
    const std::pair<const char*, const char*> cases[] = {
        {"host:4000", "it has no scheme"},
        {"ssh://host:22", "the scheme 'ssh' is not known"},
        {"tls+rfc2217://host:22", "the scheme 'tls+rfc2217' is not known"},
        {"tls://host", "the port is missing"},
        {"tcp://host", "the port is missing"},
        {"tcp://host:", "the port is missing"},
        {"tcp://:4000", "the host is missing"},
        {"tcp://host:0", "the port must be 1 to 65535"},
        {"tcp://host:65536", "the port must be 1 to 65535"},
        {"tcp://host:99999999999", "the port must be 1 to 65535"},
        {"tcp://host:655350", "the port must be 1 to 65535"},
        {"tcp://host:65535000", "the port must be 1 to 65535"},
        {"tcp://host:40a0", "the port '40a0' is not a number"},
        {"tcp://host:-1", "the port '-1' is not a number"},
        {"tcp://host:4000/", "it has a path after the port"},
        {"rfc-2217://host:4000", "the scheme 'rfc-2217' is not known"},
        {"tcp://::1:4000", "an IPv6 address is written [ADDRESS]:PORT"},
        {"tcp://[::1]4000", "an IPv6 address is written [ADDRESS]:PORT"},
        {"tcp://[::1]", "an IPv6 address is written [ADDRESS]:PORT"},
        {"tcp://[::1:4000", "an IPv6 address is written [ADDRESS]:PORT"},
    };
    for (const auto& [url, why] : cases) {
        SCOPED_TRACE(url);
        try {
            parse_remote_url(url);
            // Reached only when nothing was thrown, which means the bad URL was accepted.
            ADD_FAILURE() << "taken";
        } catch (const RemoteError& e) {
            EXPECT_EQ(e.failure(), RemoteFailure::BadUrl);
            // The whole message is compared, so the reason in the table must be its exact end and
            // the URL must be quoted as given.
            EXPECT_EQ(e.message(),
                      "'" + std::string(url) + "' is not a device on another machine: " + why);
            EXPECT_EQ(exit_code(e.failure()), 2) << "a bad URL is a usage error";
        }
    }
}

TEST(Url, OnlySchemeColonSlashSlashMakesAUrl) {
    EXPECT_TRUE(is_remote_device("tcp://host:1"));
    EXPECT_TRUE(is_remote_device("ssh://host:1")) << "so that it is refused as a URL, not a path";
    EXPECT_TRUE(is_remote_device("rfc-2217://host:1")) << "a scheme may hold a '-'";
    EXPECT_FALSE(is_remote_device("/dev/ttyUSB0"));
    // It contains "://", but what stands before it starts with a dot and holds a slash, so it
    // stays a path. The next one has nothing before the colon.
    EXPECT_FALSE(is_remote_device("./odd://name"));
    EXPECT_FALSE(is_remote_device("://host:1"));
    EXPECT_FALSE(is_tls_device("/dev/ttyUSB0"));
    // An unknown scheme gives a plain false here, though parse_remote_url throws on it.
    EXPECT_FALSE(is_tls_device("ssh://host:1"));
}

} // namespace
