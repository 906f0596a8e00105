// SPDX-License-Identifier: MIT
// Signals and a read blocked on the line. A handler installed without
// SA_RESTART ends the library's read at once with VELMO_ST_IO_ERROR: that is
// how an application cancels a transfer that waits for the peer. With
// SA_RESTART the read goes on, and a transfer completes however many signals
// it is given.
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <iterator>
#include <optional>
#include <pthread.h>
#include <string>
#include <sys/time.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/blocks.hpp"
#include "support/bytes.hpp"
#include "support/cases.hpp"
#include "support/pty_line.hpp"
#include "support/scripted_peer.hpp"
#include "velmo.h"
#include "wire.hpp"

namespace {

using namespace velmo::test;
using velmo::test::PrintTo;
using namespace velmo::wire;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kDefaultTimeout = 50; // 5 s: what a signal must not wait out
constexpr auto kBound = std::chrono::seconds(2);

std::atomic<int> g_caught{0};
void count_signal(int) { g_caught.fetch_add(1); }

// `signal` caught by count_signal() for the life of the object.
class Handler {
  public:
    Handler(int signal, bool restart) : signal_(signal) {
        struct sigaction action {};
        action.sa_handler = count_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = restart ? SA_RESTART : 0;
        sigaction(signal_, &action, &old_);
        g_caught = 0;
    }
    ~Handler() { sigaction(signal_, &old_, nullptr); }
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;

  private:
    int signal_;
    struct sigaction old_ {};
};

// Runs `transfer` on a thread of its own, and `meanwhile` on this one until
// it returns; a transfer still running after the bound is released by
// hanging up the line. Whether it ended within the bound.
bool ended_within_bound(PtyLine& line, const std::function<void()>& transfer,
                        const std::function<void(std::thread&)>& meanwhile) {
    std::atomic<bool> done{false};
    std::thread running([&] {
        transfer();
        done = true;
    });
    meanwhile(running);
    const auto start = Clock::now();
    while (!done && Clock::now() - start < kBound) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const bool ended = done;
    if (!ended) line.pty.hang_up();
    running.join();
    return ended;
}

struct BlockedCase {
    std::string label;
    Script peer;         // what the peer does before it falls silent
    bool receive_record; // else the handshake
};

class SignalWithoutRestart : public testing::TestWithParam<BlockedCase> {};

TEST_P(SignalWithoutRestart, EndsABlockedReadAtOnceWithAnIoError) {
    const Handler handler(SIGUSR1, false);
    PtyLine line(kDefaultTimeout);
    ScriptedPeer peer(line.pty, GetParam().peer);
    velmodata d{};
    int32_t result = -1;
    std::atomic<bool> done{false};
    const bool ended = ended_within_bound(
        line,
        [&] {
            result = GetParam().receive_record
                         ? velmo_receive(line.fd, &d, velmo_empty_status_callback)
                         : velmo_handshake_receive(line.fd, &d);
            done = true;
        },
        [&](std::thread& transfer) {
            // Signalled until it ends, so that a signal that came before the
            // read blocked is followed by one that finds it blocked.
            const auto start = Clock::now();
            while (!done && Clock::now() - start < kBound) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                if (!done) pthread_kill(transfer.native_handle(), SIGUSR1);
            }
        });
    ASSERT_TRUE(ended) << "the read waited for its time-out";
    EXPECT_EQ(result, 1);
    EXPECT_EQ(d.status, VELMO_ST_IO_ERROR);
    EXPECT_GT(g_caught.load(), 0);
    free(d.name);
    free(d.data);
}

INSTANTIATE_TEST_SUITE_P(Reads, SignalWithoutRestart,
                         testing::Values(BlockedCase{"waiting_for_the_opening_byte", {}, false},
                                         BlockedCase{"half_way_through_a_payload",
                                                     {send(framed(text_block(100, "NOTES"))),
                                                      await(1), send(framed(pattern(40)))},
                                                     true}),
                         ByLabel());

// SIGALRM blocked in this thread and those it starts, for the life of the
// object, so that the interval timer's signals all go to the one thread that
// unblocks it.
class AlarmsElsewhere {
  public:
    AlarmsElsewhere() {
        sigemptyset(&alarm_);
        sigaddset(&alarm_, SIGALRM);
        pthread_sigmask(SIG_BLOCK, &alarm_, &old_);
    }
    ~AlarmsElsewhere() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    AlarmsElsewhere(const AlarmsElsewhere&) = delete;
    AlarmsElsewhere& operator=(const AlarmsElsewhere&) = delete;
    void take_them_here() const { pthread_sigmask(SIG_UNBLOCK, &alarm_, nullptr); }

  private:
    sigset_t alarm_;
    sigset_t old_;
};

void interval_timer(std::chrono::microseconds every) {
    itimerval timer{};
    timer.it_interval.tv_usec = static_cast<suseconds_t>(every.count());
    timer.it_value = timer.it_interval;
    setitimer(ITIMER_REAL, &timer, nullptr);
}

TEST(SignalWithRestart, ATransferCompletesUnderAOneMillisecondIntervalTimer) {
    const Handler handler(SIGALRM, true);
    std::optional<AlarmsElsewhere> alarms(std::in_place);
    PtyLine line(5); // 0.5 s: longer than the peer's pauses
    Bytes payload = pattern(300);
    velmodata d = text_record(payload, "NOTES");
    ScriptedPeer peer(line.pty);
    interval_timer(std::chrono::milliseconds(1));
    int32_t result = -1;
    Bytes written;
    const bool ended = ended_within_bound(
        line,
        [&] {
            alarms->take_them_here();
            result = velmo_send(line.fd, &d, velmo_empty_status_callback);
        },
        [&](std::thread&) {
            // The peer takes its time before each answer, while the
            // sender's read of it is interrupted every millisecond.
            const Script steps[] = {{await(1 + kLongBlock)},
                                    {send({kAck}), await(1 + payload.size() + 1)},
                                    {send({kAck})}};
            const std::chrono::milliseconds pauses[] = {std::chrono::milliseconds(200),
                                                        std::chrono::milliseconds(100),
                                                        std::chrono::milliseconds(0)};
            for (std::size_t i = 0; i < std::size(steps); ++i) {
                peer.play(steps[i]);
                const Bytes during = peer.transcript();
                written.insert(written.end(), during.begin(), during.end());
                std::this_thread::sleep_for(pauses[i]);
            }
        });
    interval_timer(std::chrono::microseconds(0));
    alarms.reset(); // a signal still pending reaches the handler, not the default action
    ASSERT_TRUE(ended);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(d.status, VELMO_ST_DONE);
    EXPECT_EQ(written, concat({framed(generated_block(d)), framed_payload(payload)}));
    EXPECT_GE(g_caught.load(), 50) << "the timer interrupted the waits";
}

} // namespace
