// SPDX-License-Identifier: MIT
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

#include "velmo.h"
#include "wire.hpp"

namespace velmo::records {

namespace {

using namespace velmo::wire;
namespace fs = std::filesystem;

std::string system_error_text() { return std::strerror(errno); }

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

// A directory, a device or a named pipe given as a record file is named as
// what it is: reading a serial line would wait for bytes that never end, and
// opening a pipe would wait for a writer that never comes.
void refuse_what_holds_no_bytes(const fs::path& file) {
    std::error_code error;
    const fs::file_status status = fs::status(file, error);
    if (error) {
        throw RecordFileError("cannot read " + file.string() + ": " + error.message(),
                              error.value());
    }
    const char* what = fs::is_directory(status)        ? "a directory"
                       : fs::is_character_file(status) ? "a character device"
                       : fs::is_block_file(status)     ? "a block device"
                       : fs::is_fifo(status)           ? "a named pipe"
                                                       : nullptr;
    if (what != nullptr) {
        throw RecordFileError(file.string() + " is " + what + ", not a record file");
    }
}

// No record is longer than the longest block and the longest payload a size
// field can announce; a longer file is read only that far.
constexpr std::size_t kLongestRecordFile = kLongBlock + kMaxPayload;

// The bytes of `file`, at most one more than the longest record file. They
// come in a chunk at a time, so that a small file costs no more than its size.
std::vector<uint8_t> read_bytes(const fs::path& file) {
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        throw RecordFileError("cannot read " + file.string() + ": " + std::strerror(error), error);
    }
    std::vector<uint8_t> bytes;
    uint8_t chunk[4096];
    while (bytes.size() <= kLongestRecordFile) {
        const std::size_t wanted = std::min(sizeof chunk, kLongestRecordFile + 1 - bytes.size());
        const ssize_t n = read(fd, chunk, wanted);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const std::string why = system_error_text();
            close(fd);
            throw RecordFileError("cannot read " + file.string() + ": " + why);
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    close(fd);
    return bytes;
}

// Gives the temporary file its name. Without `overwrite` a file that came
// under that name since it was looked for is kept, not replaced (EEXIST):
// the rename is told not to replace, or, on a file system that cannot be
// told so, the name is made as a second link, which fails on a name that
// exists. Only a file system with neither (no hard links either) leaves the
// short window between the look and the rename. False with errno set when
// it cannot.
bool put_in_place(const std::string& temporary, const fs::path& file, bool overwrite) {
    if (overwrite) return std::rename(temporary.c_str(), file.c_str()) == 0;
    if (renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, file.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS) return false;
    if (link(temporary.c_str(), file.c_str()) == 0) {
        unlink(temporary.c_str());
        return true;
    }
    if (errno != EPERM && errno != EOPNOTSUPP) return false;
    return std::rename(temporary.c_str(), file.c_str()) == 0;
}

} // namespace

Record parse_record(std::span<const uint8_t> bytes) {
    Record record;
    const std::string why = take_record(bytes, record);
    if (!why.empty()) throw RecordFileError(why);
    return record;
}

Record read_record_file(const fs::path& file) {
    refuse_what_holds_no_bytes(file);
    const std::vector<uint8_t> bytes = read_bytes(file);
    if (bytes.size() > kLongestRecordFile) {
        throw RecordFileError(file.string() +
                              " is not a record file: it is longer than any record");
    }
    Record record;
    const std::string why = take_record(bytes, record);
    if (!why.empty()) throw RecordFileError(file.string() + " is not a record file: " + why);
    return record;
}

std::vector<uint8_t> record_file_bytes(const RecordView& record) {
    std::vector<uint8_t> all(record.rawheader().begin(), record.rawheader().end());
    all.insert(all.end(), record.payload().begin(), record.payload().end());
    return all;
}

void write_record_file(const fs::path& file, const RecordView& record, bool overwrite,
                       Durability durability) {
    const bool to_disk = durability == Durability::on_disk;
    std::error_code ignored;
    if (!overwrite && fs::exists(file, ignored)) {
        throw RecordFileError(file.string() + " already exists", EEXIST);
    }
    std::string temporary;
    const int fd = open_temporary(file, temporary);
    if (fd < 0) {
        const int error = errno;
        throw RecordFileError(
            "cannot create a file beside " + file.string() + ": " + std::strerror(error), error);
    }
    // On the disk, the bytes reach it before the new name points at them,
    // and the new name reaches it before the record counts as written: after
    // a power cut the file holds the whole record or the old contents.
    const bool written =
        write_all(fd, record.rawheader(), record.payload()) && (!to_disk || fsync(fd) == 0);
    const std::string write_error = written ? std::string() : system_error_text();
    const bool closed = close(fd) == 0;
    if (!written || !closed) {
        const std::string why = written ? system_error_text() : write_error;
        unlink(temporary.c_str());
        throw RecordFileError("cannot write " + file.string() + ": " + why);
    }
    if (!put_in_place(temporary, file, overwrite)) {
        const int error = errno;
        unlink(temporary.c_str());
        if (error == EEXIST) throw RecordFileError(file.string() + " already exists", EEXIST);
        throw RecordFileError("cannot write " + file.string() + ": " + std::strerror(error), error);
    }
    if (to_disk) sync_directory_of(file);
}

} // namespace velmo::records
