// SPDX-License-Identifier: MIT
// velmo extract: what record files carry, without their header blocks, as
// files other programs read.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <span>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cli.hpp"
#include "kinds.hpp"
#include "options.hpp"
#include "record_file.hpp"
#include "velmo.hpp"

namespace velmo::tool {

namespace {

bool is_single_value(RecordView r) {
    return r.format() == VELMO_FMT_VAL && r.datatype() == VELMO_DT_VM;
}

// What a record carries as a file: a single value's number as a line of
// text, every other kind's payload as it is.
std::vector<uint8_t> carried(Record& record) {
    // The parameter is not const because the interactive flag has to be set on the record before
    // its value is asked for.
    if (is_single_value(record)) {
        record.set_interactive(true); // a value record's number is read in interactive mode
        char line[32];
        // %g drops trailing zeros, so 42.0 becomes "42", and it keeps six significant digits, so
        // the line fits well within 32 bytes. A record without a readable value gives "0".
        std::snprintf(line, sizeof line, "%g\n", record.value().value_or(0));
        return {line, line + std::strlen(line)};
    }
    return {record.payload().begin(), record.payload().end()};
}

// Bytes that a terminal acts on instead of showing: C0 controls but tab,
// line feed and carriage return, DEL, and the C1 controls.
bool steers_a_terminal(std::span<const uint8_t> bytes) {
    for (const uint8_t c : bytes) {
        const bool plain_control = c == '\t' || c == '\n' || c == '\r';
        // Works on single bytes without decoding any text encoding; an escape byte, 0x1B, is
        // enough to return true.
        if ((c < 0x20 && !plain_control) || (c >= 0x7F && c <= 0x9F)) return true;
    }
    return false;
}

// The file and record names travel with the bytes so that a refusal at writing time can say which
// input caused it.
struct Extracted {
    std::string file;
    std::string record; // as shown to people
    std::vector<uint8_t> bytes;
};

std::vector<Extracted> read_all(const std::vector<std::string>& files) {
    std::vector<Extracted> all;
    for (const std::string& file : files) {
        try {
            Record record = read_record_operand(file);
            const std::string shown = kinds::shown_name(record.name());
            all.push_back({file, shown, carried(record)});
        } catch (const velmo::records::RecordFileError& e) {
            throw Failure(e.what());
        }
    }
    return all;
}

bool write_all(int fd, std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = write(fd, bytes.data(), bytes.size());
        // Interrupted before anything was written, so the same bytes are tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // write() may take fewer bytes than offered: if 60 of 100 are written, the loop goes on
        // with the other 40.
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

void write_to_stdout(const std::vector<Extracted>& all) {
    if (isatty(STDOUT_FILENO) == 1) {
        // All payloads are checked before the first is written, so a refusal leaves nothing half
        // shown. A pipe or file on stdout skips the check.
        for (const Extracted& e : all) {
            if (steers_a_terminal(e.bytes)) {
                throw Failure("the payload of " + e.record + " (" + e.file +
                              ") holds control bytes that a terminal would act on; write it "
                              "into a file with -o FILE, or through a pipe");
            }
        }
    }
    for (const Extracted& e : all) {
        if (!write_all(STDOUT_FILENO, e.bytes)) {
            throw Failure(std::string("cannot write to stdout: ") + std::strerror(errno));
        }
    }
}

// Writes into `file`; a file that could not be written whole is removed (a
// device node, such as /dev/full, is left where it is).
void write_to_file(const std::string& file, const std::vector<Extracted>& all) {
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw Failure("cannot write " + file + ": " + std::strerror(errno));
    struct stat st {};
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    bool written = true;
    for (const Extracted& e : all) written = written && write_all(fd, e.bytes);
    const std::string why = written ? std::string() : std::strerror(errno);
    const bool closed = close(fd) == 0;
    if (written && closed) return;
    const std::string reason = written ? std::strerror(errno) : why;
    if (regular) unlink(file.c_str());
    throw Failure("cannot write " + file + ": " + reason);
}

} // namespace

int run_extract(const std::vector<std::string>& args) {
    const Arguments a = parse_arguments(args, option_rules("extract"));
    if (a.has("help")) return print_help("extract");
    if (a.operands.empty()) throw UsageError("extract needs a RECORD file");
    if (a.all("output").size() > 1) throw UsageError("extract writes into one --output");
    const std::vector<Extracted> all = read_all(a.operands);
    const std::string output = a.last("output").value_or(std::string(kStdio));
    if (output == kStdio) {
        write_to_stdout(all);
    } else {
        write_to_file(output, all);
    }
    return kExitOk;
}

} // namespace velmo::tool
