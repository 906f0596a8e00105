// The trace decoder on arbitrary two-way streams, as `velmo trace` feeds it
// the bytes of a tapped line: whatever either side sends, each byte tells a
// few events, and each event is one line of printable text.
//
// Input: runs of bytes from one side, each a byte whose top bit tells the
// side (set: the device) and whose low seven bits give the run's length
// less one, then the run. The byte 0x7F or 0xFF starts no run: the host gave
// up on the exchange there, and the decoder forgets it.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "trace/decoder.hpp"

using namespace velmo::fuzz;
using velmo::trace::Side;

namespace {

constexpr uint8_t kDeviceRun = 0x80;
constexpr uint8_t kRunLength = 0x7F;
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    Reader in({data, size});
    velmo::trace::Decoder decoder;
    for (std::size_t at = 0; at < size;) {
        const uint8_t run = in.byte();
        ++at;
        if ((run & kRunLength) == kRunLength) {
            decoder.reset();
            continue;
        }
        const Side from = (run & kDeviceRun) != 0 ? Side::Device : Side::Host;
        const auto bytes = in.bytes(static_cast<std::size_t>((run & kRunLength) + 1));
        at += bytes.size();
        for (const uint8_t byte : bytes) expect_readable(decoder.feed(from, byte));
    }
    return 0;
}
