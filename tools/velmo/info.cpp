// SPDX-License-Identifier: MIT
// velmo info: what record files hold.
#include <cstdio>
#include <optional>
#include <span>
#include <string>

#include "cli.hpp"
#include "json.hpp"
#include "kinds.hpp"
#include "options.hpp"
#include "record_file.hpp"
#include "velmo.hpp"

namespace velmo::tool {

namespace {

// Prints what each named record file holds, as text for a reader or as one JSON object per line.
// Each file is read into a record, its number is taken out if it is a single value, and one of two
// printers writes the result. A record file error is reported and the remaining files are still
// shown, with the failure kept for the exit status.
constexpr std::size_t kHexPerLine = 16;

std::string hex(std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const uint8_t b : bytes) {
        // The high half comes first, so the byte 0xa5 gives "a5".
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

// The number of a single value ("42"), as `receive` prints it.
std::string shown_value(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// The number of a single value. The library reads it only from a record of
// an interactive session, where values travel; a file does not say so.
std::optional<double> value_of(Record& r) {
    if (r.format() != VELMO_FMT_VAL || r.datatype() != VELMO_DT_VM) return std::nullopt;
    // This changes the caller's record, which is why the parameter is not const, and it has to
    // come before value().
    r.set_interactive(true);
    return r.value();
}

void show(const std::string& file, const RecordView& r, std::optional<double> value) {
    std::printf("%s\n", file.c_str());
    std::printf("  kind      %s (format %d, datatype %d)\n",
                kinds::kind_label(r.format(), r.datatype()).c_str(), r.format(), r.datatype());
    std::printf("  name      %s\n", kinds::shown_name(r.name()).c_str());
    std::printf("  payload   %zu bytes\n", r.payload().size());
    if (value) {
        std::printf("  value     %s\n", shown_value(*value).c_str());
    }
    const std::span<const uint8_t> header = r.rawheader();
    std::printf("  header    %zu bytes:", header.size());
    for (std::size_t i = 0; i < header.size(); ++i) {
        // Breaks the row before bytes 0, 16, 32 and so on: a header of 20 bytes prints as rows of
        // 16 and 4, and an empty one prints no row.
        if (i % kHexPerLine == 0) std::printf("\n   ");
        std::printf(" %02x", header[i]);
    }
    std::printf("\n");
}

void show_json(const std::string& file, const RecordView& r, std::optional<double> value) {
    // The name goes in as it is because json::quoted() escapes it. Numbers can differ in form from
    // the text output: 1234567 is written in full here, while %g gives 1.23457e+06.
    const std::string line = json::object({
        {"file", file},
        {"kind", kinds::kind_label(r.format(), r.datatype())},
        {"format", int64_t{r.format()}},
        {"datatype", int64_t{r.datatype()}},
        {"name", std::string(r.name())},
        {"length", static_cast<int64_t>(r.payload().size())},
        {"value", value ? json::Value(*value) : json::Value(nullptr)},
        {"header", hex(r.rawheader())},
    });
    std::printf("%s\n", line.c_str());
}

} // namespace

int run_info(const std::vector<std::string>& args) {
    const Arguments a = parse_arguments(args, option_rules("info"));
    if (a.has("help")) return print_help("info");
    if (a.operands.empty()) throw UsageError("info needs a FILE");
    const bool as_json = a.has("json");
    int status = kExitOk;
    for (const std::string& file : a.operands) {
        try {
            Record record = read_record_operand(file);
            const std::optional<double> value = value_of(record);
            as_json ? show_json(file, record, value) : show(file, record, value);
        } catch (const velmo::records::RecordFileError& e) {
            print_error(e.what());
            status = kExitFailed;
        }
        // Flushed per file so that, with both streams on one terminal or log, an error about a
        // later file follows the results before it.
        std::fflush(stdout);
    }
    return status;
}

} // namespace velmo::tool
