// SPDX-License-Identifier: MIT
// The trace decoder on arbitrary two-way streams, as `velmo trace` feeds it
// the bytes of a tapped line: whatever either side sends, each byte tells a
// few events, and each event is one line of printable text.
//
// Input: runs of bytes from one side, each a byte whose top bit tells the
// side (set: the device) and whose low seven bits give the run's length
// less one, then the run. Two bytes start no run: 0x7F says the host gave
// up on the exchange there, and the decoder forgets it; 0xFF and a count
// send the run before again, count + 1 times, so that a short input reaches
// far into a long payload (a colour screen's exchanges come after bytes
// 1024 and 2048).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "trace/decoder.hpp"

using namespace velmo::fuzz;
using velmo::trace::Side;

namespace {

constexpr uint8_t kDeviceRun = 0x80;
constexpr uint8_t kRunLength = 0x7F;
constexpr uint8_t kGiveUp = 0x7F;
constexpr uint8_t kRepeat = 0xFF;
// Where the stream ends. Each byte costs the decoder a few comparisons, and
// each event a string: the fuzzer, for which a repeat makes a long stream
// as cheap as a short input, stops past the colour screen's first exchange
// and after a few records' events (a record tells up to about 15), and
// spends its time on many short exchanges in place of a few long ones. The
// replay plays every seed to its end.
#ifdef VELMO_FUZZ_REPLAY
constexpr std::size_t kLongestStream = SIZE_MAX;
constexpr std::size_t kMostEvents = SIZE_MAX;
#else
constexpr std::size_t kLongestStream = 1100;
constexpr std::size_t kMostEvents = 48;
#endif
// More than any byte completes (a payload's last byte ends the payload and
// may begin an exchange), few enough that a runaway decoder shows.
constexpr std::size_t kMaxEventsPerByte = 4;
// Longer than any event, whose longest part is a name of ten bytes, each
// shown as \xNN at worst.
constexpr std::size_t kMaxEventLength = 200;

VELMO_FUZZ_UNCOVERED void expect_readable(const std::vector<std::string>& events) {
    expect(events.size() <= kMaxEventsPerByte, "a byte tells a few events at most");
    for (const std::string& event : events) {
        expect(!event.empty() && event.size() <= kMaxEventLength, "an event is a short text");
        for (const char c : event) {
            expect(c >= 0x20 && c < 0x7F, "an event is one line of printable text");
        }
    }
}

// Feeds the input's stream to the decoder, byte by byte, checking what each tells.
class Feeder {
  public:
    void run(Side from, std::span<const uint8_t> bytes) {
        from_ = from;
        last_ = bytes;
        feed();
    }
    void repeat(std::size_t times) {
        for (std::size_t i = 0; i < times && !full(); ++i) feed();
    }
    void give_up() { decoder_.reset(); }
    bool full() const { return fed_ >= kLongestStream || told_ >= kMostEvents; }

  private:
    void feed() {
        for (const uint8_t byte : last_) {
            if (full()) return;
            ++fed_;
            const std::vector<std::string> events = decoder_.feed(from_, byte);
            told_ += events.size();
            expect_readable(events);
        }
    }

    velmo::trace::Decoder decoder_;
    Side from_ = Side::Host;
    std::span<const uint8_t> last_;
    std::size_t fed_ = 0;
    std::size_t told_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    Reader in({data, size});
    Feeder feeder;
    while (!in.at_end() && !feeder.full()) {
        const uint8_t run = in.byte();
        if (run == kGiveUp) {
            feeder.give_up();
        } else if (run == kRepeat) {
            feeder.repeat(std::size_t{in.byte()} + 1);
        } else {
            const Side from = (run & kDeviceRun) != 0 ? Side::Device : Side::Host;
            feeder.run(from, in.bytes(static_cast<std::size_t>((run & kRunLength) + 1)));
        }
    }
    return 0;
}
