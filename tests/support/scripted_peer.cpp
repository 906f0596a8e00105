// SPDX-License-Identifier: MIT
#include "support/scripted_peer.hpp"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace velmo::test {

namespace {

using Clock = std::chrono::steady_clock;

// How often a waiting peer looks whether it is asked to stop.
constexpr int kSliceMs = 20;
// Batched reads: while more than this many bytes are still due, the peer
// pauses between reads. The pause is short enough that the pseudo-terminal's
// buffer never fills.
constexpr std::size_t kEagerTail = 512;
constexpr auto kBatchPause = std::chrono::microseconds(200);

int slice_until(Clock::time_point deadline) {
    // The wait is the smaller of the time left and one slice: with 300 ms left the caller polls
    // for 20 ms, with 7 ms left for 7. A long wait is cut up this way so that the loops look at
    // `quit_` between slices.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < kSliceMs ? static_cast<int>(left) : kSliceMs;
}

} // namespace

// `thread_` is the last member declared, so the mutex, the flags and the options that serve()
// reads are all initialised before the thread starts.
ScriptedPeer::ScriptedPeer(velmo::pty::PtyPair& pty, PeerOptions options)
    : pty_(pty), options_(options), thread_([this] { serve(); }) {}

ScriptedPeer::ScriptedPeer(velmo::pty::PtyPair& pty, Script script, PeerOptions options)
    : ScriptedPeer(pty, options) {
    play(std::move(script));
}

ScriptedPeer::~ScriptedPeer() {
    {
        // The transfer loops read `quit_` without the lock, hence the atomic. It is still set
        // under the mutex, or serve() could test its condition, miss the change and sleep through
        // the notification, and join() would never return.
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void ScriptedPeer::play(Script script) {
    std::unique_lock lock(mutex_);
    // A script still playing ends first, because `received_` and the flags belong to it until
    // then.
    changed_.wait(lock, [this] { return ended_; });
    script_ = std::move(script);
    started_ = false;
    ended_ = false;
    completed_ = false;
    received_.clear();
    changed_.notify_all();
    // A script with no await step never sets `started_`, so its end has to release the caller as
    // well.
    changed_.wait(lock, [this] { return started_ || ended_; });
}

bool ScriptedPeer::finish() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return ended_; });
    return completed_;
}

Bytes ScriptedPeer::transcript() {
    finish();
    // finish() has released the lock by now. `received_` holds still all the same, because the
    // peer's thread appends to it only while a script runs.
    Bytes all = received_;
    const Bytes rest = read_waiting(pty_.master());
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
}

Clock::time_point ScriptedPeer::last_write() const { return last_write_; }

void ScriptedPeer::serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return quit_ || script_.has_value(); });
        if (quit_) return;
        // Emptying `script_` makes the next turn wait for another play(). The lock is dropped
        // around run() because mark_started() takes the same mutex.
        const Script script = std::move(*script_);
        script_.reset();
        lock.unlock();
        const bool completed = run(script);
        lock.lock();
        completed_ = completed;
        ended_ = true;
        changed_.notify_all();
    }
}

bool ScriptedPeer::run(const Script& script) {
    for (const ScriptStep& step : script) {
        switch (step.kind) {
        case ScriptStep::Kind::send_bytes:
            if (!send_bytes(step.bytes)) return false;
            break;
        case ScriptStep::Kind::await_bytes:
            // This runs before every await step, but only the first one changes anything, as
            // play() alone sets the flag back.
            mark_started();
            if (!await_bytes(step.count)) return false;
            break;
        }
    }
    return true;
}

void ScriptedPeer::mark_started() {
    {
        std::lock_guard lock(mutex_);
        started_ = true;
    }
    changed_.notify_all();
}

bool ScriptedPeer::await_bytes(std::size_t count) {
    const Clock::time_point deadline = Clock::now() + options_.wait_bound;
    uint8_t buffer[4096];
    while (count > 0) {
        if (quit_ || pty_.master() < 0 || Clock::now() >= deadline) return false;
        pollfd p{pty_.master(), POLLIN, 0};
        const int ready = poll(&p, 1, slice_until(deadline));
        if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
        if (ready < 0) return false;
        // Reading no more than is due leaves later bytes on the terminal for the next step or for
        // transcript(). With 5000 bytes due, the first read takes at most 4096.
        const std::size_t room = count < sizeof buffer ? count : sizeof buffer;
        const ssize_t n = read(pty_.master(), buffer, room);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return false;
        received_.insert(received_.end(), buffer, buffer + n);
        count -= static_cast<std::size_t>(n);
        if (options_.batched_reads && count > kEagerTail) std::this_thread::sleep_for(kBatchPause);
    }
    return true;
}

bool ScriptedPeer::send_bytes(const Bytes& bytes) {
    const Clock::time_point deadline = Clock::now() + options_.wait_bound;
    std::size_t done = 0;
    while (done < bytes.size()) {
        if (quit_ || pty_.master() < 0 || Clock::now() >= deadline) return false;
        const ssize_t n = write(pty_.master(), bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        // A full terminal or an interrupted call goes on to poll() and tries again from `done`;
        // another error ends the script.
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        pollfd p{pty_.master(), POLLOUT, 0};
        poll(&p, 1, slice_until(deadline));
    }
    if (!bytes.empty()) last_write_ = Clock::now();
    return true;
}

} // namespace velmo::test
