// SPDX-License-Identifier: MIT
// The table of outcomes through the C interface, and the words of a failed
// transfer, a silent device and a device that went away.
#include <cstdio>

#include "hardware/failure.hpp"
#include "internal.hpp"
#include "kinds.hpp"
#include "messages.hpp"
#include "outcome_table.hpp"
#include "velmo.hpp"
#include "wire.hpp"

namespace velmo::core {

// Every failure told through this file ends here: the class, its exit code and the texts go into
// the caller's struct, and the constant 1 lets a caller write `return fail(...)` even with a null
// problem. The warning is left as it was, so the entry points below that describe a failure call
// succeed first; otherwise a warning from an earlier call would stay beside the new message.
int32_t fail(velmocore_problem* problem, int32_t failure_class, std::string_view message,
             int32_t status, int32_t error_number) {
    if (problem != nullptr) {
        problem->failure_class = failure_class;
        problem->exit_code = exit_code_of(failure_class);
        problem->status = status;
        problem->error_number = error_number;
        hand_out(message, problem->message, sizeof problem->message);
    }
    return 1;
}

void succeed(velmocore_problem* problem) {
    if (problem == nullptr) return;
    problem->failure_class = VELMOCORE_OK;
    problem->exit_code = 0;
    problem->status = 0;
    problem->error_number = 0;
    problem->message[0] = '\0';
    problem->warning[0] = '\0';
}

// Touches neither class nor exit code, so it can follow fail, as receiving_failed does when a
// record may have slipped.
void warn(velmocore_problem* problem, std::string_view warning) {
    if (problem != nullptr) hand_out(warning, problem->warning, sizeof problem->warning);
}

std::string interrupted_sending(std::string_view record, bool all_out) {
    if (all_out) {
        return "interrupted after all of " + std::string(record) +
               " went out: the device may have kept it";
    }
    return "interrupted: " + std::string(record) + " was not sent completely";
}

// How far a send went, as the library leaves the record: its payload's last
// byte went out (a failure after it leaves status and transmitted there,
// or the device took it), or its block when it has no payload.
bool all_went_out(const velmodata& r) {
    // Without a payload, transmitted plays no part: the status alone tells that the block went
    // out.
    if (r.length == 0) return r.status == VELMO_ST_HEADER_SENT || r.status == VELMO_ST_DONE;
    // Below a block's length, transmitted may still count the block's bytes.
    const bool past_the_block = r.length > static_cast<uint32_t>(velmo::wire::kLongBlock);
    // While data is being sent, 1000 transmitted of 1000 counts as all out, 999 does not. After an
    // I/O error the same count is believed only for a payload longer than a block; a shorter one
    // is reported as not sent completely.
    const bool at_the_end = static_cast<uint32_t>(r.transmitted) >= r.length;
    return r.status == VELMO_ST_DONE ||
           (at_the_end && (r.status == VELMO_ST_SENDING_DATA ||
                           (r.status == VELMO_ST_IO_ERROR && past_the_block)));
}

std::string shown(const char* name) { return kinds::shown_name(name == nullptr ? "" : name); }

} // namespace velmo::core

using namespace velmo::core;

extern "C" {

int32_t velmocore_exit_code(int32_t failure_class) { return exit_code_of(failure_class); }

// The caller gets a pointer into the table's own literals and must not free it.
const char* velmocore_class_name(int32_t failure_class) {
    // The names are literals, so each ends in a NUL.
    return outcome_of(failure_class).name.data();
}

const char* velmocore_status_message(int32_t status) { return velmo_status_message(status); }

void velmocore_transfer_failure(velmocore_problem* problem, int32_t status, int32_t side,
                                const velmodata* record) {
    succeed(problem);
    // With hlength at 0 no header block has begun, so the record has no name to be told by yet.
    const std::string what = record == nullptr || record->hlength == 0
                                 ? std::string("the next record")
                                 : shown(record->name);
    const auto direction =
        side == VELMOCORE_SENDING ? velmo::tool::Direction::Send : velmo::tool::Direction::Receive;
    const auto code = static_cast<velmo::Status>(status);
    // A cancelled transfer gets the interrupted class, and so its exit code; the status is still
    // handed on as it came.
    const int32_t failure_class =
        code == velmo::Status::cancelled ? VELMOCORE_INTERRUPTED : VELMOCORE_FAILED;
    fail(problem, failure_class, velmo::tool::transfer_failure(code, direction, what), status);
}

void velmocore_interrupted(velmocore_problem* problem, int32_t side, const velmodata* record) {
    succeed(problem);
    guarded(problem, [&] {
        const bool sending = side == VELMOCORE_SENDING;
        std::string message;
        if (record == nullptr) {
            message = sending ? "interrupted before anything was sent"
                              : "interrupted before anything was received";
        } else if (!sending) {
            message =
                "interrupted: " +
                (record->hlength == 0 ? std::string("the next record") : shown(record->name)) +
                " was not received; nothing of it was written";
        } else {
            // sending_failed has the flag its callback gathered during the send; here only the
            // record is at hand, so its final state must tell whether the device may have kept it.
            message = interrupted_sending(shown(record->name), all_went_out(*record));
        }
        return fail(problem, VELMOCORE_INTERRUPTED, message, VELMO_ST_CANCELLED);
    });
}

void velmocore_no_answer(velmocore_problem* problem, uint32_t timeout, int32_t side) {
    succeed(problem);
    // The time-out is in tenths of a second; dividing by 10.0 keeps the fraction, so 15 becomes
    // 1.5 seconds.
    const velmo::hardware::Problem silent =
        velmo::hardware::no_answer(timeout / 10.0, side == VELMOCORE_SENDING);
    fail(problem, VELMOCORE_NO_ANSWER, velmo::hardware::to_text(silent), VELMO_ST_IO_ERROR);
}

void velmocore_device_gone(velmocore_problem* problem, const char* how, const char* hint) {
    succeed(problem);
    velmo::hardware::Problem gone = velmo::hardware::device_gone(how == nullptr ? "" : how);
    // A null hint keeps the one device_gone chose, while an empty string replaces it.
    if (hint != nullptr) gone.hint = hint;
    fail(problem, VELMOCORE_GONE, velmo::hardware::to_text(gone), VELMO_ST_IO_ERROR);
}

} // extern "C"
