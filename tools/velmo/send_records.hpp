// SPDX-License-Identifier: MIT
// velmo send on one device: the records sent through the core, the END
// record last.
#ifndef VELMO_TOOL_SEND_RECORDS_HPP
#define VELMO_TOOL_SEND_RECORDS_HPP

#include <string>
#include <vector>

#include "cli.hpp"
#include "transfer_output.hpp"

namespace velmo::tool {

struct SendSettings {
    uint32_t timeout;
    bool interactive;  // single values go in interactive mode
    std::string trace; // empty: none
};

SendSettings send_settings(const Arguments& a, const std::vector<Record>& records);

// Sends `records`, then the END record, to `device`; throws as it fails.
void send_records(const std::string& device, std::vector<Record>& records, const SendSettings& s,
                  TransferOutput& out);

} // namespace velmo::tool

#endif
