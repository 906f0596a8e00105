// SPDX-License-Identifier: MIT
// A session of records sent to the virtual device: it answers the host's
// opening byte with DC3, then takes records until an END record and keeps
// each one that arrives whole in the store.
#ifndef VELMO_PEER_RECEIVING_SESSION_HPP
#define VELMO_PEER_RECEIVING_SESSION_HPP

#include <cstdint>
#include <optional>

#include "session.hpp"
#include "session_end.hpp"
#include "velmo.hpp"

namespace velmo::peer {

class ReceivingSession : private Session {
  public:
    using Session::Session;

    // Plays the session that `opening` (SYN, or ACK in interactive mode)
    // began; succeeds when the host ended it with an END record.
    SessionResult<> run(uint8_t opening);

  private:
    // What follows a record the host sent.
    enum class Next { record, nothing };

    SessionResult<Next> take_record();
    SessionResult<Record> read_header();
    SessionResult<> answer_header(Record& record);
    SessionResult<bool> host_confirms_replacing(const RecordView& record);
    SessionResult<> take_payload(Record& record);
    SessionResult<> read_payload(Record& record);
    SessionResult<> keep(const RecordView& record);
    std::optional<uint8_t> header_fault() const;
};

} // namespace velmo::peer

#endif
