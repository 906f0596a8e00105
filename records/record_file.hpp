// SPDX-License-Identifier: MIT
// Record files, the tool's format for one record: the header block as it
// travels (hlength bytes, without start marks) followed by the payload
// (without the check byte). A file is read back into a velmo::Record with the
// library's own classification and translation, so a record that was
// received and written goes out again unchanged. The tool, the virtual
// device's store and the tests all read and write them here.
#ifndef VELMO_RECORD_FILE_HPP
#define VELMO_RECORD_FILE_HPP

#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "record_bytes.hpp"
#include "velmo.hpp"

namespace velmo::records {

// Bytes that are not one record, or a file that cannot be read or written;
// what() says which file and why, error_number() the errno value behind it
// (EEXIST for a file that is already there), 0 when there is none.
class RecordFileError : public std::runtime_error {
  public:
    explicit RecordFileError(const std::string& what, int error_number = 0)
        : std::runtime_error(what), error_number_(error_number) {}
    int error_number() const noexcept { return error_number_; }

  private:
    int error_number_;
};

// The record that `bytes` (a header block, then its payload) hold: format,
// datatype, hlength and rawheader as classified, name and length as
// translated, the payload in data and its check byte in crc. Throws
// RecordFileError when the bytes are not exactly one record.
Record parse_record(std::span<const uint8_t> bytes);

// parse_record() of a file's contents; the error names the file.
Record read_record_file(const std::filesystem::path& file);

// What a record file of `record` holds: its header block, then its payload.
std::vector<uint8_t> record_file_bytes(const RecordView& record);

// record_file_name() and take_record(): record_bytes.hpp.

// Whether a record file written reaches the disk before the write returns
// (both the file and its name), or may stay in the system's cache a while,
// as a virtual device keeps what it took: at once.
enum class Durability { on_disk, cached };

// Writes record_file_bytes(record) to `file` through a temporary file in the
// same directory that is renamed into place, so that no partial file is ever
// left. Throws RecordFileError when `file` exists and `overwrite` is false,
// or when it cannot be written.
void write_record_file(const std::filesystem::path& file, const RecordView& record, bool overwrite,
                       Durability durability = Durability::on_disk);

} // namespace velmo::records

#endif
