#include "record_file.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/uio.h>
#include <unistd.h>

#include "kinds.hpp"
#include "velmo.h"
#include "wire.hpp"

namespace velmo::records {

namespace {

using namespace velmo::wire;
namespace fs = std::filesystem;

std::string system_error_text() { return std::strerror(errno); }

// Classifies and translates the block at the start of `bytes` into `record`;
// returns the block's length.
std::size_t take_header(std::span<const uint8_t> bytes, Record& record) {
    const std::size_t classified_from = static_cast<std::size_t>(kClassifyAtIndex) + 1;
    if (bytes.size() < classified_from) {
        throw RecordFileError("too short to hold a header block (" + std::to_string(bytes.size()) +
                              " bytes)");
    }
    velmodata* d = record.get();
    std::fill(std::begin(d->rawheader), std::end(d->rawheader), kFill);
    std::copy_n(bytes.begin(), classified_from, d->rawheader);
    velmo_hdr_get_format(d);
    if (d->format == 0) throw RecordFileError("its header block matches no kind of record");
    const auto hlength = static_cast<std::size_t>(d->hlength);
    if (bytes.size() < hlength) {
        throw RecordFileError("shorter than its header block (" + std::to_string(bytes.size()) +
                              " of " + std::to_string(hlength) + " bytes)");
    }
    std::copy_n(bytes.begin(), hlength, d->rawheader);
    velmo_hdr_translate(d);
    if (d->name == nullptr) throw std::bad_alloc();
    return hlength;
}

// The stem of a record without a name: the encoding of a single NUL byte,
// which no name holds (a name ends at its first NUL), so that no real name
// is ever filed under it, and which a shell takes as it is.
constexpr std::string_view kNoNameStem = "%00";

// Letters, digits, '_' anywhere and '-' after the first byte stay; a file
// name that starts with '-' would be read as an option by the next command,
// one that starts with '.' is hidden (and the temporary files are).
bool keeps_in_name(unsigned char c, bool first) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           (c == '-' && !first);
}

std::string file_safe(std::string_view name) {
    if (name.empty()) return std::string(kNoNameStem);
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (keeps_in_name(c, out.empty())) {
            out += ch;
        } else {
            out += '%';
            out += kDigits[c >> 4];
            out += kDigits[c & 15];
        }
    }
    return out;
}

// Opens a new temporary file beside `file` with the permissions of an
// ordinary new file; returns its descriptor and puts its path in `path`.
int open_temporary(const fs::path& file, std::string& path) {
    static std::atomic<unsigned> counter{0};
    const fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
    for (int attempt = 0; attempt < 100; ++attempt) {
        path = (dir / ("." + file.filename().string() + "." + std::to_string(getpid()) + "." +
                       std::to_string(counter.fetch_add(1)) + ".part"))
                   .string();
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Writes every byte of `parts` to `fd`; false with errno set when it cannot.
bool write_all(int fd, std::span<const uint8_t> first, std::span<const uint8_t> second) {
    iovec parts[2] = {{const_cast<uint8_t*>(first.data()), first.size()},
                      {const_cast<uint8_t*>(second.data()), second.size()}};
    int at = 0;
    while (at < 2) {
        if (parts[at].iov_len == 0) {
            ++at;
            continue;
        }
        const ssize_t n = writev(fd, parts + at, 2 - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        auto done = static_cast<std::size_t>(n);
        while (at < 2 && done >= parts[at].iov_len) {
            done -= parts[at].iov_len;
            parts[at].iov_len = 0;
            ++at;
        }
        if (at < 2) {
            parts[at].iov_base = static_cast<uint8_t*>(parts[at].iov_base) + done;
            parts[at].iov_len -= done;
        }
    }
    return true;
}

// Flushes the directory entry of `file` to the disk. File systems that keep
// no directory to flush answer EINVAL, which leaves nothing to do.
void sync_directory_of(const fs::path& file) {
    const fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool synced = fd >= 0 && (fsync(fd) == 0 || errno == EINVAL);
    const std::string why = synced ? std::string() : system_error_text();
    if (fd >= 0) close(fd);
    if (!synced) {
        throw RecordFileError(file.string() + " was written but its directory could not be " +
                              "flushed to the disk: " + why);
    }
}

// A directory or a device given as a record file is named as what it is;
// reading a serial line as a file would wait for bytes that never end.
void refuse_what_holds_no_bytes(const fs::path& file) {
    std::error_code error;
    const fs::file_status status = fs::status(file, error);
    if (error) throw RecordFileError("cannot read " + file.string() + ": " + error.message());
    const char* what = fs::is_directory(status)        ? "a directory"
                       : fs::is_character_file(status) ? "a character device"
                       : fs::is_block_file(status)     ? "a block device"
                                                       : nullptr;
    if (what != nullptr) {
        throw RecordFileError(file.string() + " is " + what + ", not a record file");
    }
}

} // namespace

Record parse_record(std::span<const uint8_t> bytes) {
    Record record;
    const std::size_t hlength = take_header(bytes, record);
    const std::span<const uint8_t> payload = bytes.subspan(hlength);
    if (payload.size() != record.length()) {
        throw RecordFileError("its header block announces " + std::to_string(record.length()) +
                              " payload bytes but " + std::to_string(payload.size()) + " follow");
    }
    record.set_payload(payload);
    record.get()->crc = check_byte(payload);
    return record;
}

Record read_record_file(const fs::path& file) {
    refuse_what_holds_no_bytes(file);
    std::ifstream in(file, std::ios::binary);
    if (!in) throw RecordFileError("cannot read " + file.string() + ": " + system_error_text());
    std::vector<uint8_t> bytes;
    try {
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
        in.setstate(std::ios::badbit);
    }
    if (in.bad())
        throw RecordFileError("cannot read " + file.string() + ": " + system_error_text());
    try {
        return parse_record(bytes);
    } catch (const RecordFileError& e) {
        throw RecordFileError(file.string() + " is not a record file: " + e.what());
    }
}

std::vector<uint8_t> record_file_bytes(const RecordView& record) {
    std::vector<uint8_t> all(record.rawheader().begin(), record.rawheader().end());
    all.insert(all.end(), record.payload().begin(), record.payload().end());
    return all;
}

std::string record_file_name(const RecordView& record) {
    return file_safe(record.name()) + "." +
           kinds::file_extension(record.format(), record.datatype());
}

void write_record_file(const fs::path& file, const RecordView& record, bool overwrite) {
    std::error_code ignored;
    if (!overwrite && fs::exists(file, ignored)) {
        throw RecordFileError(file.string() + " already exists");
    }
    std::string temporary;
    const int fd = open_temporary(file, temporary);
    if (fd < 0) {
        throw RecordFileError("cannot create a file beside " + file.string() + ": " +
                              system_error_text());
    }
    // The bytes reach the disk before the new name points at them, and the
    // new name reaches the disk before the record counts as written: after a
    // power cut the file holds the whole record or the old contents.
    const bool written = write_all(fd, record.rawheader(), record.payload()) && fsync(fd) == 0;
    const std::string write_error = written ? std::string() : system_error_text();
    const bool closed = close(fd) == 0;
    if (!written || !closed) {
        const std::string why = written ? system_error_text() : write_error;
        unlink(temporary.c_str());
        throw RecordFileError("cannot write " + file.string() + ": " + why);
    }
    if (std::rename(temporary.c_str(), file.c_str()) != 0) {
        const std::string why = system_error_text();
        unlink(temporary.c_str());
        throw RecordFileError("cannot write " + file.string() + ": " + why);
    }
    sync_directory_of(file);
}

} // namespace velmo::records
