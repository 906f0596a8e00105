// SPDX-License-Identifier: MIT
#include "telnet.hpp"

#include <algorithm>

namespace velmo::network::telnet {

namespace {

// The serial-port option is taken at this end only: a DO for it is agreed to, but a WILL for it
// gets a DONT, because taken_there() leaves it out.
bool taken_here(uint8_t option) {
    return option == kBinary || option == kSuppressGoAhead || option == kComPort;
}

bool taken_there(uint8_t option) { return option == kBinary || option == kSuppressGoAhead; }

bool is_negotiation(uint8_t verb) {
    return verb == kWill || verb == kWont || verb == kDo || verb == kDont;
}

// One end's side of an option: the peer asked for it (`on`) or against it.
// Returns whether to reply, and how the state moves: a request already asked
// by this side is the peer's consent and needs no reply.
struct Step {
    bool reply;
    bool agree;
};

Step consider(Options::State& state, bool on, bool acceptable) {
    using State = Options::State;
    // After offer(44) the state is Asked, so the peer's DO 44 turns the option on silently. An
    // unasked DO 0 turns it on and gets a WILL, and a repeated DO 0 gets nothing. Answering
    // confirmations would let two ends acknowledge each other forever.
    if (on) {
        if (!acceptable) {
            state = State::Refused;
            return {true, false};
        }
        const bool asked = state == State::Asked;
        const bool already = state == State::On;
        state = State::On;
        return {!asked && !already, true};
    }
    // Turning an option off needs no consent and is confirmed only if it was on. From Asked, the
    // same message is the peer's refusal, which Refused records.
    const bool was_on = state == State::On;
    state = state == State::Asked ? State::Refused : State::Off;
    return {was_on, false};
}

} // namespace

void append_escaped(Bytes& out, std::span<const uint8_t> data) {
    // The bytes 41 FF 42 go out as 41 FF FF 42.
    for (const uint8_t b : data) {
        out.push_back(b);
        if (b == kIac) out.push_back(kIac);
    }
}

void append_command(Bytes& out, uint8_t verb, uint8_t option) {
    out.insert(out.end(), {kIac, verb, option});
}

void append_subnegotiation(Bytes& out, uint8_t option, std::span<const uint8_t> body) {
    out.insert(out.end(), {kIac, kSb, option});
    // Only the body is escaped. The IAC bytes that frame it must stay single, or the peer would
    // read them as data.
    append_escaped(out, body);
    out.insert(out.end(), {kIac, kSe});
}

void Decoder::feed(std::span<const uint8_t> in, Bytes& data, std::vector<Command>& commands) {
    // The state lives in the object, so an IAC that ends one feed still applies to the first byte
    // of the next. Data and commands go to separate lists, which do not keep their order relative
    // to each other.
    for (const uint8_t b : in) {
        switch (state_) {
        case State::Data:
            if (b == kIac) {
                state_ = State::Iac;
            } else {
                data.push_back(b);
            }
            break;
        case State::Iac:
            if (b == kIac) {
                data.push_back(kIac);
                state_ = State::Data;
            } else if (is_negotiation(b)) {
                verb_ = b;
                state_ = State::Option;
            } else if (b == kSb) {
                state_ = State::SubOption;
            } else {
                // A command without an option byte ends here, so the next byte is data again.
                state_ = State::Data;
            }
            break;
        case State::Option:
            commands.emplace_back(Negotiation{verb_, b});
            state_ = State::Data;
            break;
        case State::SubOption:
            // This also empties the body, which then grows across feeds until IAC SE.
            sub_ = {b, {}};
            state_ = State::Sub;
            break;
        case State::Sub:
            if (b == kIac) {
                state_ = State::SubIac;
            } else {
                sub_.body.push_back(b);
            }
            break;
        case State::SubIac:
            if (b == kSe) {
                commands.emplace_back(std::move(sub_));
                sub_ = {};
                state_ = State::Data;
            } else {
                // IAC IAC is a 0xFF of the body; anything else is kept as it came.
                if (b != kIac) sub_.body.push_back(kIac);
                sub_.body.push_back(b);
                state_ = State::Sub;
            }
            break;
        }
    }
}

void Options::offer(uint8_t option, Bytes& out) {
    // A refused option may be offered again; one that is on or still waiting for its answer is
    // not, so no second request goes out.
    if (ours_[option] == State::On || ours_[option] == State::Asked) return;
    ours_[option] = State::Asked;
    append_command(out, kWill, option);
}

void Options::ask(uint8_t option, Bytes& out) {
    if (theirs_[option] == State::On || theirs_[option] == State::Asked) return;
    theirs_[option] = State::Asked;
    append_command(out, kDo, option);
}

void Options::answer(const Negotiation& n, Bytes& out) {
    // DO and DONT speak of this end's options, WILL and WONT of the peer's. A WILL 1 (echo) thus
    // falls to theirs_, is not acceptable, and gets DONT 1.
    const bool about_ours = n.verb == kDo || n.verb == kDont;
    const bool on = n.verb == kDo || n.verb == kWill;
    State& state = about_ours ? ours_[n.option] : theirs_[n.option];
    const bool acceptable = about_ours ? taken_here(n.option) : taken_there(n.option);
    const Step step = consider(state, on, acceptable);
    if (!step.reply) return;
    const uint8_t verb = about_ours ? (step.agree ? kWill : kWont) : (step.agree ? kDo : kDont);
    append_command(out, verb, n.option);
}

} // namespace velmo::network::telnet
