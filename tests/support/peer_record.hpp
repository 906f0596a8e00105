// SPDX-License-Identifier: MIT
// Test kit: a record as a peer sends it to a receiving library, with the
// peer's side of the intermediate exchanges that some kinds make.
#ifndef VELMO_TEST_PEER_RECORD_HPP
#define VELMO_TEST_PEER_RECORD_HPP

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "support/bytes.hpp"
#include "support/scripted_peer.hpp"
#include "wire.hpp"

namespace velmo::test {

struct PeerRecord {
    Bytes block;   // without its start mark
    Bytes payload; // without its start mark and check byte
    // Payload bytes after which the receiver makes an intermediate exchange.
    std::vector<int32_t> exchanges;
    uint8_t check; // the check byte the peer sends (it need not be right)
    // What the peer sends around the receiver's ACK in an exchange.
    uint8_t ask = velmo::wire::kExchangeAsk;
    uint8_t resume = velmo::wire::kExchangeResume;

    // The framed block, the framed payload with each exchange's two bytes in
    // place, and the check byte: all the peer sends, for a line on which it
    // waits before the receive starts.
    Bytes stream() const;

    // The peer's script: the framed block, then after the receiver's ACK the
    // framed payload, waiting for its ACK at each exchange, then the check
    // byte and the wait for the final ACK. With `stop_after` below the
    // payload's length the peer falls silent after that many payload bytes.
    Script script(std::size_t stop_after = std::numeric_limits<std::size_t>::max()) const;
};

} // namespace velmo::test

#endif
