// SPDX-License-Identifier: MIT
// What one transfer tells as it goes. With one device the tool shows it on
// the terminal at once; with several, each device's transfer tells its own
// output, which the tool gathers into a line per device and a summary.
#ifndef VELMO_TOOL_TRANSFER_OUTPUT_HPP
#define VELMO_TOOL_TRANSFER_OUTPUT_HPP

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velmo.hpp"

namespace velmo::tool {

class TransferOutput {
  public:
    virtual ~TransferOutput() = default;

    // The record the library is transferring, from its status callback.
    virtual void progress(RecordView record) = 0;
    // That record's exchange ended, however it did; `completed`: it went
    // through whole.
    virtual void record_ended(bool completed) = 0;
    // The device's question whether to replace a record it already has.
    virtual bool replace(RecordView record) = 0;
    // The tool waits without limit for the device's first byte, until
    // waiting(false).
    virtual void waiting(bool waiting) = 0;
    // A message for people, unless --quiet: "sent 'NOTES' (TXT/PG, 12 bytes)".
    virtual void say(const std::string& line) = 0;
    // A problem with one record that does not end the transfer.
    virtual void warn(const std::string& message) = 0;
    // A record went to the device; `replaced` false: the device kept its own.
    virtual void sent(RecordView record, bool replaced) = 0;
    // A record came from the device, written into `file` (nullopt: not
    // written), with the core's word on its check byte ("ok", "damaged",
    // "none").
    virtual void received(RecordView record, const std::optional<std::filesystem::path>& file,
                          std::string_view check) = 0;
    // The number a single value carried.
    virtual void value(RecordView record, double number) = 0;
};

// Ctrl-C (or SIGTERM) ended the transfer; `message` says where.
struct Interrupted {
    std::string message;
};

// The JSON object of a record sent: name, kind, length and sent (false: the
// device kept its own).
std::string sent_json(RecordView record, bool replaced);

// The JSON object of a received record: name, kind, length, file (null: not
// written), check and, for a single value, value (null for other kinds).
std::string received_json(RecordView record, const std::optional<std::filesystem::path>& file,
                          std::string_view check);

} // namespace velmo::tool

#endif
