// SPDX-License-Identifier: MIT
// The core's outcomes as the tool's failures, and the status callback of a
// transfer.
#include "core_outcome.hpp"

#include "cli.hpp"
#include "terminal.hpp"

namespace velmo::tool {

int32_t follow_transfer(velmodata* record) {
    auto* out = static_cast<TransferOutput*>(record->future);
    const RecordView r(record);
    if (r.status() == Status::confirm) {
        return out != nullptr && !interrupted() && out->replace(r) ? 1 : 0;
    }
    if (out != nullptr) out->progress(r);
    return interrupted() ? 1 : 0;
}

void throw_problem(HardwareLine& line, const velmocore_problem& problem, Direction direction,
                   TransferOutput& out) {
    line.check_connection();
    if (problem.warning[0] != '\0') out.warn(problem.warning);
    switch (problem.failure_class) {
    case VELMOCORE_INTERRUPTED:
        throw Interrupted{problem.message};
    case VELMOCORE_NO_ANSWER:
    case VELMOCORE_GONE:
        throw LineFailure(line.missing_byte(direction == Direction::Send));
    case VELMOCORE_REFUSED:
        throw Refused(problem.message);
    default:
        // A byte out of place may be the last of a line going away.
        if (problem.status == VELMO_ST_IO_ERROR) {
            if (std::optional<hardware::Problem> gone = line.lost_line()) throw LineFailure(*gone);
        }
        line.note_failure(problem.message);
        throw Failure(problem.message);
    }
}

void stop_if_interrupted(const std::string& message) {
    if (interrupted()) throw Interrupted{message};
}

} // namespace velmo::tool
