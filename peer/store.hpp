// SPDX-License-Identifier: MIT
// The records the virtual device keeps and sends: one record file a record in
// a directory, named by record_file_name().
#ifndef VELMO_PEER_STORE_HPP
#define VELMO_PEER_STORE_HPP

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "velmo.hpp"
#include "virtual_device.hpp"

namespace velmo::peer {

class Store {
  public:
    // Keeps its records in `directory`, which it creates when missing; an
    // empty path gives a fresh temporary directory that goes with the store.
    // Throws std::system_error when it has no directory to use.
    Store(const std::filesystem::path& directory, const Log& log);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const std::filesystem::path& directory() const noexcept { return directory_; }

    // Every record it holds, in file-name order. A file that is not a record
    // file is named in the log and passed over; so is a hidden one.
    std::vector<Record> records() const;

    bool holds_name(std::string_view name) const;

    // Keeps `record` in place of every record of its name. What went wrong
    // when it cannot.
    Result<void, std::string> keep(const RecordView& record) const;

  private:
    struct Entry;
    std::vector<Entry> entries() const;

    std::filesystem::path directory_;
    bool temporary_ = false;
    const Log& log_;
};

} // namespace velmo::peer

#endif
