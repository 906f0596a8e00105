// SPDX-License-Identifier: MIT
// What the tool says when a transfer fails: what the status means, in the
// library's words (velmo::message()), the record it concerns, and the tool's
// hint on what to try.
#ifndef VELMO_TOOL_MESSAGES_HPP
#define VELMO_TOOL_MESSAGES_HPP

#include <cstdint>
#include <string>
#include <string_view>

#include "velmo.hpp"

namespace velmo::tool {

enum class Direction { Send, Receive };

// "sending 'NOTES': the peer refused the record (NAK); check that ...".
// `record` is the record as shown to people ("'NOTES'", "the END record").
std::string transfer_failure(Status status, Direction direction, std::string_view record);
// The same for a failed handshake.
std::string handshake_failure(Status status, Direction direction);

// A byte came from the device where a start mark was due.
std::string out_of_place(std::string_view record);
// The warning about the record kept just before a byte that came out of
// place: its payload may have slipped by that byte.
std::string may_have_slipped(std::string_view record);
// The device's header block announced a payload longer than any record's,
// as a size field below 2 does.
std::string impossible_length(std::string_view record, uint32_t length);
// A receive failure of the library that neither of these explains.
std::string receive_failure(Status status, std::string_view record, uint32_t length);

} // namespace velmo::tool

#endif
