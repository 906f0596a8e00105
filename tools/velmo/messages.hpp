// What the tool says when a transfer fails: what the status means, in the
// library's words (velmo::message()), the record it concerns, and the tool's
// hint on what to try.
#ifndef VELMO_TOOL_MESSAGES_HPP
#define VELMO_TOOL_MESSAGES_HPP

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

} // namespace velmo::tool

#endif
