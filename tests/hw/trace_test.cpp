// SPDX-License-Identifier: MIT
// The trace file, line by line: dump lines of up to 16 bytes from one side,
// event lines after the bytes that complete them, comments and failures.
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/blocks.hpp"
#include "support/bytes.hpp"
#include "trace/trace.hpp"
#include "wire.hpp"

using namespace velmo::wire;
using velmo::trace::Clock;
using velmo::trace::Side;
using velmo::trace::Trace;

namespace {

// Feeds bytes with chosen times to a Trace and compares the text it writes, line by line, with the
// expected dump and event lines. Two tests go through TraceRig, which holds the output stream, the
// start time and a tick that moves on by one per byte, and which calls idle() before it reads the
// text so that a half-filled dump line is written out too. The last test drives a Trace directly,
// because it has to look at the output before idle() runs.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Feeds bytes one millisecond apart, from t = 0.
class TraceRig {
  public:
    TraceRig() : trace_(out_, start_) {}
    void bytes(Side from, const velmo::test::Bytes& bytes) {
        // The tick runs on across calls, so the next call's bytes follow without a gap, whichever
        // side sends them: after SYN at 0 ms and DC3 at 1 ms the start mark falls on 2 ms.
        for (uint8_t b : bytes) trace_.byte(from, b, start_ + std::chrono::milliseconds(tick_++));
    }
    Trace& trace() { return trace_; }
    std::vector<std::string> lines() {
        trace_.idle();
        return lines_of(out_.str());
    }
    Clock::time_point at(int ms) const { return start_ + std::chrono::milliseconds(ms); }

  private:
    // trace_ is built from out_ and start_, and members are built in the order of their
    // declaration, so these two must stay above it.
    std::ostringstream out_;
    Clock::time_point start_ = Clock::now();
    Trace trace_;
    int tick_ = 0;
};

TEST(Trace, DumpsEveryByteWithItsTimeAndSideAndTheEventsBetween) {
    TraceRig rig;
    rig.trace().comment("trace of /dev/ttyUSB0");
    rig.bytes(Side::Host, {kSyn});
    rig.bytes(Side::Device, {kDc3});
    velmo::test::Bytes payload(20, 0x41);
    rig.bytes(Side::Host, {kStartMark});
    // The block has 49 bytes and begins at tick 3, so its full lines of 16 start at 3, 19 and 35
    // ms and the one byte left over stands alone at 51 ms.
    rig.bytes(Side::Host, velmo::test::generated_block(velmo::test::text_record(payload, "ABC")));
    rig.bytes(Side::Device, {kAck});
    rig.bytes(Side::Host, {kStartMark});
    rig.bytes(Side::Host, payload);
    rig.trace().failure("no answer from the device within 0.1 s", rig.at(200));

    EXPECT_EQ(rig.lines(),
              (std::vector<std::string>{
                  "# trace of /dev/ttyUSB0",
                  "  0.000000 host   16",
                  "  0.000000 ==     handshake: host opens to send, normal mode (SYN)",
                  "  0.001000 device 13",
                  "  0.001000 ==     handshake: device accepts (DC3)",
                  "  0.002000 host   3a",
                  "  0.002000 ==     start mark: header block follows",
                  "  0.003000 host   54 58 54 00 50 47 00 00 00 16 41 42 43 ff ff ff",
                  "  0.019000 host   ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff",
                  "  0.035000 host   ff ff 4e 4c ff ff ff ff ff ff ff ff ff ff ff ff",
                  "  0.051000 host   14",
                  "  0.051000 ==     header block: TXT/PG 'ABC', 49 bytes, payload 20 bytes",
                  "  0.052000 device 06",
                  "  0.052000 ==     the device answers ACK: payload follows",
                  "  0.053000 host   3a",
                  "  0.053000 ==     payload start: 20 bytes",
                  "  0.054000 host   41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41",
                  "  0.070000 host   41 41 41 41",
                  "  0.073000 ==     payload end: 20 bytes",
                  "  0.200000 ==     failure: no answer from the device within 0.1 s",
              }));
}

TEST(Trace, AFailureMakesTheDecoderStartAfresh) {
    TraceRig rig;
    rig.bytes(Side::Host, velmo::test::Bytes{kSyn, kStartMark, 0x54});
    // The failure comes one byte into a header block, and the NAK after it must read as a new
    // opening. Its time of 10 ms does not move the rig's tick, so the NAK is stamped 3 ms, earlier
    // than the failure.
    rig.trace().failure("the host gave up", rig.at(10));
    rig.bytes(Side::Device, {kNak});
    const std::vector<std::string> lines = rig.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(),
              "  0.003000 ==     handshake: device opens to send, interactive mode (NAK)");
}

TEST(Trace, ALoneByteIsWrittenOutWhenTheLineFallsQuiet) {
    std::ostringstream out;
    const Clock::time_point start = Clock::now();
    Trace trace(out, start);
    trace.byte(Side::Host, kStartMark, start);
    trace.byte(Side::Host, 0x54, start + std::chrono::milliseconds(2));
    EXPECT_EQ(lines_of(out.str()).size(), 2u); // the start mark and its event; 54 waits
    trace.idle();
    EXPECT_EQ(lines_of(out.str()).back(), "  0.002000 host   54");
}

} // namespace
