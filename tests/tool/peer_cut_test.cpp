// SPDX-License-Identifier: MIT
// The virtual device against a session cut anywhere: a host that goes away
// after any byte it writes (it opens the line anew), a host that stops
// answering at any answer of its own, and a device told to fall silent
// before any byte it writes. Each time the session ends without completing,
// the store holds exactly the records whose check byte the device answered,
// and the device serves the next host.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "process.hpp"
#include "record_file.hpp"
#include "records.hpp"
#include "support/eventually.hpp"
#include "velmo.h"
#include "virtual_device.hpp"
#include "wire.hpp"

namespace {

using velmo::Record;
using velmo::peer::Fault;
using velmo::peer::Role;
using velmo::peer::VirtualDevice;
using velmo::test::Bytes;
using velmo::test::eventually;
using velmo::test::pattern;
using velmo::test::TempDir;
namespace rec = velmo::test::records;
namespace wire = velmo::wire;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr milliseconds kBound{5000};
// What a host puts around the receiver's ACK inside a payload.
constexpr uint8_t kBeforeInsideAck = 0xA5;
constexpr uint8_t kAfterInsideAck = 0xC3;

// ---- Records sent to the device ----------------------------------------------

// A session of records sent to the device, laid out as the protocol has it:
// every byte the host writes, where in the session (bytes either way) each
// byte of the device's comes, and what the store holds after each record.
struct SentSession {
    Bytes host;
    std::vector<std::size_t> device_at;
    std::size_t bytes = 0;
    struct Kept {
        std::size_t host_end; // host bytes up to and with the record's check byte
        std::size_t ack_at;   // where the device's ACK to the check byte comes
        Bytes file;           // the record file the store then holds
    };
    std::vector<Kept> kept;

    void host_writes(const Bytes& b) {
        host.insert(host.end(), b.begin(), b.end());
        bytes += b.size();
    }
    void device_writes() { device_at.push_back(bytes++); }
    // The opening byte comes before the session: the device counts a
    // session's bytes from its answer to the opening on.
    void host_opens() { host.push_back(wire::kSyn); }

    // Block, answer, payload with the exchange after `exchange_after` if any,
    // check byte, answer. `asked`: the device holds the name and asks first.
    void record(const Record& r, std::optional<std::size_t> exchange_after = {},
                bool asked = false) {
        host_writes({wire::kStartMark});
        host_writes(Bytes(r.rawheader().begin(), r.rawheader().end()));
        if (asked) {
            device_writes(); // '!'
            host_writes({wire::kAck});
        }
        device_writes(); // ACK
        host_writes({wire::kStartMark});
        const auto payload = r.payload();
        for (std::size_t at = 0; at < payload.size(); ++at) {
            host_writes({payload[at]});
            if (exchange_after && at == *exchange_after) {
                host_writes({kBeforeInsideAck});
                device_writes(); // ACK
                host_writes({kAfterInsideAck});
            }
        }
        host_writes({wire::check_byte(payload)});
        kept.push_back({host.size(), bytes, rec::bytes(r)});
        device_writes(); // ACK
    }
};

Record end_record() {
    Record end;
    end.set_format(VELMO_FMT_END);
    velmo_hdr_generate(end.get());
    return rec::of(Bytes(end.rawheader().begin(), end.rawheader().end()), {});
}

const Record& replaced() {
    static const Record r = rec::text("OLD", pattern(4, 1));
    return r;
}

// Three records, one of them replacing the stored record of its name and one
// with an intermediate exchange, then END.
SentSession three_records() {
    SentSession s;
    s.host_opens();
    s.device_writes(); // DC3
    s.record(rec::text("NOTES", pattern(3)));
    s.record(rec::text("OLD", pattern(2, 9)), {}, true);
    s.record(rec::short_program_z(), wire::kShortProgramZExchange);
    const Record end = end_record();
    s.host_writes({wire::kStartMark});
    s.host_writes(Bytes(end.rawheader().begin(), end.rawheader().end()));
    s.device_writes(); // NUL
    return s;
}

// The record files of a store, sorted by file name.
std::vector<Bytes> stored(const fs::path& store) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(store)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::vector<Bytes> out;
    for (const fs::path& f : files) out.push_back(rec::bytes(velmo::records::read_record_file(f)));
    return out;
}

// What the store holds when the records `kept` say were taken: the earlier
// version of the replaced record until its new one came.
std::vector<Bytes> expected_store(const SentSession& s, const auto& kept) {
    std::vector<std::pair<std::string, Bytes>> files = {
        {velmo::records::record_file_name(replaced()), rec::bytes(replaced())}};
    for (const SentSession::Kept& k : s.kept) {
        if (!kept(k)) continue;
        const Record r = velmo::records::parse_record(k.file);
        const std::string name = velmo::records::record_file_name(r);
        std::erase_if(files, [&](const auto& f) { return f.first == name; });
        files.emplace_back(name, k.file);
    }
    std::sort(files.begin(), files.end());
    std::vector<Bytes> out;
    for (auto& f : files) out.push_back(std::move(f.second));
    return out;
}

void reset_store(const fs::path& store) {
    for (const auto& e : fs::directory_iterator(store)) fs::remove(e.path());
    rec::write_into(store, replaced());
}

velmo::peer::Options receiving(const TempDir& store) {
    velmo::peer::Options o;
    o.role = Role::Receive;
    o.ask_overwrite = true;
    o.store = store.path();
    o.wait = milliseconds(500);
    return o;
}

// The host writes the first k bytes of the session, waits until the device
// has read them, and goes away: it opens the line anew for the next k.
TEST(DeviceCut, KeepsWhatCameWhole_WhereverTheHostGoesAway) {
    const SentSession s = three_records();
    TempDir store;
    reset_store(store.path());
    std::atomic<std::size_t> read{0};
    velmo::peer::Options o = receiving(store);
    o.on_byte = [&read](bool from_device, uint8_t) {
        if (!from_device) read.fetch_add(1);
    };
    VirtualDevice device(o);
    device.start();
    int fd = -1;
    for (std::size_t k = 1; k <= s.host.size(); ++k) {
        if (fd >= 0) velmo_close(fd);
        fd = velmo_open(device.path().c_str(), 1);
        ASSERT_GE(fd, 0);
        // This open ends the session of the cut before.
        ASSERT_TRUE(device.wait_for_sessions(k - 1, kBound));
        if (k > 1) {
            SCOPED_TRACE("cut after host byte " + std::to_string(k - 1));
            ASSERT_EQ(stored(store.path()), expected_store(s, [&](const SentSession::Kept& kept) {
                          return k - 1 >= kept.host_end;
                      }));
            reset_store(store.path());
        }
        read.store(0);
        ASSERT_EQ(write(fd, s.host.data(), k), static_cast<ssize_t>(k));
        ASSERT_TRUE(eventually([&] { return read.load() == k; })) << k;
    }
    // The whole session completes by itself.
    ASSERT_TRUE(device.wait_for_sessions(s.host.size(), kBound));
    EXPECT_EQ(device.completed_sessions(), 1u);
    EXPECT_EQ(stored(store.path()), expected_store(s, [](const auto&) { return true; }));
    velmo_close(fd);
}

// The device falls silent before the n-th byte it writes.
class DeviceFallsSilent : public testing::TestWithParam<std::size_t> {};

TEST_P(DeviceFallsSilent, KeepingWhatItAnswered_AndWritesNothingMore) {
    const SentSession s = three_records();
    const std::size_t silent_after = s.device_at.at(GetParam());
    TempDir store;
    reset_store(store.path());
    velmo::peer::Options o = receiving(store);
    o.fault = Fault::FallSilent;
    o.silent_after = silent_after;
    std::mutex mutex;
    std::vector<std::string> log;
    VirtualDevice device(o, [&](std::string_view line) {
        const std::lock_guard<std::mutex> hold(mutex);
        log.emplace_back(line);
    });
    device.start();
    const int fd = velmo_open(device.path().c_str(), 1);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, s.host.data(), s.host.size()), static_cast<ssize_t>(s.host.size()));
    ASSERT_TRUE(device.wait_for_sessions(1, kBound));
    EXPECT_EQ(device.completed_sessions(), 0u);
    {
        const std::lock_guard<std::mutex> hold(mutex);
        const std::string silent = "fell silent after " + std::to_string(silent_after) + " bytes";
        EXPECT_NE(std::find(log.begin(), log.end(), silent), log.end()) << silent;
    }
    EXPECT_EQ(stored(store.path()), expected_store(s, [&](const SentSession::Kept& kept) {
                  return silent_after > kept.ack_at;
              }));
    // Exactly the device's bytes before it fell silent reached the host.
    Bytes heard(s.device_at.size() + 1);
    const ssize_t n = read(fd, heard.data(), heard.size());
    EXPECT_EQ(std::max<ssize_t>(n, 0), static_cast<ssize_t>(GetParam()));
    velmo_close(fd);
}

// Every byte the device writes in three_records(): DC3; ACK, ACK; '!', ACK,
// ACK; ACK, ACK inside, ACK; NUL.
INSTANTIATE_TEST_SUITE_P(BeforeEachByteItWrites, DeviceFallsSilent,
                         testing::Range<std::size_t>(0, 10));

// ---- Records the device sends --------------------------------------------------

// The host's answers in a session of the store's records, in order: DC3 to
// the opening; for the text record ACK to its block and to its check byte;
// for the short program ACK to its block, inside it and to its check byte;
// NUL to END.
constexpr std::size_t kHostAnswers = 7;

// Plays the host's side of a session of the device's records up to its
// answer number `stop`, which it leaves out. Returns false when the device's
// bytes are not as the protocol has them.
bool receive_until_answer(int fd, const std::vector<Record>& records, std::size_t stop) {
    std::size_t answers = 0;
    const auto answer = [&](uint8_t byte) {
        if (answers++ == stop) return false;
        return write(fd, &byte, 1) == 1;
    };
    const auto take = [fd](std::size_t n) {
        Bytes got(n);
        for (uint8_t& b : got) {
            if (read(fd, &b, 1) != 1) return Bytes{};
        }
        return got;
    };
    if (take(1) != Bytes{wire::kSyn} || !answer(wire::kDc3)) return false;
    for (const Record& r : records) {
        if (take(1 + r.rawheader().size()).empty() || !answer(wire::kAck)) return false;
        if (take(1).empty()) return false;
        const std::size_t exchange = r.format() == VELMO_FMT_TXT && r.datatype() == VELMO_DT_P
                                         ? static_cast<std::size_t>(wire::kShortProgramZExchange)
                                         : r.payload().size();
        if (exchange < r.payload().size()) {
            if (take(exchange + 1 + 1).empty() || !answer(wire::kAck)) return false;
            if (take(1 + r.payload().size() - exchange - 1 + 1).empty()) return false;
        } else if (take(r.payload().size() + 1).empty()) {
            return false;
        }
        if (!answer(wire::kAck)) return false;
    }
    if (take(1 + 49).empty()) return false;
    return answer(wire::kNul);
}

TEST(DeviceCut, SendsTheWholeStoreToTheNextHost_WhereverOneStopsAnswering) {
    TempDir store;
    const std::vector<Record> records =
        rec::list(rec::text("NOTES", pattern(3)), rec::short_program_z());
    for (const Record& r : records) rec::write_into(store.path(), r);
    velmo::peer::Options o;
    o.role = Role::Send;
    o.store = store.path();
    o.wait = milliseconds(500);
    VirtualDevice device(o);
    device.start();
    for (std::size_t stop = 0; stop <= kHostAnswers; ++stop) {
        SCOPED_TRACE("the host leaves out its answer " + std::to_string(stop));
        const int fd = velmo_open(device.path().c_str(), 20);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(device.wait_for_sessions(stop, kBound));
        const bool played = receive_until_answer(fd, records, stop);
        EXPECT_EQ(played, stop == kHostAnswers);
        velmo_close(fd);
    }
    ASSERT_TRUE(device.wait_for_sessions(kHostAnswers + 1, kBound));
    EXPECT_EQ(device.completed_sessions(), 1u);
}

} // namespace
