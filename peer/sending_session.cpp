// SPDX-License-Identifier: MIT
#include "sending_session.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include "kinds.hpp"
#include "log_lines.hpp"
#include "wire.hpp"

namespace velmo::peer {

namespace {

using namespace velmo::wire;

// Plays the sending side of a session as a straight run of line steps, each giving a
// SessionResult, and stops at the first error. run() gathers the records, opens the line and
// passes them one by one to send_record(), which writes a header block and, when the host answers
// ACK and there is a payload, hands over to send_payload(). A generated END record takes the same
// path last, so the session succeeds only once the host has answered that too.
bool is_end(const RecordView& record) { return record.format() == VELMO_FMT_END; }
bool is_request(const RecordView& record) { return record.format() == VELMO_FMT_REQ; }
bool is_single_value(const RecordView& record) {
    return record.format() == VELMO_FMT_VAL && record.datatype() == VELMO_DT_VM;
}

Record end_record() {
    Record end;
    end.set_format(VELMO_FMT_END);
    velmo_hdr_generate(end.get());
    return end;
}

// A value request: the value block of the name with the request's tag.
Record request_record(const std::string& name) {
    Record request;
    request.set_format(VELMO_FMT_VAL);
    request.set_datatype(VELMO_DT_VM);
    request.set_name(name);
    velmodata* d = request.get();
    velmo_hdr_generate(d);
    const std::string_view tag = kinds::format_tag(VELMO_FMT_REQ);
    std::copy(tag.begin(), tag.end(), d->rawheader);
    const std::size_t body = static_cast<std::size_t>(d->hlength) - 1;
    // The check byte covers the tag just overwritten, so it is computed again. It is the last byte
    // of the block: with an hlength of 17 it would cover bytes 0 to 15 and sit at index 16.
    d->rawheader[body] = check_byte({d->rawheader, body});
    // Changed only now, because the header had to be generated as a VAL block. send_record() tells
    // a request by this format.
    request.set_format(VELMO_FMT_REQ);
    return request;
}

} // namespace

std::vector<Record> SendingSession::records_to_send() const {
    std::vector<Record> records;
    if (!options_.request.empty()) {
        records.push_back(request_record(options_.request));
        return records;
    }
    for (Record& record : store_.records()) {
        // A stored END would close the session before the records after it, and run() adds its
        // own.
        if (!is_end(record)) records.push_back(std::move(record));
    }
    return records;
}

SessionResult<> SendingSession::run() {
    // Read once, before the opening byte, because the choice between SYN and NAK depends on what
    // will be sent.
    const std::vector<Record> records = records_to_send();
    // A single value is read with `interactive` 1, which only NAK opens.
    const bool interactive =
        options_.interactive || std::any_of(records.begin(), records.end(),
                                            [](const Record& r) { return is_single_value(r); });
    say(log_, interactive ? "sending (interactive mode)" : "sending");
    if (SessionResult<> opened = line_.write(interactive ? kNak : kSyn); !opened) return opened;
    if (SessionResult<> answered = line_.expect(kDc3, "DC3 after the opening byte"); !answered) {
        return answered;
    }
    for (const Record& record : records) {
        if (SessionResult<> sent = send_record(record); !sent) return sent;
    }
    return send_record(end_record());
}

SessionResult<> SendingSession::send_record(const RecordView& record) {
    if (SessionResult<> marked = line_.write(kStartMark, true); !marked) return marked;
    if (SessionResult<> sent = line_.write(record.rawheader()); !sent) return sent;
    // No answer is read after a request; the next header block follows at once.
    if (is_request(record)) {
        say(log_, "sent a request for " + kinds::shown_name(record.name()));
        return {};
    }
    const SessionResult<uint8_t> answer = line_.read("the answer to a header block");
    if (!answer) return answer.error();
    if (*answer == kAck && !record.payload().empty()) {
        if (SessionResult<> sent = send_payload(record); !sent) return sent;
    } else if (*answer != kNul && *answer != kAck) {
        return failed("the host answered the header of " + kinds::shown_name(record.name()) +
                      " with " + shown_byte(*answer));
    }
    if (!is_end(record)) say(log_, "sent " + described(record));
    return {};
}

// The payload with the exchanges its receiver makes inside it: after those
// bytes the device sends SYN, waits for ACK and sends ':'.
SessionResult<> SendingSession::send_payload(const RecordView& record) {
    if (SessionResult<> marked = line_.write(kStartMark, true); !marked) return marked;
    const std::span<const uint8_t> payload = record.payload();
    const uint8_t header_byte1 = record.rawheader()[1];
    for (std::size_t at = 0; at < payload.size(); ++at) {
        // The check byte, or the exchange's SYN, comes after the last one.
        if (SessionResult<> sent = line_.write(payload[at], true); !sent) return sent;
        // The index is that of the byte just sent, so an exchange falls between it and the next
        // one.
        if (!has_exchange_after(record.format(), record.datatype(), header_byte1,
                                static_cast<int32_t>(at))) {
            continue;
        }
        if (SessionResult<> asked = line_.write(kExchangeAsk); !asked) return asked;
        if (SessionResult<> acked = line_.expect(kAck, "ACK inside the payload"); !acked) {
            return acked;
        }
        if (SessionResult<> resumed = line_.write(kExchangeResume); !resumed) return resumed;
    }
    // Covers the payload alone; the SYN and ':' of the exchanges do not count.
    uint8_t check = check_byte(payload);
    // The cast wraps 255 to 0, so the byte sent differs from the right one for every payload.
    if (options_.fault == Fault::CorruptCheck) check = static_cast<uint8_t>(check + 1);
    if (SessionResult<> sent = line_.write(check); !sent) return sent;
    return line_.expect(kAck, "ACK after the check byte");
}

} // namespace velmo::peer
