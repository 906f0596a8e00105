// One line for every status the library leaves in a record.
#ifndef VELMO_TOOL_MESSAGES_HPP
#define VELMO_TOOL_MESSAGES_HPP

#include <cstdint>
#include <string>
#include <string_view>

namespace velmo::tool {

enum class Direction { Send, Receive };

// What happened and what to try. `name` is the record's name (may be empty),
// `timeout` the line time-out in tenths of a second.
std::string status_message(int32_t status, Direction direction, std::string_view name,
                           uint32_t timeout);
// The same for a failed handshake.
std::string handshake_message(int32_t status, Direction direction, uint32_t timeout);

} // namespace velmo::tool

#endif
