// SPDX-License-Identifier: MIT
// The file names of received records (record_file_name), which the tool and
// the virtual device's store write records under: whatever name a peer
// sends, its file stays in the directory it is written to, is no hidden or
// special entry there, reads as no option to the next command, fits a file
// system's limit, carries its kind's extension, and names no other record
// of the kind, the record without a name included.
//
// Input: the format and the datatype (a byte each), then two names: a byte
// giving the first name's length, its bytes, then the second name.
#include <climits>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_input.hpp"
#include "kinds.hpp"
#include "record_file.hpp"
#include "velmo.hpp"

using namespace velmo::fuzz;

namespace {

// Longer than any name a header block carries (ten characters).
constexpr std::size_t kMaxName = 16;

struct Named {
    std::string name; // as the record holds it: a C string stops at a NUL
    std::string file;
};

Named named(int32_t format, int32_t datatype, std::span<const uint8_t> name_bytes) {
    velmo::Record record;
    record.set_format(format);
    record.set_datatype(datatype);
    record.set_name(
        std::string_view(reinterpret_cast<const char*>(name_bytes.data()), name_bytes.size()));
    return {std::string(record.name()), velmo::records::record_file_name(record)};
}

void expect_safe(const Named& n, int32_t format, int32_t datatype) {
    const std::string& file = n.file;
    expect(!file.empty(), "a file name is never empty");
    expect(file.find('/') == std::string::npos, "a file name holds no '/'");
    expect(file.find('\0') == std::string::npos, "a file name holds no NUL");
    expect(file != "." && file != "..", "a file name is never . or ..");
    expect(file.front() != '.', "a file name never starts with '.' (hidden, or a temporary's)");
    expect(file.front() != '-', "a file name never starts with '-' (an option to a command)");
    expect(file.size() <= NAME_MAX, "a file name fits the file system's limit");
    const std::string extension = "." + velmo::kinds::file_extension(format, datatype);
    expect(file.size() > extension.size() && file.ends_with(extension),
           "a file name ends with its kind's extension after a name part");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    Reader in({data, size});
    const int32_t format = in.byte();
    const int32_t datatype = in.byte();
    const auto first_bytes = in.bytes(in.byte() % (kMaxName + 1));
    const auto second_bytes = in.bytes(kMaxName);
    const Named first = named(format, datatype, first_bytes);
    const Named second = named(format, datatype, second_bytes);
    expect_safe(first, format, datatype);
    expect_safe(second, format, datatype);
    expect((first.name == second.name) == (first.file == second.file),
           "distinct names of a kind give distinct file names, and a name always the same");
    return 0;
}
