// The virtual device: sessions on the master side of a pseudo-terminal.
#include "virtual_device.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <system_error>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "record_file.hpp"
#include "velmo.h"
#include "wire.hpp"

namespace velmo::peer {

namespace {

using namespace velmo::wire;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often waits look at the stop request and at the line settings.
constexpr milliseconds kSlice{2};
// In Role::Auto, how long after the line was opened an opening byte makes
// the session one of records sent to the device.
constexpr milliseconds kOpeningGrace{50};
// After falling silent, the session ends once the host was quiet this long.
constexpr milliseconds kQuietEnd{300};
// How long a byte written to the master may take to reach the host's queue.
constexpr milliseconds kSettle{20};
// The answer of Fault::UnexpectedAnswer: no exchange has it.
constexpr uint8_t kUnexpectedAnswer = 0x55;

std::system_error system_failure(const char* what) {
    return {errno, std::generic_category(), what};
}

// Why a session ended before its END record.
struct SessionEnd {
    std::string reason;
};
struct Silenced {};
struct StopRequested {};
struct ReopenedLine {};

std::string hex_byte(uint8_t b) {
    static constexpr char kDigits[] = "0123456789abcdef";
    return std::string("0x") + kDigits[b >> 4] + kDigits[b & 15];
}

std::string describe(const Record& r) {
    std::string kind(format_name(r.format));
    const std::string_view type = datatype_name(r.datatype);
    if (!type.empty() && r.datatype != VELMO_DT_BUTYPEA02) kind += "/" + std::string(type);
    return kind + " " + (r.name.empty() ? "(no name)" : r.name) + ", " +
           std::to_string(r.payload.size()) + " bytes";
}

std::vector<uint8_t> generated_block(velmodata& d) {
    velmo_hdr_generate(&d);
    return {d.rawheader, d.rawheader + d.hlength};
}

Record end_record() {
    velmodata d{};
    d.format = VELMO_FMT_END;
    return parse_header(generated_block(d));
}

// A value request: the value block of the name with the request's tag.
Record request_record(const std::string& name) {
    velmodata d{};
    d.format = VELMO_FMT_VAL;
    d.datatype = VELMO_DT_VM;
    d.name = const_cast<char*>(name.c_str());
    std::vector<uint8_t> block = generated_block(d);
    const std::string_view tag = format_name(VELMO_FMT_REQ);
    std::copy(tag.begin(), tag.end(), block.begin());
    block.back() = check_byte({block.data(), block.size() - 1});
    return parse_header(block);
}

// Paces the bytes the device writes at the line speed when asked to. What it
// reads is not paced: the host's side is paced by the host's own line.
class Pacer {
  public:
    explicit Pacer(bool on) : on_(on) {}
    void next_byte() {
        if (!on_) return;
        const auto now = Clock::now();
        if (slot_ > now) std::this_thread::sleep_until(slot_);
        slot_ = std::max(slot_, now) + std::chrono::nanoseconds(kByteTimeNs);
    }

  private:
    bool on_;
    Clock::time_point slot_{};
};

} // namespace

struct VirtualDevice::Impl {
    Options options;
    Log log;
    int master = -1;
    int slave = -1;
    std::string path;
    fs::path store;
    bool own_store = false;
    std::thread thread;
    std::atomic<bool> stop_requested{false};
    std::atomic<std::size_t> sessions{0};
    std::atomic<std::size_t> completed{0};
    std::atomic<std::size_t> bytes{0};
    Pacer pacer{false};

    Impl(Options o, Log l) : options(std::move(o)), log(std::move(l)), pacer(options.pace) {
        open_pty();
        make_store();
    }

    ~Impl() {
        if (master >= 0) close(master);
        if (slave >= 0) close(slave);
        if (own_store) {
            std::error_code ignored;
            fs::remove_all(store, ignored);
        }
    }

    void open_pty() {
        char name[256];
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
            throw system_failure("cannot create a pseudo-terminal");
        }
        path = name;
        termios raw{};
        tcgetattr(slave, &raw);
        cfmakeraw(&raw);
        raw.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
        tcsetattr(slave, TCSANOW, &raw);
        const int flags = fcntl(master, F_GETFL);
        fcntl(master, F_SETFL, flags | O_NONBLOCK);
    }

    void make_store() {
        if (options.store.empty()) {
            std::string pattern = (fs::temp_directory_path() / "velmo-device-XXXXXX").string();
            if (mkdtemp(pattern.data()) == nullptr) {
                throw system_failure("cannot create the device's store");
            }
            store = pattern;
            own_store = true;
            return;
        }
        store = options.store;
        std::error_code error;
        fs::create_directories(store, error);
        if (error || !fs::is_directory(store)) {
            throw std::system_error(error ? error
                                          : std::make_error_code(std::errc::not_a_directory),
                                    "cannot use " + store.string() + " as the device's store");
        }
    }

    void say(const std::string& line) const {
        if (log) log(line);
    }

    // ---- The line ----------------------------------------------------------

    // velmo_open() sets two stop bits; the device clears the flag after it
    // noticed an open.
    bool line_opened() const {
        termios t{};
        return tcgetattr(master, &t) == 0 && (t.c_cflag & CSTOPB) != 0;
    }

    void mark_line_unopened() const {
        termios t{};
        if (tcgetattr(master, &t) != 0) return;
        t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
        tcsetattr(master, TCSANOW, &t);
    }

    void check_stop() const {
        if (stop_requested.load()) throw StopRequested{};
    }

    // One byte within `wait`, or nothing. Inside a session a new open of the
    // line means the host that was there has gone.
    std::optional<uint8_t> read_within(milliseconds wait, bool in_session) {
        const auto deadline = Clock::now() + wait;
        for (;;) {
            check_stop();
            if (in_session && line_opened()) throw ReopenedLine{};
            uint8_t b;
            const ssize_t n = read(master, &b, 1);
            if (n == 1) {
                bytes.fetch_add(1);
                if (options.on_byte) options.on_byte(false, b);
                return b;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR &&
                errno != EIO) {
                throw SessionEnd{std::string("the line failed: ") + std::strerror(errno)};
            }
            const auto now = Clock::now();
            if (now >= deadline) return std::nullopt;
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - now);
            pollfd p{master, POLLIN, 0};
            poll(&p, 1, static_cast<int>(std::min(left, kSlice).count()) + 1);
            if (p.revents & (POLLHUP | POLLERR)) std::this_thread::sleep_for(kSlice);
        }
    }

    uint8_t read_byte(const char* what) {
        const std::optional<uint8_t> b = read_within(options.wait, true);
        if (!b) throw SessionEnd{std::string("the host fell silent waiting for ") + what};
        return *b;
    }

    std::vector<uint8_t> read_bytes(std::size_t count, const char* what) {
        std::vector<uint8_t> out;
        out.reserve(count);
        while (out.size() < count) out.push_back(read_byte(what));
        return out;
    }

    void write_byte(uint8_t b) {
        if (options.fault == Fault::FallSilent && bytes.load() >= options.silent_after) {
            throw Silenced{};
        }
        pacer.next_byte();
        const auto deadline = Clock::now() + options.wait;
        for (;;) {
            check_stop();
            const ssize_t n = write(master, &b, 1);
            if (n == 1) {
                if (options.on_byte) options.on_byte(true, b);
                break;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                throw SessionEnd{std::string("the line failed: ") + std::strerror(errno)};
            }
            if (Clock::now() >= deadline) throw SessionEnd{"the host stopped reading"};
            pollfd p{master, POLLOUT, 0};
            poll(&p, 1, static_cast<int>(kSlice.count()));
        }
        bytes.fetch_add(1);
    }

    void write_bytes(std::span<const uint8_t> out) {
        for (const uint8_t b : out) write_byte(b);
    }

    void expect(uint8_t wanted, const char* what) {
        const uint8_t b = read_byte(what);
        if (b != wanted) {
            throw SessionEnd{std::string("the host sent ") + hex_byte(b) + " instead of " + what};
        }
    }

    // After falling silent: discard what comes until the host is quiet.
    void discard_until_quiet() {
        say("fell silent after " + std::to_string(bytes.load()) + " bytes");
        try {
            while (read_within(kQuietEnd, true)) {
            }
        } catch (const ReopenedLine&) {
        }
    }

    // ---- The store ---------------------------------------------------------

    std::vector<fs::path> store_files() const {
        std::vector<fs::path> files;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(store, error)) {
            const std::string name = entry.path().filename().string();
            if (entry.is_regular_file() && !name.starts_with(".")) files.push_back(entry.path());
        }
        std::sort(files.begin(), files.end());
        return files;
    }

    std::vector<std::pair<fs::path, Record>> stored_records() const {
        std::vector<std::pair<fs::path, Record>> records;
        for (const fs::path& file : store_files()) {
            try {
                records.emplace_back(file, read_record_file(file));
            } catch (const RecordError& e) {
                say(std::string("ignored ") + e.what());
            }
        }
        return records;
    }

    bool store_has_name(const std::string& name) const {
        for (const auto& [file, record] : stored_records()) {
            if (record.name == name) return true;
        }
        return false;
    }

    // A record replaces every stored record of its name.
    void keep(const Record& record) const {
        const fs::path target = store / record_file_name(record);
        for (const auto& [file, stored] : stored_records()) {
            std::error_code ignored;
            if (stored.name == record.name && file != target) fs::remove(file, ignored);
        }
        write_record_file(target, record, true);
        say("received " + describe(record));
    }

    // ---- Records sent to the device ----------------------------------------

    std::optional<uint8_t> header_fault() const {
        switch (options.fault) {
        case Fault::RefuseHeader:
            return kNak;
        case Fault::MemoryFull:
            return kMemFull;
        case Fault::ReportError:
            return kError;
        case Fault::UnexpectedAnswer:
            return kUnexpectedAnswer;
        default:
            return std::nullopt;
        }
    }

    std::vector<uint8_t> read_header_block() {
        std::vector<uint8_t> block =
            read_bytes(static_cast<std::size_t>(kClassifyAtIndex) + 1, "a header block");
        velmodata d{};
        std::copy(block.begin(), block.end(), d.rawheader);
        velmo_hdr_get_format(&d);
        const std::vector<uint8_t> rest =
            read_bytes(static_cast<std::size_t>(d.hlength) - block.size(), "a header block");
        block.insert(block.end(), rest.begin(), rest.end());
        return block;
    }

    // Asks whether to replace the stored record; true when the host confirms.
    bool host_confirms(const Record& record) {
        write_byte(kConfirm);
        const uint8_t answer = read_byte("the answer to the question whether to replace");
        if (answer != kAck && answer != kNak) {
            throw SessionEnd{"the host answered the question with " + hex_byte(answer)};
        }
        write_byte(kAck);
        say(std::string(answer == kAck ? "replacing " : "kept the stored ") + record.name);
        return answer == kAck;
    }

    void take_payload(Record& record) {
        write_byte(kAck);
        expect(kStartMark, "the payload's start mark");
        record.payload = read_bytes(record.length, "payload bytes");
        const uint8_t check = read_byte("the check byte");
        const bool right =
            check == check_byte(record.payload) && options.fault != Fault::CorruptCheck;
        write_byte(right ? kAck : kError);
        if (right) {
            keep(record);
        } else {
            say("check byte wrong for " + describe(record) + "; answered '+'");
        }
    }

    // Takes one record; false at the END record.
    bool take_record() {
        const uint8_t first = read_byte("the next record");
        if (first != kStartMark) {
            throw SessionEnd{"the host sent " + hex_byte(first) + " instead of a start mark"};
        }
        Record record;
        try {
            record = parse_header(read_header_block());
        } catch (const RecordError& e) {
            throw SessionEnd{std::string("a header block it cannot read: ") + e.what()};
        }
        if (record.is_end()) {
            write_byte(kNul);
            return false;
        }
        if (const std::optional<uint8_t> fault = header_fault()) {
            write_byte(*fault);
            say("answered the header of " + record.name + " with " + hex_byte(*fault));
            return true;
        }
        if (options.ask_overwrite && store_has_name(record.name) && !host_confirms(record)) {
            return true;
        }
        if (record.length > kMaxPayload) {
            write_byte(kMemFull);
            say("no room for " + std::to_string(record.length) + " bytes of " + record.name);
            return true;
        }
        if (record.length == 0) {
            write_byte(kNul);
            keep(record);
            return true;
        }
        take_payload(record);
        return true;
    }

    bool receive_session(uint8_t opening) {
        say(opening == kAck ? "receiving (interactive mode)" : "receiving");
        write_byte(kDc3);
        while (take_record()) {
        }
        return true;
    }

    // ---- Records sent by the device ----------------------------------------

    std::vector<Record> records_to_send() const {
        std::vector<Record> records;
        if (!options.request.empty()) {
            records.push_back(request_record(options.request));
            return records;
        }
        for (auto& [file, record] : stored_records()) {
            if (!record.is_end()) records.push_back(std::move(record));
        }
        return records;
    }

    void write_payload(const Record& record) {
        write_byte(kStartMark);
        for (std::size_t i = 0; i < record.payload.size(); ++i) {
            write_byte(record.payload[i]);
            if (has_exchange_after(record.format, record.datatype, record.header[1],
                                   static_cast<int32_t>(i))) {
                write_byte(kExchangeAsk);
                expect(kAck, "ACK inside the payload");
                write_byte(kExchangeResume);
            }
        }
        uint8_t check = check_byte(record.payload);
        if (options.fault == Fault::CorruptCheck) check = static_cast<uint8_t>(check + 1);
        write_byte(check);
        expect(kAck, "ACK after the check byte");
    }

    void send_record(const Record& record) {
        write_byte(kStartMark);
        write_bytes(record.header);
        if (record.is_request()) {
            say("sent a request for " + record.name);
            return;
        }
        const uint8_t answer = read_byte("the answer to a header block");
        if (answer == kAck && !record.payload.empty()) {
            write_payload(record);
        } else if (answer != kNul && answer != kAck) {
            throw SessionEnd{"the host answered the header of " + record.name + " with " +
                             hex_byte(answer)};
        }
        if (!record.is_end()) say("sent " + describe(record));
    }

    bool send_session() {
        const std::vector<Record> records = records_to_send();
        const bool interactive =
            options.interactive || std::any_of(records.begin(), records.end(),
                                               [](const Record& r) { return r.is_single_value(); });
        say(interactive ? "sending (interactive mode)" : "sending");
        write_byte(interactive ? kNak : kSyn);
        expect(kDc3, "DC3 after the opening byte");
        for (const Record& record : records) send_record(record);
        send_record(end_record());
        return true;
    }

    // ---- Serving -----------------------------------------------------------

    template <class Session> void run_session(Session session) {
        bytes.store(0);
        bool done = false;
        try {
            done = session();
        } catch (const SessionEnd& end) {
            say("session ended: " + end.reason);
        } catch (const Silenced&) {
            discard_until_quiet();
        } catch (const ReopenedLine&) {
            say("session ended: the host opened the line anew");
        } catch (const RecordError& e) {
            say(std::string("session ended: ") + e.what());
        }
        if (done) {
            completed.fetch_add(1);
            say("session complete");
        }
        sessions.fetch_add(1);
    }

    bool is_opening(uint8_t b) const { return b == kSyn || b == kAck; }

    // Waits for the next session and plays it.
    void next_session() {
        const std::optional<uint8_t> b = read_within(kSlice, false);
        if (b) {
            if (options.role != Role::Send && is_opening(*b)) {
                mark_line_unopened();
                run_session([&] { return receive_session(*b); });
            } else {
                say("ignored " + hex_byte(*b) + " between sessions");
            }
            return;
        }
        if (options.role == Role::Receive || !line_opened()) return;
        mark_line_unopened();
        if (options.role == Role::Auto) {
            const std::optional<uint8_t> opening = read_within(kOpeningGrace, false);
            if (opening && is_opening(*opening)) {
                run_session([&] { return receive_session(*opening); });
                return;
            }
            if (opening) say("ignored " + hex_byte(*opening) + " between sessions");
        }
        run_session([&] { return send_session(); });
    }

    // What the device wrote and the host has not read yet waits in the
    // slave's input queue; closing the master would drop it, so the device
    // lets the host take it first, for at most one wait. A byte written to
    // the master reaches that queue a moment later, hence the settling time.
    void let_host_read_the_rest() const {
        const auto until = Clock::now() + options.wait;
        std::this_thread::sleep_for(kSettle);
        int pending = 0;
        while (ioctl(slave, FIONREAD, &pending) == 0 && pending > 0 && Clock::now() < until &&
               !stop_requested.load()) {
            std::this_thread::sleep_for(kSlice);
        }
    }

    void serve(std::size_t max_sessions) {
        try {
            while (max_sessions == 0 || sessions.load() < max_sessions) next_session();
            let_host_read_the_rest();
        } catch (const StopRequested&) {
        }
    }
};

VirtualDevice::VirtualDevice(Options options, Log log)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(log))) {}

VirtualDevice::~VirtualDevice() { stop(); }

const std::string& VirtualDevice::path() const { return impl_->path; }
const std::filesystem::path& VirtualDevice::store() const { return impl_->store; }

void VirtualDevice::serve(std::size_t max_sessions) { impl_->serve(max_sessions); }

void VirtualDevice::start(std::size_t max_sessions) {
    stop();
    impl_->stop_requested.store(false);
    impl_->thread = std::thread([this, max_sessions] { impl_->serve(max_sessions); });
}

void VirtualDevice::request_stop() noexcept { impl_->stop_requested.store(true); }

void VirtualDevice::stop() {
    request_stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::size_t VirtualDevice::sessions() const { return impl_->sessions.load(); }
std::size_t VirtualDevice::completed_sessions() const { return impl_->completed.load(); }
std::size_t VirtualDevice::session_bytes() const { return impl_->bytes.load(); }

bool VirtualDevice::wait_for_sessions(std::size_t count, std::chrono::milliseconds deadline) const {
    const auto until = Clock::now() + deadline;
    while (impl_->sessions.load() < count) {
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(kSlice);
    }
    return true;
}

} // namespace velmo::peer
