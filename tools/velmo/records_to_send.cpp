// SPDX-License-Identifier: MIT
// The records that send's operands stand for, each made or checked by the
// core before any byte goes out.
#include "records_to_send.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

#include "core_outcome.hpp"
#include "kinds.hpp"
#include "record_file.hpp"
#include "stdin_unreadable.hpp"
#include "velmo-core.h"

namespace velmo::tool {

namespace {

using velmo::records::RecordFileError;
namespace fs = std::filesystem;

// A record the core makes into `record`, or the refusal as `E` with
// `context` before the core's words.
template <class E, class Make> Record made(const std::string& context, Make make) {
    Record record;
    velmocore_problem problem{};
    if (make(record.get(), &problem) != 0) {
        const std::string words =
            context.empty() ? problem.message : context + ": " + problem.message;
        if (problem.failure_class == VELMOCORE_REFUSED) throw E(words);
        throw Failure(words);
    }
    return record;
}

// FILE's bytes, or stdin's for "-".
std::vector<uint8_t> read_file(const std::string& file) {
    if (file == kStdio) {
        try {
            return read_stdin_operand();
        } catch (const RecordFileError& e) {
            stop_if_interrupted("interrupted before anything was sent");
            throw Failure(e.what());
        }
    }
    std::error_code error;
    if (fs::is_directory(file, error)) throw Failure(file + " is a directory, not a file");
    std::ifstream in(file, std::ios::binary);
    if (!in) throw Failure("cannot read " + file + ": " + std::strerror(errno));
    std::vector<uint8_t> bytes;
    try {
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
        in.setstate(std::ios::badbit);
    }
    if (in.bad()) throw Failure("cannot read " + file + ": " + std::strerror(errno));
    return bytes;
}

Record text_record(const std::string& name, const std::string& file) {
    // The name is refused before the file is read: the command line is wrong.
    made<UsageError>("", [&](velmodata*, velmocore_problem* p) {
        return velmocore_check_name(name.c_str(), p);
    });
    const std::vector<uint8_t> text = read_file(file);
    const std::string shown_file = file == kStdio ? "stdin" : file;
    return made<Refused>(shown_file, [&](velmodata* r, velmocore_problem* p) {
        return velmocore_make_text(r, name.c_str(), text.data(), text.size(), p);
    });
}

Record value_record(const std::string& option) {
    const std::size_t equals = option.find('=');
    if (equals == std::string::npos) {
        throw UsageError("--value wants NAME=NUMBER, not '" + kinds::visible(option) + "'");
    }
    const std::string name = option.substr(0, equals);
    const std::string number = option.substr(equals + 1);
    made<UsageError>("", [&](velmodata*, velmocore_problem* p) {
        return velmocore_check_name(name.c_str(), p);
    });
    return made<UsageError>("--value " + kinds::visible(option),
                            [&](velmodata* r, velmocore_problem* p) {
                                double value = 0;
                                if (velmocore_parse_value(number.c_str(), &value, p) != 0) return 1;
                                return velmocore_make_value(r, name.c_str(), value, p);
                            });
}

// Whether `file` could be read but holds no record: then it is likely a
// plain file meant to go as a text record.
bool readable_plain_file(const std::string& file) {
    std::error_code error;
    return fs::is_regular_file(file, error) && access(file.c_str(), R_OK) == 0;
}

// Whether the bytes of `file` were there to read, though not as a record:
// then they could go as a text record.
bool could_go_as_text(const std::string& file, const RecordFileError& e) {
    if (file == kStdio) return dynamic_cast<const StdinUnreadable*>(&e) == nullptr;
    return readable_plain_file(file);
}

Record record_from_file(const std::string& file) {
    Record record;
    try {
        record = read_record_operand(file);
    } catch (const RecordFileError& e) {
        stop_if_interrupted("interrupted before anything was sent");
        if (!could_go_as_text(file, e)) throw Failure(e.what());
        throw Failure(std::string(e.what()) + "; to send its bytes as a text record, give " +
                      "--text NAME " + file);
    }
    velmocore_problem problem{};
    if (velmocore_check_sendable(record.get(), &problem) != 0) {
        throw Refused(file + ": " + problem.message);
    }
    return record;
}

// Every record here has its header block: one read from a file, or the one
// the core built for a record of the command line.
Record copy_of(const Record& r) {
    return velmo::records::parse_record(velmo::records::record_file_bytes(r));
}

} // namespace

std::vector<Record> records_to_send(const Arguments& a, const std::vector<std::string>& files) {
    std::vector<Record> records;
    if (const std::optional<std::string> text = a.last("text")) {
        if (a.all("text").size() > 1 || files.size() != 1) {
            throw UsageError("--text NAME takes exactly one FILE");
        }
        records.push_back(text_record(*text, files[0]));
    } else {
        for (const std::string& file : files) records.push_back(record_from_file(file));
    }
    for (const std::string& value : a.all("value")) records.push_back(value_record(value));
    if (records.empty())
        throw UsageError("send needs a FILE, --text NAME FILE or --value NAME=NUMBER");
    return records;
}

std::vector<Record> copies_of(const std::vector<Record>& records) {
    std::vector<Record> copies;
    for (const Record& r : records) copies.push_back(copy_of(r));
    return copies;
}

} // namespace velmo::tool
