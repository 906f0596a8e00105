// SPDX-License-Identifier: MIT
// TLS through GnuTLS: the checks of the server's certificate, and a
// non-blocking session for the bridge.
#include "tls.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <poll.h>
#include <sys/socket.h>

#include "remote_error.hpp"

namespace velmo::network {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kPinPrefix = "sha256:";
constexpr const char* kPinHint =
    "give sha256: and the 64 hex digits of the SHA-256 fingerprint of ser2net's certificate, "
    "as openssl x509 -noout -fingerprint -sha256 -in CERTIFICATE prints them";
// Names of the certificate quoted in a message, at most.
constexpr std::size_t kNamesShown = 3;

// One object for the whole process, made on first use. set_tls_checks() replaces its contents in
// place, so a reference from tls_checks() shows the new ones.
TlsChecks& checks_of_the_command() {
    static TlsChecks checks;
    return checks;
}

// Returns -1 for anything else, which parse_pin() uses to refuse a character before it converts
// any.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
    return -1;
}

std::string quoted_option(std::string_view option, std::string_view value) {
    return std::string(option) + " '" + std::string(value) + "'";
}

// Whether the file holds a certificate GnuTLS reads; throws BadCheck.
void check_ca_file(const std::string& file) {
    const std::string option = quoted_option("--ca", file);
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw bad_check(option, std::string("cannot read it: ") + std::strerror(errno),
                        "give the PEM file of the authority that signed ser2net's certificate");
    }
    // The whole file is read first because GnuTLS imports from memory. The extra parentheses
    // around the first iterator keep this from being parsed as a function declaration.
    const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    gnutls_x509_crt_t* list = nullptr;
    unsigned count = 0;
    const gnutls_datum_t data{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                              static_cast<unsigned>(pem.size())};
    const int read = gnutls_x509_crt_list_import2(&list, &count, &data, GNUTLS_X509_FMT_PEM, 0);
    // The import allocates both the certificates and the array that holds them. Both are released
    // before the result is judged, so the exception below leaks nothing; only the count is needed
    // from here on.
    for (unsigned i = 0; i < count; ++i) gnutls_x509_crt_deinit(list[i]);
    gnutls_free(list);
    if (read < 0 || count == 0) {
        throw bad_check(option, "it holds no certificate in PEM",
                        "give the PEM file of the authority that signed ser2net's certificate");
    }
}

bool is_address(const std::string& host) {
    unsigned char ignored[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), ignored) == 1 ||
           inet_pton(AF_INET6, host.c_str(), ignored) == 1;
}

// GnuTLS writes with this, so that a connection the server closed gives an
// error here, not SIGPIPE.
ssize_t push(gnutls_transport_ptr_t fd, const void* data, size_t size) {
    // The descriptor travels as an integer inside the pointer. MSG_DONTWAIT makes a full socket
    // buffer return an error at once, which GnuTLS reports as GNUTLS_E_AGAIN.
    return send(static_cast<int>(reinterpret_cast<intptr_t>(fd)), data, size,
                MSG_NOSIGNAL | MSG_DONTWAIT);
}

std::string seconds_text(std::chrono::milliseconds wait) {
    const auto ms = wait.count();
    // Tenths are cut off, not rounded: 3000 ms gives "3.0 s" and 1250 ms gives "1.2 s".
    return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + " s";
}

int milliseconds_until(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A deadline already past must give 0, since poll() takes a negative time-out as waiting
    // without end.
    return std::max<int>(0, static_cast<int>(left.count()));
}

struct Datum {
    // Holds text that GnuTLS allocates, so that it is freed with GnuTLS's own function on every
    // way out.
    gnutls_datum_t d{nullptr, 0};
    ~Datum() { gnutls_free(d.data); }
};

std::string hex(const unsigned char* bytes, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0xF];
    }
    return out;
}

} // namespace

// ---- The checks asked for ------------------------------------------------------

Fingerprint parse_pin(std::string_view pin) {
    const std::string option = quoted_option("--pin", pin);
    // substr() shortens to what is there, so a pin shorter than the prefix fails the comparison
    // instead of throwing. Once the prefix matches, the substr() after it is in range as well.
    std::string prefix(pin.substr(0, kPinPrefix.size()));
    std::transform(prefix.begin(), prefix.end(), prefix.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (prefix != kPinPrefix) throw bad_check(option, "a pin starts with sha256:", kPinHint);
    std::string digits;
    for (const char c : pin.substr(kPinPrefix.size())) {
        // Colons are skipped wherever they stand, so both "AB:CD" and "abcd" are read alike.
        if (c == ':') continue;
        if (hex_value(c) < 0)
            throw bad_check(option, "'" + std::string(1, c) + "' is no hex digit", kPinHint);
        digits += c;
    }
    Fingerprint out{};
    // This must come before the conversion, which reads two digits for each of the fingerprint's
    // bytes without testing the length again.
    if (digits.size() != 2 * out.size()) {
        throw bad_check(option,
                        "it has " + std::to_string(digits.size()) + " hex digits, not " +
                            std::to_string(2 * out.size()),
                        kPinHint);
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
        // The first digit is the high half: "a3" becomes 10 << 4 | 3, which is 163.
        out[i] = static_cast<uint8_t>(hex_value(digits[2 * i]) << 4 | hex_value(digits[2 * i + 1]));
    }
    return out;
}

std::string pin_text(const Fingerprint& fingerprint) {
    return std::string(kPinPrefix) + hex(fingerprint.data(), fingerprint.size());
}

TlsChecks tls_checks_of(const std::optional<std::string>& ca_file,
                        const std::vector<std::string>& pins) {
    TlsChecks checks;
    if (ca_file) {
        // An empty name must not get through, because an empty ca_file means elsewhere that the
        // system's authorities are used.
        if (ca_file->empty()) throw bad_check("--ca ''", "it names no file", "give a PEM file");
        check_ca_file(*ca_file);
        checks.ca_file = *ca_file;
    }
    // One malformed pin throws and no checks are returned, not even the ones already read.
    for (const std::string& pin : pins) checks.pins.push_back(parse_pin(pin));
    return checks;
}

void set_tls_checks(TlsChecks checks) { checks_of_the_command() = std::move(checks); }

const TlsChecks& tls_checks() { return checks_of_the_command(); }

void refuse_checks_without_tls(const std::string& device) {
    const TlsChecks& checks = tls_checks();
    // Without checks any device passes, so a plain line needs no TLS options. A check given for a
    // line that could not apply it is an error, not silently ignored.
    if (!checks.any() || is_tls_device(device)) return;
    // When both options were given, the message names --ca.
    const std::string option = checks.ca_file.empty() ? "--pin" : "--ca";
    throw bad_check(option, "it checks a device behind TLS, and " + device + " is not one",
                    "give tls://HOST:PORT or rfc2217+tls://HOST:PORT, or leave " + option + " out");
}

// ---- The session -----------------------------------------------------------------

struct TlsSession::State {
    // These are references, so the URL and the checks must outlive every use of this State, the
    // certificate callback included.
    const RemoteUrl& url;
    const TlsChecks& checks;
    gnutls_certificate_credentials_t credentials = nullptr;
    gnutls_session_t session = nullptr;
    // Why the server's certificate was not taken, and what to try; empty
    // while it was.
    std::string distrust;
    // Both texts are written during the handshake by verify() and its helpers. A non-empty
    // distrust makes verify() fail and handshake() throw the untrusted error.
    std::string distrust_hint;

    State(const RemoteUrl& u, const TlsChecks& c) : url(u), checks(c) {}
    ~State() {
        // The session goes first, because it refers to the credentials set on it. Either may still
        // be null if set_up() threw halfway.
        if (session != nullptr) gnutls_deinit(session);
        if (credentials != nullptr) gnutls_certificate_free_credentials(credentials);
    }

    [[noreturn]] void fail(const std::string& why) const { throw no_tls(url.address(), why); }

    void set_up(int fd) {
        if (gnutls_certificate_allocate_credentials(&credentials) < 0) fail("out of memory");
        // Both calls return the number of certificates taken, or a negative error.
        const int trusted = checks.ca_file.empty()
                                ? gnutls_certificate_set_x509_system_trust(credentials)
                                : gnutls_certificate_set_x509_trust_file(
                                      credentials, checks.ca_file.c_str(), GNUTLS_X509_FMT_PEM);
        // The file may have changed since it was first checked, or the checks may have been built
        // without tls_checks_of(). Finding no system authorities does not stop here: the server's
        // certificate then fails for want of a known signer, and the hint suggests --ca.
        if (trusted <= 0 && !checks.ca_file.empty()) {
            throw bad_check(quoted_option("--ca", checks.ca_file), "it holds no certificate",
                            "give the PEM file of the authority that signed ser2net's "
                            "certificate");
        }
        // GnuTLS calls this during the handshake, once the server's certificate is there. A lambda
        // used as a C callback cannot capture, so it finds the State through the session pointer,
        // which must be set before the handshake starts.
        gnutls_certificate_set_verify_function(credentials, [](gnutls_session_t s) {
            return static_cast<State*>(gnutls_session_get_ptr(s))->verify();
        });
        if (gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_NONBLOCK) < 0) fail("out of memory");
        gnutls_session_set_ptr(session, this);
        if (gnutls_set_default_priority(session) < 0 ||
            gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials) < 0) {
            fail("GnuTLS cannot be set up");
        }
        // The server name extension carries DNS names only, so an address is not sent. verify()
        // still compares the certificate with the host in either case.
        if (!is_address(url.host)) {
            gnutls_server_name_set(session, GNUTLS_NAME_DNS, url.host.data(), url.host.size());
        }
        gnutls_transport_set_int(session, fd);
        // Only the sending half is replaced; GnuTLS goes on receiving from the descriptor with its
        // own function.
        gnutls_transport_set_push_function(session, push);
    }

    // ---- The checks, run inside the handshake ----

    int verify() {
        unsigned status = 0;
        // Asks for a certificate that fits the host of the URL and is meant for a server. Both
        // strings end in a null character, so their sizes are left at 0.
        gnutls_typed_vdata_st data[] = {
            {GNUTLS_DT_DNS_HOSTNAME,
             reinterpret_cast<unsigned char*>(const_cast<char*>(url.host.c_str())), 0},
            {GNUTLS_DT_KEY_PURPOSE_OID,
             reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_SERVER)), 0},
        };
        const int checked = gnutls_certificate_verify_peers(session, data, 2, &status);
        // A negative result means the check could not be made at all; a check that was made and
        // failed returns 0 with bits set in status.
        if (checked < 0) {
            distrust =
                std::string("its certificate could not be checked: ") + gnutls_strerror(checked);
            distrust_hint = "does ser2net's ssl accepter have a certificate?";
        } else if (status != 0) {
            explain(status);
        } else if (!checks.pins.empty()) {
            check_pins();
        }
        // Any non-zero value makes gnutls_handshake() fail, so no application data is exchanged
        // with a server that did not pass.
        return distrust.empty() ? 0 : GNUTLS_E_CERTIFICATE_ERROR;
    }

    gnutls_x509_crt_t server_certificate() const {
        // The first entry of the chain is the server's own certificate, in DER. The caller owns
        // the result and must deinitialise it; null means there was none or it could not be read.
        unsigned count = 0;
        const gnutls_datum_t* chain = gnutls_certificate_get_peers(session, &count);
        gnutls_x509_crt_t crt = nullptr;
        if (chain == nullptr || count == 0 || gnutls_x509_crt_init(&crt) < 0) return nullptr;
        if (gnutls_x509_crt_import(crt, &chain[0], GNUTLS_X509_FMT_DER) < 0) {
            gnutls_x509_crt_deinit(crt);
            return nullptr;
        }
        return crt;
    }

    // The host names and addresses the certificate is for, or its common name.
    std::string names_of_certificate() const {
        gnutls_x509_crt_t crt = server_certificate();
        if (crt == nullptr) return "";
        std::vector<std::string> names;
        for (unsigned i = 0;; ++i) {
            char name[256];
            // The call overwrites size with the length of the name, so it has to be reset for each
            // entry.
            size_t size = sizeof name;
            const int type = gnutls_x509_crt_get_subject_alt_name(crt, i, name, &size, nullptr);
            if (type == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
            if (type == GNUTLS_SAN_DNSNAME) names.emplace_back(name, size);
            // An address is stored as raw bytes, 4 for IPv4 and 16 for IPv6, and is turned into
            // text for the message.
            if (type == GNUTLS_SAN_IPADDRESS && (size == 4 || size == 16)) {
                char text[INET6_ADDRSTRLEN];
                if (inet_ntop(size == 4 ? AF_INET : AF_INET6, name, text, sizeof text)) {
                    names.emplace_back(text);
                }
            }
        }
        // The common name serves only when the certificate lists no DNS name or address of its
        // own.
        if (names.empty()) {
            char name[256];
            size_t size = sizeof name;
            if (gnutls_x509_crt_get_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, 0, name,
                                              &size) == 0) {
                names.emplace_back(name, size);
            }
        }
        gnutls_x509_crt_deinit(crt);
        std::string text;
        // Four names a, b, c and d give "a, b, c, ...".
        for (std::size_t i = 0; i < std::min(names.size(), kNamesShown); ++i) {
            text += (i == 0 ? "" : ", ") + names[i];
        }
        if (names.size() > kNamesShown) text += ", ...";
        return text;
    }

    void explain(unsigned status) {
        const std::string authority = checks.ca_file.empty() ? "an authority this machine trusts"
                                                             : "the authority of " + checks.ca_file;
        // One row for each failure that has its own wording. The order matters: reasons are joined
        // in it, and the hint comes from the first row that applies.
        struct Reason {
            unsigned bit;
            std::string why;
            std::string hint;
        };
        // Empty when the certificate cannot be read or holds no name; the text then says "another
        // name".
        const std::string names = names_of_certificate();
        const Reason reasons[] = {
            {GNUTLS_CERT_SIGNER_NOT_FOUND, "its certificate is not signed by " + authority,
             checks.ca_file.empty()
                 ? "give --ca FILE with the authority that signed ser2net's certificate (or that "
                   "certificate itself, where it signed itself)"
                 : "is " + checks.ca_file + " the authority that signed ser2net's certificate?"},
            {GNUTLS_CERT_SIGNER_NOT_CA, "its certificate's signer is no authority",
             "give --ca FILE with the authority that signed ser2net's certificate"},
            {GNUTLS_CERT_UNEXPECTED_OWNER,
             "its certificate is for " + (names.empty() ? "another name" : names) + ", not " +
                 url.host,
             "give the device's URL with a name the certificate holds, or give ser2net a "
             "certificate for " +
                 url.host},
            {GNUTLS_CERT_EXPIRED, "its certificate has expired",
             "renew ser2net's certificate, or check the clocks of both machines"},
            {GNUTLS_CERT_NOT_ACTIVATED, "its certificate is not valid yet",
             "check the clocks of both machines"},
            {GNUTLS_CERT_REVOKED, "its certificate was revoked", "give ser2net a new certificate"},
            {GNUTLS_CERT_INSECURE_ALGORITHM, "its certificate is signed with an insecure algorithm",
             "give ser2net a certificate signed with SHA-256 or better"},
            {GNUTLS_CERT_SIGNATURE_FAILURE, "its certificate's signature does not hold",
             "check that this is the machine you mean"},
            {GNUTLS_CERT_PURPOSE_MISMATCH, "its certificate is not one for a server",
             "give ser2net a server certificate"},
        };
        for (const Reason& r : reasons) {
            // Several bits may be set at once. A certificate that is both expired and for another
            // host gives both reasons, joined by "; ", with the hint about the name, as that row
            // comes first.
            if ((status & r.bit) == 0) continue;
            distrust += (distrust.empty() ? "" : "; ") + r.why;
            if (distrust_hint.empty()) distrust_hint = r.hint;
        }
        // Reached when none of the bits set has a row above; GnuTLS then words the reason itself.
        if (distrust.empty()) {
            Datum text;
            gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text.d, 0);
            distrust = "its certificate failed a check: " +
                       std::string(reinterpret_cast<const char*>(text.d.data), text.d.size);
            distrust_hint = "check that this is the machine you mean";
        }
    }

    void check_pins() {
        unsigned count = 0;
        const gnutls_datum_t* chain = gnutls_certificate_get_peers(session, &count);
        Fingerprint got{};
        // The hash is taken over the certificate's DER bytes as the server sent them, which is
        // also what openssl's fingerprint covers. If it cannot be taken, the certificate is
        // refused.
        if (chain == nullptr || count == 0 ||
            gnutls_hash_fast(GNUTLS_DIG_SHA256, chain[0].data, chain[0].size, got.data()) < 0) {
            distrust = "its certificate's fingerprint cannot be taken";
            distrust_hint = "check that this is the machine you mean";
            return;
        }
        // One match among the pins is enough, so an old and a new certificate can be pinned
        // together.
        if (std::find(checks.pins.begin(), checks.pins.end(), got) != checks.pins.end()) return;
        distrust = "its certificate's fingerprint is " + pin_text(got) + ", not the one pinned";
        distrust_hint = "if ser2net's certificate was renewed there, pin the new one";
    }

    // ---- The handshake ----

    void handshake(int fd, std::chrono::milliseconds wait) {
        // The deadline is fixed once for all rounds, so a server that answers in small pieces
        // cannot stretch the wait.
        const auto deadline = Clock::now() + wait;
        for (;;) {
            const int r = gnutls_handshake(session);
            if (r == GNUTLS_E_SUCCESS) return;
            // This must come before the test for fatal errors: a refused certificate also ends the
            // handshake with an error, and the general message would hide the reason and the hint.
            if (!distrust.empty()) throw untrusted(url.address(), distrust, distrust_hint);
            if (r != GNUTLS_E_AGAIN && r != GNUTLS_E_INTERRUPTED && gnutls_error_is_fatal(r)) {
                fail(handshake_error(r));
            }
            // GnuTLS reports 1 when it was stopped while writing and 0 while reading. Waiting for
            // the wrong one could use up the time although the handshake could go on.
            const short events = gnutls_record_get_direction(session) == 1 ? POLLOUT : POLLIN;
            pollfd p{fd, events, 0};
            const int ready = poll(&p, 1, milliseconds_until(deadline));
            if (ready == 0) fail("no answer to the TLS handshake within " + seconds_text(wait));
        }
    }

    static std::string handshake_error(int error) {
        switch (error) {
        case GNUTLS_E_PREMATURE_TERMINATION:
        case GNUTLS_E_PULL_ERROR:
        case GNUTLS_E_PUSH_ERROR:
            return "the server closed the connection during the TLS handshake";
        // A port that sends plain bytes lands here, since its first bytes do not make a valid TLS
        // record header.
        case GNUTLS_E_UNEXPECTED_PACKET_LENGTH:
        case GNUTLS_E_UNSUPPORTED_VERSION_PACKET:
        case GNUTLS_E_UNEXPECTED_PACKET:
            return "the server does not speak TLS there";
        default:
            return std::string("the TLS handshake failed: ") + gnutls_strerror(error);
        }
    }
};

TlsSession::TlsSession(int fd, const RemoteUrl& url, const TlsChecks& checks,
                       std::chrono::milliseconds wait)
    : state_(std::make_unique<State>(url, checks)) {
    // If either step throws, the destructor of TlsSession does not run, but state_ is already
    // built and releases the session and the credentials. The descriptor is not closed here.
    state_->set_up(fd);
    state_->handshake(fd, wait);
}

// Defined here because State is complete only in this file, and unique_ptr needs the whole type to
// delete it.
TlsSession::~TlsSession() = default;

TlsSession::Io TlsSession::receive(std::span<uint8_t> into) {
    const ssize_t n = gnutls_record_recv(state_->session, into.data(), into.size());
    // Cleared on every call, so the flag describes the latest one only.
    waits_to_write_ = false;
    if (n > 0) return {Status::Done, static_cast<std::size_t>(n)};
    // Zero means that the server ended the session in order; a fatal error below gives the same
    // Closed.
    if (n == 0) return {Status::Closed};
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
        // Even a receive can be held up by something TLS itself has to write. The flag tells the
        // caller to wait until the socket takes output, not for input.
        waits_to_write_ = gnutls_record_get_direction(state_->session) == 1;
        return {Status::WouldBlock};
    }
    // A warning (a renegotiation the server asks for, say) leaves the session as it was.
    return gnutls_error_is_fatal(static_cast<int>(n)) ? Io{Status::Closed} : Io{Status::WouldBlock};
}

TlsSession::Io TlsSession::send(std::span<const uint8_t> bytes) {
    // GnuTLS keeps the record of a send that would block and finishes it
    // when called again with nothing new.
    const bool again = in_flight_ > 0;
    // If a send of 100 bytes would block, in_flight_ becomes 100, and the next call finishes that
    // record and ignores its own argument. The caller must therefore keep the bytes until Done,
    // then drop as many as the count says.
    const std::size_t size = again ? in_flight_ : bytes.size();
    const ssize_t n = again ? gnutls_record_send(state_->session, nullptr, 0)
                            : gnutls_record_send(state_->session, bytes.data(), size);
    waits_to_write_ = false;
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
        in_flight_ = size;
        waits_to_write_ = gnutls_record_get_direction(state_->session) == 1;
        return {Status::WouldBlock};
    }
    in_flight_ = 0;
    if (n < 0) return {Status::Closed};
    return {Status::Done, static_cast<std::size_t>(n)};
}

// These bytes have already left the socket, so poll() would not announce them. Ask this before
// waiting for input, or they could lie unread until more arrives.
bool TlsSession::has_buffered() const { return gnutls_record_check_pending(state_->session) > 0; }

bool TlsSession::say_goodbye() {
    // Tells the server that nothing more will be sent, without waiting for its own goodbye. False
    // means that the call has to be repeated once the socket is ready; an error counts as
    // finished, since repeating would not help.
    const int r = gnutls_bye(state_->session, GNUTLS_SHUT_WR);
    return r != GNUTLS_E_AGAIN && r != GNUTLS_E_INTERRUPTED;
}

} // namespace velmo::network
