// Writes the seed corpora of the fuzz targets. Records the library can send
// travel from a sending library to a receiving one over two pseudo-terminal
// lines joined by a crossover that keeps each direction's bytes; the kinds
// only a peer device sends are written as such a peer sends them.
// Usage: fuzz_seed_maker CORPUS_DIR (it fills CORPUS_DIR/{header,receive,send}).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <span>
#include <string>
#include <thread>
#include <unistd.h>

#include "fuzz_input.hpp"
#include "support/blocks.hpp"
#include "support/bytes.hpp"
#include "support/peer_record.hpp"
#include "support/pty_line.hpp"
#include "velmo.h"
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

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
        return 2;
    }
    const fs::path root = argv[1];
    for (const char* target : {"header", "receive", "send"}) fs::create_directories(root / target);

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
        // What follows the opening byte and the start mark, as far as a rawheader holds.
        save(root / "header" / k.label, header_seed(std::span(k.stream).subspan(2), "", 0));
    }

    // A callback that cancels, and one that raises the header's bound.
    const Exchange ex = exchange(sent[0].record);
    save(root / "receive" / "cancel_in_payload",
         receive_seed(ex.to_receiver, {{{55, Act::Answer, 1}}}));
    save(root / "receive" / "raise_hlength",
         receive_seed(ex.to_receiver, {{{10, Act::SetHlength, 100}}}));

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
    return 0;
}
