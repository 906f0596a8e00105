// SPDX-License-Identifier: MIT
// The pace of payloads going out to many devices at once: a writer far ahead
// of its line waits while more payloads go out than there are cores, and
// only then, and only for a device that takes the header at the line's pace.
// Driven through its steps at chosen times, as the library's status callback
// drives it after each byte.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "payload_pace.hpp"
#include "velmo.hpp"

namespace {

using velmo::tool::PayloadPace;
using velmo::tool::PayloadWriter;
using Clock = PayloadWriter::Clock;
using std::chrono::microseconds;
using std::chrono::nanoseconds;

constexpr nanoseconds kByteTime{VELMO_LINE_BYTE_NS};
constexpr int32_t kPayload = 3072;
// How far ahead of its line a waiting writer keeps, in bytes (147 ms).
constexpr int64_t kMostAhead = 128;

struct Sent {
    nanoseconds waited{0};
    nanoseconds longest_wait{0};
    int64_t most_ahead = 0; // of its line, as each byte was written
};

// One record sent through `writer`: the header written at once, the device's
// answer after `answer_share` of the header's line time, then the payload a
// byte every `between`, and the waits the writer asks for.
Sent send_through(PayloadWriter& writer, double answer_share, nanoseconds between) {
    velmo::Record record = velmo::Record::text("NOTES", std::string(kPayload, 'n'));
    velmo_hdr_generate(record.get());
    velmodata* d = record.get();
    Clock::time_point now{};
    d->status = VELMO_ST_SENDING_HEADER;
    for (d->transmitted = 0; d->transmitted < d->hlength; ++d->transmitted) {
        writer.wait_after(velmo::RecordView(d), now);
    }
    now += std::chrono::duration_cast<nanoseconds>(kByteTime * d->hlength * answer_share);
    const Clock::time_point began = now;
    Sent sent;
    d->status = VELMO_ST_SENDING_DATA;
    for (d->transmitted = 0; d->transmitted < kPayload; ++d->transmitted) {
        const int64_t carried = (now - began) / kByteTime + 1;
        sent.most_ahead = std::max<int64_t>(sent.most_ahead, d->transmitted + 1 - carried);
        const nanoseconds wait = writer.wait_after(velmo::RecordView(d), now);
        sent.waited += wait;
        sent.longest_wait = std::max(sent.longest_wait, wait);
        now += wait + between;
    }
    d->status = VELMO_ST_DONE;
    writer.wait_after(velmo::RecordView(d), now);
    return sent;
}

constexpr nanoseconds kAtOnce{3'000}; // a pseudo-terminal takes a byte in 3 µs

// More payloads going out than `cores`: `others` writers in the middle of one.
struct Crowd {
    explicit Crowd(std::size_t cores, std::size_t others) : pace(cores) {
        for (std::size_t i = 0; i < others; ++i) pace.began();
    }
    PayloadPace pace;
};

TEST(PayloadPace, AWriterInACrowdKeepsWithinItsLeadOfAPacedLine) {
    Crowd crowd(1, 1);
    PayloadWriter writer(&crowd.pace);
    const Sent sent = send_through(writer, 1.0, kAtOnce);
    EXPECT_LE(sent.most_ahead, kMostAhead + 1);
    // The line carries the payload while the writer waits: all but its lead.
    EXPECT_GE(sent.waited, kByteTime * (kPayload - kMostAhead - 2));
    // Each wait short enough for Ctrl-C to be seen between them.
    EXPECT_LE(sent.longest_wait, std::chrono::milliseconds(40));
}

TEST(PayloadPace, NoWritersWaitWhereTheyNeedNot) {
    struct Case {
        const char* what;
        std::size_t cores, others;
        double answer_share;
        nanoseconds between;
    };
    const Case cases[] = {
        {"fewer payloads than cores", 4, 2, 1.0, kAtOnce},
        {"a device that answered the header at once", 1, 1, 0.0, kAtOnce},
        {"one that answered in under half its line time", 1, 1, 0.4, kAtOnce},
        {"a line that drains (a byte a byte time)", 1, 1, 1.0, kByteTime},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Crowd crowd(c.cores, c.others);
        PayloadWriter writer(&crowd.pace);
        EXPECT_EQ(send_through(writer, c.answer_share, c.between).waited, nanoseconds(0));
    }
}

TEST(PayloadPace, APayloadCountsInTheCrowdUntilItsRecordEnds) {
    PayloadPace pace(1);
    PayloadWriter first(&pace);
    PayloadWriter second(&pace);
    // The first writer's record ended: the second is alone, and does not wait.
    send_through(first, 1.0, kAtOnce);
    EXPECT_EQ(send_through(second, 1.0, kAtOnce).waited, nanoseconds(0));
    // While the first one's payload goes out, the second one keeps pace.
    pace.began();
    EXPECT_GT(send_through(second, 1.0, kAtOnce).waited, nanoseconds(0));
    pace.ended();
}

TEST(PayloadPace, AWriterWithoutAPaceNeverWaits) {
    PayloadWriter writer(nullptr);
    EXPECT_EQ(send_through(writer, 1.0, kAtOnce).waited, nanoseconds(0));
}

} // namespace
