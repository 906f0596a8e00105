// SPDX-License-Identifier: MIT
#include "support/callbacks.hpp"

namespace velmo::test {

std::string status_label(int32_t status) {
    const bool named = status >= VELMO_ST_HEADER_SENT && status <= VELMO_ST_DONE;
    return named ? std::string(velmo::status_name(status)) : std::to_string(status);
}

std::ostream& operator<<(std::ostream& out, const CallbackCall& call) {
    return out << "{" << status_label(call.status) << ", transmitted " << call.transmitted
               << ", hlength " << call.hlength << ", length " << call.length << "}";
}

int32_t CallbackRecorder::operator()(velmodata& record) {
    const std::size_t number = calls_.size();
    // The entry is stored before `answer` runs, so changes that `answer` makes to the record do
    // not show in it.
    calls_.push_back({record.status, record.transmitted, record.hlength, record.length});
    return answer ? answer(record, number) : 0;
}

int32_t CallbackRecorder::run(Transfer transfer, int fd, velmodata& record) {
    return with_status_callback(record, *this, [&](velmo_status_callback callback) {
        return transfer(fd, &record, callback);
    });
}

} // namespace velmo::test
