// Where the sender drains the line. This binary interposes write() and
// tcdrain() to note, at each drain, how many bytes had been written to the
// line under test.
#include <dlfcn.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include <gtest/gtest.h>

#include "support/pty.hpp"
#include "velmo.h"
#include "wire.hpp"

namespace {
std::atomic<int> g_watched_fd{-1};
std::atomic<long> g_written{0};
std::vector<long> g_drains; // bytes written before each drain
} // namespace

extern "C" ssize_t write(int fd, const void* buf, size_t n) {
    using Write = ssize_t (*)(int, const void*, size_t);
    static const Write real = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
    const ssize_t done = real(fd, buf, n);
    if (fd == g_watched_fd && done > 0) g_written += done;
    return done;
}

extern "C" int tcdrain(int fd) {
    using Drain = int (*)(int);
    static const Drain real = reinterpret_cast<Drain>(dlsym(RTLD_NEXT, "tcdrain"));
    if (fd == g_watched_fd) g_drains.push_back(g_written);
    return real(fd);
}

namespace {

using namespace velmo::test;
using namespace velmo::wire;

TEST(Drain, AfterTheHeaderAndPayloadBytesZeroThirteenAndTwentySix) {
    Line line;
    Bytes payload(27, 0x11);
    velmodata d{};
    d.format = VELMO_FMT_TXT;
    d.name = const_cast<char*>("D");
    d.length = 27;
    d.data = payload.data();
    g_drains.clear();
    g_written = 0;
    g_watched_fd = line.fd;
    ScriptedPeer peer(line.pty, {await(50), send({kAck}), await(29), send({kAck})});
    const int32_t result =
        run_bounded(line.pty, [&] { return velmo_send(line.fd, &d, velmo_empty_status_callback); });
    g_watched_fd = -1;
    EXPECT_EQ(result, 0);
    // 50: start mark and block. The payload's start mark is byte 51, so
    // payload byte k is the (52 + k)th byte written.
    EXPECT_EQ(g_drains, (std::vector<long>{50, 52, 65, 78}));
    EXPECT_EQ(peer.transcript().size(), 50u + 29u);
}

TEST(Drain, NoneWhenTheHeaderDoesNotGoOutWhole) {
    Line line;
    velmodata d{};
    d.format = VELMO_FMT_END;
    g_drains.clear();
    g_watched_fd = line.fd;
    const int32_t result =
        velmo_send_header(line.fd, &d, [](velmodata* r) { return r->transmitted == 10 ? 1 : 0; });
    g_watched_fd = -1;
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(g_drains.empty());
}

TEST(Drain, ReceiverNeverDrains) {
    Line line;
    Bytes block(49, 0xFF);
    const char* tag = "TXT";
    std::copy(tag, tag + 3, block.begin());
    block[8] = 0;
    block[9] = 4;
    g_drains.clear();
    g_watched_fd = line.fd;
    ScriptedPeer peer(line.pty, {send(concat({{kStartMark}, block})), await(1),
                                 send({kStartMark, 1, 2, 0}), await(1)});
    velmodata d{};
    const int32_t result = run_bounded(
        line.pty, [&] { return velmo_receive(line.fd, &d, velmo_empty_status_callback); });
    g_watched_fd = -1;
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(g_drains.empty());
    std::free(d.name);
    std::free(d.data);
}

} // namespace
