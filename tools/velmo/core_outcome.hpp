// SPDX-License-Identifier: MIT
// The core's outcome of a transfer step, thrown as the tool's failures: a
// silent or vanished device by its class (with this line's own diagnosis, as
// a remote line knows more), Ctrl-C as an interruption, anything else as a
// failure with the core's words.
#ifndef VELMO_TOOL_CORE_OUTCOME_HPP
#define VELMO_TOOL_CORE_OUTCOME_HPP

#include <string>

#include "hardware_line.hpp"
#include "messages.hpp"
#include "transfer_output.hpp"
#include "velmo-core.h"

namespace velmo::tool {

// A problem of the core, refused before anything went out: exit 2.
class Refused : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// With --strict, records were kept with a warning: exit 10.
class Warned : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The status callback the tool hands the core: the record's future is the
// TransferOutput that follows it (NULL for the END record). It shows the
// progress, asks the device's question, and stops the transfer on Ctrl-C.
int32_t follow_transfer(velmodata* record);

// Throws what `problem` (of a step on `line` that failed) stands for; its
// warning goes to `out` first.
[[noreturn]] void throw_problem(HardwareLine& line, const velmocore_problem& problem,
                                Direction direction, TransferOutput& out);

// Throws Interrupted{message} once Ctrl-C came.
void stop_if_interrupted(const std::string& message);

} // namespace velmo::tool

#endif
