// Record files: a record's header block and payload, read back with the
// library's own classification and translation.
#include "record_file.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <unistd.h>

#include "velmo.h"
#include "wire.hpp"

namespace velmo::peer {

namespace {

using namespace velmo::wire;
namespace fs = std::filesystem;

// The record as classification and translation see `block`.
Record translate_block(std::span<const uint8_t> block) {
    // The constant is the index of the last byte that classification needs, so the count is one
    // more. Fewer bytes are refused before anything is copied.
    const std::size_t classified_from = static_cast<std::size_t>(kClassifyAtIndex) + 1;
    if (block.size() < classified_from) {
        throw RecordError("too short to hold a header block (" + std::to_string(block.size()) +
                          " bytes)");
    }
    velmodata d{};
    std::copy_n(block.begin(), classified_from, d.rawheader);
    velmo_hdr_get_format(&d);
    // The length of the block depends on its kind, so hlength is used only once a kind has
    // matched.
    if (d.format == 0) throw RecordError("its header block matches no kind of record");
    const auto hlength = static_cast<std::size_t>(d.hlength);
    if (block.size() < hlength) {
        throw RecordError("shorter than its header block (" + std::to_string(block.size()) +
                          " of " + std::to_string(hlength) + " bytes)");
    }
    // Copied again from the start, now in full: the first copy held just the bytes that classify
    // the block.
    std::copy_n(block.begin(), hlength, d.rawheader);
    velmo_hdr_translate(&d);
    Record record;
    record.header.assign(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(hlength));
    record.format = d.format;
    record.datatype = d.datatype;
    record.length = d.length;
    // Translation leaves the name in malloc'd memory that this function has to release, so the
    // record takes its own copy before the free below.
    if (d.name != nullptr) record.name = d.name;
    std::free(d.name);
    if (d.name == nullptr) throw RecordError("no memory for the record's name");
    return record;
}

void attach_payload(Record& record, std::span<const uint8_t> payload) {
    // A mismatch either way is refused: with 5 bytes announced, 4 are a truncated record and 6
    // carry something after it.
    if (payload.size() != record.length) {
        throw RecordError("its header block announces " + std::to_string(record.length) +
                          " payload bytes but " + std::to_string(payload.size()) + " follow");
    }
    record.payload.assign(payload.begin(), payload.end());
}

// The ranges are spelled out so that the locale has no say. '.', '/' and '%' are outside them, so
// a record name cannot add a directory or an extension.
bool keeps_in_name(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

std::string file_safe(std::string_view name) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (keeps_in_name(c)) {
            out += ch;
        } else {
            // "A/B" becomes "A%2FB". As '%' itself becomes "%25", an escape cannot be confused
            // with the same characters in a name.
            out += '%';
            out += kDigits[c >> 4];
            out += kDigits[c & 15];
        }
    }
    return out.empty() ? "record" : out;
}

// Folds ASCII letters and drops '@', so that "DC@" gives "dc".
std::string lower(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c >= 'A' && c <= 'Z') {
            out += static_cast<char>(c - 'A' + 'a');
        } else if (c != '@') {
            out += c;
        }
    }
    return out;
}

// Reads errno, so callers take the text before close() or unlink() can overwrite it.
std::string system_error_text() { return std::strerror(errno); }

// Opens a new temporary file beside `file` with the permissions of an
// ordinary new file; returns its descriptor and puts its path in `path`.
int open_temporary(const fs::path& file, std::string& path) {
    // Shared by all calls in the process; together with the process id it gives concurrent writers
    // different names.
    static std::atomic<unsigned> counter{0};
    // The temporary file has to be in the target's own directory, since rename() cannot cross file
    // systems. A bare file name has no parent and means the current directory.
    const fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
    for (int attempt = 0; attempt < 100; ++attempt) {
        path = (dir / ("." + file.filename().string() + "." + std::to_string(getpid()) + "." +
                       std::to_string(counter.fetch_add(1)) + ".part"))
                   .string();
        // O_EXCL makes the call fail on an existing name, so another file is not overwritten; the
        // umask trims 0666.
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // Only a taken name gets another attempt, with the next counter value. Other errors go
        // back at once, with errno set for the caller's message.
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Writes all of `bytes` to a new temporary file beside `file`; returns its path.
fs::path write_temporary(const fs::path& file, const std::vector<uint8_t>& bytes) {
    std::string pattern;
    const int fd = open_temporary(file, pattern);
    if (fd < 0) {
        throw RecordError("cannot create a file beside " + file.string() + ": " +
                          system_error_text());
    }
    std::size_t done = 0;
    // write() may take fewer bytes than asked: if it takes 60 of 100, the next turn offers the 40
    // from offset 60.
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const std::string why = system_error_text();
            close(fd);
            unlink(pattern.c_str());
            throw RecordError("cannot write " + file.string() + ": " + why);
        }
        done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write as late as close(), so its result also decides
    // whether the file counts as written.
    if (close(fd) != 0) {
        const std::string why = system_error_text();
        unlink(pattern.c_str());
        throw RecordError("cannot write " + file.string() + ": " + why);
    }
    return pattern;
}

} // namespace

bool Record::is_end() const { return format == VELMO_FMT_END; }
bool Record::is_request() const { return format == VELMO_FMT_REQ; }
bool Record::is_single_value() const { return format == VELMO_FMT_VAL && datatype == VELMO_DT_VM; }

std::vector<uint8_t> Record::bytes() const {
    std::vector<uint8_t> all = header;
    all.insert(all.end(), payload.begin(), payload.end());
    return all;
}

Record parse_header(std::span<const uint8_t> block) {
    Record record = translate_block(block);
    // translate_block() accepts bytes after the block, so a longer input is caught here.
    if (record.header.size() != block.size()) {
        throw RecordError("the header block is " + std::to_string(record.header.size()) +
                          " bytes, not " + std::to_string(block.size()));
    }
    return record;
}

Record parse_record(std::span<const uint8_t> bytes) {
    Record record = translate_block(bytes);
    // translate_block() has thrown if fewer than header.size() bytes were there, so the subspan
    // stays in range; it is empty when nothing follows the block.
    attach_payload(record, bytes.subspan(record.header.size()));
    return record;
}

Record make_record(std::span<const uint8_t> header, std::span<const uint8_t> payload) {
    Record record = parse_header(header);
    attach_payload(record, payload);
    return record;
}

Record read_record_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw RecordError("cannot read " + file.string() + ": " + system_error_text());
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                     std::istreambuf_iterator<char>()};
    if (in.bad()) throw RecordError("cannot read " + file.string() + ": " + system_error_text());
    try {
        return parse_record(bytes);
    } catch (const RecordError& e) {
        throw RecordError(file.string() + " is not a record file: " + e.what());
    }
}

std::string record_file_name(const Record& record) {
    // Datatype P decides the extension whatever the format is; otherwise the format's tag does,
    // and an unknown format gives "rec".
    const std::string_view kind =
        record.datatype == VELMO_DT_P ? datatype_name(VELMO_DT_P) : format_name(record.format);
    return file_safe(record.name) + "." + (kind.empty() ? std::string("rec") : lower(kind));
}

void write_record_file(const fs::path& file, const Record& record, bool overwrite) {
    std::error_code ignored;
    if (!overwrite && fs::exists(file, ignored)) {
        throw RecordError(file.string() + " already exists");
    }
    const fs::path temporary = write_temporary(file, record.bytes());
    // rename() replaces an existing file in one step, so a reader sees the old content or the new.
    // On failure the temporary file is removed.
    if (std::rename(temporary.c_str(), file.c_str()) != 0) {
        const std::string why = system_error_text();
        unlink(temporary.c_str());
        throw RecordError("cannot write " + file.string() + ": " + why);
    }
}

std::string_view format_name(int32_t format) {
    for (const FormatTag& entry : kFormatTags) {
        if (entry.format == format) return entry.tag;
    }
    return format == VELMO_FMT_EN ? kShortEndTag : std::string_view{};
}

std::string_view datatype_name(int32_t datatype) {
    for (const DatatypeTag& entry : kDatatypeTags) {
        if (entry.datatype == datatype) return entry.tag;
    }
    if (datatype == VELMO_DT_BUTYPEA02) return kBackupTag;
    if (datatype == VELMO_DT_P) return kShortProgramTag;
    return {};
}

} // namespace velmo::peer
