// velmo send on one device: the records the operands stand for, checked by
// the core before any byte goes out, and sent through the core, the END
// record last.
#ifndef VELMO_TOOL_SEND_RECORDS_HPP
#define VELMO_TOOL_SEND_RECORDS_HPP

#include <string>
#include <vector>

#include "cli.hpp"
#include "transfer_output.hpp"

namespace velmo::tool {

// The records of FILE operands, --text NAME FILE and --value NAME=NUMBER, in
// that order. Throws UsageError for a wrong command line, Refused for a
// record the line cannot carry, Failure for a file that cannot be read.
std::vector<Record> records_to_send(const Arguments& a, const std::vector<std::string>& files);

// Copies of records for another device: the library writes into a record
// as it sends it.
std::vector<Record> copies_of(const std::vector<Record>& records);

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
