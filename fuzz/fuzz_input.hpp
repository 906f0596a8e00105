// SPDX-License-Identifier: MIT
// What a fuzz input means: a short prefix that sets up the record and the
// status callback, then the bytes the peer sends. Readers and writers of the
// prefix live side by side so that the seed maker and the targets agree.
#ifndef VELMO_FUZZ_INPUT_HPP
#define VELMO_FUZZ_INPUT_HPP

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "support/bytes.hpp"
#include "velmo.h"

// The targets' own checks that run on every byte: coverage of them would
// guide the fuzzer nowhere and only slow it, so under clang they carry none.
#if defined(__clang__)
#define VELMO_FUZZ_UNCOVERED __attribute__((no_sanitize("coverage")))
#else
#define VELMO_FUZZ_UNCOVERED
#endif

namespace velmo::fuzz {

using velmo::test::Bytes;

// Reads values off the front of an input; once it runs out every value is 0.
class Reader {
  public:
    explicit Reader(std::span<const uint8_t> input) : input_(input) {}
    uint8_t byte() { return at_ < input_.size() ? input_[at_++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>(byte() << 8 | byte()); }
    uint32_t u32() { return uint32_t{u16()} << 16 | u16(); }
    std::span<const uint8_t> bytes(std::size_t n) {
        const std::size_t take = n < input_.size() - at_ ? n : input_.size() - at_;
        const std::span<const uint8_t> out = input_.subspan(at_, take);
        at_ += take;
        return out;
    }
    std::span<const uint8_t> rest() { return bytes(input_.size() - at_); }
    bool at_end() const { return at_ >= input_.size(); }

  private:
    std::span<const uint8_t> input_;
    std::size_t at_ = 0;
};

// Writes values in the order a Reader takes them back.
class Writer {
  public:
    Writer& byte(uint8_t b) {
        out_.push_back(b);
        return *this;
    }
    Writer& u16(uint16_t v) {
        return byte(static_cast<uint8_t>(v >> 8)).byte(static_cast<uint8_t>(v));
    }
    Writer& u32(uint32_t v) {
        return u16(static_cast<uint16_t>(v >> 16)).u16(static_cast<uint16_t>(v));
    }
    Writer& bytes(std::span<const uint8_t> b) {
        out_.insert(out_.end(), b.begin(), b.end());
        return *this;
    }
    const Bytes& done() const { return out_; }

  private:
    Bytes out_;
};

// The record's starting kind, a byte each: format, datatype and interactive
// flag, taken modulo their ranges.
inline void read_kind(Reader& in, velmodata& d) {
    d.format = in.byte() % 12;
    d.datatype = in.byte() % 18;
    d.interactive = in.byte() % 3;
}
inline void write_kind(Writer& out, const velmodata& d) {
    out.byte(static_cast<uint8_t>(d.format)).byte(static_cast<uint8_t>(d.datatype));
    out.byte(static_cast<uint8_t>(d.interactive));
}

// What the status callback does at one of its calls.
enum class Act : uint8_t {
    Answer,         // return the value (cancels, or confirms at VELMO_ST_CONFIRM)
    SetTransmitted, // move the byte loop's index
    SetHlength,     // change the header loop's bound
    SetLength,      // change the payload loop's bound
    SetFormat,      // change the kind, which decides the intermediate exchanges
    SetDatatype,    //
    SetHeaderByte1, // the 'Z' of a short 'P' block
    DropData,       // the sender's payload pointer becomes null
    Count
};

struct Action {
    uint16_t at_call; // 0-based number of the callback call
    Act act;
    uint32_t value;
};

inline constexpr std::size_t kMaxActions = 4;

// The callback's script: a count, then that many actions.
struct CallbackScript {
    std::vector<Action> actions;
    // The sender's payload buffer holds this many bytes: a callback may lower
    // `length` but never raise it past the buffer (the caller's contract).
    uint32_t length_limit = UINT32_MAX;
    // Only the sender's payload belongs to the caller; the receiver's belongs
    // to the record, and dropping it would lose the block.
    bool may_drop_data = false;

    static CallbackScript read(Reader& in) {
        CallbackScript script;
        const std::size_t n = in.byte() % (kMaxActions + 1);
        for (std::size_t i = 0; i < n; ++i) {
            const uint16_t at = in.u16();
            const Act act = static_cast<Act>(in.byte() % static_cast<uint8_t>(Act::Count));
            script.actions.push_back({at, act, in.u32()});
        }
        return script;
    }
    void write(Writer& out) const {
        out.byte(static_cast<uint8_t>(actions.size()));
        for (const Action& a : actions)
            out.u16(a.at_call).byte(static_cast<uint8_t>(a.act)).u32(a.value);
    }
};

// Plays a script as a status callback; the targets hand it to the library
// with the test kit's with_status_callback().
class ScriptedCallback {
  public:
    explicit ScriptedCallback(const CallbackScript& script) : script_(script) {}

    VELMO_FUZZ_UNCOVERED int32_t operator()(velmodata& d) {
        const std::size_t number = calls_++;
        int32_t result = 0;
        for (const Action& a : script_.actions) {
            if (a.at_call != number) continue;
            result |= apply(d, a);
        }
        return result;
    }

  private:
    int32_t apply(velmodata& d, const Action& a) const {
        const auto as_int = static_cast<int32_t>(a.value);
        switch (a.act) {
        case Act::Answer:
            return a.value != 0 ? 1 : 0;
        case Act::SetTransmitted:
            d.transmitted = as_int;
            break;
        case Act::SetHlength:
            d.hlength = as_int;
            break;
        case Act::SetLength:
            d.length = a.value < script_.length_limit ? a.value : script_.length_limit;
            break;
        case Act::SetFormat:
            d.format = as_int % 12;
            break;
        case Act::SetDatatype:
            d.datatype = as_int % 18;
            break;
        case Act::SetHeaderByte1:
            d.rawheader[1] = static_cast<uint8_t>(a.value);
            break;
        case Act::DropData:
            if (script_.may_drop_data) d.data = nullptr;
            break;
        case Act::Count:
            break;
        }
        return 0;
    }

    CallbackScript script_;
    std::size_t calls_ = 0;
};

// A broken promise of the library: report it and stop, so that the fuzzer
// keeps the input and the replay test fails.
[[noreturn]] inline void broken(const char* what) {
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
}
inline void expect(bool holds, const char* what) {
    if (!holds) broken(what);
}

// Statuses with which a transfer operation may return 1.
inline bool is_failure_status(int32_t status) {
    return (status >= VELMO_ST_IO_ERROR && status <= VELMO_ST_UNSUPPORTED) ||
           status == VELMO_ST_CANCELLED;
}

} // namespace velmo::fuzz

#endif
