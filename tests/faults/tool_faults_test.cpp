// SPDX-License-Identifier: MIT
// The velmo tool as a process against the virtual device through the fault
// relay: the faults that once ended in damaged or lost records reported as
// success, each at the byte where it does that, and a header block that does
// not add up.
#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device_options.hpp"
#include "fault_relay.hpp"
#include "process.hpp"
#include "record_file.hpp"
#include "records.hpp"
#include "tool_rig.hpp"
#include "wire.hpp"

namespace {

using namespace velmo::test;
using namespace velmo::test::faults;
using velmo::peer::Role;
namespace rec = velmo::test::records;

constexpr int kOk = 0;
constexpr int kFailed = 1;

// What the device sends a host that receives one text record of N bytes:
// the opening byte, the start mark and the 49-byte block, then (after the
// host's ACK) the start mark, the payload and its check byte.
constexpr std::size_t kFirstPayloadByte = 1 + 1 + 49 + 1;

std::size_t lines(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

TEST(ToolOnAFaultyLine, APayloadByteLostBeforeTheCheckByteIsDamageNotARecord) {
    // Without its byte 1 (a 0) the payload sums to what its check byte
    // should be when no check byte came at all: the check byte still read as 0.
    velmo::test::Bytes payload = pattern(20, 1);
    payload[1] = 0;
    Device dev(with_role(Role::Send), {rec::text("NOTES", payload)});
    FaultRelay relay(dev.path(), {FaultKind::drop, Way::to_host, kFirstPayloadByte + 1});
    TempDir out;
    const Finished f = run(tool({"receive", relay.path(), "--dir", out.path(), kShortest}));
    EXPECT_EQ(f.exit_code, kFailed) << f.err;
    EXPECT_NE(f.err.find("velmo: the check byte of 'NOTES' does not match its data"),
              std::string::npos)
        << f.err;
    EXPECT_EQ(lines(f.err), 1u) << f.err;
    EXPECT_TRUE(out.entries().empty());
    EXPECT_TRUE(relay.struck());
}

TEST(ToolOnAFaultyLine, ADamagedRecordIsRefusedToTheDeviceAndEndsTheExchange) {
    // A bit of A's payload flips: the tool answers its check byte with '+',
    // and the device, told, stops there; B is not sent.
    const velmo::Record b = rec::text("B", pattern(20, 2));
    Device dev(with_role(Role::Send), {rec::text("A", pattern(20, 1)), b});
    FaultRelay relay(dev.path(), {FaultKind::flip, Way::to_host, kFirstPayloadByte + 3, 4});
    TempDir out;
    const Finished f = run(tool({"receive", relay.path(), "--dir", out.path(), kShortest}));
    EXPECT_EQ(f.exit_code, kFailed) << f.err;
    EXPECT_EQ(f.err, "velmo: the check byte of 'A' does not match its data: it was damaged "
                     "on the line; nothing was written, send it again\n");
    EXPECT_TRUE(out.entries().empty());
}

TEST(ToolOnAFaultyLine, AnEndOfRecordAnswerToARecordWithDataIsAFailure) {
    // The device's 0x00 for the empty record comes twice: the second one
    // answers the block of NOTES, which then never sends its data.
    TempDir work;
    const velmo::Record empty = rec::text("EMPTY", {});
    const velmo::Record notes = rec::text("NOTES", pattern(30));
    rec::write_into(work.path(), empty);
    rec::write_into(work.path(), notes);
    Device dev(with_role(Role::Receive));
    FaultRelay relay(dev.path(), {FaultKind::duplicate, Way::to_host, 1});
    const Finished f =
        run(tool({"send", relay.path(), work / "EMPTY.txt", work / "NOTES.txt", kShortest}));
    EXPECT_EQ(f.exit_code, kFailed) << f.err;
    EXPECT_NE(f.err.find("sent 'EMPTY' (TXT/PG, 0 bytes)\n"), std::string::npos) << f.err;
    EXPECT_NE(f.err.find("velmo: sending 'NOTES': the device ended the record after its header "
                         "block without taking its data; send it again\n"),
              std::string::npos)
        << f.err;
    EXPECT_EQ(f.err.find("sent 'NOTES'"), std::string::npos) << f.err;
    dev.device->stop();
    EXPECT_EQ(dev.store.entries(), std::vector<std::string>{"EMPTY.txt"});
}

// ---- A payload that slipped by a byte ---------------------------------------

// A payload of 20 bytes whose byte 5, sent twice, makes a stream whose first
// 20 bytes add up to the payload's last byte, which the receiver then takes
// for the check byte: the 8-bit sum passes it, and the real check byte comes
// after it.
constexpr std::size_t kTwiceAt = 5;
velmo::test::Bytes slips_and_adds_up() {
    velmo::test::Bytes payload = pattern(20, 7);
    velmo::test::Bytes received(payload.begin(), payload.begin() + kTwiceAt + 1);
    received.insert(received.end(), payload.begin() + kTwiceAt, payload.end() - 1);
    payload.back() = velmo::wire::check_byte(received);
    return payload;
}

TEST(ToolOnAFaultyLine, ARecordKeptBeforeAByteOutOfPlaceIsToldAsMaybeDamaged) {
    Device dev(with_role(Role::Send), {rec::text("NOTES", slips_and_adds_up())});
    FaultRelay relay(dev.path(),
                     {FaultKind::duplicate, Way::to_host, kFirstPayloadByte + kTwiceAt});
    TempDir out;
    const Finished f = run(tool({"receive", relay.path(), "--dir", out.path(), kShortest}));
    EXPECT_EQ(f.exit_code, kFailed) << f.err;
    EXPECT_NE(f.err.find("velmo: warning: 'NOTES', received just before, may be damaged: a byte "
                         "after its check byte means a byte may have slipped into its payload, "
                         "which the check byte does not always show; receive it again\n"),
              std::string::npos)
        << f.err;
    EXPECT_NE(f.err.find("velmo: receiving the next record: the device answered out of place"),
              std::string::npos)
        << f.err;
    EXPECT_TRUE(relay.struck());
}

// ---- What the device's checks refuse ----------------------------------------

struct RefusedCase {
    const char* name;
    velmo::test::Bytes payload;
    Fault fault;
};

void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

class DeviceRefuses : public testing::TestWithParam<RefusedCase> {};

// The sender is told '+' and the device keeps nothing.
TEST_P(DeviceRefuses, WhatItsChecksTell) {
    TempDir work;
    rec::write_into(work.path(), rec::text("NOTES", GetParam().payload));
    Device dev(with_role(Role::Receive));
    FaultRelay relay(dev.path(), GetParam().fault);
    const Finished f = run(tool({"send", relay.path(), work / "NOTES.txt", kShortest}));
    EXPECT_EQ(f.exit_code, kFailed) << f.err;
    EXPECT_NE(f.err.find("velmo: sending 'NOTES': the peer reported an error ('+')"),
              std::string::npos)
        << f.err;
    dev.device->stop();
    EXPECT_TRUE(dev.store.entries().empty());
    EXPECT_TRUE(relay.struck());
}

// A bit of the name flips on its way: the record would be kept as 'NOTUS'.
constexpr std::size_t kNameByte3 = 1 + 1 + velmo::wire::kNameOffset + 3;
INSTANTIATE_TEST_SUITE_P(
    , DeviceRefuses,
    testing::Values(RefusedCase{"a_payload_that_slipped_though_it_adds_up",
                                slips_and_adds_up(),
                                {FaultKind::duplicate, Way::to_device,
                                 kFirstPayloadByte + kTwiceAt}},
                    RefusedCase{"a_block_that_no_longer_adds_up",
                                pattern(30),
                                {FaultKind::flip, Way::to_device, kNameByte3, 4}}),
    [](const testing::TestParamInfo<RefusedCase>& case_info) { return case_info.param.name; });

// ---- The check byte of a 49-byte block -------------------------------------

TEST(ToolReceiving, KeepsABlockThatDoesNotAddUpUnderItsNameAndSaysSo) {
    // The block of a device's FNC record that leaves its check byte out.
    const velmo::Record function = rec::of(
        velmo::test::with_size_field(
            velmo::test::block(velmo::test::text("FNC"), velmo::wire::kLongBlock, "F1"), 12),
        pattern(10, 11));
    ASSERT_NE(velmo::wire::check_byte(function.rawheader()), 0) << "the block does not add up";
    Device dev(with_role(Role::Send), {function});
    TempDir out;
    const Finished f = run(tool({"receive", dev.path(), "--dir", out.path(), kPatient}));
    EXPECT_EQ(f.exit_code, kOk) << f.err;
    EXPECT_NE(f.err.find("velmo: warning: the header block of 'F1' does not add up to its check "
                         "byte: it may have been damaged on the line (or the device leaves that "
                         "byte out); check it or receive it again\n"),
              std::string::npos)
        << f.err;
    EXPECT_EQ(read_bytes(out / "F1.fnc"), rec::bytes(function));
}

// Strict, records kept with a warning fail the command once the exchange is
// over, their files written all the same; --json tells the block's verdict.
TEST(ToolReceiving, StrictFailsWithItsOwnExitForRecordsKeptWithAWarning) {
    const auto without_check_byte = [](const char* name) {
        return rec::of(
            velmo::test::with_size_field(
                velmo::test::block(velmo::test::text("FNC"), velmo::wire::kLongBlock, name), 12),
            pattern(10, 11));
    };
    Device dev(with_role(Role::Send), {without_check_byte("F1"), without_check_byte("F2")});
    TempDir out;
    const Finished f =
        run(tool({"receive", dev.path(), "--dir", out.path(), "--strict", "--json", kPatient}));
    EXPECT_EQ(f.exit_code, 10) << f.err;
    EXPECT_NE(f.err.find("velmo: --strict: 2 records were kept with a warning\n"),
              std::string::npos)
        << f.err;
    EXPECT_EQ(out.entries(), (std::vector<std::string>{"F1.fnc", "F2.fnc"}));
    EXPECT_NE(f.out.find("\"check\": \"ok\", \"header\": \"mismatch\""), std::string::npos)
        << f.out;
}

TEST(ToolReceiving, WarnsOfNoBlockThatAddsUpOrHasNoCheckByte) {
    // A generated text block adds up; a 39-byte block carries no check byte.
    Device dev(with_role(Role::Send), {rec::text("NOTES", pattern(10)), rec::screen()});
    TempDir out;
    const Finished f = run(tool({"receive", dev.path(), "--dir", out.path(), kPatient}));
    EXPECT_EQ(f.exit_code, kOk) << f.err;
    EXPECT_EQ(f.err.find("warning"), std::string::npos) << f.err;
    EXPECT_EQ(out.entries(), (std::vector<std::string>{"NOTES.txt", "PICT.dd"}));
}

} // namespace
