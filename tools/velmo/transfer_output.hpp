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
    // A send cut off by an unplug goes on, on the device come back, with
    // record `number` (from 1).
    virtual void resumed(std::size_t number) { (void)number; }
};

// Passes everything on to another output; what derives from it changes a
// part.
class ForwardingOutput : public TransferOutput {
  public:
    explicit ForwardingOutput(TransferOutput& out) : out_(out) {}
    void progress(RecordView record) override { out_.progress(record); }
    void record_ended(bool completed) override { out_.record_ended(completed); }
    bool replace(RecordView record) override { return out_.replace(record); }
    void waiting(bool waiting) override { out_.waiting(waiting); }
    void say(const std::string& line) override { out_.say(line); }
    void warn(const std::string& message) override { out_.warn(message); }
    void sent(RecordView record, bool replaced) override { out_.sent(record, replaced); }
    void received(RecordView record, const std::optional<std::filesystem::path>& file,
                  std::string_view check) override {
        out_.received(record, file, check);
    }
    void value(RecordView record, double number) override { out_.value(record, number); }
    void resumed(std::size_t number) override { out_.resumed(number); }

  private:
    TransferOutput& out_;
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
