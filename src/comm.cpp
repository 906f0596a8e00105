// SPDX-License-Identifier: MIT
// The transfer protocol: handshake, record send and record receive, and the
// ready-made status callback. Every read asks for one byte and every write
// writes one byte; the status callback follows every byte.
#include <cstdlib>
#include <span>

#include "line.hpp"
#include "velmo.h"
#include "wire.hpp"

namespace {

using namespace velmo::wire;
using velmo::line::read_byte;
using velmo::line::write_byte;

// The byte moves of the loops below. Each counts the bytes it moved, so that
// a loop can tell afterwards whether every index it passed got its byte: a
// callback that moves `transmitted` skips or repeats indices. A read that
// delivers nothing ends the loop; a failed write is found by the count.
auto reading_counted(int fd, int64_t& total) {
    return [fd, &total](uint8_t& byte) {
        if (!read_byte(fd, byte)) return false;
        ++total;
        return true;
    };
}

auto writing_counted(int fd, int64_t& total) {
    return [fd, &total](uint8_t& byte) {
        total += write_byte(fd, byte);
        return true;
    };
}

int32_t fail(velmodata* d, int32_t status) {
    d->status = status;
    return 1;
}

enum class LoopEnd { Completed, Cancelled, NoByte, OutOfBuffer };

// The byte loop shared by both directions and both blocks. `bound` and
// `buffer` are asked afresh on every pass, since the status callback may
// change the fields they come from; an index outside the buffer ends the
// loop instead of reaching past it. `move` transfers one byte and says
// whether the loop may go on; `after` does what follows a byte of this kind.
template <class Bound, class Buffer, class Move, class After>
LoopEnd run_byte_loop(velmodata* d, velmo_status_callback callback, Bound bound, Buffer buffer,
                      Move move, After after) {
    d->transmitted = 0;
    while (int64_t{d->transmitted} < bound()) {
        const int32_t index = d->transmitted;
        const std::span<uint8_t> bytes = buffer();
        if (index < 0 || static_cast<std::size_t>(index) >= bytes.size()) {
            return LoopEnd::OutOfBuffer;
        }
        if (!move(bytes[static_cast<std::size_t>(index)])) return LoopEnd::NoByte;
        after(index);
        if (callback(d) != 0) return LoopEnd::Cancelled;
        // Wraps to a negative index rather than overflowing; the next pass ends there.
        d->transmitted = static_cast<int32_t>(static_cast<uint32_t>(d->transmitted) + 1u);
    }
    return LoopEnd::Completed;
}

// Status and result of a loop that did not complete.
int32_t fail_loop(velmodata* d, LoopEnd end) {
    return fail(d, end == LoopEnd::Cancelled ? VELMO_ST_CANCELLED : VELMO_ST_IO_ERROR);
}

std::span<uint8_t> header_buffer(velmodata* d) { return {d->rawheader, kRawHeaderSize}; }

std::span<uint8_t> payload_of(velmodata* d) {
    if (d->data == nullptr) return {};
    return {d->data, d->length};
}

void exchange_inside_payload(int fd) {
    uint8_t discarded;
    read_byte(fd, discarded);
    write_byte(fd, kAck);
    read_byte(fd, discarded);
}

// The sender's answer to a confirmation question, and what follows it.
int32_t confirm(int fd, velmodata* d, velmo_status_callback callback) {
    d->status = VELMO_ST_CONFIRM;
    const bool confirmed = callback(d) != 0;
    write_byte(fd, confirmed ? kAck : kNak);
    uint8_t answer;
    if (!read_byte(fd, answer)) return fail(d, VELMO_ST_IO_ERROR);
    if (answer != kAck) return fail(d, VELMO_ST_PROTOCOL_ERROR);
    return confirmed ? 0 : fail(d, VELMO_ST_CANCELLED);
}

// Reads the peer's answer to a header block and acts on it. Returns -1 when
// the payload follows, else the operation's result.
int32_t answer_to_header(int fd, velmodata* d, velmo_status_callback callback) {
    d->status = VELMO_ST_HEADER_SENT;
    uint8_t answer;
    if (!read_byte(fd, answer)) return fail(d, VELMO_ST_IO_ERROR);
    const int32_t next = header_answer_status(answer);
    if (next == VELMO_ST_DONE) {
        d->status = VELMO_ST_DONE;
        return 0;
    }
    if (next == VELMO_ST_CONFIRM) {
        const int32_t result = confirm(fd, d, callback);
        return result != 0 ? result : -1;
    }
    if (next == VELMO_ST_SENDING_DATA) return -1;
    return fail(d, next);
}

int32_t send_payload(int fd, velmodata* d, velmo_status_callback callback) {
    d->status = VELMO_ST_SENDING_DATA;
    write_byte(fd, kStartMark);
    int64_t total = 0;
    const LoopEnd end = run_byte_loop(
        d, callback, [d] { return int64_t{d->length}; }, [d] { return payload_of(d); },
        writing_counted(fd, total),
        [fd](int32_t index) {
            if (index % kDrainEvery == 0) _velmo_sync(fd);
        });
    if (end != LoopEnd::Completed) return fail_loop(d, end);
    if (total != int64_t{d->length}) return fail(d, VELMO_ST_IO_ERROR);
    callback(d);
    write_byte(fd, d->crc);
    uint8_t answer;
    if (!read_byte(fd, answer)) return fail(d, VELMO_ST_IO_ERROR);
    if (answer != kAck) return fail(d, VELMO_ST_DATA_ERROR);
    d->status = VELMO_ST_DONE;
    return 0;
}

// Allocates the payload buffer and receives the payload into it.
int32_t receive_payload(int fd, velmodata* d, velmo_status_callback callback) {
    d->data = nullptr;
    if (d->length > kMaxPayload) return fail(d, VELMO_ST_NO_MEMORY);
    const std::size_t size = d->length;
    uint8_t* payload = static_cast<uint8_t*>(std::calloc(size, 1));
    d->data = payload;
    if (payload == nullptr) return fail(d, VELMO_ST_NO_MEMORY);

    uint8_t mark;
    if (!read_byte(fd, mark) || mark != kStartMark) return fail(d, VELMO_ST_IO_ERROR);
    int64_t total = 0;
    const LoopEnd end = run_byte_loop(
        d, callback, [d] { return int64_t{d->length}; },
        [payload, size] { return std::span<uint8_t>(payload, size); }, reading_counted(fd, total),
        [fd, d](int32_t index) {
            if (has_exchange_after(d->format, d->datatype, d->rawheader[1], index)) {
                exchange_inside_payload(fd);
            }
        });
    if (end != LoopEnd::Completed) return fail_loop(d, end);
    if (total != int64_t{d->length}) return fail(d, VELMO_ST_IO_ERROR);
    callback(d);
    read_byte(fd, d->crc); // kept as it came; the peer is answered ACK whatever it is
    write_byte(fd, kAck);
    d->status = VELMO_ST_DONE;
    return 0;
}

} // namespace

extern "C" {

int32_t velmo_empty_status_callback(velmodata* /*data*/) { return 0; }

int32_t velmo_handshake_send(int32_t fd, velmodata* d) {
    if (d == nullptr) return 1;
    const bool interactive = d->interactive == 1;
    write_byte(fd, interactive ? kAck : kSyn);
    uint8_t answer;
    if (!read_byte(fd, answer)) return fail(d, VELMO_ST_IO_ERROR);
    if (answer == kDc3 || (interactive && answer == kAck)) return 0;
    return fail(d, VELMO_ST_HANDSHAKE_FAILED);
}

int32_t velmo_handshake_receive(int32_t fd, velmodata* d) {
    if (d == nullptr) return 1;
    uint8_t opening;
    if (!read_byte(fd, opening)) return fail(d, VELMO_ST_IO_ERROR);
    if (opening != kNak && opening != kSyn) return fail(d, VELMO_ST_HANDSHAKE_FAILED);
    write_byte(fd, kDc3);
    d->interactive = opening == kNak ? 1 : 0;
    return 0;
}

int32_t velmo_send_header(int32_t fd, velmodata* d, velmo_status_callback callback) {
    if (d == nullptr) return 1;
    velmo_hdr_generate(d);
    write_byte(fd, kStartMark);
    d->status = VELMO_ST_SENDING_HEADER;
    int64_t total = 0;
    const LoopEnd end = run_byte_loop(
        d, callback, [d] { return int64_t{d->hlength}; }, [d] { return header_buffer(d); },
        writing_counted(fd, total), [](int32_t) {});
    if (end != LoopEnd::Completed) return fail_loop(d, end);
    if (total != int64_t{d->transmitted}) return fail(d, VELMO_ST_IO_ERROR);
    _velmo_sync(fd);
    callback(d);
    d->transmitted = 0;
    return 0;
}

int32_t velmo_send(int32_t fd, velmodata* d, velmo_status_callback callback) {
    if (d == nullptr) return 1;
    if (d->data == nullptr && d->length != 0) return fail(d, VELMO_ST_UNSUPPORTED);
    d->crc = d->length == 0 ? 0 : check_byte({d->data, d->length});
    if (velmo_send_header(fd, d, callback) != 0) return 1;
    const int32_t answered = answer_to_header(fd, d, callback);
    if (answered >= 0) return answered;
    if (d->length == 0) {
        d->status = VELMO_ST_DONE;
        return 0;
    }
    return send_payload(fd, d, callback);
}

int32_t velmo_receive_header(int32_t fd, velmodata* d, velmo_status_callback callback) {
    if (d == nullptr) return 1;
    uint8_t mark;
    if (!read_byte(fd, mark) || mark != kStartMark) return fail(d, VELMO_ST_IO_ERROR);
    d->status = VELMO_ST_RECEIVING_HEADER;
    d->hlength = kUnclassifiedBlock;
    int64_t total = 0;
    const LoopEnd end = run_byte_loop(
        d, callback, [d] { return int64_t{d->hlength}; }, [d] { return header_buffer(d); },
        reading_counted(fd, total),
        [d](int32_t index) {
            if (index == kClassifyAtIndex) velmo_hdr_get_format(d);
        });
    if (end != LoopEnd::Completed) return fail_loop(d, end);
    if (total != int64_t{d->transmitted}) return fail(d, VELMO_ST_IO_ERROR);
    callback(d);
    d->transmitted = 0;
    return 0;
}

int32_t velmo_receive(int32_t fd, velmodata* d, velmo_status_callback callback) {
    if (d == nullptr) return 1;
    if (velmo_receive_header(fd, d, callback) != 0) return 1;
    d->status = VELMO_ST_HEADER_RECEIVED;
    velmo_hdr_translate(d);
    if (d->format == VELMO_FMT_REQ) {
        d->status = VELMO_ST_DONE;
        return 0;
    }
    if (d->length == 0) {
        write_byte(fd, kNul);
        d->status = VELMO_ST_DONE;
        return 0;
    }
    if (d->datatype == VELMO_DT_MT) return fail(d, VELMO_ST_UNSUPPORTED);
    write_byte(fd, kAck);
    d->status = VELMO_ST_RECEIVING_DATA;
    return receive_payload(fd, d, callback);
}

} // extern "C"
