#include "transfers.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <termios.h>
#include <unistd.h>

#include "wire.hpp"

namespace velmo::bench {
namespace {

using namespace velmo::wire;

constexpr std::size_t kValueLength = 14;
constexpr double kSampleValue = 42.0;

std::string_view tag_of(int32_t format) {
    for (const FormatTag& t : kFormatTags) {
        if (t.format == format) return t.tag;
    }
    return {};
}

// A short block: `tag` at byte 0, every other byte 0xFF.
Bytes short_block(std::string_view tag) {
    Bytes block(static_cast<std::size_t>(kShortBlock), kFill);
    std::copy(tag.begin(), tag.end(), block.begin());
    return block;
}

// Bytes that look like a payload and differ from one position to the next.
Bytes sample_payload(std::size_t length) {
    Bytes bytes(length);
    std::uint32_t state = 0x2545F491u;
    for (auto& b : bytes) {
        state = state * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(state >> 24);
    }
    return bytes;
}

Bytes value_payload() {
    velmodata d{};
    d.format = VELMO_FMT_VAL;
    d.datatype = VELMO_DT_VM;
    d.interactive = 1;
    const double value = kSampleValue;
    velmo_data_generate(&d, const_cast<double*>(&value));
    Bytes payload(d.data, d.data + kValueLength);
    std::free(d.data);
    return payload;
}

Bytes value_block() {
    velmodata d{};
    d.format = VELMO_FMT_VAL;
    d.datatype = VELMO_DT_VM;
    d.name = const_cast<char*>("X");
    d.length = kValueLength;
    velmo_hdr_generate(&d);
    return Bytes(d.rawheader, d.rawheader + d.hlength);
}

Transfer value_transfer() {
    return {.label = "value, 14 B",
            .format = VELMO_FMT_VAL,
            .datatype = VELMO_DT_VM,
            .name = "X",
            .payload = value_payload(),
            .block = value_block(),
            .exchanges = {}};
}

// Sent as a text record of that length; received as a colour screen capture,
// the kind with two intermediate exchanges.
Transfer screen_transfer() {
    return {.label = "screen, 3075 B",
            .format = VELMO_FMT_TXT,
            .datatype = VELMO_DT_PG,
            .name = "SCREEN",
            .payload = sample_payload(kColourScreenPayload),
            .block = short_block(tag_of(VELMO_FMT_DC)),
            .exchanges = {std::begin(kColourScreenExchanges), std::end(kColourScreenExchanges)}};
}

// Sent as a text record of that length; received as a memory backup.
Transfer backup_transfer() {
    return {.label = "backup, 32768 B",
            .format = VELMO_FMT_TXT,
            .datatype = VELMO_DT_PG,
            .name = "BACKUP",
            .payload = sample_payload(kBackupPayload),
            .block = short_block(kBackupTag),
            .exchanges = {}};
}

void append(Bytes& to, const Bytes& from, std::size_t begin, std::size_t end) {
    to.insert(to.end(), from.begin() + static_cast<std::ptrdiff_t>(begin),
              from.begin() + static_cast<std::ptrdiff_t>(end));
}

// The peer's side of a receive: the start mark and block, then after the
// host's ACK the payload, split at the intermediate exchanges (the peer asks,
// waits for the host's ACK and resumes), then the check byte and
// the wait for the final ACK. With `limit` below the payload length the peer
// stops after that many payload bytes.
Script receive_steps(const Transfer& t, std::size_t limit) {
    const std::size_t length = std::min(limit, t.payload.size());
    Script script;
    Bytes first{kStartMark};
    append(first, t.block, 0, t.block.size());
    script.push_back({0, first});
    Bytes chunk{kStartMark};
    std::size_t next = 0;
    for (int32_t at : t.exchanges) {
        const std::size_t end = std::min(static_cast<std::size_t>(at) + 1, length);
        append(chunk, t.payload, next, end);
        next = end;
        if (end < static_cast<std::size_t>(at) + 1) break;
        chunk.push_back(kExchangeAsk);
        script.push_back({1, chunk});
        chunk = Bytes{kExchangeResume};
    }
    append(chunk, t.payload, next, length);
    if (length < t.payload.size()) {
        script.push_back({1, chunk});
        return script;
    }
    chunk.push_back(payload_check_byte(t.payload));
    script.push_back({1, chunk});
    script.push_back({1, {}});
    return script;
}

bool read_one(int fd, uint8_t& byte) { return read(fd, &byte, 1) == 1; }
bool write_one(int fd, uint8_t byte) { return write(fd, &byte, 1) == 1; }

} // namespace

std::vector<Transfer> standard_transfers() {
    return {value_transfer(), screen_transfer(), backup_transfer()};
}

velmodata send_record(Transfer& t) {
    velmodata d{};
    d.format = t.format;
    d.datatype = t.datatype;
    d.name = t.name.data();
    d.length = static_cast<uint32_t>(t.payload.size());
    d.data = t.payload.data();
    return d;
}

Bytes sent_block(Transfer& t) {
    velmodata d = send_record(t);
    velmo_hdr_generate(&d);
    return Bytes(d.rawheader, d.rawheader + d.hlength);
}

uint8_t payload_check_byte(const Bytes& payload) { return check_byte(payload); }

LineBytes bytes_of_send(Transfer& t) {
    // Start mark and block, start mark, payload, check byte; the peer answers
    // the block and the check byte.
    return {1 + sent_block(t).size() + 1 + t.payload.size() + 1, 2};
}

LineBytes bytes_of_receive(const Transfer& t) {
    // Each intermediate exchange is a byte from the peer, the host's ACK and
    // another byte from the peer.
    const std::size_t e = t.exchanges.size();
    return {1 + e + 1, 1 + t.block.size() + 1 + t.payload.size() + 2 * e + 1};
}

Script send_script(Transfer& t) {
    const std::size_t header = 1 + sent_block(t).size();
    return {{header, {kAck}}, {1 + t.payload.size() + 1, {kAck}}};
}

Script receive_script(const Transfer& t) { return receive_steps(t, t.payload.size()); }

Script silent_receive_script(const Transfer& t, std::size_t silent_after) {
    return receive_steps(t, silent_after);
}

Calls required_for_send(Transfer& t) {
    const std::uint64_t n = t.payload.size();
    const std::uint64_t drains = 1 + (n + kDrainEvery - 1) / kDrainEvery;
    return {2, 1 + sent_block(t).size() + 1 + n + 1, drains};
}

Calls required_for_receive(const Transfer& t) {
    const std::uint64_t e = t.exchanges.size();
    return {1 + t.block.size() + 1 + t.payload.size() + 2 * e + 1, 1 + e + 1, 0};
}

HandLoop::HandLoop(Transfer& t)
    : block_in_(t.block.size()), exchange_after_(t.payload.size(), false),
      payload_in_(t.payload.size()) {
    header_out_.push_back(kStartMark);
    const Bytes block = sent_block(t);
    header_out_.insert(header_out_.end(), block.begin(), block.end());
    payload_out_.push_back(kStartMark);
    payload_out_.insert(payload_out_.end(), t.payload.begin(), t.payload.end());
    payload_out_.push_back(payload_check_byte(t.payload));
    for (int32_t at : t.exchanges) exchange_after_[static_cast<std::size_t>(at)] = true;
}

bool HandLoop::send(int fd) const {
    bool ok = true;
    for (uint8_t b : header_out_) ok &= write_one(fd, b);
    tcdrain(fd);
    uint8_t answer = 0;
    if (!read_one(fd, answer) || answer != kAck) return false;
    const std::size_t n = payload_out_.size() - 2;
    ok &= write_one(fd, payload_out_[0]);
    for (std::size_t i = 0; i < n; ++i) {
        ok &= write_one(fd, payload_out_[i + 1]);
        if (i % kDrainEvery == 0) tcdrain(fd);
    }
    ok &= write_one(fd, payload_out_[n + 1]);
    return read_one(fd, answer) && answer == kAck && ok;
}

bool HandLoop::receive(int fd) {
    uint8_t byte = 0;
    bool ok = read_one(fd, byte);
    for (std::size_t i = 0; i < block_in_; ++i) ok &= read_one(fd, byte);
    write_one(fd, kAck);
    ok &= read_one(fd, byte);
    for (std::size_t i = 0; i < payload_in_.size(); ++i) {
        ok &= read_one(fd, payload_in_[i]);
        if (exchange_after_[i]) {
            read_one(fd, byte);
            write_one(fd, kAck);
            read_one(fd, byte);
        }
    }
    read_one(fd, byte);
    write_one(fd, kAck);
    return ok;
}

} // namespace velmo::bench
