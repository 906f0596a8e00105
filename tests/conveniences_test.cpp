// SPDX-License-Identifier: MIT
// The conveniences of velmo.hpp that add no library function, against the
// virtual device on a real pseudo-terminal: text records from characters,
// sending a batch closed by END, status texts as constants, and the read
// time-out that is checked when it is a constant.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velmo.hpp"
#include "virtual_device.hpp"

namespace {

using namespace std::chrono_literals;

constexpr velmo::LineTimeout kPatient{2s};

// A virtual device that only takes records, serving on its own thread, and a
// line open to it.
struct Receiver {
    explicit Receiver(velmo::peer::Fault fault = velmo::peer::Fault::None)
        : device(options(fault)) {
        device.start();
    }
    static velmo::peer::Options options(velmo::peer::Fault fault) {
        velmo::peer::Options o;
        o.role = velmo::peer::Role::Receive;
        o.fault = fault;
        o.wait = 300ms;
        return o;
    }
    velmo::Line open() {
        auto line = velmo::Line::open(device.path().c_str(), kPatient);
        if (!line) throw std::runtime_error("cannot open " + device.path());
        return std::move(line).value();
    }
    // What the device keeps, one record file each (its 49-byte header block,
    // then the payload): the payload by file name.
    std::map<std::string, std::string> kept() const {
        std::map<std::string, std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(device.store())) {
            std::ifstream file(entry.path(), std::ios::binary);
            const std::string bytes{std::istreambuf_iterator<char>(file), {}};
            out[entry.path().filename().string()] = bytes.size() < 49 ? bytes : bytes.substr(49);
        }
        return out;
    }
    velmo::peer::VirtualDevice device;
};

TEST(CppConveniences, TextRecordsTakeCharacters) {
    const std::string greeting = "Hello\nworld";
    const velmo::Record from_string = velmo::Record::text("HELLO", greeting);
    const velmo::Record from_literal = velmo::Record::text("HELLO", "Hello\nworld");
    const velmo::Record empty = velmo::Record::text("EMPTY", {});
    for (const velmo::Record* r : {&from_string, &from_literal}) {
        EXPECT_EQ(r->format(), VELMO_FMT_TXT);
        EXPECT_EQ(r->name(), "HELLO");
        EXPECT_EQ(std::string(r->payload().begin(), r->payload().end()), greeting);
    }
    EXPECT_EQ(empty.length(), 0u);
    EXPECT_TRUE(empty.payload().empty());
}

TEST(CppConveniences, SendAllDeliversEveryRecordAndClosesWithEnd) {
    Receiver receiver;
    velmo::Line line = receiver.open();
    ASSERT_TRUE(line.handshake_send());
    std::vector<velmo::Record> records;
    records.push_back(velmo::Record::text("HELLO", "Hello"));
    records.push_back(velmo::Record::text("WORLD", std::string("World!")));
    std::vector<int32_t> formats_seen;
    const auto sent = line.send_all(records, [&](velmo::RecordView r) {
        if (formats_seen.empty() || formats_seen.back() != r.format()) {
            formats_seen.push_back(r.format());
        }
    });
    ASSERT_TRUE(sent) << velmo::message(sent.error());
    // Only an END record completes the device's session.
    ASSERT_TRUE(receiver.device.wait_for_sessions(1, 5s));
    EXPECT_EQ(receiver.device.completed_sessions(), 1u);
    EXPECT_EQ(receiver.kept(), (std::map<std::string, std::string>{{"HELLO.txt", "Hello"},
                                                                   {"WORLD.txt", "World!"}}));
    EXPECT_EQ(formats_seen, (std::vector<int32_t>{VELMO_FMT_TXT, VELMO_FMT_END}));
}

TEST(CppConveniences, SendAllStopsAtTheFirstRefusal) {
    Receiver receiver(velmo::peer::Fault::RefuseHeader);
    velmo::Line line = receiver.open();
    ASSERT_TRUE(line.handshake_send());
    std::vector<velmo::Record> records;
    records.push_back(velmo::Record::text("ONE", "1"));
    records.push_back(velmo::Record::text("TWO", "2"));
    std::vector<std::string> names_seen;
    const auto sent = line.send_all(records, [&](velmo::RecordView r) {
        if (names_seen.empty() || names_seen.back() != r.name()) {
            names_seen.emplace_back(r.name());
        }
    });
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), velmo::Status::refused);
    EXPECT_EQ(names_seen, std::vector<std::string>{"ONE"});
    // No END went out, so the session ends by the device giving up on silence.
    ASSERT_TRUE(receiver.device.wait_for_sessions(1, 5s));
    EXPECT_EQ(receiver.device.completed_sessions(), 0u);
    EXPECT_TRUE(receiver.kept().empty());
}

TEST(CppConveniences, StatusTextsAreConstantsFromTheCHeader) {
    static_assert(velmo::name(velmo::Status::done) == "VELMO_ST_DONE");
    static_assert(velmo::message(velmo::Status::done) == "the record transfer completed");
    for (int32_t code = 0; code <= VELMO_ST_DONE + 1; ++code) {
        EXPECT_EQ(velmo::status_name(code), velmo_status_name(code));
        EXPECT_EQ(velmo::status_message(code), velmo_status_message(code));
    }
}

TEST(CppConveniences, LineTimeoutFitsTheLine) {
    static_assert(velmo::LineTimeout{2s}.duration() == velmo::Timeout{20});
    static_assert(velmo::LineTimeout{255}.duration() == velmo::kMaxTimeout);
    static_assert(velmo::LineTimeout{}.duration() == velmo::Timeout{0});
    static_assert(velmo::LineTimeout{100ms} == velmo::LineTimeout{1});
    EXPECT_EQ(velmo::LineTimeout::from(velmo::kMaxTimeout), velmo::LineTimeout{255});
    EXPECT_EQ(velmo::LineTimeout::from(velmo::Timeout{0}), velmo::LineTimeout{});
    EXPECT_FALSE(velmo::LineTimeout::from(velmo::kMaxTimeout + velmo::Timeout{1}));
    EXPECT_FALSE(velmo::LineTimeout::from(velmo::Timeout{1000}));
}

} // namespace
