#include "quick_peer.hpp"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

namespace velmo::bench {
namespace {

// The longest the peer waits for the host's next bytes.
constexpr int kWaitBoundMs = 2000;
// While more than this many bytes are still to come, the peer reads in
// batches, a pause between reads, so that it is not woken for every byte the
// host writes and the host's side is what the timing shows. The pause is
// short enough that the pseudo-terminal's buffer never fills.
constexpr std::size_t kEagerTail = 512;
constexpr auto kBatchPause = std::chrono::microseconds(200);

} // namespace

PtyPair::PtyPair() {
    char name[256];
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
        throw std::runtime_error("openpty failed");
    }
    path_ = name;
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    termios raw{};
    tcgetattr(slave_, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave_, TCSANOW, &raw);
}

PtyPair::~PtyPair() {
    close(master_);
    close(slave_);
}

QuickPeer::QuickPeer(const PtyPair& pty) : pty_(pty), thread_([this] { serve(); }) {}

QuickPeer::~QuickPeer() {
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void QuickPeer::play(const Script& script) {
    std::unique_lock lock(mutex_);
    script_ = &script;
    started_ = false;
    ended_ = false;
    changed_.notify_all();
    changed_.wait(lock, [this] { return started_ || ended_; });
}

bool QuickPeer::finish() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return ended_; });
    return succeeded_;
}

void QuickPeer::serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return quit_ || script_ != nullptr; });
        if (quit_) return;
        const Script& script = *script_;
        script_ = nullptr;
        lock.unlock();
        const bool succeeded = run(script);
        lock.lock();
        succeeded_ = succeeded;
        ended_ = true;
        changed_.notify_all();
    }
}

bool QuickPeer::run(const Script& script) {
    for (const Step& step : script) {
        if (step.await > 0) {
            {
                std::lock_guard lock(mutex_);
                started_ = true;
            }
            changed_.notify_all();
            if (!await_bytes(step.await)) return false;
        }
        if (!send_bytes(step.send)) return false;
    }
    return true;
}

bool QuickPeer::await_bytes(std::size_t count) {
    std::uint8_t buffer[4096];
    while (count > 0) {
        pollfd p{pty_.master(), POLLIN, 0};
        const int ready = poll(&p, 1, kWaitBoundMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready != 1) return false;
        const std::size_t room = count < sizeof buffer ? count : sizeof buffer;
        const ssize_t n = read(pty_.master(), buffer, room);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return false;
        count -= static_cast<std::size_t>(n);
        if (count > kEagerTail) std::this_thread::sleep_for(kBatchPause);
    }
    return true;
}

// The master is non-blocking, so that a host that stops reading cannot hold
// the peer in a write for longer than the bound.
bool QuickPeer::send_bytes(const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(pty_.master(), bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return false;
        pollfd p{pty_.master(), POLLOUT, 0};
        if (poll(&p, 1, kWaitBoundMs) != 1) return false;
    }
    if (!bytes.empty()) last_write_ = Clock::now();
    return true;
}

} // namespace velmo::bench
