// SPDX-License-Identifier: MIT
// Test support for devices behind TLS: an authority of the test's own and the
// server certificates it signs, made with GnuTLS as PEM files in the test's
// temporary folder, for ser2net's ssl accepter and velmo's --ca and --pin.
#ifndef VELMO_TEST_NETWORK_CERTIFICATES_HPP
#define VELMO_TEST_NETWORK_CERTIFICATES_HPP

#include <memory>
#include <string>
#include <vector>

#include "rig.hpp"

namespace velmo::test::network {

enum class Validity {
    Current,     // from an hour ago to a day from now
    Expired,     // ended yesterday
    NotYetValid, // starts tomorrow
};

// What a certificate's key may be used for.
enum class Use {
    Server,
    ClientOnly,
};

// How the authority signs a certificate.
enum class Signing {
    Sha256,
    Tampered, // SHA-256, then a byte of the signature changed
};

// A server's key and certificate, and the pin that names the certificate
// ("sha256:HEX").
struct Issued {
    ServerKey files;
    std::string pin;
};

// What the certificate that signs says of itself.
enum class Signer {
    Authority,
    NoAuthority, // a certificate for signing data, not certificates
};

class TestAuthority {
  public:
    // A new authority, its certificate in DIR/STEM-ca.pem.
    TestAuthority(const fs::path& dir, const std::string& stem, Signer signer = Signer::Authority);
    ~TestAuthority();
    TestAuthority(const TestAuthority&) = delete;
    TestAuthority& operator=(const TestAuthority&) = delete;

    // The authority's certificate, for --ca.
    const std::string& certificate() const { return certificate_; }

    // A server certificate for `names` (host names, and IPv4 or IPv6
    // addresses), in DIR/STEM.key and DIR/STEM.pem. With no names it holds
    // STEM as its common name only.
    Issued issue(const std::string& stem, const std::vector<std::string>& names,
                 Validity validity = Validity::Current, Use use = Use::Server,
                 Signing signing = Signing::Sha256) const;

  private:
    struct Keys;
    fs::path dir_;
    std::string certificate_;
    std::unique_ptr<Keys> keys_;
};

// A server certificate that signed itself, as a server's own tool makes one.
Issued self_signed(const fs::path& dir, const std::string& stem,
                   const std::vector<std::string>& names);

} // namespace velmo::test::network

#endif
