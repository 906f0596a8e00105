// SPDX-License-Identifier: MIT
// The output of a transfer with one device: the progress bar, the messages
// and the device's question on the terminal, and --json on stdout as the
// records come.
#ifndef VELMO_TOOL_ONE_DEVICE_HPP
#define VELMO_TOOL_ONE_DEVICE_HPP

#include <optional>
#include <string>

#include "cli.hpp"
#include "terminal.hpp"
#include "transfer_output.hpp"

namespace velmo::tool {

// "waiting for the device..." while the tool waits without limit: on a
// terminal a line that goes when the first byte comes, elsewhere a message.
class WaitNotice {
  public:
    explicit WaitNotice(const Reporter& report);
    ~WaitNotice();
    WaitNotice(const WaitNotice&) = delete;
    WaitNotice& operator=(const WaitNotice&) = delete;

  private:
    bool shown_;
    bool terminal_;
};

class OneDevice final : public TransferOutput {
  public:
    OneDevice(bool quiet, Confirm confirm, bool json);

    void progress(RecordView record) override { progress_.update(record); }
    void record_ended(bool completed) override { progress_.finish(completed); }
    bool replace(RecordView record) override;
    void waiting(bool waiting) override;
    void say(const std::string& line) override { report_.say(line); }
    void warn(const std::string& message) override { print_error(message); }
    void sent(RecordView record, bool replaced) override;
    void received(RecordView record, const std::optional<std::filesystem::path>& file,
                  std::string_view check) override;
    void value(RecordView record, double number) override;

  private:
    Progress progress_;
    Reporter report_;
    Confirm confirm_;
    bool json_;
    std::optional<WaitNotice> notice_;
};

// A wait without limit, told for as long as this lives.
class Waiting {
  public:
    explicit Waiting(TransferOutput& out) : out_(out) { out_.waiting(true); }
    ~Waiting() { out_.waiting(false); }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

  private:
    TransferOutput& out_;
};

} // namespace velmo::tool

#endif
