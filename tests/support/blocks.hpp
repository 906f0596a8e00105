// SPDX-License-Identifier: MIT
// Test kit: header blocks and framed payloads, byte by byte as they travel.
#ifndef VELMO_TEST_BLOCKS_HPP
#define VELMO_TEST_BLOCKS_HPP

#include <cstddef>
#include <string_view>

#include "support/bytes.hpp"
#include "velmo.h"

namespace velmo::test {

// A block as a peer sends it: `start`, then 0xFF up to `length`, with
// `name` (when given) in the name field.
Bytes block(const Bytes& start, std::size_t length, std::string_view name = {});

// `block` with its size field set to `size`.
Bytes with_size_field(Bytes block, std::size_t size);

// `block` with its check byte as a device that writes one sends it: a
// 49-byte block's last byte makes its bytes sum to 0 mod 256. A 39-byte
// block carries none and is returned as it is.
Bytes sealed(Bytes block);

// A "TXT" block of datatype PG named `name`, its size field announcing a
// payload of `n` bytes.
Bytes text_block(std::size_t n, std::string_view name);

// The short 'P' block whose byte 1 is 'Z': 242 payload bytes, with an
// intermediate exchange after payload byte 189.
Bytes short_program_z_block();

// The block velmo_hdr_generate() builds for `record` (a copy: the caller's
// record is left alone), without its start mark.
Bytes generated_block(velmodata record);

// The "END" block that closes a session, as the library builds it.
Bytes end_block();

// A text record (datatype PG) ready for velmo_send(): its name and data
// point into `name` and `payload` (data is NULL for an empty payload), which
// must outlive it.
velmodata text_record(Bytes& payload, const char* name);

// The payload velmo_data_generate() makes for a single value (interactive,
// datatype VM). Throws std::bad_alloc when it makes none.
Bytes value_payload(double number);

// The start mark, then `bytes`: a block as it travels.
Bytes framed(const Bytes& bytes);

// The start mark, the payload and its check byte: a payload as it travels.
Bytes framed_payload(const Bytes& payload);

} // namespace velmo::test

#endif
