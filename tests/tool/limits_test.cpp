// SPDX-License-Identifier: MIT
// The velmo tool at the edges of what it takes: names, texts and values just
// inside and just past their limits; a value of 0 received; a session that
// goes on after a record that could not be kept; and a declined replace that
// the device does not acknowledge.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device_options.hpp"
#include "process.hpp"
#include "record_file.hpp"
#include "records.hpp"
#include "support/blocks.hpp"
#include "tool_rig.hpp"
#include "virtual_device.hpp"
#include "wire.hpp"

namespace {

using namespace velmo::test;
using velmo::peer::Role;
namespace rec = velmo::test::records;
namespace wire = velmo::wire;

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr int kNoAnswer = 3;

// The largest text a size field announces (it holds the length plus 2).
constexpr std::size_t kLargestText = 0xFFFF - 2;

TEST(Limits, SendTakesEachLimitItself) {
    TempDir work;
    const std::vector<uint8_t> largest = pattern(kLargestText);
    write_bytes(work / "largest", largest);
    Device dev(with_role(Role::Receive));
    // Eight characters, the first and the last printable ones, 0 and 2559.
    const Finished f = run(tool({"send", dev.path(), "--text", "EIGHTCHR", work / "largest",
                                 "--value", "!=0", "--value", "~=2559", kPatient}));
    EXPECT_EQ(f.exit_code, kOk) << f.err;
    EXPECT_EQ(read_bytes(dev.store / "EIGHTCHR.txt"), rec::bytes(rec::text("EIGHTCHR", largest)));
    EXPECT_EQ(read_bytes(dev.store / "%21.val"), rec::bytes(rec::value("!", 0)));
    EXPECT_EQ(read_bytes(dev.store / "%7E.val"), rec::bytes(rec::value("~", 2559)));
}

TEST(Limits, SendRefusesOnePastEachLimitBeforeOpeningTheLine) {
    TempDir work;
    write_bytes(work / "t", {'x'});
    write_bytes(work / "too_long", pattern(kLargestText + 1));
    // clang-format off
    const struct { std::vector<std::string> args; int exit_code; std::string message; } cases[] = {
        {{"--text", "NINECHARS", work / "t"}, kUsage, "a record name has 1 to 8 characters, not 'NINECHARS'"},
        {{"--text", "A B", work / "t"},       kUsage, "a record name holds printable characters without blanks, not 'A B'"},
        {{"--text", "A\x7f", work / "t"},     kUsage, "a record name holds printable characters without blanks"},
        {{"--value", "X=2560"},               kUsage, "--value X=2560: a single value is a whole number from 0 to 2559, not 2560"},
        {{"--value", "X=-1"},                 kUsage, "--value X=-1: a single value is a whole number from 0 to 2559, not -1"},
        {{"--value", "X=0.5"},                kUsage, "--value X=0.5: a single value is a whole number from 0 to 2559, not 0.5"},
        {{"--value", "X=0x10"},               kUsage, "--value X=0x10: a single value is a whole number from 0 to 2559, not 0x10"},
        {{"--value", "X= 7"},                 kUsage, "--value X= 7: a single value is a whole number from 0 to 2559, not  7"},
        {{"--text", "BIG", work / "too_long"}, kUsage, work / "too_long" + ": a text record holds at most 65533 bytes, not 65534"},
    };
    // clang-format on
    Device dev(with_role(Role::Receive));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> args = {"send", dev.path()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Finished f = run(tool(args));
        EXPECT_EQ(f.exit_code, c.exit_code) << f.err;
        EXPECT_NE(f.err.find(c.message), std::string::npos) << f.err;
    }
    EXPECT_EQ(dev.device->session_bytes(), 0u) << "nothing reached the device";
    EXPECT_TRUE(dev.store.entries().empty());
}

TEST(Limits, ReceivePrintsAValueOfZero) {
    Device dev(with_role(Role::Send), {rec::value("Z", 0)});
    TempDir out;
    const Finished f = run(tool({"receive", dev.path(), "--dir", out.path(), kPatient}));
    EXPECT_EQ(f.exit_code, kOk) << f.err;
    EXPECT_EQ(f.out, "Z = 0\n");
}

// A record that cannot be kept (its file exists) fails the command, and the
// records after it are written all the same.
TEST(Limits, ReceiveWritesTheRecordsAfterOneItCouldNotKeep) {
    const velmo::Record a = rec::text("A", pattern(10, 1));
    const velmo::Record b = rec::text("B", pattern(10, 2));
    const velmo::Record c = rec::text("C", pattern(10, 3));
    Device dev(with_role(Role::Send), {a, b, c});
    TempDir out;
    write_bytes(out / "B.txt", {'o', 'l', 'd'});
    const Finished f = run(tool({"receive", dev.path(), "--dir", out.path(), kPatient}));
    EXPECT_EQ(f.exit_code, kFailed) << f.err;
    EXPECT_NE(f.err.find("velmo: " + out / "B.txt" + " already exists; use --force to replace it"),
              std::string::npos)
        << f.err;
    EXPECT_EQ(read_bytes(out / "A.txt"), rec::bytes(a));
    EXPECT_EQ(read_bytes(out / "B.txt"), (std::vector<uint8_t>{'o', 'l', 'd'}));
    EXPECT_EQ(read_bytes(out / "C.txt"), rec::bytes(c));
}

// The device asks whether to replace, the tool declines (NAK): only the
// device's ACK makes the record kept; a wrong byte or silence in its place
// fails, and no END record follows.
TEST(Limits, ADeclinedReplaceIsKeptOnlyWhenTheDeviceAcknowledges) {
    TempDir work;
    write_bytes(work / "t", {'x', 'y'});
    const Bytes end_answer = {wire::kNul};
    // clang-format off
    const struct { const char* label; Bytes after_nak; int exit_code; std::string message; } cases[] = {
        {"ACK",     {wire::kAck}, kOk,       "kept the device's 'NOTES'; it was not replaced"},
        {"a wrong byte", {'X'},   kFailed,   "sending 'NOTES': "},
        {"silence", {},           kNoAnswer, "no answer from the device"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Script script = {await(1), send({wire::kDc3}), await(50), send({wire::kConfirm}), await(1)};
        if (!c.after_nak.empty()) script.push_back(send(c.after_nak));
        if (c.exit_code == kOk) {
            script.push_back(await(50));
            script.push_back(send(end_answer));
        }
        ScriptedDevice dev(script);
        const Finished f =
            run(tool({"send", dev.path(), "--text", "NOTES", work / "t", "--no", kShortest}));
        EXPECT_EQ(f.exit_code, c.exit_code) << f.err;
        EXPECT_NE(f.err.find(c.message), std::string::npos) << f.err;
        if (c.exit_code != kOk) {
            EXPECT_EQ(f.err.find("kept"), std::string::npos) << f.err;
        }
    }
}

// What the tool cannot go on with ends it with one message: a device that
// takes the records but not the END record, a record of no kind, and a
// store that is a file.
TEST(Limits, ADeviceThatNeverAnswersTheEndRecordFailsTheSend) {
    TempDir work;
    write_bytes(work / "t", {'x'});
    // The device's bytes and the host's from its DC3 on: DC3 1, block 50,
    // ACK 1, payload 3 (start mark, the byte, the check byte), ACK 1, END's
    // block 50; the END record's answer would be byte 107.
    Device dev(with_fault(Role::Receive, velmo::peer::Fault::FallSilent, 106));
    const Finished f = run(tool({"send", dev.path(), "--text", "T", work / "t", kShortest}));
    EXPECT_EQ(f.exit_code, kNoAnswer) << f.err;
    EXPECT_NE(f.err.find("sent 'T' (TXT/PG, 1 bytes)"), std::string::npos) << f.err;
    EXPECT_NE(f.err.find("no answer from the device within 0.1 s"), std::string::npos) << f.err;
}

TEST(Limits, ReceiveRefusesARecordOfNoKind) {
    Bytes block(49, 0xFF);
    block[0] = 'Q';
    block[8] = 0x00;
    block[9] = 0x02; // no payload
    ScriptedDevice dev({send({wire::kSyn}), await(1), send(framed(block)), await(1)});
    TempDir out;
    const Finished f = run(tool({"receive", dev.path(), "--dir", out.path(), kShortest}));
    EXPECT_EQ(f.exit_code, kFailed) << f.err;
    EXPECT_EQ(f.err, "velmo: the device sent a record that cannot be kept: its header block "
                     "matches no kind of record\n");
    EXPECT_TRUE(out.entries().empty());
}

TEST(Limits, PeerRefusesAStoreThatIsAFile) {
    TempDir work;
    write_bytes(work / "file", {'x'});
    const Finished f = run(tool({"peer", "--dir", work / "file", "--sessions", "1"}));
    EXPECT_EQ(f.exit_code, kFailed) << f.err;
    EXPECT_NE(f.err.find("cannot use " + work / "file" + " as the device's store"),
              std::string::npos)
        << f.err;
}

TEST(Limits, ReceiveRefusesWaitAndNoWaitTogether) {
    const Finished f = run(tool({"receive", "/dev/null", "--wait", "--no-wait"}));
    EXPECT_EQ(f.exit_code, kUsage);
    EXPECT_NE(f.err.find("--wait and --no-wait exclude each other"), std::string::npos) << f.err;
}

} // namespace
