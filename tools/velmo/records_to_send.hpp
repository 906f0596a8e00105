// SPDX-License-Identifier: MIT
// The records that velmo send's operands stand for.
#ifndef VELMO_TOOL_RECORDS_TO_SEND_HPP
#define VELMO_TOOL_RECORDS_TO_SEND_HPP

#include <string>
#include <vector>

#include "cli.hpp"

namespace velmo::tool {

// The records of FILE operands, --text NAME FILE and --value NAME=NUMBER, in
// that order. Throws UsageError for a wrong command line, Refused for a
// record the line cannot carry, Failure for a file that cannot be read.
std::vector<Record> records_to_send(const Arguments& a, const std::vector<std::string>& files);

// Copies of records for another device: the library writes into a record
// as it sends it.
std::vector<Record> copies_of(const std::vector<Record>& records);

} // namespace velmo::tool

#endif
