// SPDX-License-Identifier: MIT
// The records the benchmark moves, what travels on the line for each, and
// the hand-written loops that make the same system calls with no protocol
// logic.
#ifndef VELMO_BENCH_TRANSFERS_HPP
#define VELMO_BENCH_TRANSFERS_HPP

#include <cstdint>
#include <string>
#include <vector>

#include "support/bytes.hpp"
#include "support/scripted_peer.hpp"
#include "velmo.h"

namespace velmo::bench {

using velmo::test::Bytes;
using velmo::test::Script;

// One record in both directions. To send it the host builds its header block
// from `format`, `datatype` and `name`; to receive it the peer sends `block`,
// a block of the kind that announces `payload.size()` bytes.
struct Transfer {
    std::string label;
    int32_t format = 0;
    int32_t datatype = 0;
    std::string name;
    Bytes payload;
    Bytes block;                    // as the peer sends it
    std::vector<int32_t> exchanges; // payload bytes followed by an intermediate exchange
};

// A 14-byte single value, a 3075-byte colour screen capture and a
// 32768-byte memory backup.
std::vector<Transfer> standard_transfers();

// A record that velmo_send() sends: fields point into `t`, which must outlive it.
velmodata send_record(Transfer& t);

// Bytes that travel in each direction when `t` is sent or received whole.
struct LineBytes {
    std::size_t from_host = 0;
    std::size_t from_peer = 0;
    std::size_t total() const { return from_host + from_peer; }
};
LineBytes bytes_of_send(Transfer& t);
LineBytes bytes_of_receive(const Transfer& t);

// The peer's side of a send and of a receive of `t`, answering at once.
// `silent_after`: the receive's peer stops after that many payload bytes.
Script send_script(Transfer& t);
Script receive_script(const Transfer& t);
Script silent_receive_script(const Transfer& t, std::size_t silent_after);

// The same system calls as a send or a receive of `t`, made from prepared
// bytes: one-byte writes, the same drains, one-byte reads. True when every
// call moved its byte and the peer's final answer was ACK.
class HandLoop {
  public:
    explicit HandLoop(Transfer& t);
    bool send(int fd) const;
    bool receive(int fd);

  private:
    Bytes header_out_;  // start mark and block
    Bytes payload_out_; // start mark, payload and check byte
    std::size_t block_in_;
    std::vector<bool> exchange_after_;
    Bytes payload_in_;
};

} // namespace velmo::bench

#endif
