// SPDX-License-Identifier: MIT
// The telnet layer of an rfc2217:// line: data bytes with 0xFF doubled,
// option negotiation, and subnegotiations, both ways. A pure byte codec; the
// line's bridge feeds it what the socket gives and sends what it produces.
#ifndef VELMO_NETWORK_TELNET_HPP
#define VELMO_NETWORK_TELNET_HPP

#include <array>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

namespace velmo::network::telnet {

using Bytes = std::vector<uint8_t>;

// Command bytes.
inline constexpr uint8_t kIac = 255;
inline constexpr uint8_t kDont = 254;
inline constexpr uint8_t kDo = 253;
inline constexpr uint8_t kWont = 252;
inline constexpr uint8_t kWill = 251;
inline constexpr uint8_t kSb = 250;
inline constexpr uint8_t kSe = 240;

// Options.
inline constexpr uint8_t kBinary = 0;
inline constexpr uint8_t kEcho = 1;
inline constexpr uint8_t kSuppressGoAhead = 3;
inline constexpr uint8_t kComPort = 44;

// Appends `data` with every 0xFF doubled.
void append_escaped(Bytes& out, std::span<const uint8_t> data);
// IAC VERB OPTION.
void append_command(Bytes& out, uint8_t verb, uint8_t option);
// IAC SB OPTION BODY IAC SE, with 0xFF in the body doubled.
void append_subnegotiation(Bytes& out, uint8_t option, std::span<const uint8_t> body);

// IAC WILL/WONT/DO/DONT OPTION, as received.
struct Negotiation {
    uint8_t verb;
    uint8_t option;
    bool operator==(const Negotiation&) const = default;
};
// IAC SB OPTION BODY IAC SE, as received, the body unescaped.
struct Subnegotiation {
    uint8_t option;
    Bytes body;
    bool operator==(const Subnegotiation&) const = default;
};
using Command = std::variant<Negotiation, Subnegotiation>;

// Splits what the other side sends into data bytes and commands. A command
// may be cut anywhere between two feeds. Other commands (NOP, GA, ...) are
// dropped.
class Decoder {
  public:
    // Appends the data bytes of `in` to `data` and its commands to `commands`.
    void feed(std::span<const uint8_t> in, Bytes& data, std::vector<Command>& commands);

  private:
    enum class State { Data, Iac, Option, SubOption, Sub, SubIac };
    State state_ = State::Data;
    uint8_t verb_ = 0;
    Subnegotiation sub_{};
};

// Which options are on at either end, and the answers that keep both sides
// agreed. This side takes binary transmission both ways, suppressed go-ahead
// both ways, and the serial-port option on its own side; it refuses the rest
// (echo in particular, which would send the device's bytes back to it).
class Options {
  public:
    enum class State { Off, Asked, On, Refused };

    // Asks to turn an option on at this end (WILL) or at the other (DO).
    void offer(uint8_t option, Bytes& out);
    void ask(uint8_t option, Bytes& out);
    // Answers what the other side said, appending the reply, if one is due.
    void answer(const Negotiation& negotiation, Bytes& out);

    State ours(uint8_t option) const { return ours_[option]; }
    State theirs(uint8_t option) const { return theirs_[option]; }

  private:
    std::array<State, 256> ours_{};
    std::array<State, 256> theirs_{};
};

} // namespace velmo::network::telnet

#endif
