#include "device_line.hpp"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "log_lines.hpp"
#include "support/pty_line.hpp"

namespace velmo::fuzz {

namespace {

namespace fs = std::filesystem;
using velmo::peer::LineEnd;
using velmo::peer::SessionResult;
using velmo::test::to_hex;

// The host's bytes are all queued before a session on the pty line starts,
// so the device's wait for the next one only has to tell that they ran out.
constexpr std::chrono::milliseconds kHostWait{5};

fs::path fresh_directory() {
    std::string pattern = (fs::temp_directory_path() / "velmo-fuzz-device-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) broken("cannot create a directory for the store");
    return pattern;
}

class PtyDeviceLine final : public DeviceLine {
  public:
    ~PtyDeviceLine() override { close_host(); }

    LineEnd& begin(std::span<const uint8_t> host_bytes) override {
        empty_store();
        close_host();
        LineEnd::Settings settings;
        settings.wait = kHostWait;
        end_ = std::make_unique<LineEnd>(settings);
        host_ = open(end_->path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        expect(host_ >= 0, "cannot open the device's line as its host");
        end_->mark_unopened();
        end_->begin_session();
        written_.clear();
        velmo::test::write_all(host_, Bytes(host_bytes.begin(), host_bytes.end()));
        return *end_;
    }

    const Bytes& written() override {
        const Bytes more = velmo::test::read_waiting(host_);
        written_.insert(written_.end(), more.begin(), more.end());
        return written_;
    }

    // The line end counts every byte that passed it, either way.
    std::size_t host_bytes_read() override { return end_->session_bytes() - written().size(); }

  private:
    void close_host() {
        if (host_ >= 0) close(host_);
        host_ = -1;
    }

    std::unique_ptr<LineEnd> end_;
    int host_ = -1;
    Bytes written_;
};

// The memory line keeps one LineEnd for the whole run, which only names it:
// every call the session makes on it is answered here.
class MemoryDeviceLine final : public DeviceLine {
  public:
    MemoryDeviceLine() : end_(LineEnd::Settings{}) {
        made_ = this;
        expect_calls_redirected();
    }
    ~MemoryDeviceLine() override { made_ = nullptr; }

    // The memory line when `end` is its line end, else null.
    static MemoryDeviceLine* owning(const LineEnd* end) {
        return made_ != nullptr && &made_->end_ == end ? made_ : nullptr;
    }

    LineEnd& begin(std::span<const uint8_t> host_bytes) override {
        empty_store();
        host_.assign(host_bytes.begin(), host_bytes.end());
        at_ = 0;
        written_.clear();
        return end_;
    }

    const Bytes& written() override { return written_; }
    std::size_t host_bytes_read() override { return at_; }

    // What a LineEnd answers, for a host whose bytes are all queued: the
    // next one, or the end of the session once they ran out.
    SessionResult<uint8_t> read(const char* what) {
        if (at_ == host_.size()) {
            return velmo::peer::failed(std::string("the host fell silent waiting for ") + what);
        }
        return host_[at_++];
    }

    SessionResult<> read_into(std::span<uint8_t> bytes, const char* what) {
        for (uint8_t& slot : bytes) {
            const SessionResult<uint8_t> byte = read(what);
            if (!byte) return byte.error();
            slot = *byte;
        }
        return {};
    }

    SessionResult<> expect_byte(uint8_t wanted, const char* what) {
        const SessionResult<uint8_t> byte = read(what);
        if (!byte) return byte.error();
        if (*byte != wanted) {
            return velmo::peer::failed("the host sent " + velmo::peer::shown_byte(*byte) +
                                       " instead of " + what);
        }
        return {};
    }

    SessionResult<> write(uint8_t byte) {
        written_.push_back(byte);
        return {};
    }

  private:
    // Linked without the --wrap options, the session would play on the line
    // end's own pseudo-terminal, slowly and with nothing seen here.
    void expect_calls_redirected() {
        const SessionResult<> written = end_.write(uint8_t{0});
        expect(written && written_.size() == 1,
               "the device's line calls do not reach the memory line: link with the --wrap "
               "options of the LineEnd members the session calls");
        written_.clear();
    }

    static inline MemoryDeviceLine* made_ = nullptr;
    LineEnd end_;
    Bytes host_;
    std::size_t at_ = 0;
    Bytes written_;
};

LineKind chosen = LineKind::memory;

// The store's files, sorted by name, with their bytes.
std::string store_listing(const fs::path& store) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(store)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    std::string listing;
    for (const fs::path& file : files) {
        std::ifstream in(file, std::ios::binary);
        const Bytes bytes{std::istreambuf_iterator<char>(in), {}};
        listing += "\n  " + file.filename().string() + ": " + to_hex(bytes);
    }
    return listing;
}

} // namespace

DeviceLine::DeviceLine() : root_(fresh_directory()), store_(root_ / "store") {
    fs::create_directory(store_);
}

DeviceLine::~DeviceLine() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

void DeviceLine::empty_store() const {
    for (const auto& entry : fs::directory_iterator(store_)) fs::remove_all(entry.path());
}

DeviceLine& DeviceLine::get() {
    if (chosen == LineKind::pty) {
        static PtyDeviceLine line;
        return line;
    }
    static MemoryDeviceLine line;
    return line;
}

void use_line(LineKind kind) { chosen = kind; }

std::string last_exchange() {
    DeviceLine& line = DeviceLine::get();
    return "written: " + to_hex(line.written()) +
           "\nhost bytes read: " + std::to_string(line.host_bytes_read()) +
           "\noutcome: " + line.outcome + "\nstore:" + store_listing(line.store());
}

} // namespace velmo::fuzz

// The LineEnd members the receiving session calls, by their linker names.
// Each is declared here as a free function taking the line end first, which
// is how the platform's C++ ABI passes `this`; the casts below fail to
// compile if a member's signature (and with it its linker name) changes.
namespace {

using velmo::fuzz::MemoryDeviceLine;
using velmo::peer::LineEnd;
using velmo::peer::SessionResult;

[[maybe_unused]] constexpr auto kRead =
    static_cast<SessionResult<uint8_t> (LineEnd::*)(const char*)>(&LineEnd::read);
[[maybe_unused]] constexpr auto kReadInto =
    static_cast<SessionResult<> (LineEnd::*)(std::span<uint8_t>, const char*)>(&LineEnd::read_into);
[[maybe_unused]] constexpr auto kExpect =
    static_cast<SessionResult<> (LineEnd::*)(uint8_t, const char*)>(&LineEnd::expect);
[[maybe_unused]] constexpr auto kWrite =
    static_cast<SessionResult<> (LineEnd::*)(uint8_t)>(&LineEnd::write);

} // namespace

SessionResult<uint8_t>
real_read(LineEnd* end, const char* what) __asm__("__real__ZN5velmo4peer7LineEnd4readEPKc");
SessionResult<> real_read_into(LineEnd* end, std::span<uint8_t> bytes, const char* what) __asm__(
    "__real__ZN5velmo4peer7LineEnd9read_intoESt4spanIhLm18446744073709551615EEPKc");
SessionResult<> real_expect(LineEnd* end, uint8_t wanted,
                            const char* what) __asm__("__real__ZN5velmo4peer7LineEnd6expectEhPKc");
SessionResult<> real_write(LineEnd* end,
                           uint8_t byte) __asm__("__real__ZN5velmo4peer7LineEnd5writeEh");

SessionResult<uint8_t>
wrapped_read(LineEnd* end, const char* what) __asm__("__wrap__ZN5velmo4peer7LineEnd4readEPKc");
SessionResult<> wrapped_read_into(LineEnd* end, std::span<uint8_t> bytes, const char* what) __asm__(
    "__wrap__ZN5velmo4peer7LineEnd9read_intoESt4spanIhLm18446744073709551615EEPKc");
SessionResult<>
wrapped_expect(LineEnd* end, uint8_t wanted,
               const char* what) __asm__("__wrap__ZN5velmo4peer7LineEnd6expectEhPKc");
SessionResult<> wrapped_write(LineEnd* end,
                              uint8_t byte) __asm__("__wrap__ZN5velmo4peer7LineEnd5writeEh");

SessionResult<uint8_t> wrapped_read(LineEnd* end, const char* what) {
    if (MemoryDeviceLine* line = MemoryDeviceLine::owning(end)) return line->read(what);
    return real_read(end, what);
}

SessionResult<> wrapped_read_into(LineEnd* end, std::span<uint8_t> bytes, const char* what) {
    if (MemoryDeviceLine* line = MemoryDeviceLine::owning(end)) return line->read_into(bytes, what);
    return real_read_into(end, bytes, what);
}

SessionResult<> wrapped_expect(LineEnd* end, uint8_t wanted, const char* what) {
    if (MemoryDeviceLine* line = MemoryDeviceLine::owning(end)) {
        return line->expect_byte(wanted, what);
    }
    return real_expect(end, wanted, what);
}

SessionResult<> wrapped_write(LineEnd* end, uint8_t byte) {
    if (MemoryDeviceLine* line = MemoryDeviceLine::owning(end)) return line->write(byte);
    return real_write(end, byte);
}
