// SPDX-License-Identifier: MIT
#include "transfers.hpp"

#include <termios.h>
#include <unistd.h>

#include "kinds.hpp"
#include "support/blocks.hpp"
#include "support/peer_record.hpp"
#include "wire.hpp"

namespace velmo::bench {
namespace {

using namespace velmo::wire;
using velmo::test::await;
using velmo::test::send;

// Builds the sample records and derives from each what crosses the line: byte counts, the peer's
// script and the prepared bytes of a hand-written loop. The header sent is in each case the block
// generated from send_record(), so its length agrees between counts, scripts and loop. The order
// of bytes is written out separately in each of them; a change to one must be made in the others,
// or one side waits for bytes that never come.
constexpr double kSampleValue = 42.0;

Transfer value_transfer() {
    Transfer t{.label = "value, 14 B",
               .format = VELMO_FMT_VAL,
               .datatype = VELMO_DT_VM,
               .name = "X",
               .payload = velmo::test::value_payload(kSampleValue),
               .block = {},
               .exchanges = {}};
    // Generated last, because send_record() reads the other fields of `t`.
    t.block = velmo::test::generated_block(send_record(t));
    return t;
}

// Sent as a text record of that length; received as a colour screen capture,
// the kind with two intermediate exchanges.
Transfer screen_transfer() {
    return {.label = "screen, 3075 B",
            .format = VELMO_FMT_TXT,
            .datatype = VELMO_DT_PG,
            .name = "SCREEN",
            .payload = velmo::test::pattern(kColourScreenPayload),
            .block =
                velmo::test::block(velmo::test::text(kinds::format_tag(VELMO_FMT_DC)), kShortBlock),
            .exchanges = {std::begin(kColourScreenExchanges), std::end(kColourScreenExchanges)}};
}

// Sent as a text record of that length; received as a memory backup.
Transfer backup_transfer() {
    return {.label = "backup, 32768 B",
            .format = VELMO_FMT_TXT,
            .datatype = VELMO_DT_PG,
            .name = "BACKUP",
            .payload = velmo::test::pattern(kBackupPayload),
            .block = velmo::test::block(velmo::test::text(kBackupTag), kShortBlock),
            .exchanges = {}};
}

velmo::test::PeerRecord peer_record(const Transfer& t) {
    return {t.block, t.payload, t.exchanges, check_byte(t.payload)};
}

std::size_t sent_block_length(Transfer& t) {
    return velmo::test::generated_block(send_record(t)).size();
}

// End of file (0) and an error (-1) both count as a byte not moved.
bool read_one(int fd, uint8_t& byte) { return read(fd, &byte, 1) == 1; }
bool write_one(int fd, uint8_t byte) { return write(fd, &byte, 1) == 1; }

} // namespace

std::vector<Transfer> standard_transfers() {
    return {value_transfer(), screen_transfer(), backup_transfer()};
}

velmodata send_record(Transfer& t) {
    // Fields not set below stay zero, so the record carries no header block of its own and starts
    // with a clear status.
    velmodata d{};
    d.format = t.format;
    d.datatype = t.datatype;
    d.name = t.name.data();
    d.length = static_cast<uint32_t>(t.payload.size());
    d.data = t.payload.data();
    return d;
}

LineBytes bytes_of_send(Transfer& t) {
    // Start mark and block, start mark, payload, check byte; the peer answers
    // the block and the check byte.
    return {1 + sent_block_length(t) + 1 + t.payload.size() + 1, 2};
}

LineBytes bytes_of_receive(const Transfer& t) {
    // Each intermediate exchange is a byte from the peer, the host's ACK and
    // another byte from the peer.
    const std::size_t e = t.exchanges.size();
    // With two intermediate exchanges the host sends 1 + 2 + 1 = 4 bytes, all ACKs: for the block,
    // for each exchange and for the check byte. The peer sends 2 * 2 = 4 bytes more than for the
    // same record without exchanges.
    return {1 + e + 1, 1 + t.block.size() + 1 + t.payload.size() + 2 * e + 1};
}

Script send_script(Transfer& t) {
    return {await(1 + sent_block_length(t)), send({kAck}), await(1 + t.payload.size() + 1),
            send({kAck})};
}

Script receive_script(const Transfer& t) { return peer_record(t).script(); }

Script silent_receive_script(const Transfer& t, std::size_t silent_after) {
    return peer_record(t).script(silent_after);
}

// Everything is framed and sized here, so that send() and receive() allocate nothing while they
// run.
HandLoop::HandLoop(Transfer& t)
    : header_out_(velmo::test::framed(velmo::test::generated_block(send_record(t)))),
      payload_out_(velmo::test::framed_payload(t.payload)), block_in_(t.block.size()),
      exchange_after_(t.payload.size(), false), payload_in_(t.payload.size()) {
    // Each position must lie below the payload's size, since the index is not checked.
    for (int32_t at : t.exchanges) exchange_after_[static_cast<std::size_t>(at)] = true;
}

bool HandLoop::send(int fd) const {
    bool ok = true;
    for (uint8_t b : header_out_) ok &= write_one(fd, b);
    // Waits until the header has left the terminal's output queue before the answer is read.
    tcdrain(fd);
    uint8_t answer = 0;
    if (!read_one(fd, answer) || answer != kAck) return false;
    // The start mark comes first and the check byte last: 8 payload bytes make 10 in all, so n is
    // 8 and the check byte sits at index 9.
    const std::size_t n = payload_out_.size() - 2;
    ok &= write_one(fd, payload_out_[0]);
    for (std::size_t i = 0; i < n; ++i) {
        ok &= write_one(fd, payload_out_[i + 1]);
        // The first drain follows payload byte 0, the next one byte kDrainEvery.
        if (i % kDrainEvery == 0) tcdrain(fd);
    }
    ok &= write_one(fd, payload_out_[n + 1]);
    // The read stands first, so the answer is taken off the line even when an earlier write
    // failed.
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
        // The exchange's two peer bytes must be taken here, or they would be stored as payload and
        // shift the rest.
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
