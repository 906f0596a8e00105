// velmo send and velmo receive: records over the line through the library.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "cli.hpp"
#include "hardware_line.hpp"
#include "kinds.hpp"
#include "messages.hpp"
#include "record_file.hpp"
#include "terminal.hpp"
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
       velmo send DEVICE --text NAME FILE [--value NAME=NUMBER...]
       velmo send DEVICE --value NAME=NUMBER...

Sends record files (as velmo receive writes them), or FILE's bytes as a text
record NAME, or single values in interactive mode, then an END record.

  --text NAME          send FILE's bytes as a text record of that name
  --value NAME=NUMBER  send a single value, a whole number from 0 to 2559
  -t, --timeout TENTHS wait for each answer this long (1 to 255, default 50)
  -y, --yes / -n, --no answer the device's question whether to replace a
                       record it already has; without them it is asked
  -q, --quiet          no progress bar, no messages but errors
  --trace FILE         write every byte on the line, time-stamped and decoded,
                       into FILE
  -D, --device DEVICE  the device; then every operand is a FILE, as when
                       VELMO_DEVICE names the device
)";

constexpr const char* kReceiveUsage = R"(usage: velmo receive DEVICE [--dir DIR] [--force]

Receives records until the END record and writes each as a record file
DIR/NAME.kind (header block then payload). A single value is also printed
as NAME = VALUE. Existing files are kept unless --force is given.

  -d, --dir DIR        where to write the records (default: .)
  -f, --force          replace files that already exist
  -t, --timeout TENTHS wait for each byte this long (1 to 255, default 50)
  -q, --quiet          no progress bar, no messages but errors
  --trace FILE         write every byte on the line, time-stamped and decoded,
                       into FILE
  -D, --device DEVICE  the device, in place of the operand or VELMO_DEVICE
)";

const std::vector<OptionRule> kTransferOptions = {
    {"timeout", true, 't'},
    {"quiet", false, 'q'},
    {"trace", true},
    {"help", false, 'h'},
};

std::vector<OptionRule> with(std::vector<OptionRule> more) {
    more.insert(more.end(), kTransferOptions.begin(), kTransferOptions.end());
    return more;
}

// ---- Following a transfer ----------------------------------------------------

// What the status callable of one transfer works with.
struct Transfer {
    Transfer(bool show_progress, Confirm how) : progress(show_progress), confirm(how) {}
    Progress progress;
    Confirm confirm;
    bool declined = false;
};

bool answer_confirmation(RecordView record, Transfer& t) {
    bool replace = t.confirm == Confirm::Yes;
    if (t.confirm == Confirm::Ask) {
        t.progress.finish();
        replace = ask_yes_no("the device already has " + kinds::shown_name(record.name()) +
                             ": replace it?");
    }
    t.declined = !replace;
    return replace;
}

// The status callable of a transfer: the progress bar, Ctrl-C (which stops
// at the next byte, or declines a confirmation) and the device's question.
auto following(Transfer& t) {
    return [&t](RecordView record) -> bool {
        if (record.status() == Status::confirm) {
            return !interrupted() && answer_confirmation(record, t);
        }
        t.progress.update(record);
        return interrupted();
    };
}

// ---- The line --------------------------------------------------------------

// The device locked for this transfer, traced when asked.
HardwareLine open_line(const Arguments& a, uint32_t timeout, const std::string& command) {
    return HardwareLine(a.operands[0], timeout, a.last("trace").value_or(""), command);
}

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

struct Interrupted {
    std::string message;
};

void stop_if_interrupted(const std::string& message) {
    if (interrupted()) throw Interrupted{message};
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

std::vector<uint8_t> read_file(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw Failure("cannot read " + file + ": " + std::strerror(errno));
    std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in),
                               std::istreambuf_iterator<char>()};
    if (in.bad()) throw Failure("cannot read " + file + ": " + std::strerror(errno));
    return bytes;
}

Record text_record(const std::string& name, const std::string& file) {
    const std::vector<uint8_t> text = read_file(file);
    if (text.size() > kLargestText) {
        throw Failure(file + " holds " + std::to_string(text.size()) +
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

Record record_from_file(const std::string& file) {
    try {
        Record record = read_record_operand(file);
        if (record.format() == VELMO_FMT_END) {
            throw Failure(file + " is an END record; send ends with one itself");
        }
        return record;
    } catch (const RecordFileError& e) {
        throw Failure(e.what());
    }
}

std::vector<Record> records_to_send(const Arguments& a) {
    if (a.operands.empty()) throw UsageError("send needs a DEVICE");
    const std::vector<std::string> files(a.operands.begin() + 1, a.operands.end());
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

// ---- Sending ---------------------------------------------------------------

// A record file's block goes out as the file holds it; the library builds
// the block of a record made from the command line.
Result<void> send_record(velmo::Line& line, Record& record, Transfer& t) {
    t.declined = false;
    const Result<void> sent = record.hlength() > 0 ? line.send_block(record, following(t))
                                                   : line.send(record, following(t));
    t.progress.finish();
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

int send_all(const Arguments& a) {
    std::vector<Record> records = records_to_send(a);
    const uint32_t timeout = timeout_option(a, kDefaultTimeout, kMaxTimeout);
    const Reporter report{a.has("quiet")};
    Transfer t(progress_wanted(a.has("quiet")), confirm_option(a));
    const bool interactive = std::any_of(records.begin(), records.end(),
                                         [](const Record& r) { return is_single_value(r); });
    HardwareLine hardware = open_line(a, timeout, "send");
    velmo::Line& line = hardware.line();
    const Result<void> opened = line.handshake_send(interactive ? Mode::interactive : Mode::normal);
    stop_if_interrupted("interrupted before anything was sent");
    if (!opened) {
        fail_on(hardware, opened.error(), handshake_failure(opened.error(), Direction::Send),
                Direction::Send);
    }
    for (Record& r : records) {
        const Result<void> sent = send_record(line, r, t);
        stop_if_interrupted("interrupted: " + shown(r) + " was not sent completely");
        if (sent) {
            report.say("sent " + summary(r));
        } else if (sent.error() == Status::cancelled && t.declined) {
            report.say("kept the device's " + shown(r) + "; it was not replaced");
        } else {
            fail_on(hardware, sent.error(),
                    transfer_failure(sent.error(), Direction::Send, shown(r)), Direction::Send);
        }
    }
    send_end(hardware, t);
    return kExitOk;
}

// ---- Receiving -------------------------------------------------------------

struct ReceiveSettings {
    fs::path dir;
    bool force;
    uint32_t timeout;
    Reporter report;
};

// Writes one received record into its file; false when it could not be kept.
bool keep_record(RecordView r, const ReceiveSettings& s) {
    if (r.format() == 0) {
        throw Failure("the device sent a record that cannot be kept: its header block matches no "
                      "kind of record");
    }
    if (!r.payload().empty() && velmo::payload_check_byte(r.payload()) != r.crc()) {
        print_error("the check byte of " + shown(r) +
                    " does not match its data: it was damaged on the line; nothing was "
                    "written, send it again");
        return false;
    }
    const fs::path file = s.dir / velmo::records::record_file_name(r);
    try {
        velmo::records::write_record_file(file, r, s.force);
    } catch (const RecordFileError& e) {
        print_error(std::string(e.what()) + (s.force ? "" : "; use --force to replace it"));
        return false;
    }
    if (r.format() == VELMO_FMT_REQ) {
        s.report.say("the device asks for the value of " + shown(r) + " (written to " +
                     file.string() + ")");
    } else {
        s.report.say("received " + summary(r) + " into " + file.string());
    }
    if (const std::optional<double> value = r.value()) {
        std::printf("%s = %g\n", kinds::visible(r.name()).c_str(), *value);
        std::fflush(stdout);
    }
    return true;
}

ReceiveSettings receive_settings(const Arguments& a) {
    if (a.operands.size() != 1) throw UsageError("receive needs exactly one DEVICE");
    ReceiveSettings s{a.last("dir").value_or("."), a.has("force"),
                      timeout_option(a, kDefaultTimeout, kMaxTimeout), Reporter{a.has("quiet")}};
    std::error_code error;
    if (!fs::is_directory(s.dir, error)) {
        throw Failure("cannot write into " + s.dir.string() + ": it is not a directory");
    }
    return s;
}

int receive_all(const Arguments& a) {
    const ReceiveSettings s = receive_settings(a);
    Transfer t(progress_wanted(a.has("quiet")), Confirm::No);
    HardwareLine hardware = open_line(a, s.timeout, "receive");
    velmo::Line& line = hardware.line();
    const Result<Mode> opened = line.handshake_receive();
    stop_if_interrupted("interrupted before anything was received");
    if (!opened) {
        fail_on(hardware, opened.error(), handshake_failure(opened.error(), Direction::Receive),
                Direction::Receive);
    }
    bool all_kept = true;
    Record in;
    for (;;) {
        stop_if_interrupted("interrupted; nothing more was written");
        const Result<void> got = line.receive(in, following(t));
        t.progress.finish();
        stop_if_interrupted("interrupted: " + shown(in) +
                            " was not received; nothing of it was written");
        if (!got) {
            fail_on(hardware, got.error(),
                    transfer_failure(got.error(), Direction::Receive, shown(in)),
                    Direction::Receive);
        }
        if (in.format() == VELMO_FMT_END) break;
        all_kept = keep_record(in, s) && all_kept;
    }
    return all_kept ? kExitOk : kExitFailed;
}

int guarded(int (*command)(const Arguments&), const Arguments& a) {
    catch_interrupt();
    try {
        return command(a);
    } catch (const Interrupted& i) {
        print_error(i.message);
        return kExitInterrupted;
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
    return guarded(send_all, a);
}

int run_receive(const std::vector<std::string>& args) {
    const Arguments a = parse_device_arguments(
        args, with({{"dir", true, 'd'}, {"force", false, 'f'}}), DeviceOperand::Alone);
    if (a.has("help")) {
        std::fputs(kReceiveUsage, stdout);
        return kExitOk;
    }
    return guarded(receive_all, a);
}

} // namespace velmo::tool
