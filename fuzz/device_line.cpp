// SPDX-License-Identifier: MIT
#include "device_line.hpp"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "log_lines.hpp"
#include "record_file.hpp"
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
        for (const auto& entry : fs::directory_iterator(store_directory())) {
            fs::remove_all(entry.path());
        }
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

    std::vector<KeptFile> kept() override {
        for (const auto& entry : fs::directory_iterator(around_store())) {
            expect(entry.path() == store_directory(), "nothing is written beside the store");
        }
        std::vector<KeptFile> files;
        for (const auto& entry : fs::directory_iterator(store_directory())) {
            const std::string name = entry.path().filename().string();
            expect(entry.is_regular_file() && !name.starts_with("."),
                   "the store holds only record files, no temporary left behind");
            std::ifstream in(entry.path(), std::ios::binary);
            files.push_back({name, Bytes{std::istreambuf_iterator<char>(in), {}}});
        }
        std::sort(files.begin(), files.end(),
                  [](const KeptFile& a, const KeptFile& b) { return a.name < b.name; });
        return files;
    }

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
// every call the session makes on it, and on the store, is answered here.
class MemoryDeviceLine final : public DeviceLine {
  public:
    MemoryDeviceLine() : end_(LineEnd::Settings{}) {
        made_ = this;
        expect_calls_redirected();
    }
    ~MemoryDeviceLine() override { made_ = nullptr; }

    // The memory line when `end` is its line end, or `store` its store; else null.
    static MemoryDeviceLine* owning(const LineEnd* end) {
        return made_ != nullptr && &made_->end_ == end ? made_ : nullptr;
    }
    static MemoryDeviceLine* owning(const velmo::peer::Store* store) {
        return made_ != nullptr && &made_->store() == store ? made_ : nullptr;
    }

    LineEnd& begin(std::span<const uint8_t> host_bytes) override {
        files_.clear();
        host_.assign(host_bytes.begin(), host_bytes.end());
        at_ = 0;
        written_.clear();
        return end_;
    }

    const Bytes& written() override { return written_; }
    std::size_t host_bytes_read() override { return at_; }

    std::vector<KeptFile> kept() override {
        std::vector<KeptFile> files;
        for (const auto& [record_name, file] : files_) files.push_back({file.name, file.bytes});
        std::sort(files.begin(), files.end(),
                  [](const KeptFile& a, const KeptFile& b) { return a.name < b.name; });
        return files;
    }

    void forget() override { files_.clear(); }

    // What a Store answers: it holds a record of a name when one of its
    // files does, and keeps a record under its file name in place of every
    // record of its name. Distinct names have distinct file names, so the
    // store holds at most one file for each name.
    bool holds_name(std::string_view name) const { return files_.contains(name); }

    velmo::Result<void, std::string> keep(const velmo::RecordView& record) {
        File file{velmo::records::record_file_name(record),
                  velmo::records::record_file_bytes(record)};
        const auto [at, added] = files_.try_emplace(std::string(record.name()));
        at->second = std::move(file);
        return {};
    }

    // What a LineEnd answers, for a host whose bytes are all queued: the
    // next one, or the end of the session once they ran out.
    SessionResult<uint8_t> read(const char* what) {
        if (at_ == host_.size()) {
            return velmo::peer::failed(std::string("the host fell silent waiting for ") + what);
        }
        return host_[at_++];
    }

    // As a LineEnd reads them, a byte at a time: a host whose bytes run out
    // has had all of them read when the device tells that it fell silent.
    SessionResult<> read_into(std::span<uint8_t> bytes, const char* what) {
        const std::size_t n = std::min(bytes.size(), host_.size() - at_);
        std::copy_n(host_.begin() + static_cast<std::ptrdiff_t>(at_), n, bytes.begin());
        at_ += n;
        if (n < bytes.size()) return read(what).error();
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

    // The host's next byte, left unread; none once they ran out, since no
    // more will come however long the device waits.
    SessionResult<std::optional<uint8_t>> peek() const {
        if (at_ == host_.size()) return std::optional<uint8_t>();
        return std::optional<uint8_t>(host_[at_]);
    }

    SessionResult<> write(uint8_t byte) {
        written_.push_back(byte);
        return {};
    }

  private:
    // Linked without the --wrap options, the session would play on the line
    // end's own pseudo-terminal and the store's directory, slowly and with
    // nothing seen here.
    void expect_calls_redirected() {
        const SessionResult<> written = end_.write(uint8_t{0});
        velmo::Record end = velmo::Record::end_of_exchange();
        velmo_hdr_generate(end.get());
        const bool kept = store().keep(end).has_value();
        expect(written && written_.size() == 1 && kept && files_.size() == 1,
               "the device's calls do not reach the memory line: link with the --wrap options "
               "of the LineEnd and Store members the session calls");
        written_.clear();
        files_.clear();
    }

    struct File {
        std::string name;
        Bytes bytes;
    };

    static inline MemoryDeviceLine* made_ = nullptr;
    LineEnd end_;
    std::map<std::string, File, std::less<>> files_; // by the name of the record
    Bytes host_;
    std::size_t at_ = 0;
    Bytes written_;
};

LineKind chosen = LineKind::memory;

} // namespace

DeviceLine::DeviceLine()
    : pass_on_([this](std::string_view line) {
          if (log) log(line);
      }),
      root_(fresh_directory()), store_(root_ / "store", pass_on_) {}

DeviceLine::~DeviceLine() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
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
    std::string files;
    for (const KeptFile& file : line.kept())
        files += "\n  " + file.name + ": " + to_hex(file.bytes);
    return "written: " + to_hex(line.written()) +
           "\nhost bytes read: " + std::to_string(line.host_bytes_read()) +
           "\noutcome: " + line.outcome + "\nstore:" + files;
}

} // namespace velmo::fuzz

// The LineEnd and Store members the receiving session calls, by their
// linker names. Each is declared here as a free function taking the object
// first, which is how the platform's C++ ABI passes `this`; the casts below
// fail to compile if a member's signature (and with it its linker name)
// changes.
namespace {

using velmo::fuzz::MemoryDeviceLine;
using velmo::peer::LineEnd;
using velmo::peer::SessionResult;
using velmo::peer::Store;
using Kept = velmo::Result<void, std::string>;

[[maybe_unused]] constexpr auto kRead =
    static_cast<SessionResult<uint8_t> (LineEnd::*)(const char*)>(&LineEnd::read);
[[maybe_unused]] constexpr auto kReadInto =
    static_cast<SessionResult<> (LineEnd::*)(std::span<uint8_t>, const char*)>(&LineEnd::read_into);
[[maybe_unused]] constexpr auto kExpect =
    static_cast<SessionResult<> (LineEnd::*)(uint8_t, const char*)>(&LineEnd::expect);
[[maybe_unused]] constexpr auto kPeekWithin =
    static_cast<SessionResult<std::optional<uint8_t>> (LineEnd::*)(std::chrono::microseconds)>(
        &LineEnd::peek_within);
[[maybe_unused]] constexpr auto kWrite =
    static_cast<SessionResult<> (LineEnd::*)(uint8_t, bool)>(&LineEnd::write);
[[maybe_unused]] constexpr auto kHoldsName =
    static_cast<bool (Store::*)(std::string_view) const>(&Store::holds_name);
[[maybe_unused]] constexpr auto kKeep =
    static_cast<Kept (Store::*)(const velmo::RecordView&) const>(&Store::keep);

} // namespace

// clang-format off
// Declares the real member (__real_SYMBOL) and its stand-in (__wrap_SYMBOL)
// from the one mangled name that fuzz/CMakeLists.txt wraps.
#define VELMO_WRAPPED(result, name, symbol, ...) \
    result real_##name(__VA_ARGS__) __asm__("__real_" symbol); \
    result wrapped_##name(__VA_ARGS__) __asm__("__wrap_" symbol);
#define VELMO_LINE_END(name) "_ZN5velmo4peer7LineEnd" name
#define VELMO_STORE(name) "_ZNK5velmo4peer5Store" name
VELMO_WRAPPED(SessionResult<uint8_t>, read, VELMO_LINE_END("4readEPKc"), LineEnd*, const char*)
VELMO_WRAPPED(SessionResult<>, read_into, VELMO_LINE_END("9read_intoESt4spanIhLm18446744073709551615EEPKc"), LineEnd*, std::span<uint8_t>, const char*)
VELMO_WRAPPED(SessionResult<>, expect, VELMO_LINE_END("6expectEhPKc"), LineEnd*, uint8_t, const char*)
VELMO_WRAPPED(SessionResult<std::optional<uint8_t>>, peek_within, VELMO_LINE_END("11peek_withinENSt6chrono8durationIlSt5ratioILl1ELl1000000EEEE"), LineEnd*, std::chrono::microseconds)
VELMO_WRAPPED(SessionResult<>, write, VELMO_LINE_END("5writeEhb"), LineEnd*, uint8_t, bool)
VELMO_WRAPPED(bool, holds_name, VELMO_STORE("10holds_nameESt17basic_string_viewIcSt11char_traitsIcEE"), const Store*, std::string_view)
VELMO_WRAPPED(Kept, keep, VELMO_STORE("4keepB5cxx11ERKNS_10RecordViewE"), const Store*, const velmo::RecordView&)
#undef VELMO_WRAPPED
#undef VELMO_LINE_END
#undef VELMO_STORE
// clang-format on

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

SessionResult<std::optional<uint8_t>> wrapped_peek_within(LineEnd* end,
                                                          std::chrono::microseconds wait) {
    if (MemoryDeviceLine* line = MemoryDeviceLine::owning(end)) return line->peek();
    return real_peek_within(end, wait);
}

SessionResult<> wrapped_write(LineEnd* end, uint8_t byte, bool more_follow) {
    if (MemoryDeviceLine* line = MemoryDeviceLine::owning(end)) return line->write(byte);
    return real_write(end, byte, more_follow);
}

bool wrapped_holds_name(const Store* store, std::string_view name) {
    if (MemoryDeviceLine* line = MemoryDeviceLine::owning(store)) return line->holds_name(name);
    return real_holds_name(store, name);
}

Kept wrapped_keep(const Store* store, const velmo::RecordView& record) {
    if (MemoryDeviceLine* line = MemoryDeviceLine::owning(store)) return line->keep(record);
    return real_keep(store, record);
}
