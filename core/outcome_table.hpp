// SPDX-License-Identifier: MIT
// The table of outcomes: every class of outcome a front door reports, with
// its exit code and the short name scripts read. The C interface
// (velmocore_exit_code(), velmocore_class_name()) and the tool's own exit
// codes are read from here.
#ifndef VELMO_CORE_OUTCOME_TABLE_HPP
#define VELMO_CORE_OUTCOME_TABLE_HPP

#include <cstdint>
#include <iterator>
#include <string_view>

#include "velmo-core.h"

namespace velmo::core {

struct Outcome {
    int32_t failure_class;
    int exit_code;
    std::string_view name;
};

inline constexpr Outcome kOutcomes[] = {
    {VELMOCORE_OK, 0, "ok"},
    {VELMOCORE_FAILED, 1, "failed"},
    {VELMOCORE_REFUSED, 2, "refused"},
    {VELMOCORE_NO_ANSWER, 3, "no-answer"},
    {VELMOCORE_GONE, 4, "gone"},
    {VELMOCORE_PERMISSION, 5, "permission"},
    {VELMOCORE_BUSY, 6, "busy"},
    {VELMOCORE_NOT_SERIAL, 7, "not-serial"},
    {VELMOCORE_CANNOT_CONNECT, 8, "cannot-connect"},
    {VELMOCORE_DROPPED, 9, "dropped"},
    // The shell's code for a death by SIGINT.
    {VELMOCORE_INTERRUPTED, 130, "interrupted"},
    {VELMOCORE_WARNED, 10, "warned"},
};
static_assert(std::size(kOutcomes) == VELMOCORE_CLASS_COUNT);

constexpr const Outcome& outcome_of(int32_t failure_class) {
    for (const Outcome& outcome : kOutcomes) {
        if (outcome.failure_class == failure_class) return outcome;
    }
    return kOutcomes[VELMOCORE_FAILED];
}

constexpr int exit_code_of(int32_t failure_class) { return outcome_of(failure_class).exit_code; }

// The outcome of an exit code; 143 (a death by SIGTERM, as 130 is by
// SIGINT) is an interruption too, any other code a failure.
constexpr const Outcome& outcome_of_exit(int exit_code) {
    constexpr int kSigtermExit = 143;
    if (exit_code == kSigtermExit) return outcome_of(VELMOCORE_INTERRUPTED);
    for (const Outcome& outcome : kOutcomes) {
        if (outcome.exit_code == exit_code) return outcome;
    }
    return outcome_of(VELMOCORE_FAILED);
}

} // namespace velmo::core

#endif
