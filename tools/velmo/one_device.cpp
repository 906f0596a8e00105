// SPDX-License-Identifier: MIT
// One device's transfer on the terminal and on stdout.
#include "one_device.hpp"

#include <cstdio>
#include <unistd.h>

#include "kinds.hpp"

namespace velmo::tool {

namespace {

// Turns the events of one transfer into notices on stderr and results on stdout. With --json,
// sent() and received() print one line each and value() prints nothing; without it, only value()
// writes to stdout here. The WaitNotice sits in an optional, so waiting() shows the notice by
// creating it and takes it away by destroying it.
void print_json(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

} // namespace

WaitNotice::WaitNotice(const Reporter& report)
    : shown_(!report.quiet), terminal_(isatty(STDERR_FILENO) == 1) {
    if (!shown_) return;
    std::fprintf(stderr, "waiting for the device\u2026 (Ctrl-C to stop)%s", terminal_ ? "" : "\n");
    std::fflush(stderr);
}

WaitNotice::~WaitNotice() {
    if (!shown_ || !terminal_) return;
    // On a terminal the notice has no newline, so a carriage return and an erase to the line's end
    // remove it.
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
}

OneDevice::OneDevice(bool quiet, Confirm confirm, bool json)
    : progress_(progress_wanted(quiet)), report_{quiet}, confirm_(confirm), json_(json) {}

bool OneDevice::replace(RecordView record) {
    if (confirm_ != Confirm::Ask) return confirm_ == Confirm::Yes;
    // The progress bar is ended first, so that the question does not land on its line.
    progress_.finish();
    return ask_yes_no("the device already has " + kinds::shown_name(record.name()) +
                      ": replace it?");
}

void OneDevice::waiting(bool waiting) {
    if (waiting) {
        notice_.emplace(report_);
    } else {
        notice_.reset();
    }
}

void OneDevice::sent(RecordView record, bool replaced) {
    if (json_) print_json(sent_json(record, replaced));
}

void OneDevice::received(RecordView record, const std::optional<std::filesystem::path>& file,
                         std::string_view check) {
    if (json_) print_json(received_json(record, file, check));
}

void OneDevice::value(RecordView record, double number) {
    if (json_) return;
    std::printf("%s = %g\n", kinds::visible(record.name()).c_str(), number);
    std::fflush(stdout);
}

} // namespace velmo::tool
