// SPDX-License-Identifier: MIT
// The virtual device against the library: every exchange it plays, from
// both sides, and every fault it can be told to inject.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <optional>
#include <poll.h>
#include <span>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "device_group.hpp"
#include "device_options.hpp"
#include "line_end.hpp"
#include "process.hpp"
#include "record_file.hpp"
#include "records.hpp"
#include "support/bytes.hpp"
#include "support/cases.hpp"
#include "support/eventually.hpp"
#include "support/pty_line.hpp"
#include "velmo.h"
#include "velmo.hpp"
#include "virtual_device.hpp"
#include "wire.hpp"

namespace {

using namespace velmo::test;
using velmo::Record;
using velmo::peer::Fault;
using velmo::peer::Log;
using velmo::peer::Options;
using velmo::peer::Role;
using velmo::peer::VirtualDevice;
using velmo::test::PrintTo;
namespace rec = velmo::test::records;

constexpr auto kSessionDeadline = std::chrono::seconds(10);
// Exchanges that end in silence take kShortestTimeout; those that complete
// are never waited out, but slow runs (valgrind) must not turn a late byte
// into a missing one.
constexpr uint32_t kPatientTimeout = 100; // where nothing is silent, even under valgrind

// Statuses compare by name, so that a failure reads VELMO_ST_REFUSED, not 9.
std::string_view named(int32_t status) { return velmo::status_name(status); }

// A device on a store of its own, serving on a thread, and a host line to it.
// Records go in and come out as the bytes of their record files.
class Device {
  public:
    explicit Device(Options options, const std::vector<Bytes>& stored = {}, Log log = {}) {
        options.store = store_.path();
        if (options.wait == Options{}.wait) options.wait = std::chrono::milliseconds(500);
        for (const Bytes& file : stored) {
            rec::write_into(store_.path(), velmo::records::parse_record(file));
        }
        device_ = std::make_unique<VirtualDevice>(options, std::move(log));
        device_->start();
    }
    ~Device() {
        if (fd_ >= 0) velmo_close(fd_);
    }
    int open(uint32_t timeout = kPatientTimeout) {
        if (fd_ >= 0) velmo_close(fd_);
        fd_ = velmo_open(device_->path().c_str(), timeout);
        EXPECT_GE(fd_, 0);
        return fd_;
    }
    VirtualDevice& device() { return *device_; }
    bool session_ended(std::size_t count = 1) {
        return device_->wait_for_sessions(count, kSessionDeadline);
    }
    std::vector<Bytes> stored() const {
        std::vector<Bytes> out;
        for (const std::string& name : store_.entries()) {
            out.push_back(rec::bytes(velmo::records::read_record_file(store_ / name)));
        }
        return out;
    }

  private:
    TempDir store_;
    std::unique_ptr<VirtualDevice> device_;
    int fd_ = -1;
};

bool is_single_value(const velmo::RecordView& r) {
    return r.format() == VELMO_FMT_VAL && r.datatype() == VELMO_DT_VM;
}

// A record to send with the library, with the blocks it owns.
struct Outgoing {
    explicit Outgoing(const Record& r)
        : name(r.name()), payload(r.payload().begin(), r.payload().end()) {
        d.format = r.format();
        d.datatype = r.datatype();
        d.interactive = is_single_value(r) ? 1 : 0;
        d.name = name.data();
        d.length = static_cast<uint32_t>(payload.size());
        d.data = payload.empty() ? nullptr : payload.data();
    }
    std::string name;
    std::vector<uint8_t> payload;
    velmodata d{};
};

int32_t send_end(int fd) {
    velmodata end{};
    end.format = VELMO_FMT_END;
    const int32_t result = velmo_send(fd, &end, velmo_empty_status_callback);
    EXPECT_EQ(named(end.status), named(VELMO_ST_DONE));
    return result;
}

// Sends one record in a session of its own; returns the record's status.
int32_t send_session(Device& dev, const Record& r, velmo_status_callback callback,
                     uint32_t timeout = kPatientTimeout) {
    const int fd = dev.open(timeout);
    Outgoing out(r);
    velmodata opening{};
    opening.interactive = out.d.interactive;
    EXPECT_EQ(velmo_handshake_send(fd, &opening), 0);
    velmo_send(fd, &out.d, callback);
    // After any answer but silence the device waits for the next record.
    if (out.d.status != VELMO_ST_IO_ERROR) send_end(fd);
    return out.d.status;
}

// Receives records until END; each as header then payload, with its check byte.
struct Received {
    std::vector<Record> records;
    std::vector<uint8_t> check_bytes;
    int32_t interactive = -1;
    int32_t failed_status = 0;
    double value = -1;
};

Received receive_session(Device& dev, uint32_t timeout = kPatientTimeout) {
    const int fd = dev.open(timeout);
    Received got;
    velmodata d{};
    if (velmo_handshake_receive(fd, &d) != 0) {
        got.failed_status = d.status;
        return got;
    }
    got.interactive = d.interactive;
    for (int guard = 0; guard < 20; ++guard) {
        std::free(d.name);
        std::free(d.data);
        d.name = nullptr;
        d.data = nullptr;
        if (velmo_receive(fd, &d, velmo_empty_status_callback) != 0) {
            got.failed_status = d.status;
            break;
        }
        Record r = rec::of(Bytes(d.rawheader, d.rawheader + d.hlength),
                           d.data ? Bytes(d.data, d.data + d.length) : Bytes{});
        if (r.format() == VELMO_FMT_END) break;
        if (is_single_value(r)) got.value = velmo_data_get_double_value(&d);
        got.records.push_back(std::move(r));
        got.check_bytes.push_back(d.crc);
    }
    std::free(d.name);
    std::free(d.data);
    return got;
}

// ---- A host written from the protocol ----------------------------------------

using Positions = std::vector<std::size_t>;
namespace wire = velmo::wire;
namespace fs = std::filesystem;

// What a host puts around the receiver's ACK inside a payload: the receiver
// discards both, whatever they are.
constexpr uint8_t kBeforeInsideAck = 0xA5;
constexpr uint8_t kAfterInsideAck = 0xC3;
// Long enough for a device that does not wait to have sent its next byte.
constexpr auto kHeldBack = std::chrono::milliseconds(50);

std::optional<uint8_t> read_one(int fd) {
    uint8_t byte = 0;
    if (read(fd, &byte, 1) != 1) return std::nullopt;
    return byte;
}

void put(int fd, std::span<const uint8_t> bytes) {
    for (const uint8_t byte : bytes) ASSERT_EQ(write(fd, &byte, 1), 1);
}
void put(int fd, uint8_t byte) { put(fd, std::span<const uint8_t>(&byte, 1)); }

bool nothing_comes_within(int fd, std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(wait.count())) == 0;
}

// The host's side of records sent to the device, byte by byte as a sender
// plays it: the start mark and block, the answer (and, at a question, its
// own answer and the device's), the start mark, the payload with an exchange
// after each payload byte that has one (a byte, the device's ACK, a byte),
// the check byte and the final answer. Every byte the device wrote is kept.
class HostSender {
  public:
    explicit HostSender(int fd) : fd_(fd) {}

    bool open(bool interactive = false) {
        put(fd_, interactive ? wire::kAck : wire::kSyn);
        const std::optional<uint8_t> answer = heard_byte();
        return answer == wire::kDc3;
    }

    // The status a sender ends the record with. `replace` answers the
    // device's question whether to replace a record it holds.
    int32_t send(const velmo::RecordView& r, const Positions& exchanges = {},
                 bool replace = false) {
        put(fd_, wire::kStartMark);
        put(fd_, r.rawheader());
        const std::optional<uint8_t> answer = heard_byte();
        if (!answer) return VELMO_ST_IO_ERROR;
        if (*answer == wire::kConfirm) {
            put(fd_, replace ? wire::kAck : wire::kNak);
            const std::optional<uint8_t> after = heard_byte();
            if (!after) return VELMO_ST_IO_ERROR;
            if (*after != wire::kAck) return VELMO_ST_PROTOCOL_ERROR;
            if (!replace) return VELMO_ST_CANCELLED;
        } else if (*answer != wire::kAck) {
            return header_answered(*answer);
        }
        if (r.payload().empty()) return VELMO_ST_DONE;
        put(fd_, wire::kStartMark);
        for (std::size_t at = 0; at < r.payload().size(); ++at) {
            put(fd_, r.payload()[at]);
            if (std::find(exchanges.begin(), exchanges.end(), at) == exchanges.end()) continue;
            put(fd_, kBeforeInsideAck);
            if (heard_byte() != wire::kAck) return VELMO_ST_PROTOCOL_ERROR;
            put(fd_, kAfterInsideAck);
        }
        put(fd_, wire::check_byte(r.payload()));
        const std::optional<uint8_t> last = heard_byte();
        if (!last) return VELMO_ST_IO_ERROR;
        return *last == wire::kAck ? VELMO_ST_DONE : VELMO_ST_DATA_ERROR;
    }

    int32_t send_end() {
        Record end;
        end.set_format(VELMO_FMT_END);
        velmo_hdr_generate(end.get());
        return send(end);
    }

    const Bytes& heard() const { return heard_; }

  private:
    static int32_t header_answered(uint8_t answer) {
        switch (answer) {
        case wire::kNul:
            return VELMO_ST_DONE;
        case wire::kNak:
            return VELMO_ST_REFUSED;
        case wire::kMemFull:
            return VELMO_ST_NO_MEMORY;
        case wire::kError:
            return VELMO_ST_DATA_ERROR;
        default:
            return VELMO_ST_PROTOCOL_ERROR;
        }
    }
    std::optional<uint8_t> heard_byte() {
        const std::optional<uint8_t> byte = read_one(fd_);
        if (byte) heard_.push_back(*byte);
        return byte;
    }
    int fd_;
    Bytes heard_;
};

// ---- Records sent to the device ----------------------------------------------

struct KeptCase {
    std::string label;
    Bytes record;        // as its record file holds it
    Positions exchanges; // payload bytes after which the receiver makes an exchange
};

class KeepsWhatItIsSent : public testing::TestWithParam<KeptCase> {};

// Each record alone in a session: DC3 to the opening, ACK to the header, ACK
// inside each exchange, ACK to the check byte, 0x00 to END.
TEST_P(KeepsWhatItIsSent, AndStoresTheRecordAsItTravelled) {
    Device dev(with_role(Role::Receive));
    const Record sent = velmo::records::parse_record(GetParam().record);
    HostSender host(dev.open());
    ASSERT_TRUE(host.open(is_single_value(sent)));
    EXPECT_EQ(named(host.send(sent, GetParam().exchanges)), named(VELMO_ST_DONE));
    EXPECT_EQ(named(host.send_end()), named(VELMO_ST_DONE));
    Bytes answers{wire::kDc3};
    if (sent.payload().empty()) {
        answers.push_back(wire::kNul);
    } else {
        answers.insert(answers.end(), 2 + GetParam().exchanges.size(), wire::kAck);
    }
    answers.push_back(wire::kNul);
    EXPECT_EQ(to_hex(host.heard()), to_hex(answers));
    ASSERT_TRUE(dev.session_ended());
    EXPECT_EQ(dev.device().completed_sessions(), 1u);
    EXPECT_EQ(dev.stored(), std::vector<Bytes>{GetParam().record});
}

std::vector<uint8_t> memory_payload() {
    std::vector<uint8_t> p = pattern(2200);
    const std::string tag = "MEM";
    std::copy(tag.begin(), tag.end(), p.begin() + 2048);
    p[2048 + 8] = static_cast<uint8_t>((p.size() + 2) >> 8);
    p[2048 + 9] = static_cast<uint8_t>(p.size() + 2);
    return p;
}

Bytes memory_record() {
    velmodata d{};
    std::vector<uint8_t> p = memory_payload();
    d.format = VELMO_FMT_MEM;
    d.data = p.data();
    d.length = static_cast<uint32_t>(p.size());
    velmo_hdr_generate(&d);
    return rec::bytes(rec::of(Bytes(d.rawheader, d.rawheader + d.hlength), p));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, KeepsWhatItIsSent,
    testing::Values(
        KeptCase{"text", rec::bytes(rec::text("NOTES", pattern(300))), {}},
        KeptCase{"empty_text_answered_nul", rec::bytes(rec::text("EMPTY", {})), {}},
        KeptCase{"single_value_interactive", rec::bytes(rec::value("X", 42)), {}},
        KeptCase{"memory", memory_record(), {}},
        KeptCase{"colour_screen_two_exchanges", rec::bytes(rec::colour_screen()), {1024, 2048}},
        KeptCase{"short_program_z_one_exchange", rec::bytes(rec::short_program_z()), {189}},
        KeptCase{"short_program_without_exchange", rec::bytes(rec::short_program(200)), {}},
        KeptCase{"screen", rec::bytes(rec::screen()), {}},
        KeptCase{"backup", rec::bytes(rec::backup()), {}},
        KeptCase{"function", rec::bytes(rec::function("F1", 70)), {}}),
    velmo::test::ByLabel());

// One session, several records, each answered as its step says.
struct ConfirmStep {
    std::string name;
    Bytes payload; // of a text record of the name
    bool held;     // the store holds a record of the name: the device asks
    bool replace;  // the host's answer to the question
};

struct ConfirmSessionCase {
    std::string label;
    std::vector<ConfirmStep> steps;
};

class AsksBeforeReplacingEachRecord : public testing::TestWithParam<ConfirmSessionCase> {};

TEST_P(AsksBeforeReplacingEachRecord, AndTheSessionGoesOnAfterEachAnswer) {
    Options o = with_role(Role::Receive);
    o.ask_overwrite = true;
    std::vector<Bytes> stored, expected;
    for (const ConfirmStep& step : GetParam().steps) {
        const Bytes old_one = rec::bytes(rec::text(step.name, pattern(5, 99)));
        if (step.held) stored.push_back(old_one);
        const bool replaced = !step.held || step.replace;
        expected.push_back(replaced ? rec::bytes(rec::text(step.name, step.payload)) : old_one);
    }
    Device dev(o, stored);
    HostSender host(dev.open());
    ASSERT_TRUE(host.open());
    for (const ConfirmStep& step : GetParam().steps) {
        const int32_t outcome = step.held && !step.replace ? VELMO_ST_CANCELLED : VELMO_ST_DONE;
        EXPECT_EQ(named(host.send(rec::text(step.name, step.payload), {}, step.replace)),
                  named(outcome))
            << step.name;
    }
    EXPECT_EQ(named(host.send_end()), named(VELMO_ST_DONE));
    ASSERT_TRUE(dev.session_ended());
    EXPECT_EQ(dev.device().completed_sessions(), 1u);
    std::vector<Bytes> kept = dev.stored();
    std::sort(kept.begin(), kept.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(kept, expected);
}

INSTANTIATE_TEST_SUITE_P(Answers, AsksBeforeReplacingEachRecord,
                         testing::Values(ConfirmSessionCase{"replace_both",
                                                            {{"A", pattern(20, 1), true, true},
                                                             {"B", pattern(30, 2), true, true}}},
                                         ConfirmSessionCase{"keep_both",
                                                            {{"A", pattern(20, 1), true, false},
                                                             {"B", pattern(30, 2), true, false}}},
                                         ConfirmSessionCase{"replace_keep_new_replace",
                                                            {{"A", pattern(20, 1), true, true},
                                                             {"B", pattern(30, 2), true, false},
                                                             {"C", pattern(40, 3), false, false},
                                                             {"D", pattern(10, 4), true, true}}},
                                         ConfirmSessionCase{"replace_with_an_empty_record",
                                                            {{"E", {}, true, true},
                                                             {"F", pattern(8, 6), true, true}}}),
                         velmo::test::ByLabel());

struct HeaderFaultCase {
    std::string label;
    Fault fault;
    int32_t status;
    std::size_t silent_after = 0;
};

class AnswersHeadersWithAFault : public testing::TestWithParam<HeaderFaultCase> {};

TEST_P(AnswersHeadersWithAFault, AndKeepsNothing) {
    Device dev(with_fault(Role::Receive, GetParam().fault, GetParam().silent_after));
    const bool ends_in_silence = GetParam().status == VELMO_ST_IO_ERROR;
    EXPECT_EQ(named(send_session(dev, rec::text("NOTES", pattern(20)), velmo_empty_status_callback,
                                 ends_in_silence ? kShortestTimeout : kPatientTimeout)),
              named(GetParam().status));
    ASSERT_TRUE(dev.session_ended());
    EXPECT_TRUE(dev.stored().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, AnswersHeadersWithAFault,
    testing::Values(
        HeaderFaultCase{"refuse", Fault::RefuseHeader, VELMO_ST_REFUSED},
        HeaderFaultCase{"memory_full", Fault::MemoryFull, VELMO_ST_NO_MEMORY},
        HeaderFaultCase{"error", Fault::ReportError, VELMO_ST_DATA_ERROR},
        HeaderFaultCase{"unexpected", Fault::UnexpectedAnswer, VELMO_ST_PROTOCOL_ERROR},
        // Opening, header and its ACK are 53 bytes: silent before the final ACK.
        HeaderFaultCase{"silent_before_the_last_answer", Fault::FallSilent, VELMO_ST_IO_ERROR, 60},
        HeaderFaultCase{"bad_check_answered_plus", Fault::CorruptCheck, VELMO_ST_DATA_ERROR}),
    velmo::test::ByLabel());

TEST(VirtualDevice, AnswersAWrongCheckByteWithPlusAndKeepsNothing) {
    Device dev(with_role(Role::Receive));
    const int fd = dev.open();
    Outgoing out(rec::text("NOTES", pattern(20)));
    velmodata opening{};
    ASSERT_EQ(velmo_handshake_send(fd, &opening), 0);
    // The callback spoils the check byte after the payload's last byte.
    static uint8_t spoil_to = 0;
    spoil_to = static_cast<uint8_t>(velmo::wire::check_byte(out.payload) + 1);
    velmo_send(fd, &out.d, [](velmodata* d) -> int32_t {
        if (d->status == VELMO_ST_SENDING_DATA) d->crc = spoil_to;
        return 0;
    });
    EXPECT_EQ(named(out.d.status), named(VELMO_ST_DATA_ERROR));
    send_end(fd);
    ASSERT_TRUE(dev.session_ended());
    EXPECT_TRUE(dev.stored().empty());
}

struct ConfirmCase {
    std::string label;
    bool confirm;
    int32_t status;
    bool replaced;
};

class AsksBeforeReplacing : public testing::TestWithParam<ConfirmCase> {};

TEST_P(AsksBeforeReplacing, AndHonoursTheAnswer) {
    Options o = with_role(Role::Receive);
    o.ask_overwrite = true;
    const Record old_one = rec::text("NOTES", pattern(10, 1));
    const Record new_one = rec::text("NOTES", pattern(30, 2));
    Device dev(o, {rec::bytes(old_one)});
    static int asked = 0;
    asked = 0;
    const auto confirm = [](velmodata* d) -> int32_t {
        if (d->status != VELMO_ST_CONFIRM) return 0;
        ++asked;
        return 1;
    };
    const int32_t status =
        send_session(dev, new_one, GetParam().confirm ? +confirm : velmo_empty_status_callback);
    EXPECT_EQ(named(status), named(GetParam().status));
    EXPECT_EQ(asked, GetParam().confirm ? 1 : 0);
    ASSERT_TRUE(dev.session_ended());
    EXPECT_EQ(dev.device().completed_sessions(), 1u);
    EXPECT_EQ(dev.stored(),
              std::vector<Bytes>{rec::bytes(GetParam().replaced ? new_one : old_one)});
}

INSTANTIATE_TEST_SUITE_P(Answers, AsksBeforeReplacing,
                         testing::Values(ConfirmCase{"yes", true, VELMO_ST_DONE, true},
                                         ConfirmCase{"no", false, VELMO_ST_CANCELLED, false}),
                         velmo::test::ByLabel());

// ---- Records sent by the device ----------------------------------------------

struct SentCase {
    std::string label;
    std::vector<Bytes> store; // as its record files hold it
    int32_t interactive;
};

class SendsItsStore : public testing::TestWithParam<SentCase> {};

TEST_P(SendsItsStore, ByteForByteWithTheIntermediateExchanges) {
    Device dev(with_role(Role::Send), GetParam().store);
    const Received got = receive_session(dev);
    EXPECT_EQ(named(got.failed_status), named(0));
    EXPECT_EQ(got.interactive, GetParam().interactive);
    ASSERT_EQ(got.records.size(), GetParam().store.size());
    for (std::size_t i = 0; i < got.records.size(); ++i) {
        const Record& r = got.records[i];
        const auto same =
            std::find(GetParam().store.begin(), GetParam().store.end(), rec::bytes(r));
        EXPECT_NE(same, GetParam().store.end()) << "record " << r.name() << " arrived changed";
        if (!r.payload().empty()) {
            EXPECT_EQ(got.check_bytes[i], velmo::wire::check_byte(r.payload())) << r.name();
        }
    }
    ASSERT_TRUE(dev.session_ended());
    EXPECT_EQ(dev.device().completed_sessions(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, SendsItsStore,
    testing::Values(
        SentCase{"text_in_normal_mode", {rec::bytes(rec::text("NOTES", pattern(500)))}, 0},
        SentCase{"colour_screen_two_exchanges", {rec::bytes(rec::colour_screen())}, 0},
        SentCase{"short_program_z_one_exchange", {rec::bytes(rec::short_program_z())}, 0},
        SentCase{"short_program_without_exchange", {rec::bytes(rec::short_program(40))}, 0},
        SentCase{"screen", {rec::bytes(rec::screen())}, 0},
        SentCase{"backup", {rec::bytes(rec::backup())}, 0},
        SentCase{"function", {rec::bytes(rec::function("F1", 70))}, 0},
        SentCase{"value_opens_interactive",
                 {rec::bytes(rec::value("X", 42)), rec::bytes(rec::text("A", {1, 2}))},
                 1},
        SentCase{"empty_store_sends_only_end", {}, 0}),
    velmo::test::ByLabel());

// The host's side of a record sent by the device, as its receiver plays it,
// holding back its ACK inside each exchange: the device must send nothing
// more until that ACK came.
struct HeldBackReceipt {
    Bytes block;
    Bytes payload;
    bool waited_for_each_ack = true;
    std::optional<uint8_t> check;
};

HeldBackReceipt receive_holding_back_acks(int fd, std::size_t block_length, std::size_t length,
                                          const Positions& exchanges) {
    HeldBackReceipt got;
    const auto take = [fd](Bytes& into, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            const std::optional<uint8_t> byte = read_one(fd);
            if (!byte) return false;
            into.push_back(*byte);
        }
        return true;
    };
    Bytes marks;
    if (!take(marks, 1) || !take(got.block, block_length)) return got;
    put(fd, wire::kAck);
    if (!take(marks, 1)) return got;
    for (std::size_t at = 0; at < length; ++at) {
        if (!take(got.payload, 1)) return got;
        if (std::find(exchanges.begin(), exchanges.end(), at) == exchanges.end()) continue;
        Bytes around;
        if (!take(around, 1)) return got;
        if (!nothing_comes_within(fd, kHeldBack)) got.waited_for_each_ack = false;
        put(fd, wire::kAck);
        if (!take(around, 1)) return got;
    }
    got.check = read_one(fd);
    put(fd, wire::kAck);
    return got;
}

struct HeldBackCase {
    std::string label;
    Bytes record; // as its record file holds it
    Positions exchanges;
};

class SendsTheExchangesAsASender : public testing::TestWithParam<HeldBackCase> {};

TEST_P(SendsTheExchangesAsASender, WaitingForTheHostsAckInEach) {
    const Record stored = velmo::records::parse_record(GetParam().record);
    Device dev(with_role(Role::Send), {GetParam().record});
    const int fd = dev.open();
    ASSERT_EQ(read_one(fd), wire::kSyn);
    put(fd, wire::kDc3);
    const HeldBackReceipt got = receive_holding_back_acks(
        fd, stored.rawheader().size(), stored.payload().size(), GetParam().exchanges);
    EXPECT_EQ(to_hex(got.block), to_hex(stored.rawheader().data(), stored.rawheader().size()));
    EXPECT_EQ(got.payload, Bytes(stored.payload().begin(), stored.payload().end()));
    EXPECT_TRUE(got.waited_for_each_ack);
    EXPECT_EQ(got.check, wire::check_byte(stored.payload()));
    Record end;
    EXPECT_EQ(velmo_receive(fd, end.get(), velmo_empty_status_callback), 0);
    EXPECT_EQ(end.format(), VELMO_FMT_END);
    ASSERT_TRUE(dev.session_ended());
    EXPECT_EQ(dev.device().completed_sessions(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, SendsTheExchangesAsASender,
    testing::Values(HeldBackCase{"colour_screen", rec::bytes(rec::colour_screen()), {1024, 2048}},
                    HeldBackCase{"short_program_z", rec::bytes(rec::short_program_z()), {189}}),
    velmo::test::ByLabel());

TEST(VirtualDevice, SendsAStoredValueThatReadsBack) {
    Device dev(with_role(Role::Send), {rec::bytes(rec::value("X", 1234))});
    const Received got = receive_session(dev);
    EXPECT_EQ(got.interactive, 1);
    EXPECT_EQ(got.value, 1234.0);
}

TEST(VirtualDevice, SendsAValueRequestOnRequest) {
    Options o = with_role(Role::Send);
    o.request = "X";
    Device dev(o, {rec::bytes(rec::text("IGNORED", {1}))});
    const Received got = receive_session(dev);
    EXPECT_EQ(named(got.failed_status), named(0));
    ASSERT_EQ(got.records.size(), 1u);
    EXPECT_EQ(got.records[0].format(), VELMO_FMT_REQ);
    EXPECT_EQ(got.records[0].name(), "X");
    ASSERT_TRUE(dev.session_ended());
    EXPECT_EQ(dev.device().completed_sessions(), 1u);
}

TEST(VirtualDevice, CorruptsTheCheckByteItSendsWhenTold) {
    Device dev(with_fault(Role::Send, Fault::CorruptCheck),
               {rec::bytes(rec::text("NOTES", pattern(50)))});
    const Received got = receive_session(dev);
    ASSERT_EQ(got.records.size(), 1u);
    EXPECT_NE(got.check_bytes[0], velmo::wire::check_byte(got.records[0].payload()));
}

TEST(VirtualDevice, FallsSilentInThePayloadWhenTold) {
    // Opening 1, DC3 1, start mark and header 50, ACK 1, start mark 1: silent after 10 payload
    // bytes.
    Device dev(with_fault(Role::Send, Fault::FallSilent, 64),
               {rec::bytes(rec::text("NOTES", pattern(12)))});
    const Received got = receive_session(dev, kShortestTimeout);
    EXPECT_EQ(named(got.failed_status), named(VELMO_ST_IO_ERROR));
    EXPECT_TRUE(got.records.empty());
    ASSERT_TRUE(dev.session_ended());
    EXPECT_EQ(dev.device().completed_sessions(), 0u);
}

// ---- Sessions --------------------------------------------------------------

// The lines of the device's log, written on its serving thread.
class LogLines {
  public:
    Log sink() {
        return [this](std::string_view line) {
            const std::lock_guard<std::mutex> hold(mutex_);
            lines_.emplace_back(line);
        };
    }
    bool has(const std::string& line) const {
        const std::lock_guard<std::mutex> hold(mutex_);
        return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

TEST(VirtualDevice, LogsEachRecordByItsKindAndName) {
    LogLines log;
    Device dev(with_role(Role::Auto), {rec::bytes(rec::backup())}, log.sink());
    EXPECT_EQ(
        named(send_session(dev, rec::text("NOTES", pattern(30)), velmo_empty_status_callback)),
        named(VELMO_ST_DONE));
    ASSERT_TRUE(dev.session_ended(1));
    EXPECT_EQ(receive_session(dev).records.size(), 2u);
    ASSERT_TRUE(dev.session_ended(2));
    EXPECT_TRUE(log.has("received TXT/PG 'NOTES', 30 bytes"));
    EXPECT_TRUE(log.has("sent TXT/PG 'NOTES', 30 bytes"));
    EXPECT_TRUE(log.has("sent BUTYPEA02 (no name), 32768 bytes"));
}

// Falling silent after N bytes: once N bytes of the session went either way
// the device writes nothing more. Receiving the store's text record of 12
// bytes the host reads the opening (byte 1), writes DC3 (2), reads the start
// mark and block (3-52), writes ACK (53) and reads the payload's start mark
// (54) and payload (55-66).
TEST(VirtualDevice, FallsSilentAfterExactlyTheBytesItWasTold) {
    for (const std::size_t after :
         {std::size_t{0}, std::size_t{2}, std::size_t{53}, std::size_t{54}, std::size_t{60}}) {
        SCOPED_TRACE(after);
        LogLines log;
        Device dev(with_fault(Role::Send, Fault::FallSilent, after),
                   {rec::bytes(rec::text("NOTES", pattern(12)))}, log.sink());
        const Received got = receive_session(dev, kShortestTimeout);
        EXPECT_NE(named(got.failed_status), named(0));
        EXPECT_TRUE(got.records.empty());
        ASSERT_TRUE(dev.session_ended());
        EXPECT_TRUE(log.has("fell silent after " + std::to_string(after) + " bytes"));
        EXPECT_EQ(dev.device().completed_sessions(), 0u);
    }
}

// Files whose names start with '.' are no records of the store: a record
// file being written (".NAME.txt.PID.N.part") or one the user hid.
TEST(VirtualDevice, SendsNoHiddenFileOfItsStore) {
    const Record notes = rec::text("NOTES", pattern(20));
    Device dev(with_role(Role::Send), {rec::bytes(notes)});
    for (const char* hidden : {".NOTES.txt.123.0.part", ".hidden.txt"}) {
        velmo::records::write_record_file(dev.device().store() / hidden,
                                          rec::text("HIDDEN", pattern(3)), false);
    }
    const Received got = receive_session(dev);
    EXPECT_EQ(named(got.failed_status), named(0));
    ASSERT_EQ(got.records.size(), 1u);
    EXPECT_EQ(rec::bytes(got.records[0]), rec::bytes(notes));
}

// A record without a payload ends after the host's answer to its block,
// NUL or ACK: the next start mark begins the next block.
TEST(VirtualDevice, SendsNoPayloadForAnEmptyRecordWhateverTheHostAnswers) {
    for (const uint8_t answer : {wire::kNul, wire::kAck}) {
        SCOPED_TRACE(static_cast<int>(answer));
        Device dev(with_role(Role::Send), {rec::bytes(rec::text("EMPTY", {}))});
        const int fd = dev.open();
        ASSERT_EQ(read_one(fd), wire::kSyn);
        put(fd, wire::kDc3);
        // The start mark and the block.
        for (int i = 0; i < 50; ++i) ASSERT_TRUE(read_one(fd));
        put(fd, answer);
        Record end;
        EXPECT_EQ(velmo_receive(fd, end.get(), velmo_empty_status_callback), 0);
        EXPECT_EQ(end.format(), VELMO_FMT_END);
        ASSERT_TRUE(dev.session_ended());
        EXPECT_EQ(dev.device().completed_sessions(), 1u);
    }
}

// The largest length a size field announces (0xFFFF is the length plus 2)
// fits the device's memory.
TEST(VirtualDevice, KeepsTheLargestTextASizeFieldAnnounces) {
    const Record big = rec::text("BIG", pattern(0xFFFF - 2));
    Device dev(with_role(Role::Receive));
    EXPECT_EQ(named(send_session(dev, big, velmo_empty_status_callback)), named(VELMO_ST_DONE));
    ASSERT_TRUE(dev.session_ended());
    EXPECT_EQ(dev.stored(), std::vector<Bytes>{rec::bytes(big)});
}

// A stored END record is no record to send: the session's own END closes it.
TEST(VirtualDevice, SendsAStoredEndRecordOnlyAsTheSessionsEnd) {
    Record end;
    end.set_format(VELMO_FMT_END);
    velmo_hdr_generate(end.get());
    const Record notes = rec::text("NOTES", pattern(20));
    Device dev(with_role(Role::Send),
               {rec::bytes(rec::of(Bytes(end.rawheader().begin(), end.rawheader().end()), {})),
                rec::bytes(notes)});
    const Received got = receive_session(dev);
    EXPECT_EQ(named(got.failed_status), named(0));
    ASSERT_EQ(got.records.size(), 1u);
    EXPECT_EQ(rec::bytes(got.records[0]), rec::bytes(notes));
    ASSERT_TRUE(dev.session_ended());
    EXPECT_EQ(dev.device().completed_sessions(), 1u);
}

// A record replaces the stored one of its name whatever the kinds: the store
// never holds two records of one name.
TEST(VirtualDevice, KeepsOneRecordOfANameWhateverItsKind) {
    const Record notes = rec::text("NOTES", pattern(30));
    const Record other = rec::text("OTHER", pattern(5));
    Device dev(with_role(Role::Receive),
               {rec::bytes(rec::function("NOTES", 20)), rec::bytes(other)});
    EXPECT_EQ(named(send_session(dev, notes, velmo_empty_status_callback)), named(VELMO_ST_DONE));
    ASSERT_TRUE(dev.session_ended());
    EXPECT_EQ(dev.stored(), (std::vector<Bytes>{rec::bytes(notes), rec::bytes(other)}));
}

// A host's mistake, or a store that cannot take a record, ends the session
// with the reason in the log; the device then serves the next host.
struct MistakeCase {
    std::string label;
    Options options;
    std::vector<Bytes> stored;
    Bytes host;              // what the host writes, all at once
    std::string logged;      // the log line that tells the end
    bool in_the_way = false; // a directory where the record's file would go
};

class SessionEndsAt : public testing::TestWithParam<MistakeCase> {};

TEST_P(SessionEndsAt, AMistakeWithItsReason) {
    const MistakeCase& c = GetParam();
    LogLines log;
    Device dev(c.options, c.stored, log.sink());
    if (c.in_the_way) fs::create_directory(dev.device().store() / "NOTES.txt");
    const int fd = dev.open(kShortestTimeout);
    ASSERT_EQ(write(fd, c.host.data(), c.host.size()), static_cast<ssize_t>(c.host.size()));
    ASSERT_TRUE(dev.session_ended());
    const std::string logged = c.in_the_way ? "session ended: cannot write " +
                                                  (dev.device().store() / "NOTES.txt").string() +
                                                  ": Is a directory"
                                            : c.logged;
    EXPECT_TRUE(log.has(logged)) << logged;
    EXPECT_EQ(dev.device().completed_sessions(), 0u);
    if (c.options.role == Role::Send) {
        EXPECT_FALSE(receive_session(dev).records.empty());
    } else {
        EXPECT_EQ(named(send_session(dev, rec::text("NEXT", {1}), velmo_empty_status_callback)),
                  named(VELMO_ST_DONE));
    }
}

Bytes framed_block(const Record& r) {
    return framed(Bytes(r.rawheader().begin(), r.rawheader().end()));
}

Options asking() {
    Options o = with_role(Role::Auto);
    o.ask_overwrite = true;
    return o;
}

const Record kNotes = rec::text("NOTES", pattern(3));

INSTANTIATE_TEST_SUITE_P(
    Host, SessionEndsAt,
    testing::Values(
        MistakeCase{"a_block_of_no_kind",
                    with_role(Role::Auto),
                    {},
                    concat({{wire::kSyn, wire::kStartMark}, Bytes(49, 'Q')}),
                    "session ended: a header block it cannot read: it matches no kind of record"},
        MistakeCase{"a_wrong_answer_to_the_question",
                    asking(),
                    {rec::bytes(kNotes)},
                    concat({{wire::kSyn}, framed_block(kNotes), {'X'}}),
                    "session ended: the host answered the question with 0x58"},
        MistakeCase{"a_wrong_answer_to_a_header",
                    with_role(Role::Send),
                    {rec::bytes(kNotes)},
                    {wire::kDc3, 'X'},
                    "session ended: the host answered the header of 'NOTES' with 0x58"},
        MistakeCase{"a_host_that_stops_reading",
                    with_role(Role::Send),
                    {rec::bytes(rec::backup())},
                    {wire::kDc3, wire::kAck},
                    "session ended: the host stopped reading"},
        MistakeCase{"a_directory_in_the_records_place",
                    with_role(Role::Auto),
                    {},
                    concat({{wire::kSyn},
                            framed_block(kNotes),
                            {wire::kStartMark},
                            Bytes(kNotes.payload().begin(), kNotes.payload().end()),
                            {wire::check_byte(kNotes.payload())}}),
                    "",
                    true}),
    velmo::test::ByLabel());

// A length no payload has (a size field below 2 wraps) is answered '$', and
// the session goes on.
TEST(VirtualDevice, AnswersALengthPastAnyPayloadWithMemoryFull) {
    LogLines log;
    Device dev(with_role(Role::Receive), {}, log.sink());
    const Bytes huge = sealed(with_size_field(text_block(0, "HUGE"), 1));
    Record end;
    end.set_format(VELMO_FMT_END);
    velmo_hdr_generate(end.get());
    const int fd = dev.open();
    const Bytes host = concat({{wire::kSyn}, framed(huge), framed_block(end)});
    ASSERT_EQ(write(fd, host.data(), host.size()), static_cast<ssize_t>(host.size()));
    ASSERT_TRUE(dev.session_ended());
    EXPECT_TRUE(log.has("no room for 4294967295 bytes of 'HUGE'"));
    EXPECT_EQ(dev.device().completed_sessions(), 1u);
    EXPECT_EQ(read_one(fd), wire::kDc3);
    EXPECT_EQ(read_one(fd), wire::kMemFull);
    EXPECT_EQ(read_one(fd), wire::kNul);
    EXPECT_TRUE(dev.stored().empty());
}

// A file of the store that holds no record is left alone and told.
TEST(VirtualDevice, SendsItsRecordsAndTellsAFileThatHoldsNone) {
    LogLines log;
    Device dev(with_role(Role::Send), {rec::bytes(kNotes)}, log.sink());
    const fs::path junk = dev.device().store() / "junk.txt";
    {
        std::FILE* f = std::fopen(junk.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("abc", f);
        std::fclose(f);
    }
    const Received got = receive_session(dev);
    ASSERT_EQ(got.records.size(), 1u);
    EXPECT_EQ(rec::bytes(got.records[0]), rec::bytes(kNotes));
    EXPECT_TRUE(log.has("ignored " + junk.string() +
                        " is not a record file: too short to hold a header block (3 bytes)"));
}

TEST(VirtualDevice, RefusesAStoreThatIsNoDirectory) {
    TempDir work;
    const std::string file = work / "file";
    std::FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    Options o;
    o.store = file;
    try {
        VirtualDevice device(o);
        ADD_FAILURE() << "a file taken as the store";
    } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("cannot use " + file + " as the device's store"),
                  std::string::npos)
            << e.what();
    }
}

TEST(VirtualDevice, DecidesEachSessionByWhetherTheHostOpensWithAByte) {
    Device dev(with_role(Role::Auto));
    const Record notes = rec::text("NOTES", pattern(40));
    EXPECT_EQ(named(send_session(dev, notes, velmo_empty_status_callback)), named(VELMO_ST_DONE));
    ASSERT_TRUE(dev.session_ended(1));
    const Received got = receive_session(dev);
    EXPECT_EQ(named(got.failed_status), named(0));
    ASSERT_EQ(got.records.size(), 1u);
    EXPECT_EQ(rec::bytes(got.records[0]), rec::bytes(notes));
    ASSERT_TRUE(dev.session_ended(2));
    EXPECT_EQ(dev.device().completed_sessions(), 2u);
}

TEST(VirtualDevice, GivesUpOnAHostThatStopsInTheMiddle) {
    Device dev(with_role(Role::Receive));
    const int fd = dev.open();
    velmodata opening{};
    ASSERT_EQ(velmo_handshake_send(fd, &opening), 0);
    const uint8_t half_a_header[] = {velmo::wire::kStartMark, 'T', 'X', 'T'};
    ASSERT_EQ(write(fd, half_a_header, sizeof half_a_header), 4);
    ASSERT_TRUE(dev.session_ended());
    EXPECT_EQ(dev.device().completed_sessions(), 0u);
    // and serves the next host
    EXPECT_EQ(named(send_session(dev, rec::text("NEXT", {1, 2, 3}), velmo_empty_status_callback)),
              named(VELMO_ST_DONE));
    ASSERT_TRUE(dev.session_ended(2));
    EXPECT_EQ(dev.device().completed_sessions(), 1u);
}

// With pacing the device reads the host's bytes at the line's speed too: the
// n-th byte it reads comes no sooner than n byte times after the host began.
TEST(VirtualDevice, PacedReadsTheHostsBytesOneByteTimeApart) {
    using Clock = std::chrono::steady_clock;
    std::mutex mutex;
    std::vector<Clock::time_point> host_bytes;
    Options o = with_role(Role::Receive);
    o.pace = true;
    o.on_byte = [&](bool from_device, uint8_t) {
        if (from_device) return;
        const std::lock_guard<std::mutex> hold(mutex);
        host_bytes.push_back(Clock::now());
    };
    const Record notes = rec::text("NOTES", pattern(200));
    Device dev(o);
    HostSender host(dev.open());
    const Clock::time_point began = Clock::now();
    ASSERT_TRUE(host.open());
    EXPECT_EQ(named(host.send(notes)), named(VELMO_ST_DONE));
    EXPECT_EQ(named(host.send_end()), named(VELMO_ST_DONE));
    ASSERT_TRUE(dev.session_ended());
    const std::lock_guard<std::mutex> hold(mutex);
    // Opening, start mark and block, start mark, payload, check byte, END.
    ASSERT_EQ(host_bytes.size(), 1 + 50 + 1 + 200 + 1 + 50u);
    const auto byte_time = std::chrono::nanoseconds(wire::kByteTimeNs);
    for (std::size_t n = 0; n < host_bytes.size(); ++n) {
        ASSERT_GE(host_bytes[n] - began, static_cast<long>(n) * byte_time) << "byte " << n;
    }
    EXPECT_EQ(dev.stored(), std::vector<Bytes>{rec::bytes(notes)});
}

// And what it writes: however it makes up late wake-ups, the n-th byte goes
// out no sooner than n byte times after the host began. (A late byte goes
// out late and the next one on time, so the bound is from the host's start,
// not from the device's first byte.)
TEST(VirtualDevice, PacedAtLineSpeedStillDeliversEveryByte) {
    using Clock = std::chrono::steady_clock;
    std::mutex mutex;
    std::vector<Clock::time_point> device_bytes;
    Options o = with_role(Role::Send);
    o.pace = true;
    o.on_byte = [&](bool from_device, uint8_t) {
        if (!from_device) return;
        const std::lock_guard<std::mutex> hold(mutex);
        device_bytes.push_back(Clock::now());
    };
    const Record notes = rec::text("NOTES", pattern(100));
    Device dev(o, {rec::bytes(notes)});
    const Clock::time_point began = Clock::now();
    const Received got = receive_session(dev);
    EXPECT_EQ(named(got.failed_status), named(0));
    ASSERT_EQ(got.records.size(), 1u);
    EXPECT_EQ(rec::bytes(got.records[0]), rec::bytes(notes));
    ASSERT_TRUE(dev.session_ended());
    const std::lock_guard<std::mutex> hold(mutex);
    // Opening, start mark and block, start mark, payload, check byte, END.
    ASSERT_EQ(device_bytes.size(), 1 + 50 + 1 + 100 + 1 + 50u);
    const auto byte_time = std::chrono::nanoseconds(wire::kByteTimeNs);
    for (std::size_t n = 0; n < device_bytes.size(); ++n) {
        ASSERT_GE(device_bytes[n] - began, static_cast<long>(n) * byte_time) << "byte " << n;
    }
}

// The schedule of a paced device's writes, with chosen times: each slot is
// the one before plus a byte time while the device writes back to back,
// however late it woke, and starts anew at the time it asks after a gap in
// its own output longer than a byte time.
TEST(VirtualDevice, PacedWritesMakeUpLateWakeUpsButNotIdleTime) {
    using Clock = std::chrono::steady_clock;
    using std::chrono::microseconds;
    const Clock::duration T = std::chrono::nanoseconds(wire::kByteTimeNs);
    const Clock::time_point slot = Clock::time_point() + std::chrono::hours(1);
    struct Case {
        const char* what;
        Clock::duration handed; // after the previous slot
        Clock::duration asked;  // after it was handed over
        Clock::duration want;   // the next slot, after the previous one
    };
    const Case cases[] = {
        {"on time, asked at once", {}, {}, T},
        {"woken late by half a byte time", T / 2, {}, T},
        {"woken late by three byte times: due at once, the schedule holds", 3 * T, {}, T},
        {"asked a byte time after handing over: still back to back", {}, T, T},
        {"late, then asked a byte time after", 3 * T, T, T},
        {"a longer gap: anew when asked", {}, T + microseconds(1), T + microseconds(1)},
        {"late, then a gap: the lateness is not owed either", 3 * T, 2 * T, 5 * T},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(velmo::peer::next_write_slot(slot, slot + c.handed, slot + c.handed + c.asked) -
                      slot,
                  c.want)
            << c.what;
    }
    // The first byte of all: anew when asked.
    const Clock::time_point now = Clock::now();
    EXPECT_EQ(velmo::peer::next_write_slot({}, {}, now), now);
}

// A device that writes a payload back to back on a loaded machine: every
// tenth wake-up is five byte times late, the others 60 µs. The late bytes go
// out at once and the schedule never falls behind the line, nor gets ahead
// of it.
TEST(VirtualDevice, PacedWritesKeepTheLineRateThroughLateWakeUps) {
    using Clock = std::chrono::steady_clock;
    using std::chrono::microseconds;
    const Clock::duration T = std::chrono::nanoseconds(wire::kByteTimeNs);
    const Clock::time_point start = Clock::time_point() + std::chrono::hours(1);
    constexpr int kBytes = 3000;
    Clock::time_point slot{}, handed{}, asked = start;
    Clock::time_point first_slot{};
    Clock::duration most_behind{};
    for (int n = 0; n < kBytes; ++n) {
        const Clock::time_point next = velmo::peer::next_write_slot(slot, handed, asked);
        if (n == 0) first_slot = next;
        if (n > 0) {
            ASSERT_GE(next - slot, T) << "byte " << n << ": faster than the line";
        }
        slot = next;
        // Sleeps until its slot when it is early, and wakes late; writes at once when late.
        const Clock::duration late = n % 10 == 0 ? 5 * T : microseconds(60);
        const Clock::time_point wrote = slot > asked ? slot + late : asked;
        ASSERT_GE(wrote, slot);
        most_behind = std::max(most_behind, wrote - slot);
        handed = wrote + microseconds(5);
        asked = handed + microseconds(20);
    }
    EXPECT_EQ(first_slot, start);
    EXPECT_EQ(slot - first_slot, (kBytes - 1) * T);
    EXPECT_LE(most_behind, 5 * T + microseconds(25));
}

// ---- Many devices ------------------------------------------------------------

TEST(DeviceGroup, GivesEachDeviceALineAndAStoreOfItsOwn) {
    TempDir rig;
    Options o = with_role(Role::Auto);
    o.store = rig.path();
    o.wait = std::chrono::milliseconds(500);
    velmo::peer::DeviceGroup group(velmo::peer::numbered_stores(o, 3));
    ASSERT_EQ(group.size(), 3u);
    EXPECT_EQ(rig.entries(), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_NE(group[0].path(), group[1].path());
    EXPECT_NE(group[1].path(), group[2].path());
    std::thread serving([&group] { group.serve(1); });
    const Record notes = rec::text("NOTES", pattern(40));
    const auto host_line = [](VirtualDevice& device) {
        return velmo::Line::open(device.path().c_str(), velmo::Timeout{kPatientTimeout});
    };
    {
        auto line = host_line(group[1]);
        ASSERT_TRUE(line);
        HostSender host(line->fd());
        ASSERT_TRUE(host.open());
        EXPECT_EQ(named(host.send(notes)), named(VELMO_ST_DONE));
        EXPECT_EQ(named(host.send_end()), named(VELMO_ST_DONE));
    }
    for (VirtualDevice* idle : {&group[0], &group[2]}) {
        auto line = host_line(*idle);
        ASSERT_TRUE(line);
        HostSender host(line->fd());
        ASSERT_TRUE(host.open());
        EXPECT_EQ(named(host.send_end()), named(VELMO_ST_DONE));
    }
    serving.join(); // each device has served its one session
    for (std::size_t i = 0; i < group.size(); ++i) {
        EXPECT_EQ(group[i].completed_sessions(), 1u) << "device " << i + 1;
    }
    const std::string kept = rig / ("2/" + velmo::records::record_file_name(notes));
    EXPECT_EQ(read_bytes(kept), rec::bytes(notes));
}

// ---- The device from a shell ---------------------------------------------------

const std::string kTool = VELMO_TOOL_PATH;

struct StopSignalCase {
    std::string label;
    int signal;
    int exit_code;
};

class PeerCommandStops : public testing::TestWithParam<StopSignalCase> {};

// The signal comes as soon as the path is out, as a script that starts a
// device and stops it again sends it.
TEST_P(PeerCommandStops, AndTakesItsTemporaryStoreAlong) {
    TempDir temporaries;
    Child peer({"/usr/bin/env", "TMPDIR=" + temporaries.path(), kTool, "peer"});
    ASSERT_FALSE(peer.first_line().empty());
    peer.signal(GetParam().signal);
    const Finished done = peer.wait(std::chrono::seconds(10));
    EXPECT_EQ(done.exit_code, GetParam().exit_code) << done.err;
    EXPECT_EQ(temporaries.entries(), std::vector<std::string>{}) << done.err;
}

INSTANTIATE_TEST_SUITE_P(Signals, PeerCommandStops,
                         testing::Values(StopSignalCase{"hang_up", SIGHUP, 0},
                                         StopSignalCase{"terminate", SIGTERM, 0},
                                         StopSignalCase{"interrupt", SIGINT, 130}),
                         velmo::test::ByLabel());

// Opens the line at `path` as a host, sends `record` and END with HostSender,
// and closes the line.
void sends_as_a_host(const std::string& path, const Record& record) {
    auto line = velmo::Line::open(path.c_str(), velmo::Timeout{kPatientTimeout});
    ASSERT_TRUE(line);
    HostSender host(line->fd());
    ASSERT_TRUE(host.open());
    EXPECT_EQ(named(host.send(record)), named(VELMO_ST_DONE));
    EXPECT_EQ(named(host.send_end()), named(VELMO_ST_DONE));
}

TEST(PeerCommand, CountRunsThatManyDevicesEachWithAStoreOfItsOwn) {
    TempDir rig;
    Child peer({kTool, "peer", "--count", "3", "--dir", rig.path(), "--receive", "-q"});
    const std::string first = peer.first_line();
    ASSERT_FALSE(first.empty());
    const Record notes = rec::text("NOTES", pattern(30));
    ASSERT_NO_FATAL_FAILURE(sends_as_a_host(first, notes));
    peer.signal(SIGTERM);
    const Finished done = peer.wait(std::chrono::seconds(10));
    EXPECT_EQ(done.exit_code, 0) << done.err;
    std::vector<std::string> paths;
    for (std::size_t at = 0; at < done.out.size();) {
        const std::size_t end = done.out.find('\n', at);
        if (end == std::string::npos) break;
        paths.push_back(done.out.substr(at, end - at));
        at = end + 1;
    }
    ASSERT_EQ(paths.size(), 3u) << done.out;
    EXPECT_EQ(paths[0], first);
    EXPECT_NE(paths[0], paths[1]);
    EXPECT_NE(paths[1], paths[2]);
    EXPECT_EQ(rig.entries(), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(read_bytes(rig / ("1/" + velmo::records::record_file_name(notes))),
              rec::bytes(notes));
}

struct TapCase {
    std::string label;
    // The tap's own open started a session, whose opening byte waits at the
    // tap when the application opens it (and is discarded by that open).
    bool device_opened_first;
};

// Bytes waiting to be read on `path`, looked at without opening it as a host
// does (no flush, no line settings).
int waiting_on(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    int waiting = 0;
    if (fd >= 0 && ioctl(fd, FIONREAD, &waiting) != 0) waiting = 0;
    if (fd >= 0) ::close(fd);
    return waiting;
}

class TappedDevice : public testing::TestWithParam<TapCase> {};

// A tap holds the device's line open from its start; the device must see the
// application's own opens behind it, to send and to receive.
TEST_P(TappedDevice, SeesEachOpenOfTheApplicationBehindTheTap) {
    const Record stored = rec::text("STORED", pattern(25, 4));
    Device dev(with_role(Role::Auto), {rec::bytes(stored)});
    TempDir traces;
    Child tap({kTool, "tap", dev.device().path(), "--trace", traces / "trace"});
    const std::string tapped = tap.first_line();
    ASSERT_FALSE(tapped.empty());
    if (GetParam().device_opened_first) {
        velmo::test::eventually([&] { return waiting_on(tapped) != 0; }, kSessionDeadline,
                                std::chrono::milliseconds(2));
    }
    const Record notes = rec::text("NOTES", pattern(30));
    ASSERT_NO_FATAL_FAILURE(sends_as_a_host(tapped, notes));
    {
        auto line = velmo::Line::open(tapped.c_str(), velmo::Timeout{kPatientTimeout});
        ASSERT_TRUE(line);
        ASSERT_TRUE(line->handshake_receive());
        std::vector<Bytes> got;
        for (int guard = 0; guard < 5; ++guard) {
            velmo::Result<Record> r = line->receive();
            ASSERT_TRUE(r) << velmo::status_name(static_cast<int32_t>(r.error()));
            if (r->format() == VELMO_FMT_END) break;
            got.push_back(rec::bytes(*r));
        }
        std::sort(got.begin(), got.end());
        std::vector<Bytes> expected{rec::bytes(stored), rec::bytes(notes)};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(got, expected);
    }
    tap.signal(SIGTERM);
    EXPECT_EQ(tap.wait(std::chrono::seconds(10)).exit_code, 0);
}

INSTANTIATE_TEST_SUITE_P(Orders, TappedDevice,
                         testing::Values(TapCase{"application_at_once", false},
                                         TapCase{"application_later", true}),
                         velmo::test::ByLabel());

} // namespace
