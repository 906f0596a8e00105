// SPDX-License-Identifier: MIT
#include "receiving_session.hpp"

#include <chrono>
#include <string>
#include <vector>

#include "kinds.hpp"
#include "log_lines.hpp"
#include "wire.hpp"

namespace velmo::peer {

namespace {

using namespace velmo::wire;

// The answer of Fault::UnexpectedAnswer: no exchange has it.
constexpr uint8_t kUnexpectedAnswer = 0x55;

// The faults that answer every header block but END's.
struct HeaderFault {
    Fault fault;
    uint8_t answer;
};
constexpr HeaderFault kHeaderFaults[] = {
    {Fault::RefuseHeader, kNak},
    {Fault::MemoryFull, kMemFull},
    {Fault::ReportError, kError},
    {Fault::UnexpectedAnswer, kUnexpectedAnswer},
};

// The block is classified once these first bytes are in, which fixes its length.
constexpr std::size_t kClassifiedFrom = static_cast<std::size_t>(kClassifyAtIndex) + 1;

bool is_end(const RecordView& record) { return record.format() == VELMO_FMT_END; }

// After the check byte the sender waits for the answer. A byte that comes
// before it is the rest of a payload that slipped on the line (a byte twice,
// or a stray one), whose last byte was taken for the check byte, which an
// 8-bit sum lets pass once in 256 times; unless it is a start mark, which a
// host that writes ahead sends next. On a line paced at its speed such a
// byte follows within a byte time; on a pseudo-terminal, through relays, it
// may take longer.
constexpr std::chrono::microseconds kQuietAfterCheckByte{20'000};
constexpr std::chrono::microseconds kQuietAfterCheckBytePaced{3 * wire::kByteTimeNs / 1000};

} // namespace

SessionResult<> ReceivingSession::run(uint8_t opening) {
    say(log_, opening == kAck ? "receiving (interactive mode)" : "receiving");
    if (SessionResult<> answered = line_.write(kDc3); !answered) return answered;
    for (;;) {
        const SessionResult<Next> next = take_record();
        if (!next) return next.error();
        if (*next == Next::nothing) return {};
    }
}

std::optional<uint8_t> ReceivingSession::header_fault() const {
    for (const HeaderFault& entry : kHeaderFaults) {
        if (entry.fault == options_.fault) return entry.answer;
    }
    return std::nullopt;
}

SessionResult<ReceivingSession::Next> ReceivingSession::take_record() {
    const SessionResult<uint8_t> first = line_.read("the next record");
    if (!first) return first.error();
    if (*first != kStartMark) {
        return failed("the host sent " + shown_byte(*first) + " instead of a start mark");
    }
    SessionResult<Record> header = read_header();
    if (!header) return header.error();
    if (is_end(*header)) {
        if (SessionResult<> answered = line_.write(kNul); !answered) return answered.error();
        return Next::nothing;
    }
    if (SessionResult<> answered = answer_header(*header); !answered) return answered.error();
    return Next::record;
}

// Answers the header block of a record, and takes the payload when the
// answer is ACK. Replacing a stored record is asked first: after the host's
// ACK (replace) one ACK says the payload may follow, after its NAK (keep)
// one ACK ends the record.
SessionResult<> ReceivingSession::answer_header(Record& record) {
    // The shown name is made only for a header that is refused: a record
    // taken is logged as described().
    const auto name = [&record] { return kinds::shown_name(record.name()); };
    if (!block_adds_up(record.rawheader())) {
        SessionResult<> answered = line_.write(kError);
        if (answered) {
            say(log_, "the header block of " + name() + " does not add up; answered '+'");
        }
        return answered;
    }
    if (const std::optional<uint8_t> fault = header_fault()) {
        SessionResult<> answered = line_.write(*fault);
        if (answered) say(log_, "answered the header of " + name() + " with " + shown_byte(*fault));
        return answered;
    }
    if (record.length() > kMaxPayload) {
        SessionResult<> answered = line_.write(kMemFull);
        if (answered) {
            say(log_, "no room for " + std::to_string(record.length()) + " bytes of " + name());
        }
        return answered;
    }
    if (options_.ask_overwrite && store_.holds_name(record.name())) {
        const SessionResult<bool> confirmed = host_confirms_replacing(record);
        if (!confirmed) return confirmed.error();
        if (SessionResult<> answered = line_.write(kAck); !answered) return answered;
        if (!*confirmed) return {};
        return record.length() == 0 ? keep(record) : take_payload(record);
    }
    if (record.length() == 0) {
        if (SessionResult<> answered = line_.write(kNul); !answered) return answered;
        return keep(record);
    }
    if (SessionResult<> answered = line_.write(kAck); !answered) return answered;
    return take_payload(record);
}

// The block after its start mark: its first nine bytes classify it, which
// fixes its length; the whole block is then translated into the record.
SessionResult<Record> ReceivingSession::read_header() {
    Record record;
    velmodata* d = record.get();
    const std::span<uint8_t> block(d->rawheader, kClassifiedFrom);
    if (SessionResult<> read = line_.read_into(block, "a header block"); !read) return read.error();
    velmo_hdr_get_format(d);
    const std::span<uint8_t> rest(d->rawheader + kClassifiedFrom,
                                  static_cast<std::size_t>(d->hlength) - kClassifiedFrom);
    if (SessionResult<> read = line_.read_into(rest, "a header block"); !read) return read.error();
    if (d->format == 0) {
        return failed("a header block it cannot read: it matches no kind of record");
    }
    velmo_hdr_translate(d);
    return record;
}

// Asks '!' whether to replace the stored record of the name; true when the
// host confirms with ACK, false when it declines with NAK.
SessionResult<bool> ReceivingSession::host_confirms_replacing(const RecordView& record) {
    if (SessionResult<> asked = line_.write(kConfirm); !asked) return asked.error();
    const SessionResult<uint8_t> answer =
        line_.read("the answer to the question whether to replace");
    if (!answer) return answer.error();
    if (*answer != kAck && *answer != kNak) {
        return failed("the host answered the question with " + shown_byte(*answer));
    }
    const bool confirmed = *answer == kAck;
    say(log_, (confirmed ? "replacing " : "kept the stored ") + kinds::shown_name(record.name()));
    return confirmed;
}

// After the header was answered with ACK: the start mark, the payload and
// the check byte, answered ACK when the check byte is right.
SessionResult<> ReceivingSession::take_payload(Record& record) {
    if (SessionResult<> marked = line_.expect(kStartMark, "the payload's start mark"); !marked) {
        return marked;
    }
    if (SessionResult<> read = read_payload(record); !read) return read;
    const SessionResult<uint8_t> check = line_.read("the check byte");
    if (!check) return check.error();
    const SessionResult<std::optional<uint8_t>> next =
        line_.peek_within(options_.pace ? kQuietAfterCheckBytePaced : kQuietAfterCheckByte);
    if (!next) return next.error();
    const bool more = next->has_value() && **next != kStartMark;
    const bool right =
        *check == check_byte(record.payload()) && !more && options_.fault != Fault::CorruptCheck;
    if (SessionResult<> answered = line_.write(right ? kAck : kError); !answered) return answered;
    if (right) return keep(record);
    say(log_, (more ? "more bytes than the payload of " : "check byte wrong for ") +
                  described(record) + "; answered '+'");
    return {};
}

// The payload, a run of bytes at a time. After the payload bytes that have
// an intermediate exchange the sender puts one byte, waits for ACK and puts
// one more; neither byte belongs to the payload.
SessionResult<> ReceivingSession::read_payload(Record& record) {
    record.set_payload(std::vector<uint8_t>(record.length()));
    const std::span<uint8_t> payload = record.payload();
    const uint8_t header_byte1 = record.rawheader()[1];
    std::size_t run_from = 0;
    for (std::size_t at = 0; at < payload.size(); ++at) {
        if (!has_exchange_after(record.format(), record.datatype(), header_byte1,
                                static_cast<int32_t>(at))) {
            continue;
        }
        const std::span<uint8_t> run = payload.subspan(run_from, at + 1 - run_from);
        if (SessionResult<> read = line_.read_into(run, "payload bytes"); !read) return read;
        run_from = at + 1;
        if (SessionResult<uint8_t> ask = line_.read("the byte before ACK inside the payload");
            !ask) {
            return ask.error();
        }
        if (SessionResult<> acked = line_.write(kAck); !acked) return acked;
        if (SessionResult<uint8_t> resume = line_.read("the byte after ACK inside the payload");
            !resume) {
            return resume.error();
        }
    }
    return line_.read_into(payload.subspan(run_from), "payload bytes");
}

SessionResult<> ReceivingSession::keep(const RecordView& record) {
    if (const Result<void, std::string> kept = store_.keep(record); !kept) {
        return failed(kept.error());
    }
    say(log_, "received " + described(record));
    return {};
}

} // namespace velmo::peer
