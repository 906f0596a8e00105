// SPDX-License-Identifier: MIT
#include "com_port.hpp"

namespace velmo::network::com_port {

namespace {

// Translates between serial-port settings and the telnet subnegotiations that carry them.
// append_request() writes a command byte and the value's bytes; answer_of() reads the same layout
// back, with kServerOffset on the command, and flow_suspended() picks out the one-byte pause and
// resume notices. Bodies that fit neither reader give nullopt. Answers are not judged here: the
// caller compares the values and words a difference with mismatch().
constexpr unsigned kBitsPerByte = 8;

struct ValueName {
    uint8_t command;
    uint32_t value;
    std::string_view name;
};

// The values of the settings whose numbers mean nothing to a reader.
constexpr ValueName kValueNames[] = {
    {kSetParity, 1, "none"},      {kSetParity, 2, "odd"},      {kSetParity, 3, "even"},
    {kSetParity, 4, "mark"},      {kSetParity, 5, "space"},    {kSetStopSize, 1, "1"},
    {kSetStopSize, 2, "2"},       {kSetStopSize, 3, "1.5"},    {kSetControl, 1, "none"},
    {kSetControl, 2, "XON/XOFF"}, {kSetControl, 3, "RTS/CTS"},
};

std::string value_text(uint8_t command, uint32_t value) {
    for (const ValueName& v : kValueNames) {
        if (v.command == command && v.value == value) return std::string(v.name);
    }
    // Baud rate and data size have no names in the table, so they appear as plain numbers, as does
    // an unlisted value of the other settings.
    return std::to_string(value);
}

const Setting* setting_of(uint8_t command) {
    for (const Setting& s : kLineSettings) {
        if (s.command == command) return &s;
    }
    return nullptr;
}

} // namespace

void append_request(telnet::Bytes& out, const Setting& setting) {
    telnet::Bytes body{setting.command};
    // The index is unsigned, so it is tested before it is decremented. 9600 at width 4 goes out as
    // 00 00 25 80.
    for (std::size_t i = setting.width; i-- > 0;) {
        body.push_back(static_cast<uint8_t>(setting.value >> (i * kBitsPerByte)));
    }
    telnet::append_subnegotiation(out, telnet::kComPort, body);
}

std::optional<Answer> answer_of(const telnet::Subnegotiation& sub) {
    if (sub.option != telnet::kComPort || sub.body.empty()) return std::nullopt;
    // Must precede the subtraction: a command byte of 3 would otherwise wrap round to 159.
    if (sub.body[0] < kServerOffset) return std::nullopt;
    const uint8_t command = static_cast<uint8_t>(sub.body[0] - kServerOffset);
    const Setting* setting = setting_of(command);
    // The size must match the setting's width exactly, so a baud rate answer has 5 bytes and a
    // parity answer 2. This also keeps the value within 32 bits.
    if (setting == nullptr || sub.body.size() != 1 + setting->width) return std::nullopt;
    uint32_t value = 0;
    for (std::size_t i = 1; i < sub.body.size(); ++i) value = (value << kBitsPerByte) | sub.body[i];
    return Answer{command, value};
}

std::optional<bool> flow_suspended(const telnet::Subnegotiation& sub) {
    if (sub.option != telnet::kComPort || sub.body.size() != 1) return std::nullopt;
    if (sub.body[0] == kServerOffset + kFlowControlSuspend) return true;
    if (sub.body[0] == kServerOffset + kFlowControlResume) return false;
    return std::nullopt;
}

std::string mismatch(const Setting& setting, uint32_t answered) {
    return "its " + std::string(setting.what) + " is " + value_text(setting.command, answered) +
           ", not " + value_text(setting.command, setting.value);
}

} // namespace velmo::network::com_port
