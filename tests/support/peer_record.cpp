// SPDX-License-Identifier: MIT
#include "support/peer_record.hpp"

#include <algorithm>

#include "support/blocks.hpp"

namespace velmo::test {

namespace {

void append(Bytes& to, const Bytes& from, std::size_t begin, std::size_t end) {
    to.insert(to.end(), from.begin() + static_cast<std::ptrdiff_t>(begin),
              from.begin() + static_cast<std::ptrdiff_t>(end));
}

bool exchange_after(const std::vector<int32_t>& exchanges, std::size_t index) {
    return std::find(exchanges.begin(), exchanges.end(), static_cast<int32_t>(index)) !=
           exchanges.end();
}

} // namespace

Bytes PeerRecord::stream() const {
    Bytes all = concat({framed(block), {velmo::wire::kStartMark}});
    for (std::size_t i = 0; i < payload.size(); ++i) {
        all.push_back(payload[i]);
        if (exchange_after(exchanges, i)) all.insert(all.end(), {ask, resume});
    }
    all.push_back(check);
    return all;
}

Script PeerRecord::script(std::size_t stop_after) const {
    const std::size_t length = std::min(stop_after, payload.size());
    Script steps{send(framed(block)), await(1)};
    Bytes chunk{velmo::wire::kStartMark};
    std::size_t next = 0;
    for (int32_t at : exchanges) {
        // `at` is a 0-based position: 189 ends the chunk after 190 payload bytes.
        const std::size_t end = static_cast<std::size_t>(at) + 1;
        // Stopping at the first exchange out of reach relies on `exchanges` being in ascending
        // order. One that falls exactly at `length` is still made.
        if (end > length) break;
        append(chunk, payload, next, end);
        next = end;
        chunk.push_back(ask);
        steps.insert(steps.end(), {send(chunk), await(1)});
        // The resume byte waits for the ACK, so it opens the next chunk.
        chunk = Bytes{resume};
    }
    append(chunk, payload, next, length);
    // A shortened payload ends without check byte or wait.
    if (length < payload.size()) {
        steps.push_back(send(chunk));
        return steps;
    }
    chunk.push_back(check);
    steps.insert(steps.end(), {send(chunk), await(1)});
    return steps;
}

} // namespace velmo::test
