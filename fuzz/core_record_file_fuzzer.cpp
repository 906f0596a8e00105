// SPDX-License-Identifier: MIT
// Record files through the core's C interface, as every front door reads
// them: velmocore_parse_record() takes any bytes as one record or refuses
// them with its reason, the file of the same bytes reads alike, a record is
// its file again byte for byte (velmocore_record_file_bytes()), parses into
// the same record once more over what it held, and its file name and shown
// name are safe.
//
// Input: the file's bytes.
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "core_checks.hpp"
#include "fuzz_input.hpp"
#include "velmo-core.h"
#include "wire.hpp"

using namespace velmo::fuzz;

namespace {

// Reading a file goes a character at a time: the fuzzer reads small files
// through the file system, the replay all.
#ifdef VELMO_FUZZ_REPLAY
constexpr std::size_t kReadThroughFileUpTo = SIZE_MAX;
#else
constexpr std::size_t kReadThroughFileUpTo = 1024;
#endif

// A file in memory whose bytes are the input, opened by its path.
class MemoryFile {
  public:
    MemoryFile() : fd_(memfd_create("record", MFD_CLOEXEC)) {
        expect(fd_ >= 0, "memfd_create");
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    ~MemoryFile() { close(fd_); }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    const std::string& hold(const uint8_t* bytes, std::size_t size) {
        expect(ftruncate(fd_, 0) == 0, "ftruncate");
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = pwrite(fd_, bytes + done, size - done, static_cast<off_t>(done));
            expect(n > 0, "pwrite");
            done += static_cast<std::size_t>(n);
        }
        return path_;
    }

  private:
    int fd_;
    std::string path_;
};

VELMO_FUZZ_UNCOVERED bool same_record(const velmodata& a, const velmodata& b) {
    const auto name = [](const velmodata& r) { return std::string(r.name ? r.name : ""); };
    return a.format == b.format && a.datatype == b.datatype && name(a) == name(b) &&
           a.length == b.length && a.hlength == b.hlength && a.crc == b.crc &&
           std::memcmp(a.rawheader, b.rawheader, sizeof a.rawheader) == 0 &&
           (a.length == 0 || std::memcmp(a.data, b.data, a.length) == 0);
}

VELMO_FUZZ_UNCOVERED bool untouched(const velmodata& r) {
    return r.name == nullptr && r.data == nullptr && r.password == nullptr && r.format == 0 &&
           r.hlength == 0 && r.length == 0;
}

// What a record that parsed promises.
VELMO_FUZZ_UNCOVERED void expect_sound(const velmodata& r, const uint8_t* data, std::size_t size) {
    expect(r.hlength == velmo::wire::kLongBlock || r.hlength == velmo::wire::kShortBlock,
           "a record file's block has 49 or 39 bytes");
    expect(r.format != 0, "a record file's block is of a kind");
    expect(r.length == 0 || r.data != nullptr, "a payload is there when the block announces one");
    expect(r.crc == velmo::wire::check_byte({r.data, r.length}), "crc is the payload's check byte");
    expect(r.name == nullptr || std::strlen(r.name) <= velmo::wire::kNameChars + 2,
           "a name has at most ten characters");

    // Its file again, byte for byte; too little room copies nothing.
    expect(velmocore_record_file_bytes(&r, nullptr, 0) == size, "a record's file has its bytes");
    std::vector<uint8_t> again(size + 1, 0xA5);
    expect(velmocore_record_file_bytes(&r, again.data(), size - 1) == size && again[0] == 0xA5,
           "a record's file is copied whole or not at all");
    expect(velmocore_record_file_bytes(&r, again.data(), again.size()) == size &&
               std::memcmp(again.data(), data, size) == 0 && again[size] == 0xA5,
           "a record is its file again, byte for byte");

    // What `velmo info` and the page show of it.
    expect_file_name(r);
    expect_shown_name(r.name);
    const std::string label = handed_out([&](char* out, std::size_t n) {
        return velmocore_kind_label(r.format, r.datatype, out, n);
    });
    expect(!label.empty() && label != "?", "a record file's kind has a label");
    const std::string header =
        handed_out([&](char* out, std::size_t n) { return velmocore_header_check(&r, out, n); });
    expect(header == (r.hlength == velmo::wire::kShortBlock           ? "none"
                      : velmo::wire::block_adds_up({r.rawheader, 49}) ? "ok"
                                                                      : "mismatch"),
           "a header block's check is none for 39 bytes, else whether it adds up");

    // A record read from a file goes out as it is, unless it is the END
    // that a send makes of its own.
    velmocore_problem problem;
    const int32_t sendable = velmocore_check_sendable(&r, &problem);
    expect_problem(problem, sendable);
    expect((sendable == 0) == (r.format != VELMO_FMT_END),
           "a record with a block of its own may be sent, but for an END record");
    expect(sendable == 0 || problem.failure_class == VELMOCORE_REFUSED, "an END is refused");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static MemoryFile file;
    static velmocore_problem problem;
    velmodata record{};
    const int32_t parsed = velmocore_parse_record(&record, data, size, &problem);
    expect_problem(problem, parsed);
    const std::string why_not = problem.message;
    if (parsed != 0) {
        expect(problem.failure_class == VELMOCORE_FAILED &&
                   why_not.starts_with("not a record file: "),
               "bytes that are no record file are refused as such");
        expect(untouched(record), "a refused record file leaves the record as it was");
    } else {
        expect_sound(record, data, size);
    }

    if (size <= kReadThroughFileUpTo) {
        const std::string& path = file.hold(data, size);
        velmodata from_file{};
        const int32_t read = velmocore_read_record_file(&from_file, path.c_str(), &problem);
        expect_problem(problem, read);
        expect((read == 0) == (parsed == 0), "a file reads as a record only when its bytes do");
        if (read == 0) {
            expect(same_record(from_file, record), "a file and its bytes give the same record");
        } else {
            expect(std::string(problem.message).starts_with(path),
                   "a file's refusal names the file");
        }
        velmocore_record_clear(&from_file);
    }

    if (parsed == 0) {
        // Parsed again over what the record holds: the old blocks go, the
        // same record comes.
        std::vector<uint8_t> bytes(size);
        velmocore_record_file_bytes(&record, bytes.data(), bytes.size());
        velmodata first{};
        expect(velmocore_parse_record(&first, bytes.data(), size, nullptr) == 0,
               "a record's file parses");
        expect(velmocore_parse_record(&record, bytes.data(), size, nullptr) == 0 &&
                   same_record(first, record),
               "a record parsed over another is the record of its bytes alone");
        velmocore_record_clear(&first);
    }
    velmocore_record_clear(&record);
    expect(untouched(record), "a cleared record is empty");
    return 0;
}
