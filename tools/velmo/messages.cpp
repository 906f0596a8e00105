// SPDX-License-Identifier: MIT
// What the tool says when a transfer fails.
#include "messages.hpp"

#include "wire.hpp"

namespace velmo::tool {

namespace {

// Builds the sentences shown when a transfer or its handshake fails. For a plain status,
// explained() joins what was being done, the library's words for the status, and a hint picked by
// status and direction; transfer_failure() and handshake_failure() differ in the opening phrase
// they give it. receive_failure() first singles out a payload length beyond the limit, which gets
// a fixed text instead. The functions return strings and keep no state, so they can be called in
// any order.
bool sending(Direction direction) { return direction == Direction::Send; }

// What to try after a failure of this status; empty where there is nothing.
std::string_view hint(Status status, Direction direction) {
    switch (status) {
    // The device has to do the opposite of this side, so a failed send advises setting it to
    // receive, and the reverse.
    case Status::handshake_failed:
        return sending(direction) ? "set the device to receive, not to send"
                                  : "set the device to send, not to receive";
    case Status::refused:
        return "check that the device takes this kind of record now";
    // The shortage is put down to the receiving end: the device when sending, this machine when
    // receiving.
    case Status::no_memory:
        return sending(direction) ? "free some memory on the device, then send the record again"
                                  : "free some memory here, then receive the record again";
    case Status::data_error:
        return "the data may have been damaged on the line; try again";
    case Status::protocol_error:
        return "try again, and check that nothing else uses the line";
    case Status::unsupported:
        return sending(direction) ? "this kind of record cannot be sent"
                                  : "a value of datatype MT cannot be received";
    default:
        // An empty view tells explained() to add nothing, so a status without a case here still
        // gives a complete message.
        return {};
    }
}

std::string explained(const std::string& what, Status status, Direction direction) {
    std::string text = what + ": " + std::string(velmo::message(status));
    const std::string_view more = hint(status, direction);
    // The separator is added together with the hint, so a message without one does not end in a
    // stray "; ".
    if (!more.empty()) text += "; " + std::string(more);
    return text;
}

} // namespace

std::string transfer_failure(Status status, Direction direction, std::string_view record) {
    const std::string what = (sending(direction) ? "sending " : "receiving ") + std::string(record);
    return explained(what, status, direction);
}

std::string out_of_place(std::string_view record) {
    return "receiving " + std::string(record) +
           ": the device answered out of place: a byte came where a start mark was due; try "
           "again, and check that nothing else uses the line";
}

std::string may_have_slipped(std::string_view record) {
    return "warning: " + std::string(record) +
           ", received just before, may be damaged: a byte after its check byte means a byte "
           "may have slipped into its payload, which the check byte does not always show; "
           "receive it again";
}

std::string impossible_length(std::string_view record, uint32_t length) {
    return "receiving " + std::string(record) + ": the device announced a payload of " +
           std::to_string(length) + " bytes, more than any record holds (at most " +
           std::to_string(velmo::wire::kMaxPayload) +
           "): its header block is damaged; send the record again";
}

std::string receive_failure(Status status, std::string_view record, uint32_t length) {
    // Both conditions matter. With no_memory and a length up to and including kMaxPayload, memory
    // really ran short, and the ordinary hint to free some is right; beyond that limit freeing
    // memory cannot help, since the announced length itself is wrong.
    if (status == Status::no_memory && length > velmo::wire::kMaxPayload) {
        return impossible_length(record, length);
    }
    return transfer_failure(status, Direction::Receive, record);
}

std::string handshake_failure(Status status, Direction direction) {
    return explained(sending(direction) ? "opening the exchange to send"
                                        : "opening the exchange to receive",
                     status, direction);
}

} // namespace velmo::tool
