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

#include "cli.hpp"
#include "hardware.hpp"
#include "messages.hpp"
#include "record_file.hpp"
#include "terminal.hpp"
#include "velmo.h"
#include "wire.hpp"

namespace velmo::tool {

namespace {

using velmo::peer::Record;
using velmo::peer::RecordError;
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

// ---- The record being transferred and its status callback -----------------

// The record's own header block goes out as it is: the library builds a
// block whose first byte is the record's first byte (a memory block copies
// its bytes from the payload, so any first byte can be had) and, once that
// byte is out, the status callback puts the record's own block, payload,
// length and check byte in place; the library reads them afresh on every
// byte.
struct OwnBlock {
    bool due = false;
    const Record* record = nullptr;
};

struct Transfer {
    Transfer(bool show_progress, Confirm how) : progress(show_progress), confirm(how) {}
    Progress progress;
    Confirm confirm;
    bool declined = false;
    OwnBlock own_block;
    uint8_t* payload = nullptr;
};

Transfer* g_transfer = nullptr;

void put_own_block(velmodata* d, Transfer& t) {
    const Record& r = *t.own_block.record;
    std::fill(std::begin(d->rawheader), std::end(d->rawheader), velmo::wire::kFill);
    std::copy(r.header.begin(), r.header.end(), d->rawheader);
    d->hlength = static_cast<int32_t>(r.header.size());
    d->format = r.format;
    d->datatype = r.datatype;
    d->data = t.payload;
    d->length = static_cast<uint32_t>(r.payload.size());
    d->crc = velmo::wire::check_byte(r.payload);
    t.own_block.due = false;
}

int32_t answer_confirmation(velmodata* d, Transfer& t) {
    const std::string name = d->name != nullptr ? d->name : "";
    bool replace = t.confirm == Confirm::Yes;
    if (t.confirm == Confirm::Ask) {
        t.progress.finish();
        replace = ask_yes_no("the device already has '" + name + "': replace it?");
    }
    t.declined = !replace;
    return replace ? 1 : 0;
}

int32_t on_status(velmodata* d) {
    Transfer& t = *g_transfer;
    if (d->status == VELMO_ST_CONFIRM) return interrupted() ? 0 : answer_confirmation(d, t);
    if (t.own_block.due && d->status == VELMO_ST_SENDING_HEADER) put_own_block(d, t);
    t.progress.update(*d);
    return interrupted() ? 1 : 0;
}

class CallbackScope {
  public:
    explicit CallbackScope(Transfer& t) { g_transfer = &t; }
    ~CallbackScope() { g_transfer = nullptr; }
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;
};

// ---- The line --------------------------------------------------------------

// The device locked for this transfer, traced when asked.
HardwareLine open_line(const Arguments& a, uint32_t timeout, const std::string& command) {
    return HardwareLine(a.operands[0], timeout, a.last("trace").value_or(""), command);
}

// A failed transfer: a byte that did not come is told by its class (the
// device went away, or it is silent); anything else by its status.
[[noreturn]] void fail_on(HardwareLine& line, int32_t status, const std::string& message,
                          Direction direction) {
    if (status == VELMO_ST_IO_ERROR) {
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

// ---- Records to send -------------------------------------------------------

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

Record generated_record(velmodata& d, std::span<const uint8_t> payload) {
    velmo_hdr_generate(&d);
    return velmo::peer::make_record({d.rawheader, static_cast<std::size_t>(d.hlength)}, payload);
}

Record text_record(const std::string& name, const std::string& file) {
    const std::vector<uint8_t> text = read_file(file);
    if (text.size() > kLargestText) {
        throw Failure(file + " holds " + std::to_string(text.size()) +
                      " bytes; a text record holds at most " + std::to_string(kLargestText));
    }
    velmodata d{};
    d.format = VELMO_FMT_TXT;
    d.datatype = VELMO_DT_PG;
    d.name = const_cast<char*>(name.c_str());
    d.length = static_cast<uint32_t>(text.size());
    return generated_record(d, text);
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
    const double value = value_number(option.substr(equals + 1), option);
    velmodata d{};
    d.format = VELMO_FMT_VAL;
    d.datatype = VELMO_DT_VM;
    d.interactive = 1;
    d.name = const_cast<char*>(name.c_str());
    velmo_data_generate(&d, &value);
    if (d.data == nullptr) throw Failure("no memory for the value " + option);
    const std::vector<uint8_t> payload(d.data, d.data + d.length);
    std::free(d.data);
    return generated_record(d, payload);
}

Record record_from_file(const std::string& file) {
    try {
        Record record = velmo::peer::read_record_file(file);
        if (record.is_end()) throw Failure(file + " is an END record; send ends with one itself");
        return record;
    } catch (const RecordError& e) {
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

std::string kind_of(const Record& r) {
    std::string kind(velmo::peer::format_name(r.format));
    const std::string_view type = velmo::peer::datatype_name(r.datatype);
    if (!type.empty() && r.datatype != VELMO_DT_BUTYPEA02) kind += "/" + std::string(type);
    return kind;
}

std::string summary(const Record& r) {
    return "'" + r.name + "' (" + kind_of(r) + ", " + std::to_string(r.payload.size()) + " bytes)";
}

// ---- Sending ---------------------------------------------------------------

bool generated_block_matches(const Record& r, velmodata d) {
    velmo_hdr_generate(&d);
    return static_cast<std::size_t>(d.hlength) == r.header.size() &&
           std::equal(r.header.begin(), r.header.end(), d.rawheader);
}

// The lead of an own block: a memory payload whose block starts with the
// record's first byte.
std::vector<uint8_t> memory_lead(const Record& r) {
    std::vector<uint8_t> lead(velmo::wire::kMemoryMinPayload, velmo::wire::kFill);
    lead[velmo::wire::kMemoryCopyFrom] = r.header.at(0);
    return lead;
}

struct SendOutcome {
    int32_t result;
    int32_t status;
    bool declined;
};

SendOutcome send_record(int32_t fd, const Record& r, bool interactive, Transfer& t) {
    std::vector<uint8_t> payload = r.payload;
    std::string name = r.name;
    velmodata d{};
    d.format = r.format;
    d.datatype = r.datatype;
    d.interactive = interactive ? 1 : 0;
    d.name = name.data();
    d.length = static_cast<uint32_t>(payload.size());
    d.data = payload.empty() ? nullptr : payload.data();
    std::vector<uint8_t> lead;
    t.payload = d.data;
    t.own_block = {};
    t.declined = false;
    if (!generated_block_matches(r, d)) {
        lead = memory_lead(r);
        d.format = VELMO_FMT_MEM;
        d.data = lead.data();
        d.length = static_cast<uint32_t>(lead.size());
        t.own_block = {true, &r};
    }
    const int32_t result = velmo_send(fd, &d, on_status);
    t.progress.finish();
    return {result, d.status, t.declined};
}

void send_end(HardwareLine& line, Transfer& t, uint32_t timeout) {
    velmodata d{};
    d.format = VELMO_FMT_END;
    t.own_block = {};
    if (velmo_send(line.fd(), &d, on_status) != 0) {
        stop_if_interrupted("interrupted before the END record went out");
        fail_on(line, d.status, status_message(d.status, Direction::Send, "END", timeout),
                Direction::Send);
    }
}

int send_all(const Arguments& a) {
    const std::vector<Record> records = records_to_send(a);
    const uint32_t timeout = timeout_option(a, kDefaultTimeout, kMaxTimeout);
    const Reporter report{a.has("quiet")};
    Transfer t(progress_wanted(a.has("quiet")), confirm_option(a));
    const bool interactive = std::any_of(records.begin(), records.end(),
                                         [](const Record& r) { return r.is_single_value(); });
    HardwareLine line = open_line(a, timeout, "send");
    CallbackScope scope(t);
    velmodata opening{};
    opening.interactive = interactive ? 1 : 0;
    if (velmo_handshake_send(line.fd(), &opening) != 0) {
        stop_if_interrupted("interrupted before anything was sent");
        fail_on(line, opening.status, handshake_message(opening.status, Direction::Send, timeout),
                Direction::Send);
    }
    stop_if_interrupted("interrupted before anything was sent");
    for (const Record& r : records) {
        const SendOutcome out = send_record(line.fd(), r, interactive, t);
        stop_if_interrupted("interrupted: '" + r.name + "' was not sent completely");
        if (out.result == 0) {
            report.say("sent " + summary(r));
        } else if (out.status == VELMO_ST_CANCELLED && out.declined) {
            report.say("kept the device's '" + r.name + "'; it was not replaced");
        } else {
            fail_on(line, out.status, status_message(out.status, Direction::Send, r.name, timeout),
                    Direction::Send);
        }
    }
    send_end(line, t, timeout);
    return kExitOk;
}

// ---- Receiving -------------------------------------------------------------

// A record as velmo_receive left it, its blocks released with it.
struct Incoming {
    velmodata d{};
    Incoming() = default;
    Incoming(const Incoming&) = delete;
    Incoming& operator=(const Incoming&) = delete;
    ~Incoming() { clear(); }
    void clear() {
        std::free(d.name);
        std::free(d.data);
        d.name = nullptr;
        d.data = nullptr;
    }
    std::string name() const { return d.name != nullptr ? d.name : ""; }
};

Record received_record(const velmodata& d) {
    const std::span<const uint8_t> header(d.rawheader, static_cast<std::size_t>(d.hlength));
    const std::span<const uint8_t> payload =
        d.data == nullptr ? std::span<const uint8_t>{} : std::span<const uint8_t>(d.data, d.length);
    try {
        return velmo::peer::make_record(header, payload);
    } catch (const RecordError& e) {
        throw Failure(std::string("the device sent a record that cannot be kept: ") + e.what());
    }
}

struct ReceiveSettings {
    fs::path dir;
    bool force;
    uint32_t timeout;
    Reporter report;
};

// Keeps one received record; false when it could not be kept.
bool keep_record(const Record& r, const velmodata& d, const ReceiveSettings& s) {
    if (!r.payload.empty() && velmo::wire::check_byte(r.payload) != d.crc) {
        print_error("the check byte of '" + r.name +
                    "' does not match its data: it was damaged on the line; nothing was "
                    "written, send it again");
        return false;
    }
    const fs::path file = s.dir / velmo::peer::record_file_name(r);
    try {
        velmo::peer::write_record_file(file, r, s.force);
    } catch (const RecordError& e) {
        print_error(std::string(e.what()) + (s.force ? "" : "; use --force to replace it"));
        return false;
    }
    if (r.is_request()) {
        s.report.say("the device asks for the value of '" + r.name + "' (written to " +
                     file.string() + ")");
    } else {
        s.report.say("received " + summary(r) + " into " + file.string());
    }
    if (r.is_single_value()) {
        const double value = velmo_data_get_double_value(&d);
        if (value >= 0) {
            std::printf("%s = %g\n", r.name.c_str(), value);
            std::fflush(stdout);
        }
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
    HardwareLine line = open_line(a, s.timeout, "receive");
    CallbackScope scope(t);
    Incoming in;
    if (velmo_handshake_receive(line.fd(), &in.d) != 0) {
        stop_if_interrupted("interrupted before anything was received");
        fail_on(line, in.d.status, handshake_message(in.d.status, Direction::Receive, s.timeout),
                Direction::Receive);
    }
    bool all_kept = true;
    for (;;) {
        stop_if_interrupted("interrupted; nothing more was written");
        in.clear();
        const int32_t result = velmo_receive(line.fd(), &in.d, on_status);
        t.progress.finish();
        stop_if_interrupted("interrupted: '" + in.name() +
                            "' was not received; nothing of it was written");
        if (result != 0) {
            fail_on(line, in.d.status,
                    status_message(in.d.status, Direction::Receive, in.name(), s.timeout),
                    Direction::Receive);
        }
        const Record r = received_record(in.d);
        if (r.is_end()) break;
        all_kept = keep_record(r, in.d, s) && all_kept;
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
    const Arguments a = parse_arguments(
        args, with({{"text", true}, {"value", true}, {"yes", false, 'y'}, {"no", false, 'n'}}));
    if (a.has("help")) {
        std::fputs(kSendUsage, stdout);
        return kExitOk;
    }
    return guarded(send_all, a);
}

int run_receive(const std::vector<std::string>& args) {
    const Arguments a = parse_arguments(args, with({{"dir", true, 'd'}, {"force", false, 'f'}}));
    if (a.has("help")) {
        std::fputs(kReceiveUsage, stdout);
        return kExitOk;
    }
    return guarded(receive_all, a);
}

} // namespace velmo::tool
