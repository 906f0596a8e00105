// SPDX-License-Identifier: MIT
// Record files as `velmo info` and `velmo send FILE` read them: any bytes
// are either one record or a RecordFileError that says why not, from the
// bytes (parse_record) and from a file of them (read_record_file) alike. A
// record is its file again byte for byte, shows as `velmo info` shows it, and
// goes out on the fuzz line exactly as the file holds it, with the
// intermediate exchanges of its kind.
//
// Input: the file's bytes.
#include <cstdint>
#include <optional>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "fuzz_input.hpp"
#include "fuzz_line.hpp"
#include "kinds.hpp"
#include "record_file.hpp"
#include "support/bytes.hpp"
#include "velmo.hpp"
#include "wire.hpp"

using namespace velmo::fuzz;
using velmo::Record;
using velmo::records::RecordFileError;
using velmo::test::concat;

namespace {

// Reading a file goes a character at a time, which for a large file costs
// more than all the rest of an input, and it is the same path for any size:
// the fuzzer reads small files through the file system, the replay all.
#ifdef VELMO_FUZZ_REPLAY
constexpr std::size_t kReadThroughFileUpTo = SIZE_MAX;
#else
constexpr std::size_t kReadThroughFileUpTo = 1024;
#endif

// A file in memory whose bytes are the input: read_record_file() opens it
// by its path as it opens any file, and no disk is involved.
class MemoryFile {
  public:
    MemoryFile() : fd_(memfd_create("record", MFD_CLOEXEC)) {
        expect(fd_ >= 0, "memfd_create");
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    ~MemoryFile() { close(fd_); }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    // The bytes are written over the last input's, and the file cut to
    // their length only when it was longer: emptying it first would free its
    // pages for the next write to take again.
    const std::string& hold(std::span<const uint8_t> bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n =
                pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
            expect(n > 0, "pwrite");
            done += static_cast<std::size_t>(n);
        }
        if (bytes.size() < size_) {
            expect(ftruncate(fd_, static_cast<off_t>(bytes.size())) == 0, "ftruncate");
        }
        size_ = bytes.size();
        return path_;
    }

  private:
    int fd_;
    std::string path_;
    std::size_t size_ = 0;
};

std::optional<Record> parsed(std::span<const uint8_t> bytes, std::string& why_not) {
    try {
        return velmo::records::parse_record(bytes);
    } catch (const RecordFileError& e) {
        why_not = e.what();
        expect(!why_not.empty(), "a record file error says why");
        return std::nullopt;
    }
}

VELMO_FUZZ_UNCOVERED void expect_same_record(const Record& a, const Record& b) {
    expect(a.format() == b.format() && a.datatype() == b.datatype() && a.name() == b.name() &&
               a.length() == b.length() && a.hlength() == b.hlength() &&
               std::ranges::equal(a.rawheader(), b.rawheader()) &&
               std::ranges::equal(a.payload(), b.payload()) && a.get()->crc == b.get()->crc,
           "a file and its bytes give the same record");
}

void expect_file_read_alike(const std::string& path, std::size_t size,
                            const std::optional<Record>& from_bytes, const std::string& why_not) {
    try {
        const Record from_file = velmo::records::read_record_file(path);
        expect(from_bytes.has_value(), "a file reads as a record only when its bytes do");
        expect_same_record(from_file, *from_bytes);
    } catch (const RecordFileError& e) {
        const std::string what = e.what();
        expect(!from_bytes.has_value(), "a file fails to read only when its bytes do");
        expect(what.starts_with(path), "a file's error names the file");
        // A file longer than any record (a size field holds at most 0xFFFF)
        // is refused before its bytes are looked at.
        expect(what.ends_with(why_not) || size > velmo::wire::kLongBlock + 0xFFFF,
               "a file's error says what its bytes said");
    }
}

// What a record read from a file promises.
VELMO_FUZZ_UNCOVERED void expect_sound_record(const Record& r, std::span<const uint8_t> bytes) {
    expect(r.hlength() == velmo::wire::kLongBlock || r.hlength() == velmo::wire::kShortBlock,
           "a record file's block has 49 or 39 bytes");
    expect(r.format() != 0, "a record file's block is of a kind");
    expect(std::ranges::equal(velmo::records::record_file_bytes(r), bytes),
           "a record is its file again, byte for byte");
    expect(r.payload().size() == r.length(), "the payload is as long as the block says");
    expect(r.get()->crc == velmo::wire::check_byte(r.payload()), "crc is the payload's check byte");
    expect(r.name().size() <= velmo::wire::kNameChars + 2, "a name has at most ten characters");
    // What `velmo info` shows.
    expect(!velmo::kinds::kind_label(r.format(), r.datatype()).empty(), "a kind has a label");
    expect(!velmo::kinds::shown_name(r.name()).empty(), "a name shows");
}

// The payload as it goes out: after each payload byte that an intermediate
// exchange follows, the sender's two bytes of the exchange.
VELMO_FUZZ_UNCOVERED Bytes payload_on_the_line(const Record& r, std::size_t& exchanges) {
    namespace exchange = velmo::exchanges;
    Bytes out;
    exchanges = 0;
    const std::span<const uint8_t> payload = r.payload();
    out.reserve(payload.size() + 2 * std::size(velmo::wire::kColourScreenExchanges));
    for (std::size_t i = 0; i < payload.size(); ++i) {
        out.push_back(payload[i]);
        if (exchange::after(r.format(), r.datatype(), r.rawheader()[1], static_cast<int32_t>(i))) {
            out.push_back(exchange::kAsk);
            out.push_back(exchange::kResume);
            ++exchanges;
        }
    }
    return out;
}

// `velmo send FILE`: the record goes out with its own block to a peer that
// answers ACK to the block, to each intermediate exchange and to the check
// byte.
void expect_sent_as_held(Record& r) {
    using velmo::wire::kAck;
    using velmo::wire::kStartMark;
    std::size_t exchanges = 0;
    const Bytes payload = payload_on_the_line(r, exchanges);
    const Bytes block(r.rawheader().begin(), r.rawheader().end());
    const Bytes expected = r.length() == 0 ? concat({{kStartMark}, block})
                                           : concat({{kStartMark},
                                                     block,
                                                     {kStartMark},
                                                     payload,
                                                     {velmo::wire::check_byte(r.payload())}});

    FuzzLine& fuzz_line = FuzzLine::get();
    fuzz_line.deliver(Bytes(exchanges + 2, kAck));
    velmo::Line line(fuzz_line.fd());
    const velmo::Result<void> sent = line.send_block(r, [](velmo::RecordView) {});
    line.release();
    expect(sent.has_value(), "a record file's record goes out to a peer that takes it");
    expect(fuzz_line.written() == expected, "a record goes out on the line as its file holds it");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static MemoryFile file;
    const std::span<const uint8_t> bytes(data, size);
    std::string why_not;
    std::optional<Record> record = parsed(bytes, why_not);
    if (size <= kReadThroughFileUpTo)
        expect_file_read_alike(file.hold(bytes), size, record, why_not);
    if (!record) return 0;
    expect_sound_record(*record, bytes);
    expect_sent_as_held(*record);
    return 0;
}
