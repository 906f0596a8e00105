// SPDX-License-Identifier: MIT
// The bytes of the line protocol and of the header block, defined once.
// The library, the virtual device, the tool and the tests all read these.
#ifndef VELMO_WIRE_HPP
#define VELMO_WIRE_HPP

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "velmo.h"

namespace velmo::wire {

// Control bytes; each travels alone.
inline constexpr uint8_t kNul = 0x00;     // ends a record after its header
inline constexpr uint8_t kAck = 0x06;     // positive answer; interactive opening byte
inline constexpr uint8_t kDc3 = 0x13;     // answer to an opening byte
inline constexpr uint8_t kNak = 0x15;     // refusal; interactive opening as the receiver accepts it
inline constexpr uint8_t kSyn = 0x16;     // opening byte in normal mode
inline constexpr uint8_t kConfirm = 0x21; // '!': the peer asks whether to go on
inline constexpr uint8_t kMemFull = 0x24; // '$': the peer's memory is full
inline constexpr uint8_t kError = 0x2B;   // '+': the peer reports an error
inline constexpr uint8_t kStartMark = 0x3A; // ':' before every header block and payload

// What the sender does after the peer's answer to a header block: the status
// the answer leads to. VELMO_ST_SENDING_DATA means the payload follows,
// VELMO_ST_CONFIRM that the status callback is asked first. Any byte not in
// the table is a protocol error.
struct HeaderAnswer {
    uint8_t byte;
    int32_t status;
};
inline constexpr HeaderAnswer kHeaderAnswers[] = {
    {kNul, VELMO_ST_DONE},        {kAck, VELMO_ST_SENDING_DATA},  {kNak, VELMO_ST_REFUSED},
    {kConfirm, VELMO_ST_CONFIRM}, {kMemFull, VELMO_ST_NO_MEMORY}, {kError, VELMO_ST_DATA_ERROR},
};

constexpr int32_t header_answer_status(uint8_t byte) {
    for (const HeaderAnswer& answer : kHeaderAnswers) {
        if (answer.byte == byte) return answer.status;
    }
    return VELMO_ST_PROTOCOL_ERROR;
}

// Header block geometry.
inline constexpr std::size_t kRawHeaderSize = sizeof(velmodata{}.rawheader);
inline constexpr int32_t kLongBlock = 49;
inline constexpr int32_t kShortBlock = 39;
inline constexpr int32_t kUnclassifiedBlock = 100; // bound until nine bytes are in
inline constexpr int32_t kClassifyAtIndex = 8;     // classification needs bytes 0-8
inline constexpr uint8_t kFill = 0xFF;
inline constexpr std::size_t kNameOffset = 10;
inline constexpr std::size_t kNameChars = 8;
inline constexpr std::size_t kSizeFieldOffset = 8;

// Three-byte tags at bytes 0-2, with the length of a received block.
struct FormatTag {
    std::string_view tag;
    int32_t format;
    int32_t block_length;
};
inline constexpr FormatTag kFormatTags[] = {
    {"MEM", VELMO_FMT_MEM, kLongBlock}, {"DD@", VELMO_FMT_DD, kShortBlock},
    {"DC@", VELMO_FMT_DC, kShortBlock}, {"FNC", VELMO_FMT_FNC, kLongBlock},
    {"IMG", VELMO_FMT_IMG, kLongBlock}, {"TXT", VELMO_FMT_TXT, kLongBlock},
    {"REQ", VELMO_FMT_REQ, kLongBlock}, {"VAL", VELMO_FMT_VAL, kLongBlock},
    {"END", VELMO_FMT_END, kLongBlock},
};

// Two-letter datatype codes at bytes 4-5.
struct DatatypeTag {
    std::string_view tag;
    int32_t datatype;
};
inline constexpr std::size_t kDatatypeOffset = 4;
inline constexpr DatatypeTag kDatatypeTags[] = {
    {"BU", VELMO_DT_BU}, {"FT", VELMO_DT_FT}, {"GF", VELMO_DT_GF}, {"GM", VELMO_DT_GM},
    {"LT", VELMO_DT_LT}, {"MT", VELMO_DT_MT}, {"PC", VELMO_DT_PC}, {"PG", VELMO_DT_PG},
    {"RF", VELMO_DT_RF}, {"RR", VELMO_DT_RR}, {"SE", VELMO_DT_SE}, {"TR", VELMO_DT_TR},
    {"VM", VELMO_DT_VM}, {"WD", VELMO_DT_WD},
};

// Blocks recognised by more than a three-byte tag; these override the tables.
inline constexpr std::string_view kBackupTag = "BUTYPEA02"; // format MEM, datatype BUTYPEA02, short
inline constexpr std::string_view kShortEndTag = "EN";      // format EN, short, unless "END"
inline constexpr uint8_t kShortProgramMark = 'P';           // byte 0; bytes 2 and 3 are 0x00
inline constexpr uint8_t kShortProgramZ = 'Z'; // byte 1 of the 'P' block with an exchange
// The 'P' block's mark as a tag, for names of kinds.
inline constexpr char kShortProgramTagChars[] = {static_cast<char>(kShortProgramMark)};
inline constexpr std::string_view kShortProgramTag{kShortProgramTagChars, 1};

// Fixed bytes of the generated layouts, by offset.
struct FixedBytes {
    std::size_t offset;
    std::string_view bytes;
};
using namespace std::string_view_literals;
inline constexpr FixedBytes kTextFixed[] = {{3, "\0"sv}, {6, "\0\0"sv}, {34, "NL"sv}};
inline constexpr FixedBytes kValueFixed[] = {{3, "\0"sv}, {18, "VariableR\n"sv}};
inline constexpr FixedBytes kValueVmFixed[] = {{6, "\0\1\0\1"sv}};
inline constexpr FixedBytes kMemoryFixed[] = {{33, "\0\x10\0\0\0\0"sv}};
inline constexpr std::size_t kMemoryCopyFrom = 2048; // payload bytes 2048-2095 become bytes 0-47
inline constexpr std::size_t kMemoryMinPayload = kMemoryCopyFrom + kLongBlock - 1;

// Payload lengths that the block does not carry in its size field.
inline constexpr uint32_t kBackupPayload = 32768;
inline constexpr uint32_t kScreenPayload = 10000;
inline constexpr uint32_t kColourScreenPayload = 3075;
inline constexpr uint32_t kShortProgramZPayload = 242;
inline constexpr uint32_t kValuePayload = 14;

// Intermediate exchanges inside a received payload: after these payload
// bytes the receiver reads a byte, writes ACK and reads another byte.
inline constexpr int32_t kColourScreenExchanges[] = {1024, 2048};
inline constexpr int32_t kShortProgramZExchange = 189;

// What the sending side puts around the receiver's ACK in an intermediate
// exchange: one byte before it and one after it (the receiver discards both).
inline constexpr uint8_t kExchangeAsk = kSyn;
inline constexpr uint8_t kExchangeResume = kStartMark;

// The payload is drained after byte 0 and every thirteenth byte after it.
inline constexpr int32_t kDrainEvery = 13;

// The line: 9600 baud, each byte a start bit, 8 data bits and 2 stop bits,
// so one byte takes 11 bit times, about 1.146 ms.
inline constexpr int64_t kBaud = 9600;
inline constexpr int64_t kBitsPerByte = 11;
inline constexpr int64_t kByteTimeNs = kBitsPerByte * 1'000'000'000 / kBaud;
static_assert(kByteTimeNs == VELMO_LINE_BYTE_NS);

// Largest payload length the receiver allocates; anything larger comes from
// a wrapped size field.
inline constexpr uint32_t kMaxPayload = 65535;

// Two's complement of the 8-bit sum: data plus check byte sum to 0 mod 256.
constexpr uint8_t check_byte(std::span<const uint8_t> bytes) {
    unsigned sum = 0;
    for (uint8_t b : bytes) sum += b;
    return static_cast<uint8_t>(0x100 - (sum & 0xFF));
}

// Whether a header block adds up: the last byte of a 49-byte block is its
// check byte, so that its bytes sum to 0 mod 256. A 39-byte block carries
// none and always adds up.
constexpr bool block_adds_up(std::span<const uint8_t> block) {
    return block.size() != static_cast<std::size_t>(kLongBlock) || check_byte(block) == 0;
}

// Whether the receiver makes an intermediate exchange after payload byte
// `index` of a record of this kind.
constexpr bool has_exchange_after(int32_t format, int32_t datatype, uint8_t header_byte1,
                                  int32_t index) {
    if (format == VELMO_FMT_DC) {
        for (int32_t at : kColourScreenExchanges) {
            if (index == at) return true;
        }
        return false;
    }
    return format == VELMO_FMT_TXT && datatype == VELMO_DT_P && header_byte1 == kShortProgramZ &&
           index == kShortProgramZExchange;
}

} // namespace velmo::wire

#endif
