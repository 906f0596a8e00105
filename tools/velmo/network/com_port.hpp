// SPDX-License-Identifier: MIT
// The serial-port option of telnet (COM-PORT-OPTION): the settings this side
// asks the server to give its serial port, and the server's answers and
// notices.
#ifndef VELMO_NETWORK_COM_PORT_HPP
#define VELMO_NETWORK_COM_PORT_HPP

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "telnet.hpp"

namespace velmo::network::com_port {

// Commands from this side; the server's answer to each carries the same
// code plus kServerOffset.
inline constexpr uint8_t kSetBaudRate = 1;
inline constexpr uint8_t kSetDataSize = 2;
inline constexpr uint8_t kSetParity = 3;
inline constexpr uint8_t kSetStopSize = 4;
inline constexpr uint8_t kSetControl = 5;
inline constexpr uint8_t kFlowControlSuspend = 8;
inline constexpr uint8_t kFlowControlResume = 9;
inline constexpr uint8_t kServerOffset = 100;

struct Setting {
    uint8_t command;
    uint32_t value;
    std::size_t width; // bytes of the value, most significant first
    std::string_view what;
};

// The line the device speaks: 9600 baud, 8 data bits, no parity (1), no
// flow control (1), two stop bits (2). The stop size goes last: a device side
// that takes the change to 8N2 as a host opening the line sees it once the
// rest is in place.
inline constexpr Setting kLineSettings[] = {
    {kSetBaudRate, 9600, 4, "baud rate"}, {kSetDataSize, 8, 1, "data size"},
    {kSetParity, 1, 1, "parity"},         {kSetControl, 1, 1, "flow control"},
    {kSetStopSize, 2, 1, "stop size"},
};

// IAC SB COM-PORT-OPTION COMMAND VALUE IAC SE.
void append_request(telnet::Bytes& out, const Setting& setting);

// A server's answer to a setting.
struct Answer {
    uint8_t command; // the setting's command, without the offset
    uint32_t value;
};

// The answer that `sub` holds, if it is the answer to a setting.
std::optional<Answer> answer_of(const telnet::Subnegotiation& sub);

// Whether `sub` asks this side to stop sending (true) or to go on (false).
std::optional<bool> flow_suspended(const telnet::Subnegotiation& sub);

// "the stop size is 1, not 2" and the like, when the server answered a
// value other than the one asked.
std::string mismatch(const Setting& setting, uint32_t answered);

} // namespace velmo::network::com_port

#endif
