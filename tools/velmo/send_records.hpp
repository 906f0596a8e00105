// SPDX-License-Identifier: MIT
// velmo send on one device: the records sent through the core, the END
// record last.
#ifndef VELMO_TOOL_SEND_RECORDS_HPP
#define VELMO_TOOL_SEND_RECORDS_HPP

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli.hpp"
#include "transfer_output.hpp"

namespace velmo::tool {

// Finds a device that went away again, waiting at most the time given;
// the path to open, nullopt when it did not come back.
using FindAgain = std::function<std::optional<std::string>(std::chrono::milliseconds)>;

struct SendSettings {
    uint32_t timeout;
    bool interactive;  // single values go in interactive mode
    std::string trace; // empty: none
    // A device that goes away mid-way (unplugged, hung up) is waited for
    // this long, found by `find_again`, and the send goes on there with the
    // first record it did not acknowledge. Zero: the send fails at once.
    std::chrono::milliseconds resume_within{0};
    FindAgain find_again;
};

SendSettings send_settings(const Arguments& a, const std::vector<Record>& records);

// --resume-within SECONDS; `fallback` when it is not given.
std::chrono::milliseconds resume_option(const Arguments& a, std::chrono::milliseconds fallback);

// Sends `records`, then the END record, to `device`; throws as it fails.
// A record counts as acknowledged once the device answered its payload
// with ACK (or kept its own copy, or took a record without payload): those
// are never sent again after an unplug. A record whose answer was lost goes
// again; a device that stored it before it went away asks whether to
// replace it, and the answer is yes when its payload had gone out before.
void send_records(const std::string& device, std::vector<Record>& records, const SendSettings& s,
                  TransferOutput& out);

} // namespace velmo::tool

#endif
