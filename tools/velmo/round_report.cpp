// SPDX-License-Identifier: MIT
// The report of device rounds: written as they end, read back for a retry.
#include "round_report.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <span>

#include "cli.hpp"
#include "json.hpp"
#include "outcome_table.hpp"

namespace velmo::tool {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCsvSuffix = ".csv";
constexpr const char* kResultOk = "ok";

// Picks the format for both the writer and the reader. The match is exact and minds case: "r.csv"
// is CSV, while "r.CSV" or a name without extension is taken as JSON lines.
bool is_csv(const fs::path& file) { return file.extension() == kCsvSuffix; }

// 2027-01-01T01:02:03.456Z
std::string utc_text(std::chrono::system_clock::time_point at) {
    const auto since = at.time_since_epoch();
    const std::time_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // The part below a whole second: 1500 ms since the epoch gives 1 in `seconds` and 500 here,
    // printed as ".500Z".
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count() % 1000;
    std::tm parts{};
    // `gmtime_r` fills the local `parts`; `gmtime` would use a buffer that threads share, and
    // lines are built before ReportFile takes its lock.
    gmtime_r(&seconds, &parts);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    char out[48];
    std::snprintf(out, sizeof out, "%s.%03dZ", text, static_cast<int>(millis));
    return out;
}

// Rounds to the nearest millisecond: 1.23456 becomes 1235, then 1.235.
double rounded(double seconds) { return static_cast<double>(std::llround(seconds * 1000)) / 1000; }

std::string class_of(int exit_code) { return std::string(core::outcome_of_exit(exit_code).name); }

// ---- CSV ---------------------------------------------------------------------

std::string csv_field(const std::string& text) {
    // Text without a comma, quote or line break goes out bare. Other text is put in quotes with
    // its own quotes doubled, so a"b becomes "a""b".
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (const char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

std::string numbers_text(const std::vector<std::size_t>& numbers, const char* between) {
    std::string out;
    for (const std::size_t n : numbers) out += (out.empty() ? "" : between) + std::to_string(n);
    return out;
}

// The fields of one CSV line, each into a string of `fields` that served
// the line before; false when a quote is left open.
bool csv_fields(const std::string& line, std::vector<std::string>& fields) {
    // `count` is how many fields this line has so far; `fields` may still hold more strings from a
    // longer line before it.
    std::size_t count = 0;
    const auto next_field = [&fields, &count]() -> std::string& {
        if (fields.size() == count) fields.emplace_back();
        std::string& field = fields[count++];
        field.clear();
        return field;
    };
    // A pointer, since each new field moves it on. Growing `fields` may move its strings, so the
    // pointer is always taken afresh from `next_field`. An empty line still gives one empty field.
    std::string* field = &next_field();
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        // Must come before the test for a single quote: inside quotes, two in a row stand for one.
        // The line "a""b",c gives a"b and c.
        if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
            *field += '"';
            ++i;
        } else if (c == '"') {
            // The quote itself is not stored; it only switches whether a comma ends the field or
            // belongs to it.
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            field = &next_field();
        } else {
            *field += c;
        }
    }
    // Drops strings left from a longer line, so that `fields.size()` tells the caller how many
    // fields this line had.
    fields.resize(count);
    return !quoted;
}

// ---- JSON lines ----------------------------------------------------------------

// The string members of a flat JSON object that a reader wants, each into
// its own string (other members read and skipped). One reader reads every
// line of a report, its own strings serving each line.
class FlatObject {
  public:
    // `read` sets `found` but never clears it, so each line needs fresh Wanted entries.
    struct Wanted {
        std::string_view name;
        std::string* value;
        bool found = false;
    };

    // False when `text` is no such object.
    bool read(std::string_view text, std::span<Wanted> wanted) {
        // Only a view is kept: the caller's text must stay unchanged while `read` runs.
        text_ = text;
        at_ = 0;
        if (!take('{')) return false;
        if (take('}')) return at_end();
        do {
            name_.clear();
            if (!string(name_) || !take(':')) return false;
            blanks();
            if (peek() != '"') {
                if (!skip_value()) return false;
                // In a do-while, `continue` goes to the condition, so the comma is still taken
                // before the next member.
                continue;
            }
            // Only string values get this far. A wanted name with a number or null is skipped
            // above and stays not found, which makes json_rows refuse a line whose name is null.
            Wanted* member = wanted_member(wanted, name_);
            // An unwanted string is still decoded, into a scratch string, to move past it. If a
            // name comes twice, the later value replaces the earlier one.
            std::string& value = member != nullptr ? *member->value : skipped_;
            value.clear();
            if (!string(value)) return false;
            if (member != nullptr) member->found = true;
        } while (take(','));
        return take('}') && at_end();
    }

  private:
    static Wanted* wanted_member(std::span<Wanted> wanted, const std::string& name) {
        for (Wanted& member : wanted) {
            if (member.name == name) return &member;
        }
        return nullptr;
    }
    static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
    void blanks() {
        while (at_ < text_.size() && is_blank(text_[at_])) ++at_;
    }
    // The end of the text reads as '\0', which matches none of the characters passed to `take`, so
    // running out of text fails like a wrong character.
    char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
    bool take(char c) {
        blanks();
        if (peek() != c) return false;
        ++at_;
        return true;
    }
    bool at_end() {
        blanks();
        return at_ == text_.size();
    }
    // Appends to `out`, so callers clear it first. On success `at_` stands just after the closing
    // quote.
    bool string(std::string& out) {
        if (!take('"')) return false;
        for (;;) {
            // The plain text up to the next quote or escape, at once.
            std::size_t plain = at_;
            while (plain < text_.size() && text_[plain] != '"' && text_[plain] != '\\') ++plain;
            out.append(text_.substr(at_, plain - at_));
            at_ = plain;
            // Leaves the loop at the closing quote or at the end of the text; in the latter case
            // the last `take` fails, so an open string is refused.
            if (at_ == text_.size() || text_[at_] == '"') break;
            if (++at_ == text_.size()) return false; // a backslash, and nothing it escapes
            char c = text_[at_++];
            if (c == 'n') c = '\n';
            if (c == 't') c = '\t';
            // `escaped_byte` replaces the 'u' in `c` with the decoded byte and moves `at_` past
            // the digits. An escaped quote or backslash needs no translation and is added as it
            // is.
            if (c == 'u' && !escaped_byte(c)) return false;
            out += c;
        }
        return take('"');
    }
    // The byte of a \u00XX escape (as the report writes the bytes of a
    // name); false for any other escape of four characters.
    bool escaped_byte(char& byte) {
        constexpr std::size_t kDigits = 4;
        constexpr int kHexBase = 16;
        constexpr unsigned long kMostByte = 0xFF;
        if (at_ + kDigits > text_.size()) return false;
        const std::string digits(text_.substr(at_, kDigits));
        // Checked first because `stoul` would also accept blanks or a sign, and throws when it
        // finds no digits. After this it gets exactly four hex digits.
        if (!std::all_of(digits.begin(), digits.end(), [](char d) {
                return std::isxdigit(static_cast<unsigned char>(d)) != 0;
            })) {
            return false;
        }
        const unsigned long value = std::stoul(digits, nullptr, kHexBase);
        if (value > kMostByte) return false;
        byte = static_cast<char>(value);
        at_ += kDigits;
        return true;
    }
    // A number, true, false, null or an array of numbers.
    bool skip_value() {
        // Moves over the value without checking its spelling. In [2,5],"started" the comma between
        // the numbers is at depth 1 and is passed; the one after the bracket is at depth 0 and
        // ends the value. `at_` stays on that comma or brace for `read` to take.
        const std::size_t start = at_;
        int depth = 0;
        while (at_ < text_.size()) {
            const char c = text_[at_];
            if (c == '[') ++depth;
            if (c == ']' && --depth < 0) return false;
            if ((c == ',' || c == '}') && depth == 0) break;
            if (c == '"' || c == '{') return false;
            ++at_;
        }
        return at_ > start && depth == 0;
    }
    std::string_view text_;
    std::size_t at_ = 0;
    std::string name_, skipped_;
};

// `line` counts from 1; 0 means the trouble is with the report as a whole, and no line is named.
[[noreturn]] void unreadable(const fs::path& report, std::size_t line, const std::string& why) {
    throw Failure("cannot read the report " + report.string() +
                  (line == 0 ? "" : " (line " + std::to_string(line) + ")") + ": " + why);
}

struct ReportRow {
    std::string name, serial, result;
};

std::vector<ReportRow> csv_rows(const fs::path& report, std::istream& in) {
    std::string text;
    std::vector<std::string> fields;
    if (!std::getline(in, text) || !csv_fields(text, fields)) unreadable(report, 1, "no header");
    // Columns are found by name, so their order is free and further columns do no harm.
    std::map<std::string, std::size_t> column;
    for (std::size_t i = 0; i < fields.size(); ++i) column[fields[i]] = i;
    for (const char* needed : {"name", "serial", "result"}) {
        if (column.count(needed) == 0) {
            unreadable(report, 1, std::string("the header has no column '") + needed + "'");
        }
    }
    const std::size_t name = column["name"], serial = column["serial"], result = column["result"];
    std::vector<ReportRow> rows;
    for (std::size_t number = 2; std::getline(in, text); ++number) {
        if (text.empty()) continue;
        if (!csv_fields(text, fields) || fields.size() < column.size()) {
            unreadable(report, number, "not a line of a report");
        }
        rows.push_back({fields[name], fields[serial], fields[result]});
    }
    return rows;
}

std::vector<ReportRow> json_rows(const fs::path& report, std::istream& in) {
    std::vector<ReportRow> rows;
    std::string text;
    FlatObject reader;
    for (std::size_t number = 1; std::getline(in, text); ++number) {
        if (text.empty()) continue;
        ReportRow row;
        FlatObject::Wanted wanted[] = {
            {"name", &row.name}, {"serial", &row.serial}, {"result", &row.result}};
        // The indexes follow the order of `wanted`: name and result are required, while a missing
        // serial leaves an empty string.
        if (!reader.read(text, wanted) || !wanted[0].found || !wanted[2].found) {
            unreadable(report, number, "not a JSON line of a report");
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// A device in a report: by its serial number, or without one by its name.
using DeviceKey = std::pair<bool, std::string_view>;

// The bool keeps a device named "7" apart from one with serial "7". The key only views the row's
// strings, so the rows must outlive it and stay unchanged.
DeviceKey key_of(const ReportRow& row) {
    return row.serial.empty() ? DeviceKey{false, row.name} : DeviceKey{true, row.serial};
}

} // namespace

std::string result_of(int exit_code) {
    if (exit_code == kExitOk) return kResultOk;
    // Compares outcome names rather than codes, so each exit code that shares the name of
    // kExitInterrupted counts as interrupted.
    if (core::outcome_of_exit(exit_code).name == core::outcome_of_exit(kExitInterrupted).name) {
        return "interrupted";
    }
    return "failed";
}

// json_rows reads back "name", "serial" and "result", so a change to those names has to be made
// there too. Its reader skips only numbers, null, true, false and number arrays besides strings; a
// nested object here would make it refuse the line.
std::string json_line(const RoundLine& l) {
    std::vector<std::string> resumed;
    for (const std::size_t n : l.resumed_at) resumed.push_back(std::to_string(n));
    return json::object({{"name", l.name},
                         {"serial", l.serial},
                         {"device", l.device},
                         {"records", static_cast<int64_t>(l.records)},
                         {"bytes", static_cast<int64_t>(l.bytes)},
                         {"result", result_of(l.exit_code)},
                         {"class", class_of(l.exit_code)},
                         {"exit_code", int64_t{l.exit_code}},
                         {"resumed_at", json::Raw{json::array_of(resumed)}},
                         {"started", utc_text(l.started)},
                         {"seconds", rounded(l.seconds)},
                         {"message", l.message.empty() ? json::Value(nullptr) : l.message},
                         {"dir", l.dir.empty() ? json::Value(nullptr) : l.dir}});
}

std::string csv_header() {
    // These 13 names must keep the order of `fields` in csv_line: csv_rows finds a value by its
    // column's place in this header.
    return "name,serial,device,records,bytes,result,class,exit_code,resumed_at,started,seconds,"
           "message,dir";
}

std::string csv_line(const RoundLine& l) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", rounded(l.seconds));
    const std::vector<std::string> fields = {csv_field(l.name),
                                             csv_field(l.serial),
                                             csv_field(l.device),
                                             std::to_string(l.records),
                                             std::to_string(l.bytes),
                                             result_of(l.exit_code),
                                             class_of(l.exit_code),
                                             std::to_string(l.exit_code),
                                             numbers_text(l.resumed_at, " "),
                                             utc_text(l.started),
                                             seconds,
                                             csv_field(l.message),
                                             csv_field(l.dir)};
    std::string out;
    for (const std::string& f : fields) out += (out.empty() ? "" : ",") + f;
    return out;
}

// Mode "w" empties an existing report at once. When the open fails the constructor throws, so the
// destructor does not run and `fclose` never gets a null pointer.
ReportFile::ReportFile(const fs::path& file)
    : file_(std::fopen(file.c_str(), "w")), csv_(is_csv(file)) {
    if (file_ == nullptr) {
        throw Failure("cannot write the report " + file.string() + ": " + std::strerror(errno));
    }
    if (csv_) {
        std::fprintf(file_, "%s\n", csv_header().c_str());
        std::fflush(file_);
    }
}

ReportFile::~ReportFile() { std::fclose(file_); }

void ReportFile::write(const RoundLine& line) {
    const std::string text = (csv_ ? csv_line(line) : json_line(line)) + "\n";
    // The line is built before the lock, and written and flushed under it: lines from several
    // threads do not mix, and each ended round is handed to the system at once, not kept in the
    // buffer until the report is closed.
    const std::lock_guard lock(mutex_);
    std::fputs(text.c_str(), file_);
    std::fflush(file_);
}

std::vector<FailedDevice> failed_in_report(const fs::path& report) {
    std::ifstream in(report);
    if (!in) unreadable(report, 0, std::strerror(errno));
    return failed_in_report(report, in);
}

std::vector<FailedDevice> failed_in_report(const fs::path& report, std::istream& in) {
    const std::vector<ReportRow> rows =
        is_csv(report) ? csv_rows(report, in) : json_rows(report, in);
    // A report without rounds, such as a CSV with only its header, is an error; one whose devices
    // all ended well gives an empty list.
    if (rows.empty()) unreadable(report, 0, "it holds no round");
    std::map<DeviceKey, bool> last_failed; // keys into `rows`
    std::vector<const ReportRow*> order;
    for (const ReportRow& row : rows) {
        // Inserts only at a device's first row, which also sets its place in `order`. The result
        // is overwritten at each row, so the last round decides: A failed, B failed, A ok leaves
        // only B.
        const auto [at, first] = last_failed.try_emplace(key_of(row));
        if (first) order.push_back(&row);
        at->second = row.result != kResultOk;
    }
    std::vector<FailedDevice> failed;
    for (const ReportRow* row : order) {
        // Interrupted rounds count as failed here, as anything but "ok" does. The name comes from
        // the device's first row, even if a later row with the same serial has another.
        if (last_failed[key_of(*row)]) failed.push_back({row->name, row->serial});
    }
    return failed;
}

} // namespace velmo::tool
