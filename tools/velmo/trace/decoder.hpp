// SPDX-License-Identifier: MIT
// Follows the byte stream of both directions of a line and tells the
// protocol's events: handshake and mode, header blocks, answers, payload,
// check byte, intermediate exchanges, and anything that breaks the exchange.
#ifndef VELMO_TRACE_DECODER_HPP
#define VELMO_TRACE_DECODER_HPP

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "trace/byte_observer.hpp"
#include "velmo.hpp"

namespace velmo::trace {

class Decoder {
  public:
    // The events that this byte completes, in order; usually none. Events
    // that break the exchange begin with "failure: ".
    std::vector<std::string> feed(Side from, uint8_t byte);

    // Forgets the exchange in progress (after the host gave up on it).
    void reset();

  private:
    enum class Phase {
        Idle,            // before a handshake
        HandshakeAnswer, // the receiver's answer to the opening byte
        NextRecord,      // a start mark from the sender, or a new handshake
        Header,          // header block bytes
        HeaderAnswer,    // the receiver's answer to the block
        ConfirmReply,    // the sender's answer to a confirmation question
        ConfirmAck,      // the receiver's acknowledgement of that answer
        PayloadMark,     // the start mark before the payload
        Payload,         // payload bytes
        ExchangeFirst,   // intermediate exchange: a byte from the sender,
        ExchangeAck,     // the receiver's ACK,
        ExchangeSecond,  // and one more byte from the sender
        CheckByte,       // the payload check byte
        FinalAnswer,     // the receiver's answer to the check byte
    };

    void on_idle(Side from, uint8_t byte);
    void on_handshake_answer(Side from, uint8_t byte);
    void on_next_record(Side from, uint8_t byte);
    void on_header(uint8_t byte);
    void on_header_answer(uint8_t byte);
    void on_confirm_reply(uint8_t byte);
    void on_confirm_ack(uint8_t byte);
    void on_payload_mark(uint8_t byte);
    void on_payload(uint8_t byte);
    void on_exchange(Side from, uint8_t byte);
    void on_check_byte(uint8_t byte);
    void on_final_answer(uint8_t byte);

    void header_complete();
    void payload_done_or_more();
    void record_ends();
    bool is_opening(uint8_t byte) const;
    // An event's text from its parts, in one allocation: a stream that is
    // no exchange tells an event for nearly every byte.
    template <class... Parts> void event(const Parts&... parts) {
        std::string text;
        text.reserve((std::string_view(parts).size() + ...));
        (text.append(parts), ...);
        events_.push_back(std::move(text));
    }
    std::string sender() const { return side_name(sender_); }
    std::string receiver() const { return side_name(other(sender_)); }

    Phase phase_ = Phase::Idle;
    Side sender_ = Side::Host;
    uint8_t opening_ = 0;
    velmo::Record block_; // the header block as far as it came, classified by the library
    int32_t header_count_ = 0;
    bool confirmed_ = false;
    uint32_t payload_count_ = 0;
    uint8_t payload_sum_ = 0; // all the check byte depends on
    int32_t exchange_at_ = 0;
    uint8_t exchange_first_ = 0;
    std::vector<std::string> events_;
};

} // namespace velmo::trace

#endif
