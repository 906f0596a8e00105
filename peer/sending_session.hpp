// SPDX-License-Identifier: MIT
// A session of records sent by the virtual device: it opens with SYN (NAK in
// interactive mode), waits for DC3, sends every record of its store (or a
// value request) and ends with an END record.
#ifndef VELMO_PEER_SENDING_SESSION_HPP
#define VELMO_PEER_SENDING_SESSION_HPP

#include <vector>

#include "session.hpp"
#include "session_end.hpp"
#include "velmo.hpp"

namespace velmo::peer {

class SendingSession : private Session {
  public:
    using Session::Session;

    // Plays the session; succeeds when the host took every record and END.
    SessionResult<> run();

  private:
    std::vector<Record> records_to_send() const;
    SessionResult<> send_record(const RecordView& record);
    SessionResult<> send_payload(const RecordView& record);
};

} // namespace velmo::peer

#endif
