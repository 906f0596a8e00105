// SPDX-License-Identifier: MIT
// The virtual device's receiving side against an arbitrary host: a receiving
// session of the device, in process, on the device's fuzz line and store. Whatever the host sends,
// the device answers only with the bytes of the exchange, ends the session cleanly, and keeps only
// whole records, each in the store under its own file name.
//
// Input: a byte of the device's set-up (bits 0-2 a fault, bit 3 whether it
// asks before replacing a stored record, bit 4 an interactive opening byte),
// then every byte the host sends after its opening byte.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "device_line.hpp"
#include "fuzz_input.hpp"
#include "receiving_session.hpp"
#include "record_file.hpp"
#include "wire.hpp"

using namespace velmo::fuzz;
namespace peer = velmo::peer;
namespace wire = velmo::wire;

namespace {

// Falling silent is the line end's own fault, which the memory line does not
// play; the other faults are the session's.
constexpr peer::Fault kFaults[] = {
    peer::Fault::None,
    peer::Fault::RefuseHeader,
    peer::Fault::MemoryFull,
    peer::Fault::ReportError,
    peer::Fault::UnexpectedAnswer,
    peer::Fault::CorruptCheck,
    peer::Fault::None,
    peer::Fault::None,
};
constexpr uint8_t kFaultBits = 0x07;
constexpr uint8_t kAskBit = 0x08;
constexpr uint8_t kInteractiveBit = 0x10;

// What a receiving device ever writes: DC3 to the opening byte, an answer to
// a header block (00, ACK, '!', '$', or a fault's NAK, '+' or the unexpected
// answer 0x55), ACK inside and after a payload, '+' to a wrong check byte.
constexpr uint8_t kDeviceBytes[] = {wire::kDc3,     wire::kNul, wire::kAck,   wire::kConfirm,
                                    wire::kMemFull, wire::kNak, wire::kError, 0x55};

bool is_device_byte(uint8_t byte) {
    for (const uint8_t b : kDeviceBytes) {
        if (b == byte) return true;
    }
    return false;
}

bool answers_every_header_with_a_fault(peer::Fault fault) {
    return fault == peer::Fault::RefuseHeader || fault == peer::Fault::MemoryFull ||
           fault == peer::Fault::ReportError || fault == peer::Fault::UnexpectedAnswer;
}

void expect_exchange_bytes(const Bytes& written, bool ended) {
    expect(!written.empty() && written.front() == wire::kDc3,
           "the device answers the opening byte with DC3");
    for (const uint8_t byte : written) {
        expect(is_device_byte(byte), "the device writes only the bytes of the exchange");
    }
    if (ended) {
        expect(written.back() == wire::kNul, "a session ends when the host's END is answered 00");
    }
}

// The store holds each record under its own file name, one for each name.
void expect_sound_store(DeviceLine& line, peer::Fault fault) {
    std::set<std::string> names;
    for (const KeptFile& file : line.kept()) {
        const velmo::Record record = velmo::records::parse_record(file.bytes);
        expect(file.name == velmo::records::record_file_name(record),
               "a record is kept under its own file name");
        expect(names.insert(std::string(record.name())).second,
               "the store holds one record of each name");
        expect(!answers_every_header_with_a_fault(fault),
               "a device that answers every header with a fault keeps nothing");
        expect(fault != peer::Fault::CorruptCheck || record.payload().empty(),
               "a device that takes every check byte as wrong keeps no payload");
    }
}

// Names come from the host: a log line shows them escaped, so that a byte
// such as ESC never reaches the terminal the log is read on.
VELMO_FUZZ_UNCOVERED void expect_log_line(std::string_view said) {
    expect(!said.empty(), "the device's log has no empty lines");
    for (const char c : said) {
        expect(c >= 0x20 && c < 0x7F, "a line of the device's log is printable text");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    Reader in({data, size});
    const uint8_t setup = in.byte();
    peer::Options options;
    options.fault = kFaults[setup & kFaultBits];
    options.ask_overwrite = (setup & kAskBit) != 0;
    const uint8_t opening = (setup & kInteractiveBit) != 0 ? wire::kAck : wire::kSyn;

    DeviceLine& line = DeviceLine::get();
    line.log = expect_log_line;
    peer::LineEnd& end = line.begin(in.rest());
    const peer::SessionResult<> outcome =
        peer::ReceivingSession(options, end, line.store(), line.log).run(opening);
    expect(outcome || (outcome.error().cause == peer::SessionEnd::Cause::failed &&
                       !outcome.error().reason.empty()),
           "a session ends with the host's END, or fails and says why");
    line.outcome = outcome ? "ended by END" : "failed";
    expect_exchange_bytes(line.written(), outcome.has_value());
    expect_sound_store(line, options.fault);
#ifndef VELMO_FUZZ_REPLAY
    // An input that leaves more blocks allocated than it freed is run again
    // by libFuzzer, looking for a leak. The replay keeps the store for
    // last_exchange(), until the next input begins.
    line.forget();
#endif
    return 0;
}
