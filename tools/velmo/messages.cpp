// One line for every status the library leaves in a record.
#include "messages.hpp"

#include <cstdio>

#include "velmo.h"

namespace velmo::tool {

namespace {

std::string seconds(uint32_t tenths) {
    char text[32];
    std::snprintf(text, sizeof text, "%u.%u s", tenths / 10, tenths % 10);
    return text;
}

std::string record(std::string_view name) {
    return name.empty() ? std::string("the record") : "'" + std::string(name) + "'";
}

std::string no_answer(Direction direction, uint32_t timeout) {
    return direction == Direction::Send ? "no answer from the device within " + seconds(timeout) +
                                              ": is it connected and waiting to receive?"
                                        : "nothing came from the device within " +
                                              seconds(timeout) + ": is it connected and sending?";
}

} // namespace

std::string handshake_message(int32_t status, Direction direction, uint32_t timeout) {
    if (status == VELMO_ST_HANDSHAKE_FAILED) {
        return direction == Direction::Send
                   ? "the device did not take the opening byte: set it to receive, not to send"
                   : "the device opened with an unexpected byte: set it to send, not to receive";
    }
    return no_answer(direction, timeout);
}

std::string status_message(int32_t status, Direction direction, std::string_view name,
                           uint32_t timeout) {
    const std::string what = record(name);
    const bool sending = direction == Direction::Send;
    switch (status) {
    case VELMO_ST_IO_ERROR:
        return no_answer(direction, timeout) + " (" + what + " is incomplete)";
    case VELMO_ST_HANDSHAKE_FAILED:
        return handshake_message(status, direction, timeout);
    case VELMO_ST_REFUSED:
        return "the device refused " + what + ": check that it takes this kind of record now";
    case VELMO_ST_NO_MEMORY:
        return sending ? "the device's memory is full: free some memory on it, then send " + what +
                             " again"
                       : "not enough memory here to receive " + what;
    case VELMO_ST_DATA_ERROR:
        return "the device reported an error for " + what +
               ": the data may have been damaged on the line; try again";
    case VELMO_ST_PROTOCOL_ERROR:
        return "the device gave an answer that does not fit the exchange for " + what +
               ": try again, and check that nothing else uses the line";
    case VELMO_ST_UNSUPPORTED:
        return sending ? what + " is of a kind that cannot be sent"
                       : "the device sent " + what +
                             ", a value of datatype MT, which cannot be received";
    case VELMO_ST_CANCELLED:
        return "the transfer of " + what + " was cancelled";
    case VELMO_ST_DONE:
        return what + (sending ? " sent" : " received");
    default:
        return "the transfer of " + what + " stopped unfinished (status " + std::to_string(status) +
               ")";
    }
}

} // namespace velmo::tool
