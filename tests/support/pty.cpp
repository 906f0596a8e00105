/*
 * Plays the far end of a serial line over a pseudo-terminal. Pty owns the pair, Line opens the
 * slave's path through the library, and ScriptedPeer works the master from a thread of its own
 * while the test makes library calls. transcript() joins that thread before it collects the bytes.
 * Status callbacks go to one recorder shared by the whole process.
 */
#include "pty.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <future>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace velmo::test {

namespace {
constexpr auto kStepDeadline = std::chrono::seconds(5);
// Borrowed, not owned: the recorder must stay alive until another one, or null, is installed.
Recorder* g_recorder = nullptr;
} // namespace

Pty::Pty() {
    char name[256];
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
        throw std::runtime_error("openpty failed");
    }
    path_ = name;
    termios raw{};
    tcgetattr(slave_, &raw);
    // Raw mode stops the terminal from echoing, translating or line-buffering, any of which would
    // alter binary data.
    cfmakeraw(&raw);
    tcsetattr(slave_, TCSANOW, &raw);
}

Pty::~Pty() {
    hang_up();
    if (slave_ >= 0) close(slave_);
}

void Pty::hang_up() {
    if (master_ >= 0) close(master_);
    // Marks the master as closed, so that the destructor's call after an earlier hang-up does not
    // close a descriptor number that has since been reused.
    master_ = -1;
}

void Pty::write_master(const Bytes& bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("write to the pty master failed");
        done += static_cast<std::size_t>(n);
    }
}

Bytes Pty::drain_master() const {
    Bytes out;
    pollfd p{master_, POLLIN, 0};
    // A zero time-out takes only what is already waiting and never blocks.
    while (master_ >= 0 && poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
        uint8_t buf[4096];
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

Line::Line(uint32_t timeout) : fd(velmo_open(pty.path().c_str(), timeout)) {
    // A constructor that throws leaves its destructor unrun, so velmo_close() does not see the
    // negative descriptor.
    if (fd < 0) throw std::runtime_error("velmo_open failed on " + pty.path());
}

Line::~Line() { velmo_close(fd); }

// The thread may enter play() at once, so every member it uses must be initialised before thread_.
ScriptedPeer::ScriptedPeer(Pty& pty, std::vector<Step> script)
    : pty_(pty), script_(std::move(script)), thread_([this] { play(); }) {}

ScriptedPeer::~ScriptedPeer() {
    if (thread_.joinable()) thread_.join();
}

void ScriptedPeer::play() {
    for (const Step& step : script_) {
        switch (step.kind) {
        case Step::Kind::Send:
            pty_.write_master(step.bytes);
            break;
        case Step::Kind::Pause:
            std::this_thread::sleep_for(step.pause);
            break;
        case Step::Kind::Await: {
            // One deadline covers the whole step, however many reads it takes.
            const auto deadline = std::chrono::steady_clock::now() + kStepDeadline;
            // A running total: with 3 bytes received and 2 more awaited, the step ends at 5.
            std::size_t wanted = received_.size() + step.count;
            while (received_.size() < wanted) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                // Giving up here skips the remaining steps and leaves completed_ unset.
                if (left.count() <= 0) return;
                pollfd p{pty_.master(), POLLIN, 0};
                if (poll(&p, 1, static_cast<int>(left.count())) != 1) continue;
                uint8_t buf[4096];
                // Reads no further than this step needs, so later bytes stay in the line for the
                // next Await or for transcript().
                const std::size_t room = std::min(sizeof buf, wanted - received_.size());
                const ssize_t n = read(pty_.master(), buf, room);
                if (n <= 0) return;
                received_.insert(received_.end(), buf, buf + n);
            }
            break;
        }
        }
    }
    completed_ = true;
}

Bytes ScriptedPeer::transcript() {
    // The peer's thread fills received_ without a lock, so it must have ended before the copy.
    if (thread_.joinable()) thread_.join();
    Bytes all = received_;
    const Bytes rest = pty_.drain_master();
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
}

int32_t run_bounded(Pty& pty, const std::function<int32_t()>& call, std::chrono::seconds deadline) {
    auto result = std::async(std::launch::async, call);
    if (result.wait_for(deadline) != std::future_status::ready) {
        ADD_FAILURE() << "the library call did not return within " << deadline.count() << " s";
        // Has to come before get(), which waits for the call without a limit.
        pty.hang_up();
    }
    return result.get();
}

void use_recorder(Recorder* recorder) { g_recorder = recorder; }

int32_t record_status(velmodata* d) {
    if (g_recorder == nullptr) return 0;
    // Taken before the push, so the first call is number 0.
    const std::size_t index = g_recorder->calls.size();
    g_recorder->calls.push_back({d->status, d->transmitted, d->hlength, d->length});
    return g_recorder->answer ? g_recorder->answer(*d, index) : 0;
}

Bytes read_within(int fd, std::size_t count, std::chrono::milliseconds deadline) {
    Bytes out;
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (out.size() < count && std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        // Waits in slices of 100 ms and checks the deadline between them, so the return can come
        // up to one slice late.
        if (poll(&p, 1, 100) != 1) continue;
        uint8_t buf[512];
        const ssize_t n = read(fd, buf, std::min(sizeof buf, count - out.size()));
        if (n < 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes repeat(uint8_t byte, std::size_t count) { return Bytes(count, byte); }

} // namespace velmo::test
