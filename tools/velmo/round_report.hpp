// SPDX-License-Identifier: MIT
// --report FILE: one line per device round as it ends, flushed at once so
// that a Ctrl-C loses none; JSON lines, or CSV when FILE ends in ".csv".
// --retry-failed REPORT reads such a file back: the devices whose last
// round in it did not succeed.
#ifndef VELMO_TOOL_ROUND_REPORT_HPP
#define VELMO_TOOL_ROUND_REPORT_HPP

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <istream>
#include <mutex>
#include <string>
#include <vector>

namespace velmo::tool {

// One round of one device, as the report tells it.
struct RoundLine {
    std::string name;   // the stable name
    std::string serial; // the USB serial number; empty when unknown
    std::string device; // the path opened
    std::size_t records = 0;
    uint64_t bytes = 0; // of the records' payloads
    int exit_code = 0;
    std::vector<std::size_t> resumed_at; // the record numbers (from 1) it resumed at
    std::chrono::system_clock::time_point started;
    double seconds = 0;
    std::string message; // empty when it succeeded
    std::string dir;     // where its records went; empty for send
};

// "ok", "interrupted" or "failed": the round's result in one word.
std::string result_of(int exit_code);

class ReportFile {
  public:
    // Replaces FILE; throws Failure when it cannot be written.
    explicit ReportFile(const std::filesystem::path& file);
    ~ReportFile();
    ReportFile(const ReportFile&) = delete;
    ReportFile& operator=(const ReportFile&) = delete;

    // From any thread.
    void write(const RoundLine& line);

  private:
    std::mutex mutex_;
    std::FILE* file_;
    bool csv_;
};

// The line of a round as written, without its newline.
std::string json_line(const RoundLine& line);
std::string csv_line(const RoundLine& line);
std::string csv_header();

// A device that failed in a report: matched again by its serial number,
// else by its stable name.
struct FailedDevice {
    std::string name;
    std::string serial;
};

// The devices whose last round in REPORT did not succeed, in the order of
// their first line. Throws Failure naming the file and the line when it
// cannot be read or a line is not one of a report.
std::vector<FailedDevice> failed_in_report(const std::filesystem::path& report);
// The same of a report read from `in`; `report` names it in messages and
// tells by its extension whether it is CSV.
std::vector<FailedDevice> failed_in_report(const std::filesystem::path& report, std::istream& in);

} // namespace velmo::tool

#endif
