// SPDX-License-Identifier: MIT
#include "fuzz_line.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "support/pty_line.hpp"
#include "velmo.h"
#include "wire.hpp"

// The real calls, for every descriptor but the memory line's; the linker
// supplies them for a program linked with --wrap=NAME.
extern "C" {
ssize_t __real_read(int fd, void* buffer, std::size_t count);
ssize_t __real_write(int fd, const void* buffer, std::size_t count);
int __real_tcdrain(int fd);
int __real_tcflush(int fd, int queue);
}

namespace velmo::fuzz {

namespace {

using velmo::test::to_hex;

// The peer on the master side takes every byte the library writes as it
// comes, on a thread of its own, so that a long payload never fills the
// line and blocks the library's write.
class PtyFuzzLine final : public FuzzLine {
  public:
    PtyFuzzLine() {
        termios t{};
        expect(tcgetattr(line_.fd, &t) == 0, "tcgetattr");
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
        expect(tcsetattr(line_.fd, TCSANOW, &t) == 0, "tcsetattr");
        taker_ = std::thread([this] { take_until_stopped(); });
    }
    ~PtyFuzzLine() override {
        stop_ = true;
        taker_.join();
    }
    PtyFuzzLine(const PtyFuzzLine&) = delete;
    PtyFuzzLine& operator=(const PtyFuzzLine&) = delete;

    int fd() const override { return line_.fd; }

    void deliver(std::span<const uint8_t> peer_bytes) override {
        const std::lock_guard<std::mutex> lock(mutex_);
        tcflush(line_.fd, TCIOFLUSH);
        line_.written();
        written_.clear();
        const int master = line_.pty.master();
        std::size_t done = 0;
        while (done < peer_bytes.size()) {
            const ssize_t n = write(master, peer_bytes.data() + done, peer_bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break; // the line is full: the peer stops here
            done += static_cast<std::size_t>(n);
        }
        await_arrival(done);
    }

    // What the taker has not read yet is waiting on the master: a poll of
    // the master sees every byte the library's writes have put on the line.
    const Bytes& written() override {
        const std::lock_guard<std::mutex> lock(mutex_);
        take_waiting();
        return written_;
    }

    std::size_t unread() const override {
        int waiting = 0;
        return ioctl(line_.fd, FIONREAD, &waiting) == 0 ? static_cast<std::size_t>(waiting) : 0;
    }

  private:
    // The terminal hands the master's bytes on to the slave's queue a moment
    // later; unread() counts only what has arrived, so wait for all of it
    // (a bounded wait: a queue that holds less stops counting sooner).
    void await_arrival(std::size_t count) const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (unread() < count && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }

    void take_waiting() {
        const Bytes more = line_.written();
        written_.insert(written_.end(), more.begin(), more.end());
    }

    void take_until_stopped() {
        while (!stop_) {
            pollfd p{line_.pty.master(), POLLIN, 0};
            if (poll(&p, 1, 10) <= 0) continue;
            const std::lock_guard<std::mutex> lock(mutex_);
            take_waiting();
        }
    }

    velmo::test::PtyLine line_;
    std::mutex mutex_;
    Bytes written_;
    std::atomic<bool> stop_{false};
    std::thread taker_;
};

// The memory line: its descriptor is an eventfd that only names it (nothing
// ever reads or writes the eventfd itself), so that no other descriptor of
// the program can have its number.
class MemoryFuzzLine final : public FuzzLine {
  public:
    MemoryFuzzLine() : name_(eventfd(0, EFD_CLOEXEC)) {
        expect(name_ >= 0, "eventfd");
        made_ = this;
        expect_calls_redirected();
    }
    ~MemoryFuzzLine() override {
        made_ = nullptr;
        close(name_);
    }
    MemoryFuzzLine(const MemoryFuzzLine&) = delete;
    MemoryFuzzLine& operator=(const MemoryFuzzLine&) = delete;

    // The memory line when `fd` is its descriptor, else null.
    static MemoryFuzzLine* owning(int fd) {
        return made_ != nullptr && made_->name_ == fd ? made_ : nullptr;
    }

    int fd() const override { return name_; }

    void deliver(std::span<const uint8_t> peer_bytes) override {
        peer_.assign(peer_bytes.begin(), peer_bytes.end());
        at_ = 0;
        written_.clear();
    }

    const Bytes& written() override { return written_; }
    std::size_t unread() const override { return peer_.size() - at_; }

    ssize_t read(void* buffer, std::size_t count) {
        const std::size_t n = count < unread() ? count : unread();
        std::copy_n(peer_.begin() + static_cast<std::ptrdiff_t>(at_), n,
                    static_cast<uint8_t*>(buffer));
        at_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const void* buffer, std::size_t count) {
        const auto* bytes = static_cast<const uint8_t*>(buffer);
        if (count == 1) {
            written_.push_back(*bytes); // the library writes a byte at a time
        } else {
            written_.insert(written_.end(), bytes, bytes + count);
        }
        return static_cast<ssize_t>(count);
    }

    // The peer takes every byte as it is written, so only its unread bytes
    // can be discarded.
    int flush(int queue) {
        if (queue != TCIFLUSH && queue != TCOFLUSH && queue != TCIOFLUSH) {
            errno = EINVAL;
            return -1;
        }
        if (queue != TCOFLUSH) at_ = peer_.size();
        return 0;
    }

  private:
    // A program linked without the --wrap options would hand the library's
    // calls to the eventfd, and every input would fail the same dull way:
    // a handshake on the line must work before any input runs.
    void expect_calls_redirected() {
        const uint8_t accept[] = {velmo::wire::kDc3};
        deliver(accept);
        velmodata d{};
        expect(velmo_handshake_send(name_, &d) == 0 && written_ == Bytes{velmo::wire::kSyn},
               "the library's read() and write() do not reach the memory line: link with "
               "-Wl,--wrap=read,--wrap=write,--wrap=tcdrain,--wrap=tcflush");
    }

    static inline MemoryFuzzLine* made_ = nullptr;
    int name_;
    Bytes peer_;
    std::size_t at_ = 0;
    Bytes written_;
};

LineKind chosen = LineKind::memory;

FuzzLine& pty_line() {
    static PtyFuzzLine line;
    return line;
}

FuzzLine& memory_line() {
    static MemoryFuzzLine line;
    return line;
}

} // namespace

FuzzLine& FuzzLine::get() { return chosen == LineKind::pty ? pty_line() : memory_line(); }

void use_line(LineKind kind) { chosen = kind; }

std::string last_exchange() {
    FuzzLine& line = FuzzLine::get();
    return "written: " + to_hex(line.written()) + "\nunread: " + std::to_string(line.unread());
}

} // namespace velmo::fuzz

using velmo::fuzz::MemoryFuzzLine;

// What the program's objects call by these names: the memory line's answer
// for its descriptor, the real call for every other.
extern "C" {

ssize_t __wrap_read(int fd, void* buffer, std::size_t count) {
    if (MemoryFuzzLine* line = MemoryFuzzLine::owning(fd)) return line->read(buffer, count);
    return __real_read(fd, buffer, count);
}

ssize_t __wrap_write(int fd, const void* buffer, std::size_t count) {
    if (MemoryFuzzLine* line = MemoryFuzzLine::owning(fd)) return line->write(buffer, count);
    return __real_write(fd, buffer, count);
}

int __wrap_tcdrain(int fd) {
    if (MemoryFuzzLine::owning(fd) != nullptr) return 0; // every byte is with the peer already
    return __real_tcdrain(fd);
}

int __wrap_tcflush(int fd, int queue) {
    if (MemoryFuzzLine* line = MemoryFuzzLine::owning(fd)) return line->flush(queue);
    return __real_tcflush(fd, queue);
}

} // extern "C"
