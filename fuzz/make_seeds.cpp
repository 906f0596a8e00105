// SPDX-License-Identifier: MIT
// Writes the seed corpora of the fuzz targets. Records the library can send
// travel from a sending library to a receiving one over two pseudo-terminal
// lines joined by a crossover that keeps each direction's bytes; the kinds
// only a peer device sends are written as such a peer sends them. The seeds
// of the record files, the trace and the virtual device come from sessions
// of the library with a virtual device whose every byte is kept.
// Usage: fuzz_seed_maker CORPUS_DIR (it fills a folder for each target).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <span>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>

#include "fuzz_input.hpp"
#include "kinds.hpp"
#include "record_file.hpp"
#include "support/blocks.hpp"
#include "support/bytes.hpp"
#include "support/peer_record.hpp"
#include "support/pty_line.hpp"
#include "velmo.h"
#include "velmo.hpp"
#include "virtual_device.hpp"
#include "wire.hpp"

using namespace velmo::fuzz;
using namespace velmo::test;
using namespace velmo::wire;
namespace fs = std::filesystem;

namespace {

// Joins the masters of two lines, copying bytes between them until told to
// stop and keeping each direction's bytes.
struct Crossover {
    PtyLine& sender;
    PtyLine& receiver;
    Bytes to_receiver;
    Bytes to_sender;
    std::atomic<bool> stop{false};

    void run() {
        const int from_sender = sender.pty.master();
        const int from_receiver = receiver.pty.master();
        while (!stop) {
            pollfd p[2] = {{from_sender, POLLIN, 0}, {from_receiver, POLLIN, 0}};
            if (poll(p, 2, 10) <= 0) continue;
            if (p[0].revents & POLLIN) pass(from_sender, from_receiver, to_receiver);
            if (p[1].revents & POLLIN) pass(from_receiver, from_sender, to_sender);
        }
    }
    static void pass(int from, int to, Bytes& kept) {
        uint8_t buf[4096];
        const ssize_t n = read(from, buf, sizeof buf);
        if (n <= 0) return;
        const Bytes bytes(buf, buf + n);
        kept.insert(kept.end(), bytes.begin(), bytes.end());
        write_all(to, bytes);
    }
};

struct Exchange {
    Bytes to_receiver;
    Bytes to_sender;
    velmodata received{};
};

// One record from a sending library to a receiving one.
Exchange exchange(velmodata record) {
    PtyLine sender(10);
    PtyLine receiver(10);
    Crossover crossover{sender, receiver, {}, {}, {}};
    const int32_t send_fd = sender.fd;
    const int32_t receive_fd = receiver.fd;
    std::thread crossing([&] { crossover.run(); });
    Exchange out;
    std::thread receiving([&] {
        if (velmo_handshake_receive(receive_fd, &out.received) == 0) {
            velmo_receive(receive_fd, &out.received, velmo_empty_status_callback);
        }
    });
    if (velmo_handshake_send(send_fd, &record) == 0) {
        velmo_send(send_fd, &record, velmo_empty_status_callback);
    }
    receiving.join();
    usleep(50000);
    crossover.stop = true;
    crossing.join();
    out.to_receiver = crossover.to_receiver;
    out.to_sender = crossover.to_sender;
    return out;
}

void save(const fs::path& file, const Bytes& bytes) {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) broken("cannot write a seed");
    std::printf("%s: %zu bytes\n", file.c_str(), bytes.size());
}

Bytes receive_seed(const Bytes& stream, const CallbackScript& script = {}) {
    Writer w;
    write_kind(w, velmodata{});
    script.write(w);
    return w.bytes(stream).done();
}

Bytes send_seed(const velmodata& r, const Bytes& answers, const CallbackScript& script = {}) {
    Writer w;
    const std::string name = r.name ? r.name : "";
    write_kind(w, r);
    w.byte(static_cast<uint8_t>(name.size()));
    w.bytes({reinterpret_cast<const uint8_t*>(name.data()), name.size()});
    w.u16(static_cast<uint16_t>(r.length)).bytes({r.data, r.length});
    script.write(w);
    return w.bytes(answers).done();
}

// `rawheader`: the first bytes of the record's rawheader; the rest is 0xFF.
Bytes header_seed(std::span<const uint8_t> rawheader, const std::string& name, int32_t format) {
    Bytes whole(kRawHeaderSize, kFill);
    std::copy_n(rawheader.begin(), std::min(rawheader.size(), kRawHeaderSize), whole.begin());
    Writer w;
    w.u32(static_cast<uint32_t>(format)).u32(0).u32(0).u32(0).byte(0).u32(0).u32(0).u32(0).u32(0);
    w.bytes(whole);
    w.byte(static_cast<uint8_t>(name.size()));
    w.bytes({reinterpret_cast<const uint8_t*>(name.data()), name.size()}).byte(0);
    return w.done();
}

// The peer's opening byte, then a record as a peer sends it, with an
// exchange's two bytes after each given index.
Bytes peer_record(const Bytes& block, std::size_t length, std::vector<int32_t> after) {
    return concat(
        {{kSyn}, PeerRecord{block, pattern(length), std::move(after), 0x5C, 0xE1, 0xE2}.stream()});
}

struct Sent {
    const char* label;
    velmodata record;
};

// ---- Sessions with a virtual device -----------------------------------------

using velmo::Record;
namespace peer = velmo::peer;

// Every byte of a device's session, both ways, in the order the device saw them.
struct Tap {
    std::mutex mutex;
    std::vector<std::pair<bool, uint8_t>> bytes; // from the device?, the byte

    Bytes from_host() { return from(false); }
    Bytes from_device() { return from(true); }

    Bytes from(bool device) {
        const std::lock_guard<std::mutex> lock(mutex);
        Bytes out;
        for (const auto& [from_device, byte] : bytes) {
            if (from_device == device) out.push_back(byte);
        }
        return out;
    }
};

// A record as its record file holds it, read back the way the tool reads one.
Record record_of(const Bytes& block_bytes, const Bytes& payload) {
    return velmo::records::parse_record(concat({block_bytes, payload}));
}

Bytes named_block(std::string_view start, std::size_t length, std::string_view name,
                  std::size_t size_field = 0) {
    Bytes b = block(Bytes(start.begin(), start.end()), length);
    std::copy(name.begin(), name.end(), b.begin() + kNameOffset);
    if (size_field != 0) {
        b[kSizeFieldOffset] = static_cast<uint8_t>(size_field >> 8);
        b[kSizeFieldOffset + 1] = static_cast<uint8_t>(size_field);
    }
    return b;
}

struct DeviceSession {
    const char* label;
    peer::Fault fault = peer::Fault::None;
    bool ask_overwrite = false;
    std::vector<Record> stored; // what the device holds; it sends them when the host receives
    bool host_sends = true;
    std::vector<Record> sent; // what the host sends, then END
    bool confirm = false;     // the host's answer to a question whether to replace
};

DeviceSession session(const char* label, peer::Fault fault = peer::Fault::None) {
    DeviceSession s;
    s.label = label;
    s.fault = fault;
    return s;
}

// The host's side of a session that sends: every record (one declined or
// failed goes by, as the tool goes on), then END.
void host_sends(velmo::Line& line, std::vector<Record>& records, bool confirm) {
    const auto answer = [confirm](velmo::RecordView r) -> int32_t {
        return r.status() == velmo::Status::confirm && confirm ? 1 : 0;
    };
    if (!line.handshake_send(records.size() == 1 && records[0].interactive()
                                 ? velmo::Mode::interactive
                                 : velmo::Mode::normal)) {
        return;
    }
    for (Record& record : records) {
        // As the tool sends: a record with a block of its own goes out with it.
        const velmo::Result<void> sent =
            record.hlength() > 0 ? line.send_block(record, answer) : line.send(record, answer);
        if (!sent && sent.error() != velmo::Status::cancelled) return;
    }
    Record end = Record::end_of_exchange();
    line.send(end, answer).has_value();
}

// The host's side of a session that receives: records until END.
std::vector<Record> host_receives(velmo::Line& line) {
    std::vector<Record> got;
    if (!line.handshake_receive()) return got;
    for (int guard = 0; guard < 16; ++guard) {
        velmo::Result<Record> r = line.receive();
        if (!r) break;
        const bool end = r->format() == VELMO_FMT_END;
        got.push_back(std::move(*r));
        if (end) break;
    }
    return got;
}

struct Played {
    Tap tap;
    std::vector<Record> received; // by the host
};

void play(DeviceSession& s, Played& played) {
    std::string dir = (fs::temp_directory_path() / "velmo-seeds-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) broken("cannot create a store for the device");
    for (const Record& r : s.stored) {
        velmo::records::write_record_file(fs::path(dir) / velmo::records::record_file_name(r), r,
                                          true);
    }
    peer::Options options;
    options.store = dir;
    options.fault = s.fault;
    options.ask_overwrite = s.ask_overwrite;
    options.role = s.host_sends ? peer::Role::Receive : peer::Role::Send;
    options.wait = std::chrono::seconds(2);
    options.on_byte = [&played](bool from_device, uint8_t byte) {
        const std::lock_guard<std::mutex> lock(played.tap.mutex);
        played.tap.bytes.emplace_back(from_device, byte);
    };
    {
        peer::VirtualDevice device(options);
        device.start(1);
        {
            velmo::Result<velmo::Line, std::error_code> line =
                velmo::Line::open(device.path().c_str(), velmo::Timeout{20});
            if (!line) broken("cannot open the virtual device's line");
            if (s.host_sends) {
                host_sends(*line, s.sent, s.confirm);
            } else {
                played.received = host_receives(*line);
            }
        }
        if (!device.wait_for_sessions(1, std::chrono::seconds(10))) broken("the session hangs");
        device.stop();
    }
    fs::remove_all(dir);
}

// The trace target's runs: a byte giving the side and the run's length less
// one (0x7F and 0xFF are not runs, and the seeds use neither), then the run.
Bytes trace_seed(const Tap& tap) {
    constexpr std::size_t kLongestRun = 127;
    Writer w;
    std::size_t at = 0;
    while (at < tap.bytes.size()) {
        const bool from_device = tap.bytes[at].first;
        std::size_t end = at;
        while (end < tap.bytes.size() && end - at < kLongestRun &&
               tap.bytes[end].first == from_device) {
            ++end;
        }
        w.byte(static_cast<uint8_t>((from_device ? 0x80 : 0x00) | (end - at - 1)));
        for (std::size_t i = at; i < end; ++i) w.byte(tap.bytes[i].second);
        at = end;
    }
    return w.done();
}

// The device target's set-up byte: the fault's place in its table, whether
// it asks before replacing, and an interactive opening.
uint8_t device_setup(peer::Fault fault, bool ask_overwrite, uint8_t opening) {
    constexpr peer::Fault kOrder[] = {
        peer::Fault::None,        peer::Fault::RefuseHeader,     peer::Fault::MemoryFull,
        peer::Fault::ReportError, peer::Fault::UnexpectedAnswer, peer::Fault::CorruptCheck};
    uint8_t setup = 0;
    for (uint8_t i = 0; i < std::size(kOrder); ++i) {
        if (kOrder[i] == fault) setup = i;
    }
    if (ask_overwrite) setup |= 0x08;
    if (opening == kAck) setup |= 0x10;
    return setup;
}

// The core's receiver: a set-up byte (1: a time-out of 5 s, 2: told of each
// record kept), the callback call that stops it (0: none), then the device's bytes.
Bytes core_receive_seed(uint8_t setup, uint16_t stop_at, const Bytes& stream) {
    return Writer().byte(setup).u16(stop_at).bytes(stream).done();
}

Bytes device_seed(const DeviceSession& s, const Bytes& from_host) {
    if (from_host.empty()) broken("the host sent nothing");
    Writer w;
    w.byte(device_setup(s.fault, s.ask_overwrite, from_host.front()));
    return w.bytes(std::span(from_host).subspan(1)).done();
}

// A record the library builds, with the block it builds for it, as a record
// file holds it.
Record with_block(Record record) {
    velmo_hdr_generate(record.get());
    return record;
}

Record text_named(std::string_view name, std::size_t n) {
    return with_block(Record::text(name, std::span<const uint8_t>(pattern(n))));
}

// One record of each kind a device keeps, as its record file holds it.
std::vector<Record> every_kind() {
    using namespace std::string_view_literals;
    std::vector<Record> r;
    r.push_back(record_of(named_block("TXT\0PG\0\0"sv, 49, "NOTES", 22), pattern(20)));
    r.push_back(record_of(named_block("VAL\0LT"sv, 49, "L1", 22), pattern(20, 1)));
    r.push_back(record_of(named_block("MEM\0BU"sv, 49, "MEMORY", 1002), pattern(1000, 2)));
    r.push_back(record_of(named_block(kBackupTag, 39, ""), pattern(kBackupPayload, 3)));
    r.push_back(record_of(named_block("DD@"sv, 39, "SCREEN"), pattern(kScreenPayload, 4)));
    r.push_back(record_of(named_block("DC@"sv, 39, "COLOUR"), pattern(kColourScreenPayload, 5)));
    r.push_back(record_of(named_block("FNC\0GF"sv, 49, "F1", 102), pattern(100, 6)));
    r.push_back(record_of(named_block("IMG\0PC"sv, 49, "PICTURE", 502), pattern(500, 7)));
    r.push_back(record_of(named_block("PZ\0\0"sv, 39, "PROG"), pattern(kShortProgramZPayload, 8)));
    Bytes short_program = named_block("PA\0\0"sv, 39, "SHORT");
    short_program[4] = 20;
    r.push_back(record_of(short_program, pattern(18, 9)));
    r.push_back(with_block(Record::single_value("X", 42)));
    return r;
}

std::string file_label(const velmo::RecordView& r) { return velmo::records::record_file_name(r); }

void device_sessions(const fs::path& root) {
    using namespace std::string_view_literals;
    std::vector<DeviceSession> sessions;
    {
        DeviceSession s = session("send_text_empty_memory");
        s.sent.push_back(text_named("NOTES", 20));
        s.sent.push_back(text_named("EMPTY", 0));
        Record memory = record_of(named_block("MEM\0BU"sv, 49, "MEMORY", 1002), pattern(1000, 2));
        s.sent.push_back(std::move(memory));
        sessions.push_back(std::move(s));
    }
    {
        // The kinds with intermediate exchanges inside their payload.
        DeviceSession s = session("send_exchanges");
        s.sent.push_back(
            record_of(named_block("DC@"sv, 39, "COLOUR"), pattern(kColourScreenPayload, 5)));
        s.sent.push_back(
            record_of(named_block("PZ\0\0"sv, 39, "PROG"), pattern(kShortProgramZPayload, 8)));
        sessions.push_back(std::move(s));
    }
    {
        DeviceSession s = session("send_value_interactive");
        s.sent.push_back(Record::single_value("A", 42));
        sessions.push_back(std::move(s));
    }
    {
        DeviceSession s = session("send_refused", peer::Fault::RefuseHeader);
        s.sent.push_back(text_named("NOTES", 20));
        sessions.push_back(std::move(s));
    }
    {
        DeviceSession s = session("send_memory_full", peer::Fault::MemoryFull);
        s.sent.push_back(text_named("NOTES", 20));
        sessions.push_back(std::move(s));
    }
    {
        DeviceSession s = session("send_check_wrong", peer::Fault::CorruptCheck);
        s.sent.push_back(text_named("NOTES", 20));
        s.sent.push_back(text_named("EMPTY", 0));
        sessions.push_back(std::move(s));
    }
    for (const bool confirm : {true, false}) {
        DeviceSession s = session(confirm ? "send_replace_confirmed" : "send_replace_declined");
        s.ask_overwrite = true;
        s.confirm = confirm;
        s.sent.push_back(text_named("NOTES", 20));
        s.sent.push_back(text_named("NOTES", 30));
        s.sent.push_back(text_named("OTHER", 5));
        sessions.push_back(std::move(s));
    }
    {
        DeviceSession s = session("receive_small_kinds");
        s.host_sends = false;
        s.stored.push_back(text_named("NOTES", 20));
        s.stored.push_back(with_block(Record::single_value("X", 42)));
        s.stored.push_back(
            record_of(named_block("PZ\0\0"sv, 39, "PROG"), pattern(kShortProgramZPayload, 8)));
        sessions.push_back(std::move(s));
    }
    {
        DeviceSession s = session("receive_colour_screen");
        s.host_sends = false;
        s.stored.push_back(
            record_of(named_block("DC@", 39, "COLOUR"), pattern(kColourScreenPayload, 5)));
        sessions.push_back(std::move(s));
    }
    {
        DeviceSession s = session("receive_check_wrong", peer::Fault::CorruptCheck);
        s.host_sends = false;
        s.stored.push_back(text_named("NOTES", 20));
        sessions.push_back(std::move(s));
    }
    for (DeviceSession& s : sessions) {
        Played played;
        play(s, played);
        save(root / "trace" / s.label, trace_seed(played.tap));
        if (s.host_sends)
            save(root / "device_receive" / s.label, device_seed(s, played.tap.from_host()));
        else
            save(root / "core_receive" / s.label,
                 core_receive_seed(3, 0, played.tap.from_device()));
    }

    // Record files of every kind, as the host received them from a device.
    DeviceSession all = session("every_kind");
    all.host_sends = false;
    all.stored = every_kind();
    Played played;
    play(all, played);
    for (const Record& r : played.received) {
        save(root / "record_file" / file_label(r), velmo::records::record_file_bytes(r));
    }
    if (played.received.size() != all.stored.size() + 1)
        broken("a record of every kind went missing");
}

// Record files that are not one record, each for its own reason.
void broken_record_files(const fs::path& root) {
    const Bytes text = concat({text_block(20, "NOTES"), pattern(20)});
    save(root / "record_file" / "too_short", Bytes(text.begin(), text.begin() + 8));
    save(root / "record_file" / "no_kind", repeat('A', 60));
    save(root / "record_file" / "block_cut_short", Bytes(text.begin(), text.begin() + 30));
    save(root / "record_file" / "payload_cut_short", Bytes(text.begin(), text.end() - 1));
    save(root / "record_file" / "payload_too_long", concat({text, {0x41}}));
    save(root / "record_file" / "wrapped_size", concat({text_block(0, "NOTES"), pattern(0)}));
}

// Names, values and texts for the core's checks: each seed is the flags, the
// name, the value as text, a double's bytes and the text.
void core_checked_seeds(const fs::path& root) {
    struct Checked {
        const char* label;
        uint8_t flags;
        std::string name;
        std::string value;
        double number;
        Bytes text;
    };
    const Checked seeds[] = {
        {"text", 0, "NOTES", "42", 42, pattern(20)},
        {"longest_name", 0, "ABCDEFGH", "2559", 2559, pattern(1)},
        {"name_too_long", 0, "ABCDEFGHI", "2560", 2560, {}},
        {"blank_in_name", 0, "A B", " 1", 0.5, text("x")},
        {"control_in_name", 0, "\x1b[31m", "0x10", -1, {}},
        {"exponent", 0, "V", "1e3", 1000, {}},
        {"not_a_number", 0, "V", "inf", 1e300, {}},
        {"longest_text", 6, "LONG", "7.0", 7, {}},
        {"text_too_long", 7, "LONG", "-0", -0.0, {}},
    };
    for (const Checked& c : seeds) {
        Writer w;
        w.byte(c.flags).byte(static_cast<uint8_t>(c.name.size())).bytes(text(c.name));
        w.byte(static_cast<uint8_t>(c.value.size())).bytes(text(c.value));
        uint8_t raw[sizeof(double)];
        std::memcpy(raw, &c.number, sizeof raw);
        w.bytes(raw).bytes(c.text);
        save(root / "core_checked" / c.label, w.done());
    }
}

// Pairs of names of one kind: the names of real records, and names that
// an unsafe scheme would turn into a path, a hidden file, an option or a
// name that another record has.
void file_name_seeds(const fs::path& root) {
    struct Pair {
        const char* label;
        int32_t format;
        int32_t datatype;
        Bytes first;
        Bytes second;
    };
    // clang-format off
    const Pair pairs[] = {
        {"text",          VELMO_FMT_TXT, VELMO_DT_PG, text("NOTES"), text("NOTES2")},
        {"value",         VELMO_FMT_VAL, VELMO_DT_VM, text("A"), text("B")},
        {"colour_screen", VELMO_FMT_DC, 0, text("COLOUR"), text("")},
        {"short_program", VELMO_FMT_TXT, VELMO_DT_P, text("PZPROG"), text("PAPROG")},
        {"empty",         VELMO_FMT_TXT, VELMO_DT_PG, text(""), text("record")},
        {"slash",         VELMO_FMT_TXT, VELMO_DT_PG, text("a/b"), text("a%2Fb")},
        {"dots",          VELMO_FMT_TXT, VELMO_DT_PG, text(".."), text(".")},
        {"hidden",        VELMO_FMT_TXT, VELMO_DT_PG, text(".part"), text("%2Epart")},
        {"option",        VELMO_FMT_TXT, VELMO_DT_PG, text("-rf"), text("_rf")},
        {"space",         VELMO_FMT_TXT, VELMO_DT_PG, text("A B"), text("A%20B")},
        {"control",       VELMO_FMT_TXT, VELMO_DT_PG, hex("0a 1b 5b 32 4a"), hex("7f 80 fe")},
        {"unknown_kind",  0x7E, 0x7E, text("X"), text("X")},
    };
    // clang-format on
    for (const Pair& p : pairs) {
        Writer w;
        w.byte(static_cast<uint8_t>(p.format)).byte(static_cast<uint8_t>(p.datatype));
        w.byte(static_cast<uint8_t>(p.first.size())).bytes(p.first).bytes(p.second);
        save(root / "file_name" / p.label, w.done());
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
        return 2;
    }
    const fs::path root = argv[1];
    for (const char* target :
         {"header", "receive", "send", "record_file", "file_name", "trace", "device_receive",
          "core_record_file", "core_checked", "core_receive"}) {
        fs::create_directories(root / target);
    }

    // Records the library sends, each through a real exchange.
    Bytes notes = pattern(20);
    Bytes none;
    Bytes memory = pattern(2200);
    memory[kMemoryCopyFrom + kSizeFieldOffset] = 0x08; // the block's size field: 2200 + 2
    memory[kMemoryCopyFrom + kSizeFieldOffset + 1] = 0x9A;
    velmodata value{};
    value.format = VELMO_FMT_VAL;
    value.datatype = VELMO_DT_VM;
    value.interactive = 1;
    value.name = const_cast<char*>("A");
    const double forty_two = 42.0;
    velmo_data_generate(&value, &forty_two);
    value.interactive = 0; // the receiving side opens only a normal exchange with a sender
    velmodata end{};
    end.format = VELMO_FMT_END;
    velmodata mem = text_record(memory, "");
    mem.format = VELMO_FMT_MEM;
    mem.datatype = 0;
    mem.name = nullptr;

    const Sent sent[] = {{"text", text_record(notes, "NOTES")},
                         {"empty_text", text_record(none, "EMPTY")},
                         {"value", value},
                         {"end", end},
                         {"memory", mem}};
    for (const Sent& s : sent) {
        Exchange ex = exchange(s.record);
        save(root / "receive" / s.label, receive_seed(ex.to_receiver));
        save(root / "core_receive" / s.label, core_receive_seed(1, 0, ex.to_receiver));
        save(root / "send" / s.label, send_seed(s.record, ex.to_sender));
        save(root / "header" / s.label,
             header_seed(ex.received.rawheader, s.record.name ? s.record.name : "",
                         s.record.format));
        std::free(ex.received.name);
        std::free(ex.received.data);
    }
    std::free(value.data);

    // Kinds only a peer device sends.
    struct PeerKind {
        const char* label;
        Bytes stream;
    };
    // clang-format off
    const PeerKind kinds[] = {
        {"colour_screen",   peer_record(block(text("DC@"), 39), kColourScreenPayload, {1024, 2048})},
        {"short_program_z", peer_record(short_program_z_block(), kShortProgramZPayload, {189})},
        {"short_program",   peer_record(block(hex("50 41 00 00 0c"), 39), 10, {})},
        {"screen_start",    concat({{kSyn, kStartMark}, block(text("DD@"), 39), {kStartMark}, pattern(64)})},
        {"backup_start",    concat({{kNak, kStartMark}, block(text(kBackupTag), 39), {kStartMark}, pattern(64)})},
        {"request",         concat({{kSyn, kStartMark}, block(hex("52 45 51 00 56 4d"), 49)})},
        {"mt_value",        concat({{kSyn, kStartMark}, block(hex("56 41 4c 00 4d 54 00 02 00 03"), 49)})},
        {"short_en",        peer_record(block(hex("45 4e 00 00 00 00 00 00 00 05"), 39), 3, {})},
    };
    // clang-format on
    for (const PeerKind& k : kinds) {
        save(root / "receive" / k.label, receive_seed(k.stream));
        save(root / "core_receive" / k.label, core_receive_seed(1, 0, k.stream));
        // What follows the opening byte and the start mark, as far as a rawheader holds.
        save(root / "header" / k.label, header_seed(std::span(k.stream).subspan(2), "", 0));
    }

    // A callback that cancels, and one that raises the header's bound.
    const Exchange ex = exchange(sent[0].record);
    save(root / "receive" / "cancel_in_payload",
         receive_seed(ex.to_receiver, {{{55, Act::Answer, 1}}}));
    save(root / "receive" / "raise_hlength",
         receive_seed(ex.to_receiver, {{{10, Act::SetHlength, 100}}}));
    // The core's receiver stopped in a payload, a payload whose check byte
    // is wrong or missing, and exchanges inside a payload that a line with
    // no time-out counts as missed.
    save(root / "core_receive" / "cancel_in_payload", core_receive_seed(1, 60, ex.to_receiver));
    Bytes wrong_check = ex.to_receiver;
    wrong_check.back() ^= 0x01;
    save(root / "core_receive" / "check_wrong", core_receive_seed(1, 0, wrong_check));
    save(root / "core_receive" / "check_missing",
         core_receive_seed(0, 0, Bytes(ex.to_receiver.begin(), ex.to_receiver.end() - 1)));
    const auto whole = [](const Bytes& block, std::size_t length, std::vector<int32_t> after) {
        const Bytes payload = pattern(length);
        return concat(
            {{kSyn}, PeerRecord{block, payload, std::move(after), check_byte(payload)}.stream()});
    };
    const Bytes colour = whole(block(text("DC@"), 39), kColourScreenPayload, {1024, 2048});
    save(root / "core_receive" / "colour_screen_whole", core_receive_seed(1, 0, colour));
    save(root / "core_receive" / "exchange_missed", core_receive_seed(0, 0, colour));
    save(root / "core_receive" / "short_program_z_whole",
         core_receive_seed(3, 0, whole(short_program_z_block(), kShortProgramZPayload, {189})));

    // The peer's other answers to a header block, and confirmation questions
    // that the callback confirms (call 50 follows the block) or declines.
    velmodata t = sent[0].record;
    struct Answer {
        const char* label;
        Bytes answers;
        CallbackScript script;
    };
    const Answer answers[] = {
        {"refused", {kDc3, kNak}, {}},
        {"memory_full", {kDc3, kMemFull}, {}},
        {"error", {kDc3, kError}, {}},
        {"confirmed", {kDc3, kConfirm, kAck, kAck}, {{{50, Act::Answer, 1}}}},
        {"declined", {kDc3, kConfirm, kAck}, {}},
        {"cancel_in_header", {kDc3}, {{{4, Act::Answer, 1}}}},
    };
    for (const Answer& a : answers)
        save(root / "send" / a.label, send_seed(t, a.answers, a.script));

    device_sessions(root);
    broken_record_files(root);
    file_name_seeds(root);
    core_checked_seeds(root);
    // The core reads the same record files as the tool.
    fs::copy(root / "record_file", root / "core_record_file",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    return 0;
}
