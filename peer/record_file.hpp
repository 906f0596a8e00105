// Record files: one record as it travels, without start marks and check byte:
// the header block (hlength bytes) followed by the payload. They are read back
// with the library's own classification and translation, so that a record
// that was received and written is sent again unchanged.
#ifndef VELMO_PEER_RECORD_FILE_HPP
#define VELMO_PEER_RECORD_FILE_HPP

#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::peer {

// A record as its header block classifies and translates it.
struct Record {
    std::vector<uint8_t> header; // the block, hlength bytes
    std::vector<uint8_t> payload;
    int32_t format = 0;
    int32_t datatype = 0;
    std::string name;
    uint32_t length = 0; // payload length the block announces

    bool is_end() const;
    bool is_request() const;
    bool is_single_value() const;       // a value record of datatype VM
    std::vector<uint8_t> bytes() const; // header then payload, as in a file
};

// A record file or a block that cannot be read; what() says why.
class RecordError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Classifies and translates `bytes` (header block then payload). Throws
// RecordError when they are not exactly one record.
Record parse_record(std::span<const uint8_t> bytes);
// Classifies and translates a whole header block alone: `payload` stays
// empty and `length` tells how many bytes follow it. Throws RecordError when
// the bytes are too few or match no kind.
Record parse_header(std::span<const uint8_t> block);
// The header block and the payload that followed it, checked against each other.
Record make_record(std::span<const uint8_t> header, std::span<const uint8_t> payload);
Record read_record_file(const std::filesystem::path& file);

// "HELLO.txt": the name (bytes other than letters, digits, '-' and '_' as
// %XX; "record" when empty) and the kind's tag in lower case.
std::string record_file_name(const Record& record);
// Writes through a temporary file in the same directory renamed into place,
// so that no partial file is ever left. Throws RecordError when `file`
// exists and `overwrite` is false, or when it cannot be written.
void write_record_file(const std::filesystem::path& file, const Record& record, bool overwrite);

// Tags by name: "TXT", "DC@", "EN"...; "PG", "VM", "BUTYPEA02", "P"...;
// empty for an unknown code.
std::string_view format_name(int32_t format);
std::string_view datatype_name(int32_t datatype);

} // namespace velmo::peer

#endif
