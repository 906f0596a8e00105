// SPDX-License-Identifier: MIT
// Remote lines against real ser2net on 127.0.0.1: the line settings the
// device gets, every byte value both ways, records of every kind through the
// library and the virtual device, and each way a connection can fail: a clear
// error, never a hang.
#include <algorithm>
#include <chrono>
#include <termios.h>
#include <thread>

#include <gtest/gtest.h>

#include "every_kind.hpp"
#include "network/remote_line.hpp"
#include "pty_pair.hpp"
#include "record_file.hpp"
#include "rig.hpp"
#include "support/eventually.hpp"
#include "support/pty_line.hpp"
#include "velmo.hpp"
#include "with_ser2net.hpp"

namespace {

using namespace velmo::test;
using namespace velmo::test::network;
using velmo::Line;
using velmo::Record;
using velmo::RecordView;
using velmo::Status;
using velmo::Timeout;
using velmo::network::RemoteError;
using velmo::network::RemoteFailure;
using velmo::network::RemoteLine;
using velmo::pty::PtyPair;
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

constexpr Timeout kPatient{20};      // where nothing is silent
constexpr Timeout kLongTimeout{100}; // where a failure must come long before it

// ---- Small helpers -------------------------------------------------------------

// 9600 baud, 8 data bits, no parity, 2 stop bits, no flow control.
bool has_device_settings(int fd) {
    // Terminal settings belong to the device and not to a descriptor, so what ser2net sets through
    // its own descriptor shows here.
    termios t{};
    if (tcgetattr(fd, &t) != 0) return false;
    // CSIZE is a mask of several bits and must be compared with CS8 as a whole; CSTOPB set means
    // two stop bits.
    return cfgetospeed(&t) == B9600 && cfgetispeed(&t) == B9600 && (t.c_cflag & CSIZE) == CS8 &&
           (t.c_cflag & PARENB) == 0 && (t.c_cflag & CSTOPB) != 0 && (t.c_cflag & CRTSCTS) == 0 &&
           (t.c_iflag & (IXON | IXOFF)) == 0;
}

// Every byte value, then what telnet treats apart: 0xFF runs, CR NUL, CR LF,
// and a last 0xFF.
Bytes every_byte_value() {
    Bytes b;
    for (int i = 0; i < 256; ++i) b.push_back(static_cast<uint8_t>(i));
    // These make 264 bytes in all. The loop ended with 0xFF, so the three that follow it here make
    // a run of four.
    b.insert(b.end(), {0xFF, 0xFF, 0xFF, 0x0D, 0x00, 0x0D, 0x0A, 0xFF});
    return b;
}

// This record carries no content: its format alone tells the receiver that nothing more comes, and
// receive_all() stops at it.
Record end_record() {
    Record end;
    end.set_format(VELMO_FMT_END);
    return end;
}

// Records until the END record, through the library on a remote line.
std::vector<Record> receive_all(const std::string& url) {
    // Declared before `line`, so it is destroyed after it: the library closes its end while the
    // bridge still stands.
    RemoteLine remote = RemoteLine::open(url);
    auto line = Line::open(remote.path().c_str(), kPatient);
    EXPECT_TRUE(line);
    std::vector<Record> got;
    // A failed handshake gives an empty result without a failure of its own; the callers' checks
    // of the count catch it.
    if (!line || !line->handshake_receive()) return got;
    for (;;) {
        auto r = line->receive();
        EXPECT_TRUE(r) << velmo::name(r.error());
        // END is checked before the record is stored, so the result holds only what the sender had
        // to give, and an error also ends the loop.
        if (!r || r->format() == VELMO_FMT_END) break;
        got.push_back(std::move(*r));
    }
    return got;
}

// ---- The fixtures --------------------------------------------------------------

// The same cases over tcp:// and rfc2217://.
class OverEither : public WithSer2net, public testing::WithParamInterface<Accepter> {};
// The empty prefix leaves names such as OverEither.TheDeviceGets9600_8N2/Tcp. TelnetOnly is left
// out because opening a line to it fails, which has a test of its own.
INSTANTIATE_TEST_SUITE_P(, OverEither, testing::Values(Accepter::Raw, Accepter::Rfc2217),
                         testing::PrintToStringParamName());

// ---- On a line of the test's own ---------------------------------------------

TEST_P(OverEither, TheDeviceGets9600_8N2) {
    PtyPair device;
    // On rfc2217:// ser2net opens the port otherwise: the settings must come
    // from this side.
    const bool telnet = GetParam() == Accepter::Rfc2217;
    // With the default Opens::ForTheClient, the device is configured as 9600n82 for Raw but
    // 4800e71 for Rfc2217.
    Ser2net server(dir, GetParam(), device.path());
    // No client has connected yet, so ser2net has not set up the device. Were the settings there
    // already, the checks below would prove nothing.
    EXPECT_FALSE(has_device_settings(device.slave()));
    RemoteLine remote = RemoteLine::open(server.url());
    if (telnet) {
        // Over telnet, open() returns only after the server has answered each setting, so one look
        // is enough.
        EXPECT_TRUE(has_device_settings(device.slave())) << "set before open() returns";
    } else {
        // Over plain TCP, open() can return as soon as the connection stands, while ser2net is
        // still opening its device; this has to be waited for.
        EXPECT_TRUE(eventually([&] { return has_device_settings(device.slave()); }));
    }
}

TEST_P(OverEither, EveryByteValuePassesBothWaysAndNothingSentBeforeTheOpenIsLost) {
    PtyPair device(PtyPair::Master::nonblocking);
    Ser2net server(dir, GetParam(), device.path());
    RemoteLine remote = RemoteLine::open(server.url());
    // The settings show that ser2net has opened the device; bytes written earlier could meet a
    // terminal that is not set up yet.
    ASSERT_TRUE(eventually([&] { return has_device_settings(device.slave()); }));
    const Bytes bytes = every_byte_value();

    // The device speaks first; the bytes reach the bridge before the host
    // opens the line, whose open flushes what is waiting.
    write_all(device.master(), bytes);
    // The bytes need time to pass through ser2net to the bridge. If they came only after the open
    // below, the test would pass without trying the case it is for.
    std::this_thread::sleep_for(milliseconds(100));
    auto line = Line::open(remote.path().c_str(), Timeout{1});
    ASSERT_TRUE(line);
    EXPECT_EQ(read_within(line->fd(), bytes.size(), seconds(5)), bytes);

    // Now the other way. Telnet sends a data byte 0xFF as two, so one that is not doubled, or not
    // undone, shifts the bytes after it and the comparison fails.
    write_all(line->fd(), bytes);
    EXPECT_EQ(read_within(device.master(), bytes.size(), seconds(5)), bytes);
}

// ---- Connections that fail ---------------------------------------------------

struct Unusable {
    std::string url;
    RemoteFailure failure;
    std::string message; // the start of it
    int exit_code;
};

TEST(RemoteLineFailure, EachWayOfNotConnectingIsToldApart) {
    // It stays in scope for the whole test, which keeps the port refusing for both cases that use
    // it.
    RefusingPort closed;
    const std::string at = "127.0.0.1:" + std::to_string(closed.port());
    // Names under .invalid are reserved never to resolve. The text after that case's last colon is
    // not compared, as the resolver's words differ between systems. The last URL is bad because it
    // has no port.
    const Unusable cases[] = {
        {"tcp://" + at, RemoteFailure::Refused, "cannot reach " + at + ": connection refused", 8},
        {"rfc2217://" + at, RemoteFailure::Refused, "cannot reach " + at + ": connection refused",
         8},
        {"tcp://no-such-host.invalid:1", RemoteFailure::UnknownHost,
         "cannot reach no-such-host.invalid:1: ", 8},
        {"tcp://127.0.0.1", RemoteFailure::BadUrl, "'tcp://127.0.0.1' is not a device", 2},
    };
    for (const Unusable& c : cases) {
        SCOPED_TRACE(c.url);
        try {
            // The line is not kept: getting past this call at all is the failure.
            RemoteLine::open(c.url);
            ADD_FAILURE() << "opened";
        } catch (const RemoteError& e) {
            EXPECT_EQ(e.failure(), c.failure);
            // Only as much of the message as the case gives is compared; a shorter message fails
            // too.
            EXPECT_EQ(e.message().substr(0, c.message.size()), c.message);
            EXPECT_FALSE(e.hint().empty());
            EXPECT_EQ(velmo::network::exit_code(e.failure()), c.exit_code);
        }
    }
}

TEST_F(WithSer2net, Rfc2217IsRefusedCleanlyWhereTheServerLacksTheOption) {
    // The telnet server turns the option down, which is an answer. The raw server speaks no telnet
    // and passes the request on to its device, so only the time limit ends that wait.
    const std::pair<Accepter, std::string> cases[] = {
        {Accepter::TelnetOnly, "the server does not take the serial-port option"},
        {Accepter::Raw, "no answer within 0.3 s"},
    };
    for (const auto& [accepter, why] : cases) {
        SCOPED_TRACE(why);
        PtyPair device;
        Ser2net server(dir, accepter, device.path());
        const std::string at = "127.0.0.1:" + std::to_string(server.port());
        try {
            // The second limit is the one the Raw case runs into: 300 ms is the 0.3 s of its
            // message.
            RemoteLine::open("rfc2217://" + at, {seconds(5), milliseconds(300)});
            ADD_FAILURE() << "opened";
        } catch (const RemoteError& e) {
            EXPECT_EQ(e.failure(), RemoteFailure::OptionRefused);
            EXPECT_EQ(e.message(), "cannot set up the serial port at " + at + ": " + why);
            EXPECT_EQ(velmo::network::exit_code(e.failure()), 8);
        }
    }
}

TEST_F(WithSer2net, AServerThatCannotOpenItsDeviceClosesTheConnection) {
    // ser2net opens its device only when a client connects, so it listens all the same and the
    // constructor succeeds.
    Ser2net server(dir, Accepter::Rfc2217, dir / "no-such-device");
    const std::string closed =
        "cannot set up the serial port at 127.0.0.1:" + std::to_string(server.port()) +
        ": the server closed the connection";
    try {
        RemoteLine::open(server.url());
        ADD_FAILURE() << "opened";
    } catch (const RemoteError& e) {
        EXPECT_EQ(e.failure(), RemoteFailure::OptionRefused);
        // What ser2net says before it closes is quoted, unless the close
        // (a reset, with this side's bytes unread) threw it away.
        const std::string message = e.message();
        // Both forms start with the same words, so a failure that quotes something else still
        // fails the test.
        EXPECT_TRUE(message == closed ||
                    message.starts_with(closed + ", saying: Device open failure"))
            << message;
    }
}

TEST_F(WithSer2net, ASecondClientIsToldWhatSer2netSaid) {
    PtyPair device;
    Ser2net server(dir, Accepter::Raw, device.path());
    RemoteLine first = RemoteLine::open(server.url());
    // ser2net must have taken the first client, so that the second is the one turned away.
    ASSERT_TRUE(eventually([&] { return server.has_client(); }));
    // Nothing is written on the second line, so ser2net's words are not
    // lost to a reset when it closes.
    RemoteLine second = RemoteLine::open(server.url());
    // Opening the second line succeeds, since a raw connection has nothing to negotiate; being
    // turned away shows only later, through failure().
    ASSERT_TRUE(eventually([&] { return second.failure().has_value(); }));
    // This is Dropped and not Refused, because the TCP connection was made before ser2net closed
    // it.
    EXPECT_EQ(second.failure()->failure(), RemoteFailure::Dropped);
    EXPECT_EQ(second.failure()->message(), "127.0.0.1:" + std::to_string(server.port()) +
                                               " closed the connection, saying: Port already "
                                               "in use");
    // Turning the second client away must leave the first one's connection alone.
    EXPECT_FALSE(first.failure());
}

// ---- With the virtual device -------------------------------------------------

TEST_P(OverEither, RecordsSentComeBackByteIdentical) {
    const fs::path device_store = dir / "store";
    fs::create_directory(device_store);
    Bytes with_iac = pattern(600, 0);
    // 0xFF is the byte that starts a telnet command, so a run of them opens the payload.
    with_iac.insert(with_iac.begin(), {0xFF, 0xFF, 0xFF});
    std::vector<Record> sent;
    sent.push_back(Record::text("LETTER", text_of(3072)));
    sent.push_back(Record::text("IAC", with_iac));
    {
        // At the end of this block the line, the bridge, ser2net and the device go in that order,
        // before the store is read and a second device is started on it.
        Peer receiver(device_store, {"--receive"});
        Ser2net server(dir, GetParam(), receiver.path);
        RemoteLine remote = RemoteLine::open(server.url());
        auto line = Line::open(remote.path().c_str(), kPatient);
        ASSERT_TRUE(line);
        ASSERT_TRUE(line->handshake_send());
        for (Record& r : sent) ASSERT_TRUE(line->send(r)) << r.name();
        Record end = end_record();
        // The receiver learns from this record that the two before it were all.
        ASSERT_TRUE(line->send(end));
    }
    for (const Record& r : sent) {
        // What the device stored is compared with the file the record should give, so this half is
        // checked without the way back.
        EXPECT_EQ(read_bytes(device_store / velmo::records::record_file_name(r)),
                  velmo::records::record_file_bytes(r))
            << r.name();
    }

    // The second half starts from the files the first half left, now with the device as the
    // sender.
    Peer sender(device_store, {"--send"});
    Ser2net server(dir, GetParam(), sender.path);
    const std::vector<Record> back = receive_all(server.url());
    // The equal count rules out extra records, and the search by name below rules out missing
    // ones.
    ASSERT_EQ(back.size(), sent.size());
    for (const Record& r : sent) {
        const auto same_name = [&](const Record& b) { return b.name() == r.name(); };
        // Records are matched by name because the order in which the device sends its store is not
        // part of this test.
        const auto it = std::find_if(back.begin(), back.end(), same_name);
        ASSERT_NE(it, back.end()) << r.name();
        EXPECT_EQ(velmo::records::record_file_bytes(*it), velmo::records::record_file_bytes(r))
            << r.name();
    }
}

TEST_P(OverEither, EveryKindOfRecordArrivesByteIdentical) {
    const fs::path device_store = dir / "store";
    fs::create_directory(device_store);
    const std::vector<Record> kinds = every_kind();
    // The files are written directly, so only the way from the device to the host is under test.
    for (const Record& r : kinds) records::write_into(device_store, r);
    Peer sender(device_store, {"--send"});
    Ser2net server(dir, GetParam(), sender.path);

    const std::vector<Record> got = receive_all(server.url());
    // The loop below goes over what arrived, so a record that never came shows only in this count.
    EXPECT_EQ(got.size(), kinds.size());
    for (const Record& r : got) {
        const fs::path file = device_store / velmo::records::record_file_name(r);
        EXPECT_EQ(velmo::records::record_file_bytes(r), read_bytes(file)) << file;
    }
}

// ---- A connection that drops ---------------------------------------------------

// After the kill, the library must fail within this, far inside its time-out.
constexpr milliseconds kPromptly{3000};

TEST_P(OverEither, ADropWhileSendingFailsAtOnceAndSaysSo) {
    Peer receiver(dir / "store", {"--receive"});
    Ser2net server(dir, GetParam(), receiver.path);
    RemoteLine remote = RemoteLine::open(server.url());
    // The long time-out tells the two ways of failing apart: an error within kPromptly cannot be
    // the time-out running out.
    auto line = Line::open(remote.path().c_str(), kLongTimeout);
    ASSERT_TRUE(line);
    ASSERT_TRUE(line->handshake_send());
    EXPECT_FALSE(remote.failure());

    // The payload is far longer than the 100 bytes after which the server is killed, so most of it
    // is still to be sent then.
    Record big = Record::text("BIG", pattern(20000, 1));
    Clock::time_point killed{};
    const auto result = line->send(big, [&](RecordView r) {
        // send() calls this again and again as it goes. A `killed` still at the clock's epoch
        // means "not yet", so the kill happens once, and only when payload is under way.
        if (killed == Clock::time_point{} && r.status() == Status::sending_data &&
            r.transmitted() >= 100) {
            server.kill_now();
            // The time is taken after kill_now() returns, so the limit does not include the
            // killing itself.
            killed = Clock::now();
        }
    });
    // Without a kill the checks below would mean nothing, so the test stops here.
    ASSERT_NE(killed, Clock::time_point{}) << "the payload never started";
    EXPECT_FALSE(result);
    EXPECT_LT(Clock::now() - killed, kPromptly);
    // The library reports only that sending failed; the reason is kept by the remote line.
    ASSERT_TRUE(remote.failure());
    EXPECT_EQ(remote.failure()->failure(), RemoteFailure::Dropped);
    // A killed server leaves no words to quote, unlike the one that turns a second client away.
    EXPECT_EQ(remote.failure()->message(),
              "the connection to 127.0.0.1:" + std::to_string(server.port()) + " dropped");
}

TEST_P(OverEither, ADropWhileReceivingFailsAtOnceAndSaysSo) {
    const fs::path device_store = dir / "store";
    fs::create_directory(device_store);
    records::write_into(device_store, records::of(text_block(3000, "SLOW"), text_of(3000)));
    Peer sender(device_store, {"--send", "--pace"});
    Ser2net server(dir, GetParam(), sender.path);
    RemoteLine remote = RemoteLine::open(server.url());
    auto line = Line::open(remote.path().c_str(), kLongTimeout);
    ASSERT_TRUE(line);
    ASSERT_TRUE(line->handshake_receive());

    Clock::time_point killed{};
    const auto kill_in_the_payload = [&](RecordView r) {
        // As in the sending test, the epoch value makes this happen once, here after 50 of the
        // 3000 bytes.
        if (killed == Clock::time_point{} && r.status() == Status::receiving_data &&
            r.transmitted() >= 50) {
            server.kill_now();
            killed = Clock::now();
        }
    };
    bool failed = false;
    // Bytes already past ser2net at the kill may still complete the text; then it is the receive
    // for END that must fail. Two rounds cover both cases and bound the loop.
    for (int records = 0; records < 2 && !failed; ++records) { // the text, then END
        failed = !line->receive(kill_in_the_payload);
    }
    ASSERT_NE(killed, Clock::time_point{}) << "the payload never started";
    EXPECT_TRUE(failed);
    // If the text did complete, the time includes both receives.
    EXPECT_LT(Clock::now() - killed, kPromptly);
    ASSERT_TRUE(remote.failure());
    EXPECT_EQ(remote.failure()->failure(), RemoteFailure::Dropped);
}

} // namespace
