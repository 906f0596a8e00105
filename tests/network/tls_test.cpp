// SPDX-License-Identifier: MIT
// Devices behind TLS: real ser2net on 127.0.0.1 with gensio's ssl accepter,
// keyed with certificates the test makes itself. The tool sends and receives
// every kind of record through tls:// and rfc2217+tls://; each check of the
// server's certificate that fails is exit 8 with what failed, and the device
// gets nothing; options that cannot be used are exit 2 before anything
// connects.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "certificates.hpp"
#include "every_kind.hpp"
#include "network/remote_line.hpp"
#include "network/tls.hpp"
#include "process.hpp"
#include "pty_pair.hpp"
#include "record_file.hpp"
#include "rig.hpp"
#include "tool_rig.hpp"
#include "with_ser2net.hpp"

namespace {

using namespace velmo::test;
using namespace velmo::test::network;
using std::chrono::seconds;
using velmo::Record;
using velmo::network::RemoteError;
using velmo::network::RemoteFailure;
using velmo::network::RemoteLine;

// The tool's exit codes, written out as numbers instead of taken from its headers, so that a
// changed code fails these tests. Scripts that call the tool depend on the numbers staying as they
// are.
constexpr int kOk = 0;
constexpr int kUsage = 2;
constexpr int kCannotConnect = 8;
constexpr int kDropped = 9;

// Lower case and without colons, because that is the form pin_text gives back. It contains letters
// as well as digits, so that changing its case really makes a different text.
const std::string kHex64 = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Works on its own copy of the text. The lambda takes unsigned char because toupper is undefined
// for a negative char.
std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// "AA:BB:..." as openssl prints a fingerprint.
std::string with_colons(const std::string& hex) {
    // The colon goes before each pair but the first, so 64 digits become 32 pairs with 31 colons
    // and none at either end.
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) out += (i == 0 ? "" : ":") + hex.substr(i, 2);
    return out;
}

// ---- Pins, as --pin takes them ---------------------------------------------------

TEST(TlsPin, ReadsSha256AndHexInEitherCaseWithOrWithoutColons) {
    // The three spellings are plain, all in upper case with the prefix too, and upper-case digits
    // with colons. Each must come out in the same normal form, which is what lets pins typed
    // differently be compared.
    for (const std::string& pin :
         {"sha256:" + kHex64, "SHA256:" + upper(kHex64), "sha256:" + with_colons(upper(kHex64))}) {
        SCOPED_TRACE(pin);
        EXPECT_EQ(velmo::network::pin_text(velmo::network::parse_pin(pin)), "sha256:" + kHex64);
    }
}

TEST(TlsPin, SaysWhatIsWrongWithABadOne) {
    // The digits are cut or extended to give 62 and 66 of them, and none at all. The last two
    // cases show that a character that is no hex digit is named itself instead of a count: the one
    // with g has 64 characters, and the one with a space has 65.
    const std::pair<std::string, std::string> cases[] = {
        {"md5:" + kHex64, "a pin starts with sha256:"},
        {kHex64, "a pin starts with sha256:"},
        {"sha256:", "it has 0 hex digits, not 64"},
        {"sha256:" + kHex64.substr(2), "it has 62 hex digits, not 64"},
        {"sha256:" + kHex64 + "00", "it has 66 hex digits, not 64"},
        {"sha256:" + kHex64.substr(1) + "g", "'g' is no hex digit"},
        {"sha256: " + kHex64, "' ' is no hex digit"},
    };
    for (const auto& [pin, why] : cases) {
        SCOPED_TRACE(pin);
        try {
            velmo::network::parse_pin(pin);
            // Reached only if parse_pin returned, so a bad pin that is accepted fails the test
            // instead of passing unnoticed.
            ADD_FAILURE() << "taken";
        } catch (const RemoteError& e) {
            // The message repeats the pin exactly as it was typed, and this kind of failure has to
            // map to the usage exit code, like other options that cannot be used.
            EXPECT_EQ(e.failure(), RemoteFailure::BadCheck);
            EXPECT_EQ(e.message(), "--pin '" + pin + "': " + why);
            EXPECT_EQ(velmo::network::exit_code(e.failure()), kUsage);
        }
    }
}

// ---- Options that cannot be used: exit 2, before anything connects ----------------

struct Misuse {
    // The command and its arguments without the program itself, which tool() adds.
    std::vector<std::string> args;
    std::string err; // the start of it
};

TEST(TlsOptions, OnesThatCannotBeUsedAreExit2AndNothingConnects) {
    TempDir dir;
    // Were anything to connect, this would say so: connection refused, exit 8.
    RefusingPort closed;
    const std::string at = "127.0.0.1:" + std::to_string(closed.port());
    const std::string pin = "sha256:" + kHex64;
    const std::string not_a_certificate = dir / "notes.pem";
    write_bytes(not_a_certificate, {'h', 'i', '\n'});
    // The PEM frame of a certificate around bytes that are none.
    const std::string broken = dir / "broken.pem";
    const std::string framed =
        "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
    write_bytes(broken, Bytes(framed.begin(), framed.end()));
    // A real certificate file for the cases in which only the kind of device is wrong. With a bad
    // file there, the tool could fail for that reason and the case would prove nothing.
    const TestAuthority authority(dir.path(), "lab");
    const Misuse cases[] = {
        {{"receive", "tls://" + at, "--pin", "sha256:abc"},
         "velmo: --pin 'sha256:abc': it has 3 hex digits, not 64 (give sha256: and the 64 hex"},
        {{"send", "rfc2217+tls://" + at, "--value", "X=1", "--ca", dir / "missing.pem"},
         "velmo: --ca '" + dir / "missing.pem" + "': cannot read it: No such file or directory ("},
        {{"receive", "tls://" + at, "--ca", ""},
         "velmo: --ca '': it names no file (give a PEM file)\n"},
        {{"tap", "tls://" + at, "--ca", not_a_certificate},
         "velmo: --ca '" + not_a_certificate + "': it holds no certificate in PEM ("},
        {{"receive", "tls://" + at, "--ca", broken},
         "velmo: --ca '" + broken + "': it holds no certificate in PEM ("},
        {{"receive", "tcp://" + at, "--pin", pin},
         "velmo: --pin: it checks a device behind TLS, and tcp://" + at +
             " is not one (give tls://HOST:PORT or rfc2217+tls://HOST:PORT, or leave --pin out)\n"},
        {{"send", "rfc2217://" + at, "--value", "X=1", "--ca", authority.certificate()},
         "velmo: --ca: it checks a device behind TLS, and rfc2217://" + at + " is not one ("},
        {{"receive", dir / "no-such-port", "--ca", authority.certificate()},
         "velmo: --ca: it checks a device behind TLS, and " + dir / "no-such-port" +
             " is not one ("},
    };
    for (const Misuse& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const Finished ran = run(tool(c.args));
        // Exit 2 also shows that nothing connected, because an attempt on the closed port would
        // have ended in exit 8.
        EXPECT_EQ(ran.exit_code, kUsage) << ran.err;
        // Only the start is compared, so a case may stop inside the hint. Where the expected text
        // ends in a line break, it fixes the whole line.
        EXPECT_EQ(ran.err.substr(0, c.err.size()), c.err);
    }
}

// ---- Against ser2net behind TLS ----------------------------------------------------

class OverTls : public WithSer2net {
  protected:
    // The order of these two members matters: they are initialised as declared, and the server's
    // certificate is issued by the authority. Both need dir, which the base class has ready before
    // them.
    const TestAuthority authority{dir.path(), "lab"};
    // Holds the name and the addresses under which the tests reach ser2net, so that the check of
    // the name passes and a test can fail only for the reason it is about.
    const Issued server = authority.issue("server", {"localhost", "127.0.0.1", "::1"});
};

// tls:// and rfc2217+tls://.
class ToolOverTls : public OverTls, public testing::WithParamInterface<Accepter> {};
// Runs each TEST_P of the suite once per accepter and names the runs after the printed accepter,
// so a failure tells which of the two layers it came from.
INSTANTIATE_TEST_SUITE_P(, ToolOverTls, testing::Values(Accepter::Raw, Accepter::Rfc2217),
                         testing::PrintToStringParamName());

TEST_P(ToolOverTls, SendsEveryKindAndReceivesItBackByteIdentical) {
    // Three separate directories: the files to send, what the device stores, and what the tool
    // receives back. A file left by one step can therefore not pass for the result of another.
    const fs::path work = dir / "work";
    const fs::path device_store = dir / "store";
    const fs::path back = dir / "back";
    for (const fs::path& d : {work, device_store, back}) fs::create_directory(d);
    const std::vector<Record> kinds = every_kind();
    // The empty second argument is the place of the URL. It is filled in below, once ser2net runs
    // and its port is known.
    std::vector<std::string> send = {"send", "", "--ca", authority.certificate()};
    for (const Record& r : kinds) send.push_back(records::write_into(work, r));
    {
        // The peer comes first because ser2net is given its path. At the end of the block they are
        // taken down in reverse order, ser2net before the peer, so the second half starts with a
        // new pair.
        Peer receiver(device_store, {"--receive"});
        Ser2net server_there(dir, GetParam(), receiver.path, Opens::AsDocumented, &server.files);
        send[1] = server_there.url("localhost"); // by a name the certificate holds
        const Finished sent = run(tool(send));
        ASSERT_EQ(sent.exit_code, kOk) << sent.err;
    }
    // The second half sends from the directory the first half filled, so the records make the
    // whole trip: tool to device, then device to tool.
    Peer sender(device_store, {"--send"});
    Ser2net server_there(dir, GetParam(), sender.path, Opens::AsDocumented, &server.files);
    // By an address the certificate holds, and with its pin as well.
    const Finished got = run(tool({"receive", server_there.url(), "--dir", back, "--ca",
                                   authority.certificate(), "--pin", server.pin}));
    // An ASSERT, since after a failed transfer the comparisons below would only add one failure
    // for each missing file.
    ASSERT_EQ(got.exit_code, kOk) << got.err;
    // Both copies are compared with bytes made afresh from the record in memory, not with each
    // other. Damage on the way out is thus told apart from damage on the way back.
    for (const Record& r : kinds) {
        const std::string name = velmo::records::record_file_name(r);
        const Bytes original = velmo::records::record_file_bytes(r);
        EXPECT_EQ(read_bytes(device_store / name), original) << "on the device: " << name;
        EXPECT_EQ(read_bytes(back / name), original) << "received: " << name;
    }
}

// A value sent through ser2net keyed with `key`, trusted as `checks` says.
struct Trusted {
    std::string what;
    ServerKey key;
    std::vector<std::string> checks;
};

// The counterpart of the failing checks below: the same send, with checks that hold, must end in
// exit 0 and leave the value on the device.
TEST_F(OverTls, EachWayOfTrustingTheServerLetsTheRecordThrough) {
    const Issued own = self_signed(dir.path(), "own", {"127.0.0.1"});
    // Only its pin is used: a well-formed fingerprint that is not the server's.
    const Issued other = authority.issue("other", {"127.0.0.1"});
    // In the last case the wrong pin comes first and the right one second, in upper case. It
    // passes only if one matching pin is enough, the later one is looked at too, and the case of
    // the letters does not matter.
    const Trusted cases[] = {
        {"the authority, with --ca", server.files, {"--ca", authority.certificate()}},
        {"a certificate that signed itself, given as --ca",
         own.files,
         {"--ca", own.files.certificate}},
        {"the authority and one of two pins",
         server.files,
         {"--ca", authority.certificate(), "--pin", other.pin, "--pin", upper(server.pin)}},
    };
    for (const Trusted& c : cases) {
        SCOPED_TRACE(c.what);
        // A new store for each case, because the X.val of an earlier one would satisfy the check
        // at the end.
        TempDir store;
        Peer receiver(store.path(), {"--receive"});
        Ser2net there(dir, Accepter::Rfc2217, receiver.path, Opens::AsDocumented, &c.key);
        std::vector<std::string> args = {"send", there.url(), "--value", "X=7"};
        args.insert(args.end(), c.checks.begin(), c.checks.end());
        const Finished sent = run(tool(args));
        EXPECT_EQ(sent.exit_code, kOk) << sent.err;
        // Looked for as soon as the tool has ended, without a wait: exit 0 has to mean that the
        // device already holds the record.
        EXPECT_TRUE(fs::exists(store / "X.val"));
    }
}

// No byte came to the device, and ser2net did not even open its line (it
// would have set 9600n82, two stop bits): it does so once the handshake is
// through.
bool device_untouched(const velmo::pty::PtyPair& device) {
    // Needs a master opened as nonblocking, or read would wait for a byte that should not come.
    // With nothing there it fails with EAGAIN; a byte, or another error, makes the result false.
    uint8_t byte = 0;
    const ssize_t n = read(device.master(), &byte, 1);
    termios t{};
    // The order of the conditions matters: errno is looked at before tcgetattr, which could
    // overwrite it, and the flags only once tcgetattr has filled them in. A clear CSTOPB means one
    // stop bit, so the line was not set to 9600n82.
    return n < 0 && errno == EAGAIN && tcgetattr(device.master(), &t) == 0 &&
           (t.c_cflag & CSTOPB) == 0;
}

// One certificate that must be refused, with the options given to the tool and the two parts of
// the message that are compared: the reason in full and the beginning of the advice after it.
struct Untrusted {
    std::string what;
    ServerKey key;
    std::vector<std::string> checks;
    std::string why;  // after "cannot trust 127.0.0.1:PORT: "
    std::string hint; // the start of it
};

TEST_F(OverTls, EachFailedCheckIsExit8SaysWhatFailedAndSendsNothing) {
    // A proper authority that did not sign the server's certificate. Given as --ca, it makes the
    // file readable and usable, so only the signature check can fail.
    const TestAuthority stranger(dir.path(), "stranger");
    // Its own certificate does not mark it as an authority, so what it signs has to be refused
    // even when it is given as --ca.
    const TestAuthority no_authority(dir.path(), "no-authority", Signer::NoAuthority);
    const Issued by_no_authority = no_authority.issue("by-no-authority", {"127.0.0.1"});
    const Issued elsewhere = authority.issue("elsewhere", {"device.example", "10.1.2.3"});
    const Issued expired = authority.issue("expired", {"127.0.0.1"}, Validity::Expired);
    const Issued other = authority.issue("other", {"127.0.0.1"});
    const Issued early = authority.issue("early", {"127.0.0.1"}, Validity::NotYetValid);
    // Four names, one more than the message shows: it lists the first three and puts dots for the
    // rest.
    const Issued many = authority.issue("many", {"a.example", "b.example", "fd00::1", "d.example"});
    // With no other names, the message falls back on the common name, device.lab.
    const Issued common_name_only = authority.issue("device.lab", {});
    // Two faults at once. Both reasons are told, joined by a semicolon, but there is one hint, and
    // the one about the name wins.
    const Issued stale_elsewhere =
        authority.issue("stale-elsewhere", {"device.example"}, Validity::Expired);
    const Issued client =
        authority.issue("client", {"127.0.0.1"}, Validity::Current, Use::ClientOnly);
    // Issued like the others, for the right address and for a server, so that only the broken
    // signature is left to object to.
    const Issued tampered = authority.issue("tampered", {"127.0.0.1"}, Validity::Current,
                                            Use::Server, Signing::Tampered);
    const std::string ca = authority.certificate();
    // The first case gives no option at all, so the machine's own authorities decide, and they do
    // not know one made for this test. In the last case the authority is right and the pin is not:
    // a pin comes on top of the check of the signature and does not replace it.
    const Untrusted cases[] = {
        {"signed by an authority the system does not know",
         server.files,
         {},
         "its certificate is not signed by an authority this machine trusts",
         "give --ca FILE with the authority that signed ser2net's certificate"},
        {"signed by another authority than the one given",
         server.files,
         {"--ca", stranger.certificate()},
         "its certificate is not signed by the authority of " + stranger.certificate(),
         "is " + stranger.certificate() + " the authority"},
        {"signed by a certificate that is no authority, given as --ca",
         by_no_authority.files,
         {"--ca", no_authority.certificate()},
         "its certificate's signer is no authority",
         "give --ca FILE with the authority that signed ser2net's certificate"},
        {"for another name",
         elsewhere.files,
         {"--ca", ca},
         "its certificate is for device.example, 10.1.2.3, not 127.0.0.1",
         "give the device's URL with a name the certificate holds"},
        {"expired", expired.files, {"--ca", ca}, "its certificate has expired", "renew"},
        {"not valid yet",
         early.files,
         {"--ca", ca},
         "its certificate is not valid yet",
         "check the clocks of both machines"},
        {"for more names than are shown, none of them this one",
         many.files,
         {"--ca", ca},
         "its certificate is for a.example, b.example, fd00::1, ..., not 127.0.0.1",
         "give the device's URL with a name the certificate holds"},
        {"for a common name only, with no other names",
         common_name_only.files,
         {"--ca", ca},
         "its certificate is for device.lab, not 127.0.0.1",
         "give the device's URL with a name the certificate holds"},
        {"expired and for another name: both are told, the name's hint first",
         stale_elsewhere.files,
         {"--ca", ca},
         "its certificate is for device.example, not 127.0.0.1; its certificate has expired",
         "give the device's URL with a name the certificate holds"},
        {"for a client only",
         client.files,
         {"--ca", ca},
         "its certificate is not one for a server",
         "give ser2net a server certificate"},
        {"with a signature that does not hold",
         tampered.files,
         {"--ca", ca},
         "its certificate's signature does not hold",
         "check that this is the machine you mean"},
        {"another certificate than the one pinned",
         server.files,
         {"--ca", ca, "--pin", other.pin},
         "its certificate's fingerprint is " + server.pin + ", not the one pinned",
         "if ser2net's certificate was renewed there, pin the new one"},
    };
    for (const Accepter accepter : {Accepter::Raw, Accepter::Rfc2217}) {
        for (const Untrusted& c : cases) {
            SCOPED_TRACE(testing::PrintToString(accepter) + ": " + c.what);
            // A new device for each run, because a line once set to two stop bits by ser2net could
            // make a later run look touched. It has to be nonblocking for device_untouched.
            velmo::pty::PtyPair device(velmo::pty::PtyPair::Master::nonblocking);
            Ser2net there(dir, accepter, device.path(), Opens::AsDocumented, &c.key);
            std::vector<std::string> args = {"send", there.url(), "--value", "X=7"};
            args.insert(args.end(), c.checks.begin(), c.checks.end());
            const Finished sent = run(tool(args));
            EXPECT_EQ(sent.exit_code, kCannotConnect);
            const std::string said =
                "velmo: cannot trust 127.0.0.1:" + std::to_string(there.port()) + ": " + c.why +
                "; nothing was sent (" + c.hint;
            EXPECT_EQ(sent.err.substr(0, said.size()), said) << sent.err;
            // Asked only after the tool has ended, so a byte sent late in its run would be seen
            // too. The message claims that nothing was sent; this checks it at the device.
            EXPECT_TRUE(device_untouched(device));
        }
    }
}

TEST_F(OverTls, AServerWithoutTlsIsExit8AndSaysSo) {
    // ser2net needs a line to serve, but the test looks only at what the tool says.
    velmo::pty::PtyPair device;
    // A telnet accepter speaks first, and not TLS.
    Ser2net plain(dir, Accepter::Rfc2217, device.path());
    const std::string at = "127.0.0.1:" + std::to_string(plain.port());
    const Finished ran =
        run(tool({"receive", "rfc2217+tls://" + at, "--ca", authority.certificate()}));
    EXPECT_EQ(ran.exit_code, kCannotConnect);
    // The wording is "cannot reach", not "cannot trust": without TLS there was no certificate to
    // judge. The hint points to the accepter in ser2net's configuration, the likely cause.
    const std::string said = "velmo: cannot reach " + at +
                             ": no TLS connection: the server does not speak TLS there (is it an "
                             "ssl accepter in ser2net's configuration";
    EXPECT_EQ(ran.err.substr(0, said.size()), said) << ran.err;
}

TEST_F(OverTls, AServerThatDoesNotAnswerTheHandshakeIsToldWithinTheWait) {
    velmo::pty::PtyPair device;
    // A raw accepter passes the greeting to the device and says nothing.
    Ser2net plain(dir, Accepter::Raw, device.path());
    const std::string at = "127.0.0.1:" + std::to_string(plain.port());
    // This test calls RemoteLine itself instead of running the tool, so that it can set a short
    // wait and look at the kind of failure as well as the text.
    velmo::network::TlsChecks checks;
    checks.ca_file = authority.certificate();
    try {
        // The second duration is the one that runs out here: 300 ms, which the message gives as
        // 0.3 s. The connection itself succeeds, as ser2net is listening, and only the handshake
        // stays unanswered.
        RemoteLine::open("tls://" + at, {seconds(5), milliseconds(300)}, checks);
        ADD_FAILURE() << "opened";
    } catch (const RemoteError& e) {
        EXPECT_EQ(e.failure(), RemoteFailure::NoTls);
        EXPECT_EQ(e.message(), "cannot reach " + at +
                                   ": no TLS connection: no answer to the TLS handshake within "
                                   "0.3 s");
    }
}

TEST_F(OverTls, ADropWhileReceivingIsExit9AtOnce) {
    const fs::path device_store = dir / "store";
    fs::create_directory(device_store);
    velmo::records::write_record_file(
        device_store / "SLOW.txt",
        velmo::test::records::of(text_block(3000, "SLOW"), text_of(3000)), false);
    // The peer paces its sending, so that a record of this length is still under way when ser2net
    // is killed. Sent at full speed, it might be complete before the drop.
    Peer sender(device_store, {"--send", "--pace"});
    Ser2net there(dir, Accepter::Raw, sender.path, Opens::AsDocumented, &server.files);
    // A Child runs beside the test, where run would wait for its end, because ser2net has to be
    // killed while the tool is receiving. The large time-out keeps that from being what ends the
    // tool.
    Child receiving(tool({"receive", there.url(), "--dir", dir.path(), "--timeout=100", "--ca",
                          authority.certificate()}));
    // An ASSERT, because without a connection there is no drop to observe. The 300 ms are counted
    // from the connection, to let the record begin first.
    ASSERT_TRUE(there.kill_once_connected(milliseconds(300))); // into the payload
    // The tool has to notice the closed connection by itself. A limit of 5 seconds, far below its
    // own time-out, is what makes "at once" testable.
    const Finished ended = receiving.wait(seconds(5));
    EXPECT_EQ(ended.exit_code, kDropped) << "well before the time-out: " << ended.err;
    // Searched for anywhere in the output, which leaves room for other lines before it.
    EXPECT_NE(ended.err.find("velmo: the connection to 127.0.0.1:" + std::to_string(there.port()) +
                             " dropped"),
              std::string::npos)
        << ended.err;
    // The tool receives into dir, while the original is in the store directory below it, so a
    // SLOW.txt here could only be the cut-off copy.
    EXPECT_FALSE(fs::exists(dir / "SLOW.txt")) << "no partial record";
}

} // namespace
