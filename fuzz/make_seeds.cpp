// Writes the seed corpora of the fuzz targets. Records the library can send
// travel from a sending library to a receiving one through two
// pseudo-terminals joined by a relay that keeps each direction's bytes; the
// kinds only a peer device sends are written as such a peer sends them.
// Usage: fuzz_seed_maker CORPUS_DIR (it fills CORPUS_DIR/{header,receive,send}).
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "fuzz_input.hpp"
#include "velmo.h"
#include "wire.hpp"

using namespace velmo::fuzz;
using namespace velmo::wire;
namespace fs = std::filesystem;

namespace {

struct Pty {
    int master = -1;
    int slave = -1;
    std::string path;
    Pty() {
        char name[256];
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0) broken("openpty");
        path = name;
    }
    ~Pty() {
        close(master);
        close(slave);
    }
};

// Copies bytes between the two masters until told to stop, keeping each
// direction's bytes.
struct Relay {
    Pty& sender;
    Pty& receiver;
    Bytes to_receiver;
    Bytes to_sender;
    std::atomic<bool> stop{false};

    void run() {
        while (!stop) {
            pollfd p[2] = {{sender.master, POLLIN, 0}, {receiver.master, POLLIN, 0}};
            if (poll(p, 2, 10) <= 0) continue;
            if (p[0].revents & POLLIN) pass(sender.master, receiver.master, to_receiver);
            if (p[1].revents & POLLIN) pass(receiver.master, sender.master, to_sender);
        }
    }
    static void pass(int from, int to, Bytes& kept) {
        uint8_t buf[4096];
        const ssize_t n = read(from, buf, sizeof buf);
        if (n <= 0) return;
        kept.insert(kept.end(), buf, buf + n);
        if (write(to, buf, static_cast<std::size_t>(n)) != n) broken("relay write");
    }
};

struct Exchange {
    Bytes to_receiver;
    Bytes to_sender;
    velmodata received{};
};

// One record from a sending library to a receiving one.
Exchange exchange(velmodata record) {
    Pty a;
    Pty b;
    Relay relay{a, b, {}, {}, {}};
    const int32_t send_fd = velmo_open(a.path.c_str(), 10);
    const int32_t receive_fd = velmo_open(b.path.c_str(), 10);
    if (send_fd < 0 || receive_fd < 0) broken("velmo_open");
    std::thread relaying([&] { relay.run(); });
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
    relay.stop = true;
    relaying.join();
    velmo_close(send_fd);
    velmo_close(receive_fd);
    out.to_receiver = relay.to_receiver;
    out.to_sender = relay.to_sender;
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

Bytes header_seed(const uint8_t* block, const std::string& name, int32_t format) {
    Writer w;
    w.u32(static_cast<uint32_t>(format)).u32(0).u32(0).u32(0).byte(0).u32(0).u32(0).u32(0).u32(0);
    w.bytes({block, kRawHeaderSize});
    w.byte(static_cast<uint8_t>(name.size()));
    w.bytes({reinterpret_cast<const uint8_t*>(name.data()), name.size()}).byte(0);
    return w.done();
}

Bytes pattern(std::size_t n) {
    Bytes p(n);
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(i * 31 + 7);
    return p;
}

// A block as a peer sends it: the given first bytes, then 0xFF.
Bytes peer_block(std::string_view start, std::size_t length) {
    Bytes b(length, kFill);
    std::memcpy(b.data(), start.data(), start.size());
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The peer's opening byte, the start mark and the block, then the start
// mark and a payload with an exchange's two bytes after each given index.
Bytes peer_record(const Bytes& block, std::size_t length,
                  std::initializer_list<std::size_t> after) {
    const Bytes payload = pattern(length);
    Bytes s = cat({{kSyn, kStartMark}, block, {kStartMark}});
    for (std::size_t i = 0; i < length; ++i) {
        s.push_back(payload[i]);
        for (std::size_t at : after) {
            if (i == at) s.insert(s.end(), {0xE1, 0xE2});
        }
    }
    s.push_back(0x5C);
    return s;
}

struct Sent {
    const char* label;
    velmodata record;
};

velmodata text_record(Bytes& payload, const char* name) {
    velmodata d{};
    d.format = VELMO_FMT_TXT;
    d.datatype = VELMO_DT_PG;
    d.name = const_cast<char*>(name);
    d.length = static_cast<uint32_t>(payload.size());
    d.data = payload.empty() ? nullptr : payload.data();
    return d;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
        return 2;
    }
    const fs::path root = argv[1];
    for (const char* target : {"header", "receive", "send"}) fs::create_directories(root / target);

    // Records the library sends, each through a real exchange.
    Bytes text = pattern(20);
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

    const Sent sent[] = {{"text", text_record(text, "NOTES")},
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
    const PeerKind kinds[] = {
        {"colour_screen", peer_record(peer_block("DC@", 39), kColourScreenPayload, {1024, 2048})},
        {"short_program_z", peer_record(peer_block({"PZ\0\0", 4}, 39), 242, {189})},
        {"short_program", peer_record(peer_block({"PA\0\0\x0c", 5}, 39), 10, {})},
        {"screen_start",
         Bytes(cat({{kSyn, kStartMark}, peer_block("DD@", 39), {kStartMark}, pattern(64)}))},
        {"backup_start",
         Bytes(cat({{kNak, kStartMark}, peer_block("BUTYPEA02", 39), {kStartMark}, pattern(64)}))},
        {"request", cat({{kSyn, kStartMark}, peer_block({"REQ\0VM", 6}, 49)})},
        {"mt_value", cat({{kSyn, kStartMark}, peer_block({"VAL\0MT\0\x02\0\x03", 10}, 49)})},
        {"short_en", peer_record(peer_block({"EN\0\0\0\0\0\0\0\x05", 10}, 39), 3, {})},
    };
    for (const PeerKind& k : kinds) {
        save(root / "receive" / k.label, receive_seed(k.stream));
        save(root / "header" / k.label, header_seed(k.stream.data() + 2, "", 0));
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
