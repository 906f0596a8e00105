// SPDX-License-Identifier: MIT
// The protocol decoder: a state machine over the bytes of both directions.
// Header blocks are classified and translated by the library itself.
#include "trace/decoder.hpp"

#include <string_view>
#include <utility>

#include "kinds.hpp"
#include "wire.hpp"

namespace velmo::trace {

namespace kinds = velmo::kinds;
namespace wire = velmo::wire;

namespace {

// Turns the bytes of a line into readable event texts. feed() takes one byte with the side it came
// from, gives it to the handler of the current phase_ and returns the events that handler
// recorded. The handlers pass control by setting phase_: handshake, header block, its answer, a
// confirmation if asked for, payload, check byte, final answer, then the next record. on_idle()
// settles which side is the sender, and later direction checks rest on that. Bytes must be fed in
// line order, since block_, the payload count and the sum carry over from one call to the next.
std::string hex_byte(uint8_t byte) {
    static constexpr char kDigits[] = "0123456789abcdef";
    // High four bits first: 0x2b gives digit 2, then 11, which is "2b".
    return {kDigits[byte >> 4], kDigits[byte & 15]};
}

// The readable name of a control byte, or its hex.
std::string byte_name(uint8_t byte) {
    switch (byte) {
    case wire::kNul:
        return "00";
    case wire::kAck:
        return "ACK";
    case wire::kDc3:
        return "DC3";
    case wire::kNak:
        return "NAK";
    case wire::kSyn:
        return "SYN";
    default:
        return hex_byte(byte);
    }
}

} // namespace

// The other fields need no clearing: on_idle() sets sender_ and opening_, the first header byte
// clears block_, and the payload's start mark zeroes the count and the sum.
void Decoder::reset() {
    phase_ = Phase::Idle;
    header_count_ = 0;
}

// The openings that on_next_record() accepts from either side. The start mark is not among them,
// because there it counts only when the sender sends it.
bool Decoder::is_opening(uint8_t byte) const {
    return byte == wire::kSyn || byte == wire::kAck || byte == wire::kNak;
}

// One byte can yield no event, one or several: the ACK that accepts an END record gives both
// "record accepted" and "end of the exchange".
std::vector<std::string> Decoder::feed(Side from, uint8_t byte) {
    events_.clear();
    const bool by_sender = from == sender_;
    switch (phase_) {
    case Phase::Idle:
        on_idle(from, byte);
        break;
    case Phase::HandshakeAnswer:
        on_handshake_answer(from, byte);
        break;
    case Phase::NextRecord:
        on_next_record(from, byte);
        break;
    case Phase::Header:
    case Phase::Payload:
        // A byte from the receiver is reported but neither stored, counted nor summed, and the
        // phase stays, so the block or payload goes on with the sender's next byte.
        if (!by_sender) {
            event("unexpected byte ", hex_byte(byte), " from the ", receiver(),
                  (phase_ == Phase::Header ? " inside the header block" : " inside the payload"));
        } else if (phase_ == Phase::Header) {
            on_header(byte);
        } else {
            on_payload(byte);
        }
        break;
    case Phase::HeaderAnswer:
    case Phase::ConfirmAck:
    case Phase::FinalAnswer:
        if (by_sender) {
            // The receiver said nothing and the sender went on: start afresh.
            phase_ = Phase::NextRecord;
            // The byte is decoded in this same call, not dropped: it may be the start mark of the
            // next header block or the opening of a new exchange.
            on_next_record(from, byte);
        } else if (phase_ == Phase::HeaderAnswer) {
            on_header_answer(byte);
        } else if (phase_ == Phase::ConfirmAck) {
            on_confirm_ack(byte);
        } else {
            on_final_answer(byte);
        }
        break;
    case Phase::ConfirmReply:
    case Phase::PayloadMark:
    case Phase::CheckByte:
        if (!by_sender) {
            event("unexpected byte ", hex_byte(byte), " from the ", receiver());
        } else if (phase_ == Phase::ConfirmReply) {
            on_confirm_reply(byte);
        } else if (phase_ == Phase::PayloadMark) {
            on_payload_mark(byte);
        } else {
            on_check_byte(byte);
        }
        break;
    case Phase::ExchangeFirst:
    case Phase::ExchangeAck:
    case Phase::ExchangeSecond:
        on_exchange(from, byte);
        break;
    }
    // Handed over, not copied: the next byte starts a list of its own.
    if (events_.empty()) return {};
    return std::exchange(events_, {});
}

// The side that speaks becomes the sender, even when its byte is unexpected. opening_ is kept
// because on_handshake_answer() judges the answer by it.
void Decoder::on_idle(Side from, uint8_t byte) {
    sender_ = from;
    opening_ = byte;
    if (byte == wire::kSyn) {
        event("handshake: ", sender(), " opens to send, normal mode (SYN)");
        phase_ = Phase::HandshakeAnswer;
    } else if (byte == wire::kAck || byte == wire::kNak) {
        event("handshake: ", sender(), " opens to send, interactive mode (", byte_name(byte), ")");
        phase_ = Phase::HandshakeAnswer;
    } else if (byte == wire::kStartMark) {
        event("start mark from the ", sender(), " without a handshake: header block follows");
        phase_ = Phase::Header;
        header_count_ = 0;
    } else {
        event("unexpected byte ", hex_byte(byte), " from the ", sender(), " before a handshake");
    }
}

void Decoder::on_handshake_answer(Side from, uint8_t byte) {
    if (from == sender_) {
        on_idle(from, byte); // the sender opened again
        return;
    }
    // DC3 accepts any opening; ACK accepts only an opening that was itself ACK.
    if (byte == wire::kDc3 || (opening_ == wire::kAck && byte == wire::kAck)) {
        event("handshake: ", receiver(), " accepts (", byte_name(byte), ")");
        phase_ = Phase::NextRecord;
        return;
    }
    if (byte == wire::kSyn) {
        // Both ends opened to send: the one that answers the other's opening
        // decides which sends (a device that sends when the host is silent
        // may have begun).
        event("handshake: the ", side_name(from), " opens to send as well; the ", sender(),
              "'s opening goes unanswered");
        // This overwrites sender_ and opening_, so the roles swap and the phase now waits for the
        // other side's answer. The event above has to be made before that.
        on_idle(from, byte);
        return;
    }
    event("failure: handshake refused: the ", receiver(), " answers ", byte_name(byte),
          " where DC3 was due");
    phase_ = Phase::Idle;
}

// A byte that is neither the sender's start mark nor an opening leaves the phase alone, so each
// stray byte is reported until one of those comes.
void Decoder::on_next_record(Side from, uint8_t byte) {
    if (from == sender_ && byte == wire::kStartMark) {
        event("start mark: header block follows");
        phase_ = Phase::Header;
        header_count_ = 0;
        return;
    }
    if (is_opening(byte)) {
        on_idle(from, byte); // a new exchange
        return;
    }
    event("failure: the ", side_name(from), " sends ", hex_byte(byte),
          " where a start mark was due");
}

// The size of the block is not known when it begins: hlength starts at a provisional value, and
// the block is classified once the byte at kClassifyAtIndex is in. The test at the end therefore
// reads hlength() afresh after each byte.
void Decoder::on_header(uint8_t byte) {
    if (header_count_ == 0) {
        block_.clear_for_receive();
        block_.get()->hlength = wire::kUnclassifiedBlock;
    }
    block_.get()->rawheader[header_count_] = byte;
    // Has to follow the store above, so that the block holds this byte when it is classified, and
    // precede the length test.
    if (header_count_ == wire::kClassifyAtIndex) velmo_hdr_get_format(block_.get());
    ++header_count_;
    if (header_count_ >= block_.hlength()) header_complete();
}

void Decoder::header_complete() {
    // Comes before the name, kind and payload length are read from block_ below.
    velmo_hdr_translate(block_.get());
    std::string text = "header block: " + kinds::kind_label(block_.format(), block_.datatype()) +
                       " " + kinds::shown_name(block_.name());
    text += ", " + std::to_string(block_.hlength()) + " bytes, ";
    text += block_.length() == 0 ? "no payload"
                                 : "payload " + std::to_string(block_.length()) + " bytes";
    if (block_.format() == VELMO_FMT_REQ) text += " (a request: the receiver does not answer)";
    event(text);
    // After a request, HeaderAnswer would take the receiver's next byte for an answer that is not
    // due.
    phase_ = block_.format() == VELMO_FMT_REQ ? Phase::NextRecord : Phase::HeaderAnswer;
}

// The cases that let the record go on or end set the next phase and return; the failures break out
// to the shared step to NextRecord.
void Decoder::on_header_answer(uint8_t byte) {
    const std::string who = "the " + receiver();
    switch (wire::header_answer_status(byte)) {
    case VELMO_ST_DONE:
        event(who, " answers 00: the record ends without payload");
        record_ends();
        return;
    case VELMO_ST_SENDING_DATA:
        // With no payload there is no start mark, check byte or final answer to wait for, so this
        // ACK already closes the record.
        if (block_.length() == 0) {
            event(who, " answers ACK: the record ends without payload");
            record_ends();
        } else {
            event(who, " answers ACK: payload follows");
            phase_ = Phase::PayloadMark;
        }
        return;
    case VELMO_ST_CONFIRM:
        event(who, " asks for confirmation ('!')");
        phase_ = Phase::ConfirmReply;
        return;
    case VELMO_ST_REFUSED:
        event("failure: ", who, " refuses the record (NAK)");
        break;
    case VELMO_ST_NO_MEMORY:
        event("failure: ", who, " reports memory full ('$')");
        break;
    case VELMO_ST_DATA_ERROR:
        event("failure: ", who, " reports an error ('+')");
        break;
    default:
        event("failure: ", who, " answers ", hex_byte(byte),
              " to the header block, which the exchange does not allow");
        break;
    }
    phase_ = Phase::NextRecord;
}

void Decoder::on_confirm_reply(uint8_t byte) {
    if (byte == wire::kAck || byte == wire::kNak) {
        // Remembered because the receiver's next ACK looks the same after either reply;
        // on_confirm_ack() needs this to tell a skipped record from one that goes on.
        confirmed_ = byte == wire::kAck;
        event("the ", sender(), (confirmed_ ? " confirms (ACK)" : " declines (NAK)"));
        phase_ = Phase::ConfirmAck;
        return;
    }
    event("failure: the ", sender(), " answers ", hex_byte(byte), " to the confirmation question");
    phase_ = Phase::NextRecord;
}

void Decoder::on_confirm_ack(uint8_t byte) {
    if (byte != wire::kAck) {
        event("failure: the ", receiver(), " answers ", hex_byte(byte), " where ACK was due");
        phase_ = Phase::NextRecord;
        return;
    }
    if (!confirmed_) {
        event("the ", receiver(), " acknowledges: the record is skipped");
        // Does not go through record_ends(), so a skipped record does not close the exchange.
        phase_ = Phase::NextRecord;
    } else if (block_.length() == 0) {
        event("the ", receiver(), " acknowledges: the record ends without payload");
        record_ends();
    } else {
        event("the ", receiver(), " acknowledges: payload follows");
        phase_ = Phase::PayloadMark;
    }
}

void Decoder::on_payload_mark(uint8_t byte) {
    if (byte != wire::kStartMark) {
        event("failure: the ", sender(), " sends ", hex_byte(byte),
              " where the payload's start mark was due");
        phase_ = Phase::NextRecord;
        return;
    }
    event("payload start: ", std::to_string(block_.length()), " bytes");
    // Zeroed after the start mark, which thus enters neither the count nor the sum.
    payload_count_ = 0;
    payload_sum_ = 0;
    phase_ = Phase::Payload;
}

void Decoder::on_payload(uint8_t byte) {
    // The cast keeps the sum modulo 256: 250 plus 10 is 260, kept as 4.
    payload_sum_ = static_cast<uint8_t>(payload_sum_ + byte);
    const auto index = static_cast<int32_t>(payload_count_);
    ++payload_count_;
    // Asked before the end of the payload is tested, so an exchange due after the last byte is
    // still followed before the check byte. index counts from 0.
    if (wire::has_exchange_after(block_.format(), block_.datatype(), block_.rawheader()[1],
                                 index)) {
        event("intermediate exchange after payload byte ", std::to_string(index));
        exchange_at_ = index;
        phase_ = Phase::ExchangeFirst;
        return;
    }
    payload_done_or_more();
}

// Shared by on_payload() and the end of an intermediate exchange. With a length of 3, the byte at
// index 2 makes the count 3, and the check byte is next.
void Decoder::payload_done_or_more() {
    if (payload_count_ < block_.length()) {
        // Needed after an exchange, when the phase is still ExchangeSecond.
        phase_ = Phase::Payload;
        return;
    }
    event("payload end: ", std::to_string(payload_count_), " bytes");
    phase_ = Phase::CheckByte;
}

// Three bytes in turn: one from the sender, the receiver's ACK, a second from the sender. None of
// them enters the payload's count or sum.
void Decoder::on_exchange(Side from, uint8_t byte) {
    const bool by_sender = from == sender_;
    if (phase_ == Phase::ExchangeAck) {
        if (by_sender) {
            event("failure: the ", sender(), " sends ", hex_byte(byte), " where the ", receiver(),
                  "'s ACK was due");
        } else if (byte != wire::kAck) {
            event("failure: the ", receiver(), " answers ", hex_byte(byte),
                  " in the intermediate exchange where ACK was due");
        }
        // Taken whatever byte came: a wrong one is reported, and the sender's second byte is
        // awaited all the same.
        phase_ = Phase::ExchangeSecond;
        return;
    }
    if (!by_sender) {
        event("unexpected byte ", hex_byte(byte), " from the ", receiver(),
              " in the intermediate exchange");
        return;
    }
    if (phase_ == Phase::ExchangeFirst) {
        exchange_first_ = byte;
        phase_ = Phase::ExchangeAck;
        return;
    }
    event("intermediate exchange done: ", sender(), " ", hex_byte(exchange_first_), ", ",
          receiver(), " ACK, ", sender(), " ", hex_byte(byte), "; payload resumes");
    payload_done_or_more();
}

void Decoder::on_check_byte(uint8_t byte) {
    // The check byte depends only on the sum of the payload modulo 256.
    const uint8_t expected = wire::check_byte(std::span<const uint8_t>(&payload_sum_, 1));
    if (byte == expected) {
        event("check byte ", hex_byte(byte), ": matches the payload");
    } else {
        event("failure: check byte ", hex_byte(byte), " is wrong: the payload needs ",
              hex_byte(expected));
    }
    // A mismatch does not end the record here; the receiver's answer is still awaited.
    phase_ = Phase::FinalAnswer;
}

void Decoder::on_final_answer(uint8_t byte) {
    const std::string who = "the " + receiver();
    if (byte == wire::kAck) {
        event(who, " answers ACK: record accepted");
        record_ends();
        return;
    }
    if (byte == wire::kError) {
        event("failure: ", who, " rejects the check byte ('+')");
    } else {
        event("failure: ", who, " answers ", hex_byte(byte), " to the check byte");
    }
    // A record that was not accepted bypasses record_ends(), so even a rejected END record leaves
    // the exchange open.
    phase_ = Phase::NextRecord;
}

// Reached only when the receiver's answer completes a record, with or without payload. After END,
// either side may open as the new sender; otherwise sender_ holds for the next record.
void Decoder::record_ends() {
    if (block_.format() == VELMO_FMT_END) {
        event("end of the exchange");
        phase_ = Phase::Idle;
    } else {
        phase_ = Phase::NextRecord;
    }
}

} // namespace velmo::trace
