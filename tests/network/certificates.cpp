// SPDX-License-Identifier: MIT
#include "certificates.hpp"

#include <arpa/inet.h>
#include <cstring>
#include <ctime>
#include <fstream>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <stdexcept>

namespace velmo::test::network {

namespace {

// Makes P-256 keys and X.509 certificates with GnuTLS and leaves them as PEM files in the caller's
// folder. A certificate gets its fields first, then its signature, which covers them, and only
// then is it exported. An authority's private key stays in memory and signs what is issued; a
// server's key goes to disk beside its certificate. One serial counter runs through authorities,
// issued and self-signed certificates alike. A GnuTLS call that fails ends the work with a
// std::runtime_error.
constexpr time_t kHour = 3600;
constexpr time_t kDay = 24 * kHour;

// GnuTLS reports errors as negative codes, so zero and positive results pass. `what` names the
// step in front of the library's own text.
void must(int result, const char* what) {
    if (result < 0) throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(result));
}

// Owns its handle: a copy would release the same key twice, hence none is allowed.
struct Key {
    gnutls_x509_privkey_t key = nullptr;
    Key() {
        must(gnutls_x509_privkey_init(&key), "a key");
        // The bits argument carries the curve here, packed by the macro, instead of a key length.
        must(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                                          GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
             "a key");
    }
    ~Key() { gnutls_x509_privkey_deinit(key); }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
};

struct Certificate {
    gnutls_x509_crt_t crt = nullptr;
    Certificate() { must(gnutls_x509_crt_init(&crt), "a certificate"); }
    ~Certificate() { gnutls_x509_crt_deinit(crt); }
    Certificate(const Certificate&) = delete;
    Certificate& operator=(const Certificate&) = delete;
};

void write_datum(const fs::path& file, const gnutls_datum_t& d) {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(d.data), d.size);
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::string write_certificate(const fs::path& file, const Certificate& c) {
    gnutls_datum_t pem{};
    must(gnutls_x509_crt_export2(c.crt, GNUTLS_X509_FMT_PEM, &pem), "exporting a certificate");
    write_datum(file, pem);
    gnutls_free(pem.data);
    return file.string();
}

std::string write_key(const fs::path& file, const Key& k) {
    gnutls_datum_t pem{};
    // No password and the plain flag leave the PKCS #8 file unencrypted, so a server can load it
    // without asking for one.
    must(gnutls_x509_privkey_export2_pkcs8(k.key, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN,
                                           &pem),
         "exporting a key");
    write_datum(file, pem);
    gnutls_free(pem.data);
    return file.string();
}

// The certificate with the last byte of its signature changed, which
// leaves it well formed.
std::string write_tampered(const fs::path& file, const Certificate& c) {
    gnutls_datum_t der{};
    must(gnutls_x509_crt_export2(c.crt, GNUTLS_X509_FMT_DER, &der), "exporting a certificate");
    // The signature is the last element of a certificate's DER, so flipping the lowest bit of the
    // last byte (0x5a becomes 0x5b) touches neither the lengths nor the signed fields.
    der.data[der.size - 1] ^= 0x01;
    gnutls_datum_t pem{};
    const int encoded = gnutls_pem_base64_encode2("CERTIFICATE", &der, &pem);
    // Released before the result is checked, as must() may throw.
    gnutls_free(der.data);
    must(encoded, "encoding a certificate");
    write_datum(file, pem);
    gnutls_free(pem.data);
    return file.string();
}

// The fingerprint covers the whole DER certificate, signature included. Each byte gives two
// lowercase digits, high half first: 0xa3 becomes "a3", so a pin is 7 + 64 = 71 characters long.
std::string pin_of(const Certificate& c) {
    unsigned char digest[32];
    size_t size = sizeof digest;
    must(gnutls_x509_crt_get_fingerprint(c.crt, GNUTLS_DIG_SHA256, digest, &size), "a fingerprint");
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string pin = "sha256:";
    for (std::size_t i = 0; i < size; ++i) {
        pin += kDigits[digest[i] >> 4];
        pin += kDigits[digest[i] & 0xF];
    }
    return pin;
}

// The fields every certificate here has; `authority` for the one that signs.
void describe(const Certificate& c, const Key& k, const std::string& common_name, Validity validity,
              bool authority) {
    // Counts through the whole process, so certificates of one issuer differ in serial. It is
    // written as two bytes, high byte first: 258 gives 01 02. After 65536 certificates the numbers
    // repeat.
    static unsigned serial = 1;
    const unsigned char number[] = {static_cast<unsigned char>(serial >> 8),
                                    static_cast<unsigned char>(serial)};
    ++serial;
    const time_t now = std::time(nullptr);
    // Start and end are chosen by the same cases and must be changed together: each start has to
    // lie before its end, with the present inside the span for Current only.
    const time_t start = validity == Validity::Expired       ? now - 3 * kDay
                         : validity == Validity::NotYetValid ? now + kDay
                                                             : now - kHour;
    const time_t end = validity == Validity::Expired       ? now - kDay
                       : validity == Validity::NotYetValid ? now + 2 * kDay
                                                           : now + kDay;
    // Constraints, key usage, key ids and alternative names are extensions, which only version 3
    // allows.
    must(gnutls_x509_crt_set_version(c.crt, 3), "the version");
    must(gnutls_x509_crt_set_serial(c.crt, number, sizeof number), "the serial");
    must(gnutls_x509_crt_set_activation_time(c.crt, start), "the start");
    must(gnutls_x509_crt_set_expiration_time(c.crt, end), "the end");
    must(gnutls_x509_crt_set_dn_by_oid(c.crt, GNUTLS_OID_X520_COMMON_NAME, 0, common_name.data(),
                                       static_cast<unsigned>(common_name.size())),
         "the name");
    must(gnutls_x509_crt_set_key(c.crt, k.key), "the key");
    // -1 sets no limit on the length of the chain.
    must(gnutls_x509_crt_set_basic_constraints(c.crt, authority ? 1 : 0, -1), "the constraints");
    must(gnutls_x509_crt_set_key_usage(c.crt, authority
                                                  ? GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN
                                                  : GNUTLS_KEY_DIGITAL_SIGNATURE),
         "the usage");
    unsigned char id[64];
    size_t id_size = sizeof id;
    // Derived from the public key, so the key must be set by now. id_size goes in as the buffer's
    // room and comes out as the id's length.
    must(gnutls_x509_crt_get_key_id(c.crt, 0, id, &id_size), "the key id");
    must(gnutls_x509_crt_set_subject_key_id(c.crt, id, id_size), "the key id");
}

void name_server(const Certificate& c, const std::vector<std::string>& names,
                 Use use = Use::Server) {
    must(gnutls_x509_crt_set_key_purpose_oid(
             c.crt, use == Use::Server ? GNUTLS_KP_TLS_WWW_SERVER : GNUTLS_KP_TLS_WWW_CLIENT, 0),
         "the purpose");
    for (const std::string& name : names) {
        unsigned char address[16];
        if (inet_pton(AF_INET, name.c_str(), address) == 1) {
            must(gnutls_x509_crt_set_subject_alt_name(c.crt, GNUTLS_SAN_IPADDRESS, address, 4,
                                                      GNUTLS_FSAN_APPEND),
                 "an address");
        } else if (inet_pton(AF_INET6, name.c_str(), address) == 1) {
            must(gnutls_x509_crt_set_subject_alt_name(c.crt, GNUTLS_SAN_IPADDRESS, address, 16,
                                                      GNUTLS_FSAN_APPEND),
                 "an address");
        } else {
            must(gnutls_x509_crt_set_subject_alt_name(c.crt, GNUTLS_SAN_DNSNAME, name.data(),
                                                      static_cast<unsigned>(name.size()),
                                                      GNUTLS_FSAN_APPEND),
                 "a name");
        }
    }
}

} // namespace

struct TestAuthority::Keys {
    Key key;
    Certificate certificate;
};

TestAuthority::TestAuthority(const fs::path& dir, const std::string& stem, Signer signer)
    : dir_(dir), keys_(std::make_unique<Keys>()) {
    // Without Signer::Authority the certificate denies being an authority, yet it signs in just
    // the same way, so issue() still works.
    describe(keys_->certificate, keys_->key, stem + " test authority", Validity::Current,
             signer == Signer::Authority);
    must(gnutls_x509_crt_sign2(keys_->certificate.crt, keys_->certificate.crt, keys_->key.key,
                               GNUTLS_DIG_SHA256, 0),
         "signing the authority");
    certificate_ = write_certificate(dir / (stem + "-ca.pem"), keys_->certificate);
}

// Defined here, where Keys is complete, as unique_ptr needs that to delete it.
TestAuthority::~TestAuthority() = default;

Issued TestAuthority::issue(const std::string& stem, const std::vector<std::string>& names,
                            Validity validity, Use use, Signing signing) const {
    Key key;
    Certificate c;
    describe(c, key, names.empty() ? stem : names.front(), validity, false);
    name_server(c, names, use);
    unsigned char id[64];
    size_t id_size = sizeof id;
    // Copies the signer's subject key id, set by describe(), so that a verifier can find the
    // issuer by its key. It has to be in place before the signing below.
    must(gnutls_x509_crt_get_subject_key_id(keys_->certificate.crt, id, &id_size, nullptr),
         "the authority's key id");
    must(gnutls_x509_crt_set_authority_key_id(c.crt, id, id_size), "the authority's key id");
    must(gnutls_x509_crt_sign2(c.crt, keys_->certificate.crt, keys_->key.key, GNUTLS_DIG_SHA256, 0),
         "signing");
    const fs::path file = dir_ / (stem + ".pem");
    // A tampered certificate gets an empty pin: only the exported bytes are changed, so pin_of(c)
    // would name the intact certificate in memory, not the file. A second call with the same stem
    // overwrites both files.
    return {{write_key(dir_ / (stem + ".key"), key),
             signing == Signing::Tampered ? write_tampered(file, c) : write_certificate(file, c)},
            signing == Signing::Tampered ? "" : pin_of(c)};
}

Issued self_signed(const fs::path& dir, const std::string& stem,
                   const std::vector<std::string>& names) {
    Key key;
    Certificate c;
    describe(c, key, names.empty() ? stem : names.front(), Validity::Current, false);
    name_server(c, names);
    // Subject and issuer are the same certificate, though describe() marked it as no authority.
    must(gnutls_x509_crt_sign2(c.crt, c.crt, key.key, GNUTLS_DIG_SHA256, 0), "signing");
    return {{write_key(dir / (stem + ".key"), key), write_certificate(dir / (stem + ".pem"), c)},
            pin_of(c)};
}

} // namespace velmo::test::network
