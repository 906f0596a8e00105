// SPDX-License-Identifier: MIT
// Test kit: status callbacks with state, for calls of the C interface. The
// state reaches the C callback the one way velmo.hpp passes it: the record's
// `future` field, which the library never touches, points to the caller's
// callable for the length of one call and is put back afterwards. No global
// or static state is involved, so any number of calls may run at once.
#ifndef VELMO_TEST_CALLBACKS_HPP
#define VELMO_TEST_CALLBACKS_HPP

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "velmo.h"
#include "velmo.hpp"

namespace velmo::test {

// A library operation, handed the C callback to pass on.
using CallbackUser = std::function<int32_t(velmo_status_callback)>;

// Runs `call` with `on_status` as its status callback; `on_status` is
// called with the record (which it may change, as a C callback may) and
// returns what the C callback returns.
template <class F>
requires std::invocable<F&, velmodata&>
    int32_t with_status_callback(velmodata& record, F& on_status, const CallbackUser& call) {
    auto on_view = [&on_status](velmo::RecordView view) -> int32_t {
        return static_cast<int32_t>(on_status(*view.get()));
    };
    return velmo::detail::with_callback(&record, on_view, call);
}

// A status for messages: the constant's name ("VELMO_ST_DONE"), or the
// number when it names none.
std::string status_label(int32_t status);

// What the record said at one call of the status callback.
struct CallbackCall {
    int32_t status;
    int32_t transmitted;
    int32_t hlength;
    uint32_t length;
    bool operator==(const CallbackCall&) const = default;
};
std::ostream& operator<<(std::ostream& out, const CallbackCall& call);

// A status callback that records every call and returns chosen values.
class CallbackRecorder {
  public:
    // The result of each call, by the call's 0-based number; 0 when unset.
    std::function<int32_t(velmodata&, std::size_t)> answer;

    const std::vector<CallbackCall>& calls() const { return calls_; }

    // The library's transfers with this recorder as their status callback.
    int32_t send(int fd, velmodata& record) { return run(velmo_send, fd, record); }
    int32_t send_header(int fd, velmodata& record) { return run(velmo_send_header, fd, record); }
    int32_t receive(int fd, velmodata& record) { return run(velmo_receive, fd, record); }
    int32_t receive_header(int fd, velmodata& record) {
        return run(velmo_receive_header, fd, record);
    }

    int32_t operator()(velmodata& record);

  private:
    using Transfer = int32_t (*)(int32_t fd, velmodata* record, velmo_status_callback callback);
    int32_t run(Transfer transfer, int fd, velmodata& record);

    std::vector<CallbackCall> calls_;
};

} // namespace velmo::test

#endif
