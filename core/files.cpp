// SPDX-License-Identifier: MIT
// Record files in a folder: the folder made, and records written durably
// under their file names.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <unistd.h>

#include "internal.hpp"
#include "record_file.hpp"

namespace velmo::core {

namespace {

namespace fs = std::filesystem;

// Puts record files behind the C interface: one call gets a folder ready, one reads a file into
// the caller's record and one writes a record under a name derived from it. Each resets the
// problem and works inside guarded(). RecordFileError is caught before guarded() sees it, because
// guarded() would keep only the words and lose the system's error number. The write call does not
// use prepare_directory(), so getting the folder ready is a separate step for the caller.
int32_t prepare_directory(const fs::path& dir, velmocore_problem* problem) {
    std::error_code error;
    // Tested ahead of creation to report ENOTDIR in plain words. If exists() itself fails it
    // yields false, and create_directories() below then sets `error` afresh.
    if (fs::exists(dir, error) && !fs::is_directory(dir, error)) {
        return fail(problem, VELMOCORE_FAILED,
                    "cannot write into " + dir.string() + ": it is not a directory", 0, ENOTDIR);
    }
    // Makes missing parents too, and a directory that is already there is no error.
    fs::create_directories(dir, error);
    if (error) {
        return fail(problem, VELMOCORE_FAILED,
                    "cannot make the directory " + dir.string() + ": " + error.message(), 0,
                    error.value());
    }
    // Adding a file to a directory takes both write and search permission.
    if (access(dir.c_str(), W_OK | X_OK) != 0) {
        // Saved at once, since building the message may change errno.
        const int why = errno;
        return fail(problem, VELMOCORE_FAILED,
                    "cannot write into " + dir.string() + ": " + std::strerror(why), 0, why);
    }
    return 0;
}

} // namespace

} // namespace velmo::core

using namespace velmo::core;

extern "C" {

int32_t velmocore_prepare_directory(const char* dir, velmocore_problem* problem) {
    succeed(problem);
    return guarded(problem, [&] { return prepare_directory(dir == nullptr ? "" : dir, problem); });
}

int32_t velmocore_read_record_file(velmodata* record, const char* path,
                                   velmocore_problem* problem) {
    succeed(problem);
    return guarded(problem, [&] {
        try {
            hand_over(velmo::records::read_record_file(path == nullptr ? "" : path), record);
            return 0;
        } catch (const velmo::records::RecordFileError& e) {
            return fail(problem, VELMOCORE_FAILED, e.what(), 0, e.error_number());
        }
    });
}

int32_t velmocore_write_record_file(const char* dir, const velmodata* record, int32_t overwrite,
                                    char* path, size_t path_size, velmocore_problem* problem) {
    succeed(problem);
    // Empties the caller's buffer before anything can fail, so that a failed call does not leave
    // an old path in it.
    hand_out({}, path, path_size);
    return guarded(problem, [&] {
        if (record == nullptr || record->format == 0) {
            return fail(problem, VELMOCORE_FAILED,
                        "a record that matches no kind of record cannot be written");
        }
        const velmo::RecordView view(const_cast<velmodata*>(record));
        // A null or empty `dir` means the current directory.
        const std::filesystem::path file =
            std::filesystem::path(dir == nullptr || *dir == '\0' ? "." : dir) /
            velmo::records::record_file_name(view);
        try {
            velmo::records::write_record_file(file, view, overwrite != 0);
        } catch (const velmo::records::RecordFileError& e) {
            return fail(problem, VELMOCORE_FAILED, e.what(), 0, e.error_number());
        }
        hand_out(file.string(), path, path_size);
        return 0;
    });
}

} // extern "C"
