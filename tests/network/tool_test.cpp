// SPDX-License-Identifier: MIT
// The velmo tool on devices behind ser2net: every kind of record out and back
// through tcp:// and rfc2217:// URLs given as DEVICE, and each way of failing
// with its message and exit code.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "every_kind.hpp"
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

// Runs the velmo tool as a child process and judges it from outside, by its exit code, its stderr
// and the files it leaves. The device end, a Peer or a bare pseudo-terminal, is made first,
// because its path goes into the Ser2net constructor; the server's url() then becomes the tool's
// DEVICE argument. Tests on ToolOverEither run once with a raw and once with an RFC 2217 accepter.
// Those under ToolRefusal have no fixture and make their own folder.
constexpr int kOk = 0;
constexpr int kUsage = 2;
constexpr int kCannotConnect = 8;
constexpr int kDropped = 9;

class ToolOverEither : public WithSer2net, public testing::WithParamInterface<Accepter> {};
// The empty prefix leaves the suite name bare. The parameter's printed form ends each test name,
// so an Accepter must print as letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(, ToolOverEither, testing::Values(Accepter::Raw, Accepter::Rfc2217),
                         testing::PrintToStringParamName());

TEST_P(ToolOverEither, SendsEveryKindAndReceivesItBackByteIdentical) {
    const fs::path work = dir / "work";
    const fs::path device_store = dir / "store";
    const fs::path back = dir / "back";
    for (const fs::path& d : {work, device_store, back}) fs::create_directory(d);
    const std::vector<Record> kinds = every_kind();
    // The empty second element keeps the place of the URL, which is known only once the server in
    // the block below exists.
    std::vector<std::string> send = {"send", "", kPatient};
    for (const Record& r : kinds) send.push_back(records::write_into(work, r));
    {
        // The block ends this receiver and its server before the sender starts on the same store.
        // What arrives here is what the second half sends back, hence the ASSERT on the exit code.
        Peer receiver(device_store, {"--receive"});
        Ser2net server(dir, GetParam(), receiver.path);
        send[1] = server.url();
        const Finished sent = run(tool(send));
        ASSERT_EQ(sent.exit_code, kOk) << sent.err;
    }
    Peer sender(device_store, {"--send"});
    Ser2net server(dir, GetParam(), sender.path);
    const Finished got = run(tool({"receive", server.url(), "--dir", back, kPatient}));
    ASSERT_EQ(got.exit_code, kOk) << got.err;
    // Both copies are compared with bytes made afresh from the record, not with each other, so
    // damage on the way out cannot pass by coming back unchanged.
    for (const Record& r : kinds) {
        const std::string name = velmo::records::record_file_name(r);
        const Bytes original = velmo::records::record_file_bytes(r);
        EXPECT_EQ(read_bytes(device_store / name), original) << "on the device: " << name;
        EXPECT_EQ(read_bytes(back / name), original) << "received: " << name;
    }
}

TEST_P(ToolOverEither, ADroppedConnectionIsToldAndEndsAtOnce) {
    const fs::path device_store = dir / "store";
    fs::create_directory(device_store);
    velmo::records::write_record_file(
        device_store / "SLOW.txt",
        velmo::test::records::of(text_block(3000, "SLOW"), text_of(3000)), false);
    // At line speed the record takes 3.4 s; the time-out is 10 s.
    Peer sender(device_store, {"--send", "--pace"});
    Ser2net server(dir, GetParam(), sender.path);
    // Started as a Child, not through run(), which returns only the finished result: the server
    // has to be killed while the tool is still receiving.
    Child receiving(tool({"receive", server.url(), "--dir", dir.path(), "--timeout=100"}));
    ASSERT_TRUE(server.kill_once_connected(milliseconds(300)));
    // Five seconds is half the time-out, so a tool that noticed the loss only by timing out would
    // still be running.
    const Finished ended = receiving.wait(seconds(5));
    EXPECT_EQ(ended.exit_code, kDropped) << "well before the time-out";
    EXPECT_NE(ended.err.find("velmo: the connection to 127.0.0.1:" + std::to_string(server.port()) +
                             " dropped (did ser2net stop"),
              std::string::npos)
        << ended.err;
    // The tool was told to store into dir itself. The device's own SLOW.txt lies in dir/store and
    // does not disturb this check.
    EXPECT_FALSE(fs::exists(dir / "SLOW.txt")) << "no partial record";
}

// One command line and what it must lead to. err is only the beginning of the expected stderr, so
// a case can stop before text that varies, as the unknown host's does before the resolver's
// reason.
struct Refusal {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
};

TEST(ToolRefusal, EachWayOfNotConnectingHasItsMessageAndExitCode) {
    TempDir dir;
    RefusingPort closed;
    const std::string at = "127.0.0.1:" + std::to_string(closed.port());
    // The names under .invalid are reserved and never resolve. Port 0 gives exit code 2, not 8,
    // because the URL itself is refused before a connection is tried.
    const Refusal cases[] = {
        {{"receive", "tcp://" + at},
         kCannotConnect,
         "velmo: cannot reach " + at +
             ": connection refused (is ser2net running there, with a connection on this "
             "port?)\n"},
        {{"send", "rfc2217://" + at, "--value", "X=1"},
         kCannotConnect,
         "velmo: cannot reach " + at +
             ": connection refused (is ser2net running there, with a connection on this "
             "port?)\n"},
        {{"receive", "tcp://no-such-host.invalid:1"},
         kCannotConnect,
         "velmo: cannot reach no-such-host.invalid:1: "},
        {{"tap", "tcp://" + at}, kCannotConnect, "velmo: cannot reach " + at},
        {{"receive", "tcp://127.0.0.1:0"},
         kUsage,
         "velmo: 'tcp://127.0.0.1:0' is not a device on another machine: the port must be 1 to "
         "65535 (give tcp://HOST:PORT or rfc2217://HOST:PORT, or tls:// or rfc2217+tls:// for "
         "the same inside TLS)\n"},
    };
    for (const Refusal& c : cases) {
        // The URL is the second argument in every case, and a new case must keep it there.
        SCOPED_TRACE(c.args[1]);
        const Finished ran = run(tool(c.args));
        EXPECT_EQ(ran.exit_code, c.exit_code);
        EXPECT_EQ(ran.err.substr(0, c.err.size()), c.err);
    }
}

TEST(ToolRefusal, AServerWithoutTheSerialPortOptionIsExit8) {
    // Without the WithSer2net fixture the test has to skip by itself.
    if (ser2net_program().empty()) GTEST_SKIP() << "ser2net is not installed";
    TempDir dir;
    // No Peer answers on this terminal: the tool is expected to give up while setting up the port,
    // before any record is exchanged.
    velmo::pty::PtyPair device;
    Ser2net server(dir, Accepter::TelnetOnly, device.path());
    const Finished ran = run(tool({"receive", server.url()}));
    EXPECT_EQ(ran.exit_code, kCannotConnect);
    // The text stops at the opening parenthesis, which leaves the detail inside it unchecked.
    const std::string said =
        "velmo: cannot set up the serial port at 127.0.0.1:" + std::to_string(server.port()) +
        ": the server does not take the serial-port option (";
    EXPECT_EQ(ran.err.substr(0, said.size()), said);
}

// A tap on a device behind ser2net ends when the connection drops, and says
// so on stderr and in its trace.
TEST_P(ToolOverEither, ATapEndsWhenItsConnectionDropsAndItsTraceSaysWhy) {
    velmo::pty::PtyPair device;
    Ser2net server(dir, GetParam(), device.path());
    const std::string trace = dir / "trace.txt";
    Child tap(tool({"tap", server.url(), "--trace", trace}));
    // Waiting for this line puts the drop after the tap is up; killed earlier, the server could
    // make it fail as unreachable, with 8 instead of 9.
    ASSERT_FALSE(tap.first_line().empty()) << "the tap tells its line";
    // ser2net may take the connection a moment after the tap has it.
    ASSERT_TRUE(server.kill_once_connected());
    const Finished ended = tap.wait(seconds(5));
    EXPECT_EQ(ended.exit_code, kDropped) << ended.err;
    const std::string dropped =
        "the connection to 127.0.0.1:" + std::to_string(server.port()) + " dropped";
    // 7 is the length of "velmo: ", so the message must open stderr.
    EXPECT_EQ(ended.err.substr(0, 7 + dropped.size()), "velmo: " + dropped) << ended.err;
    // Read only after the tap has ended, when its trace is fully written.
    const std::vector<unsigned char> written = read_bytes(trace);
    const std::string text(written.begin(), written.end());
    EXPECT_NE(text.find("failure: " + dropped), std::string::npos) << text;
}

} // namespace
