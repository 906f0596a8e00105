// SPDX-License-Identifier: MIT
// The words of the virtual device's log, shared by the store and both
// sessions: one line per event, naming bytes and records as people read them.
#ifndef VELMO_PEER_LOG_LINES_HPP
#define VELMO_PEER_LOG_LINES_HPP

#include <cstdint>
#include <string>

#include "velmo.hpp"
#include "virtual_device.hpp"

namespace velmo::peer {

// Hands `line` to the log, if there is one.
void say(const Log& log, const std::string& line);

// A byte on the line: "0x15".
std::string shown_byte(uint8_t byte);

// A record by kind, name and payload size: "TXT/PG 'HELLO', 5 bytes".
std::string described(const RecordView& record);

} // namespace velmo::peer

#endif
