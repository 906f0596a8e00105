// SPDX-License-Identifier: MIT
// The virtual device's end of the line and its store for the device's fuzz
// target, with the fuzz input as the host. Two lines answer the receiving
// session alike:
//  - the pty line, a real LineEnd on a fresh pseudo-terminal whose slave the
//    host's bytes are written to before the session runs, and a real Store
//    on a directory;
//  - the memory line, where the session's calls of LineEnd::read, read_into,
//    expect, peek_within and write, and of Store::holds_name and keep, are
//    redirected at link time (-Wl,--wrap) to a queue and a table of files in
//    memory, the device's code unchanged.
// What the session kept is read back as files either way, so that the two
// lines can be held against each other.
#ifndef VELMO_FUZZ_DEVICE_LINE_HPP
#define VELMO_FUZZ_DEVICE_LINE_HPP

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "line_end.hpp"
#include "line_kind.hpp"
#include "store.hpp"
#include "virtual_device.hpp"

namespace velmo::fuzz {

// A record file the session left in the store.
struct KeptFile {
    std::string name;
    Bytes bytes;
};

class DeviceLine {
  public:
    // The line that use_line() chose; the memory line unless told otherwise.
    static DeviceLine& get();

    virtual ~DeviceLine(); // removes the store's directory
    // A fresh session: an empty store and the host's bytes queued on a line
    // end that the session plays on.
    virtual velmo::peer::LineEnd& begin(std::span<const uint8_t> host_bytes) = 0;
    // Everything the device wrote since begin().
    virtual const Bytes& written() = 0;
    // How many of the host's bytes the device read.
    virtual std::size_t host_bytes_read() = 0;
    // The files in the store, by name. On the pty line it also holds that
    // nothing but record files is in the store and nothing was written
    // beside it.
    virtual std::vector<KeptFile> kept() = 0;
    // Lets go of the records the session kept in memory, so that an input
    // leaves no block allocated behind it.
    virtual void forget() {}

    // The store the session keeps records in.
    const velmo::peer::Store& store() const { return store_; }
    // Every line of the device's log passes here.
    velmo::peer::Log log;
    // How the session ended, as the target tells it, for last_exchange().
    std::string outcome;

  protected:
    DeviceLine();
    DeviceLine(const DeviceLine&) = delete;
    DeviceLine& operator=(const DeviceLine&) = delete;

    // The directory that holds the store's directory and nothing else.
    const std::filesystem::path& around_store() const { return root_; }
    const std::filesystem::path& store_directory() const { return store_.directory(); }

  private:
    velmo::peer::Log pass_on_; // hands each line to `log`; the store keeps a reference
    std::filesystem::path root_;
    velmo::peer::Store store_;
};

} // namespace velmo::fuzz

#endif
