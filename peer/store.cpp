// SPDX-License-Identifier: MIT
#include "store.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "log_lines.hpp"
#include "record_file.hpp"

namespace velmo::peer {

namespace fs = std::filesystem;

namespace {

// Keeps records as files in one directory, with no copy in memory: reading, looking up a name and
// keeping a record all go through entries(), which lists and parses the directory anew, so files
// changed from outside show at the next call. The constructor settles the directory and throws if
// it cannot, a file that does not parse is logged and passed over, and a failed write comes back
// as text.
fs::path fresh_temporary_directory() {
    std::string pattern = (fs::temp_directory_path() / "velmo-device-XXXXXX").string();
    // mkdtemp() replaces the X's in place, so pattern then holds the path of the new directory.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "cannot create the device's store");
    }
    return pattern;
}

void use_as_directory(const fs::path& directory) {
    std::error_code error;
    fs::create_directories(directory, error);
    if (error || !fs::is_directory(directory)) {
        // When error is clear but the path is no directory, a code is supplied so that the
        // exception does not carry success.
        throw std::system_error(error ? error : std::make_error_code(std::errc::not_a_directory),
                                "cannot use " + directory.string() + " as the device's store");
    }
}

std::vector<fs::path> record_files(const fs::path& directory) {
    std::vector<fs::path> files;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(directory, error)) {
        const std::string name = entry.path().filename().string();
        // Names from record_file_name() never start with a dot, so this passes over temporary
        // files but no kept record.
        if (entry.is_regular_file() && !name.starts_with(".")) files.push_back(entry.path());
    }
    // Directory iteration has no set order; sorting makes sessions send the records in a
    // repeatable one.
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace

struct Store::Entry {
    fs::path file;
    Record record;
};

Store::Store(const fs::path& directory, const Log& log)
    : directory_(directory), temporary_(directory.empty()), log_(log) {
    if (temporary_) {
        directory_ = fresh_temporary_directory();
    } else {
        use_as_directory(directory_);
    }
}

Store::~Store() {
    if (!temporary_) return;
    // Taking an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(directory_, ignored);
}

std::vector<Store::Entry> Store::entries() const {
    std::vector<Entry> entries;
    for (const fs::path& file : record_files(directory_)) {
        try {
            entries.push_back({file, records::read_record_file(file)});
        } catch (const records::RecordFileError& e) {
            say(log_, std::string("ignored ") + e.what());
        }
    }
    return entries;
}

std::vector<Record> Store::records() const {
    std::vector<Record> all;
    for (Entry& entry : entries()) all.push_back(std::move(entry.record));
    return all;
}

bool Store::holds_name(std::string_view name) const {
    const std::vector<Entry> all = entries();
    return std::any_of(all.begin(), all.end(),
                       [&](const Entry& entry) { return entry.record.name() == name; });
}

Result<void, std::string> Store::keep(const RecordView& record) const {
    const fs::path target = directory_ / records::record_file_name(record);
    for (const Entry& stored : entries()) {
        std::error_code ignored;
        // The file name ends in the kind's extension, so a record of the same name but another
        // kind lies in another file, which the write below would leave behind. The target itself
        // is left to that write.
        if (stored.record.name() == record.name() && stored.file != target) {
            fs::remove(stored.file, ignored);
        }
    }
    // Kept as a device keeps a record, at once; synced to the disk, hundreds
    // of devices keeping a record together waited up to 150 ms for the disk
    // before they took the host's next block.
    try {
        records::write_record_file(target, record, true, records::Durability::cached);
    } catch (const records::RecordFileError& e) {
        return std::string(e.what());
    }
    return {};
}

} // namespace velmo::peer
