// SPDX-License-Identifier: MIT
// Record files named on the command line: a path, or "-" for stdin.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <unistd.h>

#include "cli.hpp"
#include "network/remote_url.hpp"
#include "record_file.hpp"
#include "stdin_unreadable.hpp"
#include "terminal.hpp"

namespace velmo::tool {

namespace {

using velmo::records::RecordFileError;

// Collects stdin in chunks of at most 4096 bytes until `read` returns 0, the end of input. Empty
// input gives an empty vector, not an error.
std::vector<uint8_t> all_of_stdin() {
    std::vector<uint8_t> bytes;
    uint8_t chunk[4096];
    for (;;) {
        const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
        if (n == 0) return bytes;
        // A signal can cut `read` short with EINTR before a byte came: the read is tried again,
        // unless `interrupted()` holds, and then the next line throws.
        if (n < 0 && errno == EINTR && !interrupted()) continue;
        if (n < 0) throw StdinUnreadable(std::string("cannot read stdin: ") + std::strerror(errno));
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
}

Record record_from_stdin() {
    // Read outside the `try`, so that StdinUnreadable leaves with its own type and words. Inside
    // it, the catch would rethrow it as a plain RecordFileError, and a caller could no longer tell
    // unreadable stdin from bytes that are no record.
    const std::vector<uint8_t> bytes = read_stdin_operand();
    try {
        return velmo::records::parse_record(bytes);
    } catch (const RecordFileError& e) {
        throw RecordFileError(std::string("stdin is not a record file: ") + e.what());
    }
}

// A device among the files: with VELMO_DEVICE set, `send DEVICE FILE` takes
// DEVICE as a file too.
bool device_taken_for_a_file(const std::string& file) {
    const char* device = std::getenv(kDeviceVariable);
    if (device == nullptr || *device == '\0') return false;
    std::error_code ignored;
    return std::filesystem::is_character_file(file, ignored) ||
           velmo::network::is_remote_device(file);
}

} // namespace

std::vector<uint8_t> read_stdin_operand() {
    // One flag for the whole process, set before the read: a second "-" is refused even when the
    // first read failed.
    static bool read_before = false;
    if (read_before) throw UsageError("'-' (stdin) can be read only once");
    read_before = true;
    return all_of_stdin();
}

Record read_record_operand(const std::string& file) {
    if (file == kStdio) return record_from_stdin();
    try {
        return velmo::records::read_record_file(file);
    } catch (const RecordFileError& e) {
        if (!device_taken_for_a_file(file)) throw;
        throw RecordFileError(std::string(e.what()) + "; " + kDeviceVariable +
                              " names the device, so every operand is a FILE: give another "
                              "device with --device");
    }
}

} // namespace velmo::tool
