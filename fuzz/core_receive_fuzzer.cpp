// SPDX-License-Identifier: MIT
// The core's receiving side against an arbitrary device: a receiver on the
// fuzz line reads the opening, then record after record, each with a
// verdict. A record judged fit to keep has a payload whose check byte is the
// one that came on the line (the last byte the receiver read), and the
// receiver answered it ACK; a damaged one it answered '+', never ACK, and
// said why. A failure has its class, the callback's stop alone is an
// interruption, and nothing leaks.
//
// Input: a byte of set-up (bit 0: the line's time-out is 5 s, else 0, so
// that a read with nothing on the memory line is a byte out of place or
// silence; bit 1: the receiver is told of each record kept), the callback
// call that stops the transfer (16 bits, 0 for none), then every byte the
// device sends.
#include <cstdint>
#include <string>
#include <string_view>

#include "core_checks.hpp"
#include "fuzz_input.hpp"
#include "fuzz_line.hpp"
#include "velmo-core.h"
#include "wire.hpp"

using namespace velmo::fuzz;

namespace {

constexpr int kMaxRecords = 4;

// What the callback is given through the record's future field, which is
// the caller's while its callback runs.
struct Caller {
    uint32_t calls = 0;
    uint32_t stop_at = 0; // 1-based; 0 never
    // The callback asked to stop after a byte; the call after a completed
    // byte loop has its result ignored, and a stop there counts for nothing.
    bool stopped = false;
};

VELMO_FUZZ_UNCOVERED int32_t on_status(velmodata* d) {
    auto* caller = static_cast<Caller*>(d->future);
    expect(caller != nullptr, "the callback sees the caller's future field");
    if (++caller->calls != caller->stop_at) return 0;
    const int64_t bound = d->status == VELMO_ST_RECEIVING_HEADER ? d->hlength : d->length;
    caller->stopped = d->transmitted < bound;
    return 1;
}

constexpr std::string_view kCheckWords[] = {"ok", "none", "damaged"};

// The verdict on a record that came, against the bytes of the line: what
// the receiver read last and what it answered last in this call.
VELMO_FUZZ_UNCOVERED void expect_verdict(const velmodata& r, const velmocore_verdict& v,
                                         const velmocore_problem& p, std::span<const uint8_t> read,
                                         std::span<const uint8_t> answered) {
    expect(v.check >= VELMOCORE_CHECK_OK && v.check <= VELMOCORE_CHECK_DAMAGED,
           "a verdict's check is one of three");
    expect(kCheckWords[v.check] == v.check_word, "a verdict's word is its check's");
    expect(v.keep == 0 || v.keep == 1, "a record is kept or not");
    expect(printable(v.warning), "a warning shows printable bytes only");
    expect((v.keep == 1) == (p.failure_class == VELMOCORE_OK),
           "a record that may not be kept comes with the reason, one that may without");
    expect(v.keep == 0 || r.format != 0, "a record of no kind is never kept");
    expect(v.check != VELMOCORE_CHECK_DAMAGED || v.keep == 0, "a damaged record is never kept");
    expect(v.warning[0] == '\0' || v.keep == 1, "a warning comes with a record that is kept");
    const bool payload = r.length > 0 && r.format != VELMO_FMT_END;
    expect((v.check == VELMOCORE_CHECK_NONE) == !payload, "a payload has a check byte");
    if (!payload) return;
    expect(r.data != nullptr, "a record that came with a payload holds it");
    expect(!answered.empty(), "the receiver answers a payload's check byte");
    if (v.check == VELMOCORE_CHECK_DAMAGED) {
        expect(answered.back() == velmo::wire::kError, "a damaged payload is answered '+'");
        return;
    }
    const uint8_t due = velmo::wire::check_byte({r.data, r.length});
    expect(answered.back() == velmo::wire::kAck, "a whole payload is answered ACK");
    expect(!read.empty() && read.back() == due && r.crc == due,
           "a payload judged whole has the check byte that came last on the line");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    Reader in({data, size});
    const uint8_t setup = in.byte();
    const uint32_t timeout = (setup & 1) != 0 ? 50 : 0;
    const bool tell_kept = (setup & 2) != 0;
    Caller caller;
    caller.stop_at = in.u16();
    const std::span<const uint8_t> device = in.rest();

    FuzzLine& line = FuzzLine::get();
    line.deliver(device);
    velmocore_receiver* receiver = velmocore_receiver_new(line.fd(), timeout, nullptr);
    expect(receiver != nullptr, "a receiver is made");
    static velmocore_problem problem;
    static velmocore_verdict verdict;

    int32_t interactive = -1;
    const int32_t opened = velmocore_receive_opening(receiver, &interactive, &problem);
    expect_problem(problem, opened);
    expect(opened != 0 || interactive == 0 || interactive == 1, "an opening sets the mode");
    expect(opened == 0 || problem.failure_class == VELMOCORE_NO_ANSWER ||
               problem.failure_class == VELMOCORE_FAILED,
           "an opening fails as silence or a wrong byte");

    // One record received into over and over, as the tool receives.
    velmodata record{};
    for (int i = 0; opened == 0 && i < kMaxRecords; ++i) {
        const std::size_t read_before = device.size() - line.unread();
        const std::size_t written_before = line.written().size();
        caller.stopped = false;
        record.future = &caller;
        const int32_t result =
            velmocore_receive_record(receiver, &record, on_status, &verdict, &problem);
        // A record that came but may not be kept comes with its reason too.
        expect_problem(problem, result == 0 && verdict.keep == 1 ? 0 : 1);
        expect((problem.failure_class == VELMOCORE_INTERRUPTED) == caller.stopped,
               "a transfer is interrupted exactly when the callback stopped it");
        if (result != 0) {
            expect(problem.failure_class == VELMOCORE_NO_ANSWER ||
                       problem.failure_class == VELMOCORE_FAILED ||
                       problem.failure_class == VELMOCORE_INTERRUPTED,
                   "no record came: silence, a failure or an interruption");
            break;
        }
        const std::size_t read_now = device.size() - line.unread();
        const Bytes& written = line.written();
        expect_verdict(record, verdict, problem,
                       device.subspan(read_before, read_now - read_before),
                       std::span(written).subspan(written_before));
        if (record.format == 0 || record.format == VELMO_FMT_END) break;
        if (verdict.keep == 1) {
            expect_file_name(record);
            expect_shown_name(record.name);
            if (tell_kept) velmocore_receiver_kept(receiver, &record);
        }
    }
    velmocore_record_clear(&record);
    velmocore_receiver_free(receiver);
    return 0;
}
