// The virtual device's end of the line for the device's fuzz target, with
// the fuzz input as the host. Two lines answer the receiving session alike:
//  - the pty line, a real LineEnd on a fresh pseudo-terminal whose slave the
//    host's bytes are written to before the session runs;
//  - the memory line, where the session's calls of LineEnd::read, read_into,
//    expect and write are redirected at link time (-Wl,--wrap) to a queue
//    in memory, the device's code unchanged.
// The line also keeps the store directory the session keeps records in, so
// that what the session kept can be held against the other line.
#ifndef VELMO_FUZZ_DEVICE_LINE_HPP
#define VELMO_FUZZ_DEVICE_LINE_HPP

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "fuzz_input.hpp"
#include "line_end.hpp"
#include "line_kind.hpp"

namespace velmo::fuzz {

class DeviceLine {
  public:
    // The line that use_line() chose; the memory line unless told otherwise.
    static DeviceLine& get();

    virtual ~DeviceLine(); // removes the directory around the store
    // A fresh session: an empty store and the host's bytes queued on a line
    // end that the session plays on.
    virtual velmo::peer::LineEnd& begin(std::span<const uint8_t> host_bytes) = 0;
    // Everything the device wrote since begin().
    virtual const Bytes& written() = 0;
    // How many of the host's bytes the device read.
    virtual std::size_t host_bytes_read() = 0;

    // The store directory (empty at begin()), and the directory around it,
    // which holds nothing else: a record kept anywhere but in the store
    // shows there.
    const std::filesystem::path& store() const { return store_; }
    const std::filesystem::path& around_store() const { return root_; }

    // How the session ended, as the target tells it, for last_exchange().
    std::string outcome;

  protected:
    DeviceLine();
    DeviceLine(const DeviceLine&) = delete;
    DeviceLine& operator=(const DeviceLine&) = delete;
    void empty_store() const;

  private:
    std::filesystem::path root_;
    std::filesystem::path store_;
};

} // namespace velmo::fuzz

#endif
