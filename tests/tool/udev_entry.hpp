// SPDX-License-Identifier: MIT
// Test support: udev's database entry of a device node, in a folder of the
// test's own that stands for /run/udev/data, where udev names a character
// device's entry by its numbers (c188:0).
#ifndef VELMO_TEST_UDEV_ENTRY_HPP
#define VELMO_TEST_UDEV_ENTRY_HPP

#include <fstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "process.hpp"

namespace velmo::test {

class UdevEntry {
  public:
    // Throws std::runtime_error when `node` cannot be looked at.
    explicit UdevEntry(const std::string& node) : path_(database_ / name_of(node)) {}

    // The folder that stands for /run/udev/data.
    const std::string& database() const { return database_.path(); }
    // Where the node's entry is, whether written or not.
    const std::string& path() const { return path_; }
    // Writes the entry anew, as these lines of udev's (G:uaccess ...).
    void write(const std::string& lines) const { std::ofstream(path_) << lines; }

  private:
    static std::string name_of(const std::string& node) {
        struct stat about {};
        if (stat(node.c_str(), &about) != 0) throw std::runtime_error("cannot stat " + node);
        return "c" + std::to_string(major(about.st_rdev)) + ":" +
               std::to_string(minor(about.st_rdev));
    }

    TempDir database_;
    std::string path_;
};

} // namespace velmo::test

#endif
