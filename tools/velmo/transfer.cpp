// velmo send and velmo receive: records over the line through the library.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>
#include <vector>

#include "cli.hpp"
#include "device_set.hpp"
#include "hardware_line.hpp"
#include "json.hpp"
#include "kinds.hpp"
#include "many_devices.hpp"
#include "messages.hpp"
#include "record_file.hpp"
#include "stdin_unreadable.hpp"
#include "terminal.hpp"
#include "transfer_output.hpp"
#include "velmo.hpp"
#include "wire.hpp"

namespace velmo::tool {

namespace {

using velmo::records::RecordFileError;
namespace fs = std::filesystem;

// Whole values a single-value payload carries exactly.
constexpr double kLargestValue = 2559;
constexpr std::size_t kLargestText = 0xFFFF - 2; // the size field holds the length plus 2

constexpr const char* kSendUsage = R"(usage: velmo send DEVICE FILE...
       velmo send DEVICE --text NAME FILE|- [--value NAME=NUMBER...]
       velmo send DEVICE --value NAME=NUMBER...
       velmo send -D DEVICE -D DEVICE... | --all | 'PATTERN'  FILE...

Sends record files (as velmo receive writes them), or FILE's bytes as a text
record NAME, or single values in interactive mode, then an END record.

  --text NAME          send FILE's bytes (stdin's for -) as a text record of
                       that name; a file that is no record file goes this way
  --value NAME=NUMBER  send a single value, a whole number from 0 to 2559
  -t, --timeout TENTHS wait for each answer this long (1 to 255, default 50)
  -y, --yes / -n, --no answer the device's question whether to replace a
                       record it already has; without them it is asked
  -q, --quiet          no progress bar, no messages but errors
  --json               print one JSON object per record on stdout: name,
                       kind, length and sent (false: the device kept its own)
  --trace FILE         write every byte on the line, time-stamped and decoded,
                       into FILE (one device only)
  -D, --device DEVICE  the device; then every operand is a FILE, as when
                       VELMO_DEVICE names the device. Give it again for each
                       further device
  --all                every serial port velmo ports lists, by its stable name

Several devices: -D more than once, a DEVICE with a pattern (quoted, as
'/dev/serial/by-id/*': velmo expands it) or --all send the same records to
each device at once. On a terminal a line per device shows its progress; at
the end a table gives each device's result, records and time, and --json
prints one object per device (device, name, result, exit_code, message,
seconds, records) in place of one per record. A failure on one device leaves
the others going. The device's question whether to replace a record is
answered no, unless --yes. Exit 0 when every device succeeded, else 1.
)";

constexpr const char* kReceiveUsage =
    R"(usage: velmo receive DEVICE [--dir DIR] [--force] [--wait|--no-wait] [--json]
       velmo receive -D DEVICE -D DEVICE... | --all | 'PATTERN'  [--dir DIR] ...

Receives records until the END record and writes each as a record file
DIR/NAME.kind (header block then payload). A single value is also printed
as NAME = VALUE. Existing files are kept unless --force is given.

  -d, --dir DIR        where to write the records (default: .), made with its
                       parents when missing, before anything is received
  -f, --force          replace files that already exist
  --wait               wait for the device's first byte without limit, saying
                       so; the default when stderr is a terminal. After the
                       first byte each byte is awaited for the time-out.
  --no-wait            wait for the first byte only for the time-out
  --json               print one JSON object per record on stdout, instead of
                       NAME = VALUE: name, kind, length, file (null when not
                       written), check ("ok", "damaged" or "none" without a
                       payload) and, for a single value, value
  -t, --timeout TENTHS wait for each byte this long (1 to 255, default 50)
  -q, --quiet          no progress bar, no messages but errors
  --trace FILE         write every byte on the line, time-stamped and decoded,
                       into FILE (one device only)
  -D, --device DEVICE  the device, in place of the operand or VELMO_DEVICE.
                       Give it again for each further device
  --all                every serial port velmo ports lists, by its stable name

Several devices: -D more than once, a DEVICE with a pattern (quoted, as
'/dev/serial/by-id/*': velmo expands it) or --all receive from each device at
once, into a folder of its own, DIR/NAME: NAME is the port's stable name
(its /dev/serial/by-id name, else the node's name; HOST_PORT for a device on
another machine). On a terminal a line per device shows its progress; at the
end a table gives each device's result, records and time, and --json prints
one object per device (device, name, result, exit_code, message, seconds,
dir, records: the objects above) in place of one per record. A failure on one
device leaves the others going. Exit 0 when every device succeeded, else 1.
)";

const std::vector<OptionRule> kTransferOptions = {
    {"timeout", true, 't'}, {"quiet", false, 'q'}, {"trace", true},
    {"json", false},        {"all", false},        {"help", false, 'h'},
};

std::vector<OptionRule> with(std::vector<OptionRule> more) {
    more.insert(more.end(), kTransferOptions.begin(), kTransferOptions.end());
    return more;
}

// ---- Following a transfer ----------------------------------------------------

using Clock = std::chrono::steady_clock;

// What the status callable of one transfer works with.
struct Transfer {
    explicit Transfer(TransferOutput& to) : out(to) {}
    TransferOutput& out;
    bool declined = false;
    // The record kept last, when it had a payload; empty once another began.
    std::string kept_last;
    // When the library last moved a byte, or the call began: the read that
    // fails next started after that.
    Clock::time_point last_seen = Clock::now();
    void starting() { last_seen = Clock::now(); }
};

bool answer_confirmation(RecordView record, Transfer& t) {
    const bool replace = t.out.replace(record);
    t.declined = !replace;
    return replace;
}

// The library stores the payload's check byte as it comes and leaves crc as
// it was when none comes. Once the payload is in, crc is set to a value its
// own check byte is not, so that a check byte that never came reads as wrong.
void expect_check_byte(RecordView record) {
    if (record.status() == Status::receiving_data &&
        static_cast<uint32_t>(record.transmitted()) == record.length()) {
        record.get()->crc = static_cast<uint8_t>(~velmo::payload_check_byte(record.payload()));
    }
}

// The status callable of a transfer: the progress, Ctrl-C (which stops at
// the next byte, or declines a confirmation) and the device's question.
auto following(Transfer& t) {
    return [&t](RecordView record) -> bool {
        if (record.status() == Status::confirm) {
            const bool confirmed = !interrupted() && answer_confirmation(record, t);
            t.starting();
            return confirmed;
        }
        t.last_seen = Clock::now();
        expect_check_byte(record);
        t.out.progress(record);
        return interrupted();
    };
}

// "waiting for the device..." while the tool waits without limit: on a
// terminal a line that goes when the first byte comes, elsewhere a message.
class WaitNotice {
  public:
    explicit WaitNotice(const Reporter& report)
        : shown_(!report.quiet), terminal_(isatty(STDERR_FILENO) == 1) {
        if (!shown_) return;
        std::fprintf(stderr, "waiting for the device\u2026 (Ctrl-C to stop)%s",
                     terminal_ ? "" : "\n");
        std::fflush(stderr);
    }
    ~WaitNotice() {
        if (!shown_ || !terminal_) return;
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
    }
    WaitNotice(const WaitNotice&) = delete;
    WaitNotice& operator=(const WaitNotice&) = delete;

  private:
    bool shown_;
    bool terminal_;
};

// One device: the progress bar, the messages and the device's question on
// the terminal, and --json on stdout as the records come.
class OneDevice final : public TransferOutput {
  public:
    OneDevice(bool quiet, Confirm confirm, bool json)
        : progress_(progress_wanted(quiet)), report_{quiet}, confirm_(confirm), json_(json) {}

    void progress(RecordView record) override { progress_.update(record); }
    void record_ended() override { progress_.finish(); }
    bool replace(RecordView record) override {
        if (confirm_ != Confirm::Ask) return confirm_ == Confirm::Yes;
        progress_.finish();
        return ask_yes_no("the device already has " + kinds::shown_name(record.name()) +
                          ": replace it?");
    }
    void waiting(bool waiting) override {
        if (waiting) {
            notice_.emplace(report_);
        } else {
            notice_.reset();
        }
    }
    void say(const std::string& line) override { report_.say(line); }
    void warn(const std::string& message) override { print_error(message); }
    void sent(RecordView record, bool replaced) override {
        if (json_) print_json(sent_json(record, replaced));
    }
    void received(RecordView record, const std::optional<fs::path>& file) override {
        if (json_) print_json(received_json(record, file));
    }
    void value(RecordView record, double number) override {
        if (json_) return;
        std::printf("%s = %g\n", kinds::visible(record.name()).c_str(), number);
        std::fflush(stdout);
    }

  private:
    static void print_json(const std::string& line) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }
    Progress progress_;
    Reporter report_;
    Confirm confirm_;
    bool json_;
    std::optional<WaitNotice> notice_;
};

// A wait without limit, told for as long as this lives.
class Waiting {
  public:
    explicit Waiting(TransferOutput& out) : out_(out) { out_.waiting(true); }
    ~Waiting() { out_.waiting(false); }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

  private:
    TransferOutput& out_;
};

// ---- The line --------------------------------------------------------------

// A failed transfer: a byte that did not come is told by its class (the
// device went away, or it is silent); anything else by its status.
[[noreturn]] void fail_on(HardwareLine& line, Status status, const std::string& message,
                          Direction direction) {
    line.check_connection();
    if (status == Status::io_error) {
        throw LineFailure(line.missing_byte(direction == Direction::Send));
    }
    line.note_failure(message);
    throw Failure(message);
}

void stop_if_interrupted(const std::string& message) {
    if (interrupted()) throw Interrupted{message};
}

// The line's timer ends a read after its time-out without a byte, give or
// take a tick of the clock it counts in.
constexpr auto kTimerTick = std::chrono::milliseconds(20);
constexpr auto kTenth = std::chrono::milliseconds(100);

// Whether a read that delivered no byte ended before the line's time-out
// ran out since `t` last saw the line move: it did not time out, so a byte
// came, and it was not the one due. (An interruption and a lost line end a
// read early too; they are told first.)
bool ended_before_the_time_out(const HardwareLine& line, const Transfer& t) {
    const auto waited = Clock::now() - t.last_seen;
    return waited + kTimerTick < kTenth * line.timeout();
}

// A failed receive: a byte that did not come is told by its class (the
// device went away, or it is silent), a byte that came out of place as
// such, anything else by its status.
[[noreturn]] void fail_receiving(HardwareLine& line, Status status, RecordView in,
                                 const Transfer& t) {
    line.check_connection();
    // Until a header block has begun, the record has no name to be told by.
    const std::string record = in.hlength() == 0 ? "the next record" : kinds::shown_name(in.name());
    if (status == Status::io_error) {
        if (std::optional<hardware::Problem> gone = line.lost_line()) throw LineFailure(*gone);
        if (!ended_before_the_time_out(line, t)) throw LineFailure(line.missing_byte(false));
        const std::string message = out_of_place(record);
        if (in.hlength() == 0 && !t.kept_last.empty()) t.out.warn(may_have_slipped(t.kept_last));
        line.note_failure(message);
        throw Failure(message);
    }
    const std::string message = receive_failure(status, record, in.length());
    line.note_failure(message);
    throw Failure(message);
}

// ---- Records -----------------------------------------------------------------

bool is_single_value(RecordView r) {
    return r.format() == VELMO_FMT_VAL && r.datatype() == VELMO_DT_VM;
}

std::string shown(RecordView r) { return kinds::shown_name(r.name()); }

std::string summary(RecordView r) {
    return shown(r) + " (" + kinds::kind_label(r.format(), r.datatype()) + ", " +
           std::to_string(r.payload().size()) + " bytes)";
}

std::string record_name(const std::string& name) {
    if (name.empty() || name.size() > velmo::wire::kNameChars) {
        throw UsageError("a record name has 1 to 8 characters, not '" + name + "'");
    }
    for (const char c : name) {
        if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7E) {
            throw UsageError("a record name holds printable characters without blanks, not '" +
                             name + "'");
        }
    }
    return name;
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
    const std::vector<uint8_t> text = read_file(file);
    const std::string shown_file = file == kStdio ? "stdin" : file;
    if (text.size() > kLargestText) {
        throw Failure(shown_file + " holds " + std::to_string(text.size()) +
                      " bytes; a text record holds at most " + std::to_string(kLargestText));
    }
    return Record::text(name, text);
}

double value_number(const std::string& text, const std::string& option) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !std::isfinite(value) || value < 0 ||
        value > kLargestValue || value != std::floor(value)) {
        throw UsageError("--value " + option + ": a single value is a whole number from 0 to 2559");
    }
    return value;
}

Record value_record(const std::string& option) {
    const std::size_t equals = option.find('=');
    if (equals == std::string::npos)
        throw UsageError("--value wants NAME=NUMBER, not '" + option + "'");
    const std::string name = record_name(option.substr(0, equals));
    return Record::single_value(name, value_number(option.substr(equals + 1), option));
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
    try {
        Record record = read_record_operand(file);
        if (record.format() == VELMO_FMT_END) {
            throw Failure(file + " is an END record; send ends with one itself");
        }
        return record;
    } catch (const RecordFileError& e) {
        stop_if_interrupted("interrupted before anything was sent");
        if (!could_go_as_text(file, e)) throw Failure(e.what());
        throw Failure(std::string(e.what()) + "; to send its bytes as a text record, give " +
                      "--text NAME " + file);
    }
}

std::vector<Record> records_to_send(const Arguments& a, const std::vector<std::string>& files) {
    std::vector<Record> records;
    if (const std::optional<std::string> text = a.last("text")) {
        if (a.all("text").size() > 1 || files.size() != 1) {
            throw UsageError("--text NAME takes exactly one FILE");
        }
        records.push_back(text_record(record_name(*text), files[0]));
    } else {
        for (const std::string& file : files) records.push_back(record_from_file(file));
    }
    for (const std::string& value : a.all("value")) records.push_back(value_record(value));
    if (records.empty())
        throw UsageError("send needs a FILE, --text NAME FILE or --value NAME=NUMBER");
    return records;
}

Record copy_of(const Record& r) {
    if (r.hlength() > 0) {
        return velmo::records::parse_record(velmo::records::record_file_bytes(r));
    }
    // A record made from the command line, whose block the library builds.
    Record copy;
    copy.set_format(r.format());
    copy.set_datatype(r.datatype());
    copy.set_interactive(r.interactive());
    copy.set_name(r.name());
    copy.set_payload(r.payload());
    return copy;
}

// Records of a device's own: the library writes into a record as it sends it.
std::vector<Record> copies_of(const std::vector<Record>& records) {
    std::vector<Record> copies;
    for (const Record& r : records) copies.push_back(copy_of(r));
    return copies;
}

// ---- Sending ---------------------------------------------------------------

// A record file's block goes out as the file holds it; the library builds
// the block of a record made from the command line.
Result<void> send_record(velmo::Line& line, Record& record, Transfer& t) {
    t.declined = false;
    const Result<void> sent = record.hlength() > 0 ? line.send_block(record, following(t))
                                                   : line.send(record, following(t));
    t.out.record_ended();
    return sent;
}

void send_end(HardwareLine& hardware, Transfer& t) {
    Record end;
    end.set_format(VELMO_FMT_END);
    const Result<void> sent = hardware.line().send(end, following(t));
    if (!sent) {
        stop_if_interrupted("interrupted before the END record went out");
        fail_on(hardware, sent.error(),
                transfer_failure(sent.error(), Direction::Send, "the END record"), Direction::Send);
    }
}

// The device answered the header block with 0x00, which ends a record of
// no data, though this one has data.
bool payload_left_behind(RecordView r) {
    return r.length() > 0 && static_cast<uint32_t>(r.transmitted()) != r.length();
}

struct SendSettings {
    uint32_t timeout;
    bool interactive;
    std::string trace; // empty: none
};

SendSettings send_settings(const Arguments& a, const std::vector<Record>& records) {
    const bool interactive = std::any_of(records.begin(), records.end(),
                                         [](const Record& r) { return is_single_value(r); });
    return {timeout_option(a, kDefaultTimeout, kMaxTimeout), interactive,
            a.last("trace").value_or("")};
}

// Sends `records`, then the END record, to `device`; throws as it fails.
void send_records(const std::string& device, std::vector<Record>& records, const SendSettings& s,
                  TransferOutput& out) {
    Transfer t(out);
    HardwareLine hardware(device, s.timeout, s.trace, "send");
    velmo::Line& line = hardware.line();
    const Result<void> opened =
        line.handshake_send(s.interactive ? Mode::interactive : Mode::normal);
    stop_if_interrupted("interrupted before anything was sent");
    if (!opened) {
        fail_on(hardware, opened.error(), handshake_failure(opened.error(), Direction::Send),
                Direction::Send);
    }
    for (Record& r : records) {
        const Result<void> sent = send_record(line, r, t);
        stop_if_interrupted("interrupted: " + shown(r) + " was not sent completely");
        if (sent && payload_left_behind(r)) {
            const std::string message = "sending " + shown(r) +
                                        ": the device ended the record after its header block " +
                                        "without taking its data; send it again";
            hardware.note_failure(message);
            throw Failure(message);
        }
        if (sent) {
            out.say("sent " + summary(r));
            out.sent(r, true);
        } else if (sent.error() == Status::cancelled && t.declined) {
            out.say("kept the device's " + shown(r) + "; it was not replaced");
            out.sent(r, false);
        } else {
            fail_on(hardware, sent.error(),
                    transfer_failure(sent.error(), Direction::Send, shown(r)), Direction::Send);
        }
    }
    send_end(hardware, t);
}

int send_all(const Arguments& a) {
    if (a.operands.empty()) throw UsageError("send needs a DEVICE");
    std::vector<Record> records = records_to_send(a, {a.operands.begin() + 1, a.operands.end()});
    const SendSettings s = send_settings(a, records);
    OneDevice out(a.has("quiet"), confirm_option(a), a.has("json"));
    send_records(a.operands[0], records, s, out);
    return kExitOk;
}

// ---- Receiving -------------------------------------------------------------

struct ReceiveSettings {
    fs::path dir;
    bool force;
    uint32_t timeout;
    bool wait;
    std::string trace; // empty: none
};

// The last byte of a 49-byte block is its check byte: the block sums to 0
// mod 256. Blocks the library generates carry one; a device's blocks may not,
// and the library does not check received ones, so a block that does not add
// up is kept with a warning rather than refused.
bool header_adds_up(RecordView r) { return velmo::wire::block_adds_up(r.rawheader()); }

// Writes one received record into its file; the file, or nullopt when the
// record could not be kept (the reason is told).
std::optional<fs::path> write_received(RecordView r, const ReceiveSettings& s,
                                       TransferOutput& out) {
    if (r.format() == 0) {
        throw Failure("the device sent a record that cannot be kept: its header block matches no "
                      "kind of record");
    }
    if (check_verdict(r) == "damaged") {
        out.warn("the check byte of " + shown(r) +
                 " does not match its data: it was damaged on the line; nothing was "
                 "written, send it again");
        return std::nullopt;
    }
    const fs::path file = s.dir / velmo::records::record_file_name(r);
    try {
        velmo::records::write_record_file(file, r, s.force);
    } catch (const RecordFileError& e) {
        // Only an existing file is the reason --force would help with.
        std::error_code error;
        const bool exists = !s.force && fs::exists(file, error);
        out.warn(std::string(e.what()) + (exists ? "; use --force to replace it" : ""));
        return std::nullopt;
    }
    return file;
}

// Keeps one received record and tells it; false when it could not be kept.
bool keep_record(RecordView r, const ReceiveSettings& s, TransferOutput& out) {
    const std::optional<fs::path> file = write_received(r, s, out);
    out.received(r, file);
    if (!file) return false;
    if (r.format() == VELMO_FMT_REQ) {
        out.say("the device asks for the value of " + shown(r) + " (written to " + file->string() +
                ")");
    } else {
        out.say("received " + summary(r) + " into " + file->string());
    }
    if (!header_adds_up(r)) {
        out.warn("warning: the header block of " + shown(r) +
                 " does not add up to its check byte: it may have been damaged on the line "
                 "(or the device leaves that byte out); kept as " +
                 file->string() + ", check it or receive it again");
    }
    if (const std::optional<double> value = r.value()) out.value(r, *value);
    return true;
}

// The directory records go into, made like mkdir -p; a bad one fails here,
// before the line is opened.
fs::path prepared_directory(const fs::path& dir) {
    std::error_code error;
    if (fs::exists(dir, error) && !fs::is_directory(dir, error)) {
        throw Failure("cannot write into " + dir.string() + ": it is not a directory");
    }
    fs::create_directories(dir, error);
    if (error) {
        throw Failure("cannot make the directory " + dir.string() + ": " + error.message());
    }
    if (access(dir.c_str(), W_OK | X_OK) != 0) {
        throw Failure("cannot write into " + dir.string() + ": " + std::strerror(errno));
    }
    return dir;
}

bool wait_wanted(const Arguments& a) {
    if (a.has("wait") && a.has("no-wait")) {
        throw UsageError("--wait and --no-wait exclude each other");
    }
    if (a.has("wait")) return true;
    if (a.has("no-wait")) return false;
    return isatty(STDERR_FILENO) == 1;
}

ReceiveSettings receive_settings(const Arguments& a) {
    const uint32_t timeout = timeout_option(a, kDefaultTimeout, kMaxTimeout);
    const bool wait = wait_wanted(a);
    return {prepared_directory(a.last("dir").value_or(".")), a.has("force"), timeout, wait,
            a.last("trace").value_or("")};
}

// The receiving side's opening bytes and the mode each opens. A device opens
// interactive mode with NAK, and velmo_handshake_receive() takes no other
// byte for it; another host sending single values opens it with ACK, as a
// sending side does. So that both are taken, the tool reads the opening
// byte itself and answers it as the library would.
struct Opening {
    uint8_t byte;
    Mode mode;
};
constexpr Opening kOpenings[] = {
    {velmo::wire::kSyn, Mode::normal},
    {velmo::wire::kNak, Mode::interactive},
    {velmo::wire::kAck, Mode::interactive},
};

std::optional<Mode> mode_opened_by(uint8_t byte) {
    for (const Opening& opening : kOpenings) {
        if (opening.byte == byte) return opening.mode;
    }
    return std::nullopt;
}

// Waits for the opening byte (without limit when asked), reads it with the
// line's time-out and answers DC3; the line then has the mode it opened.
void open_to_receive(HardwareLine& hardware, const ReceiveSettings& s, TransferOutput& out) {
    if (s.wait) {
        const Waiting notice(out);
        hardware.wait_for_a_byte();
    }
    stop_if_interrupted("interrupted before anything was received");
    const int fd = hardware.line().fd();
    uint8_t opening = 0;
    const bool came = read(fd, &opening, 1) == 1;
    stop_if_interrupted("interrupted before anything was received");
    if (!came) throw LineFailure(hardware.missing_byte(false));
    const std::optional<Mode> mode = mode_opened_by(opening);
    if (!mode) {
        hardware.check_connection();
        const std::string message = handshake_failure(Status::handshake_failed, Direction::Receive);
        hardware.note_failure(message);
        throw Failure(message);
    }
    [[maybe_unused]] const ssize_t answered = write(fd, &velmo::wire::kDc3, 1);
    hardware.line().set_mode(*mode);
}

// Receives records from `device` until the END record; false when one could
// not be kept. Throws as it fails.
bool receive_records(const std::string& device, const ReceiveSettings& s, TransferOutput& out) {
    Transfer t(out);
    HardwareLine hardware(device, s.timeout, s.trace, "receive");
    velmo::Line& line = hardware.line();
    open_to_receive(hardware, s, out);
    bool all_kept = true;
    Record in;
    for (;;) {
        stop_if_interrupted("interrupted; nothing more was written");
        t.starting();
        const Result<void> got = line.receive(in, following(t));
        t.out.record_ended();
        stop_if_interrupted("interrupted: " + shown(in) +
                            " was not received; nothing of it was written");
        if (!got) fail_receiving(hardware, got.error(), in, t);
        if (in.format() == VELMO_FMT_END) break;
        const bool kept = keep_record(in, s, out);
        t.kept_last = kept && in.length() > 0 ? shown(in) : "";
        all_kept = kept && all_kept;
    }
    return all_kept;
}

int receive_all(const Arguments& a) {
    if (a.operands.size() != 1) throw UsageError("receive needs exactly one DEVICE");
    const ReceiveSettings s = receive_settings(a);
    OneDevice out(a.has("quiet"), Confirm::No, a.has("json"));
    return receive_records(a.operands[0], s, out) ? kExitOk : kExitFailed;
}

// ---- Several devices -----------------------------------------------------------

void one_trace_at_most(const Arguments& a) {
    if (a.has("trace")) throw UsageError("--trace watches one device: give a single DEVICE");
}

// Each device of the set with its stable name; `dir` empty: no folders.
std::vector<DeviceTarget> targets_of(const Arguments& a, const fs::path& dir) {
    const std::vector<std::string> devices = devices_of_the_set(a);
    const std::vector<std::string> names = folder_names(devices);
    std::vector<DeviceTarget> targets;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        targets.push_back({devices[i], names[i], dir.empty() ? fs::path() : dir / names[i]});
    }
    return targets;
}

int send_to_each(const Arguments& a) {
    one_trace_at_most(a);
    const std::vector<Record> records = records_to_send(a, operands_after_the_devices(a));
    const SendSettings s = send_settings(a, records);
    const SetSettings set{Direction::Send, a.has("quiet"), a.has("json"),
                          confirm_option(a) == Confirm::Yes};
    const std::vector<DeviceTarget> targets = targets_of(a, {});
    return run_on_every_device(targets, set, [&](const DeviceTarget& target, TransferOutput& out) {
        std::vector<Record> own = copies_of(records);
        send_records(target.device, own, s, out);
        return true;
    });
}

int receive_from_each(const Arguments& a) {
    one_trace_at_most(a);
    if (const std::vector<std::string> extra = operands_after_the_devices(a); !extra.empty()) {
        throw UsageError("receive takes no operand besides the DEVICE, not '" + extra[0] + "'");
    }
    const ReceiveSettings base = receive_settings(a);
    const SetSettings set{Direction::Receive, a.has("quiet"), a.has("json")};
    const std::vector<DeviceTarget> targets = targets_of(a, base.dir);
    return run_on_every_device(targets, set, [&](const DeviceTarget& target, TransferOutput& out) {
        ReceiveSettings own = base;
        own.dir = prepared_directory(target.dir);
        return receive_records(target.device, own, out);
    });
}

int guarded(int (*command)(const Arguments&), const Arguments& a) {
    catch_interrupt();
    try {
        return command(a);
    } catch (const Interrupted& i) {
        print_error(i.message);
        // 130 for Ctrl-C, 143 for SIGTERM: the shell's code for a death by the signal.
        return kExitInterrupted - SIGINT + interrupting_signal();
    }
}

} // namespace

int run_send(const std::vector<std::string>& args) {
    const Arguments a = parse_device_arguments(
        args, with({{"text", true}, {"value", true}, {"yes", false, 'y'}, {"no", false, 'n'}}),
        DeviceOperand::BeforeFiles);
    if (a.has("help")) {
        std::fputs(kSendUsage, stdout);
        return kExitOk;
    }
    return guarded(names_a_set(a) ? send_to_each : send_all, a);
}

int run_receive(const std::vector<std::string>& args) {
    const Arguments a = parse_device_arguments(
        args,
        with({{"dir", true, 'd'}, {"force", false, 'f'}, {"wait", false}, {"no-wait", false}}),
        DeviceOperand::Alone);
    if (a.has("help")) {
        std::fputs(kReceiveUsage, stdout);
        return kExitOk;
    }
    return guarded(names_a_set(a) ? receive_from_each : receive_all, a);
}

} // namespace velmo::tool
