// SPDX-License-Identifier: MIT
// velmo receive on one device: the opening byte answered, each record taken
// with the core's verdict, and the records it keeps written as record files.
#ifndef VELMO_TOOL_RECEIVE_RECORDS_HPP
#define VELMO_TOOL_RECEIVE_RECORDS_HPP

#include <filesystem>
#include <string>

#include "cli.hpp"
#include "transfer_output.hpp"

namespace velmo::tool {

struct ReceiveSettings {
    std::filesystem::path dir;
    bool force;
    uint32_t timeout;
    bool wait;         // wait for the first byte without limit
    std::string trace; // empty: none
    // DIR is made once the device is open (one folder a device of several:
    // none for a device that is not there); else it was made before.
    bool make_dir_when_open = false;
    // A record kept with a warning fails the command (Warned) once the
    // exchange is over.
    bool strict = false;
};

// The settings of the command line, with DIR made (as mkdir -p) before the
// line is opened. Throws UsageError, or Failure for a DIR that cannot be had.
ReceiveSettings receive_settings(const Arguments& a);

// DIR made like mkdir -p and checked to take records; throws Failure.
std::filesystem::path prepared_directory(const std::filesystem::path& dir);

// Receives records from `device` until the END record; false when one could
// not be kept. Throws as it fails; with `strict`, Warned when a record was
// kept with a warning.
bool receive_records(const std::string& device, const ReceiveSettings& s, TransferOutput& out);

} // namespace velmo::tool

#endif
