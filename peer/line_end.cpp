// SPDX-License-Identifier: MIT
#include "line_end.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <system_error>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include "log_lines.hpp"
#include "wire.hpp"

namespace velmo::peer {

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// After falling silent, the session ends once the host was quiet this long.
constexpr milliseconds kQuietEnd{300};
// How long a byte written to the master may take to reach the host's queue.
constexpr milliseconds kSettle{20};
// After a host opened the path or flushed the line, how long its line
// settings are looked at every kSlice: they follow the open at once.
constexpr milliseconds kSettingsWindow{250};
// Where the path cannot be watched, how often the settings are looked at.
constexpr milliseconds kUnwatchedLook{100};
constexpr std::size_t kReadChunk = 512;
constexpr nanoseconds kByteTime{wire::kByteTimeNs};
// How long past its slot a paced byte with more behind it may wait.
constexpr nanoseconds kHeldBack{4 * wire::kByteTimeNs};

bool nothing_to_read_yet(int error) {
    // EIO: no host holds the slave just now.
    return error == EAGAIN || error == EWOULDBLOCK || error == EIO;
}

bool no_room_to_write_yet(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

SessionEnd line_failure() {
    return failed(std::string("the line failed: ") + std::strerror(errno));
}

SessionEnd stopped() { return {SessionEnd::Cause::stop_requested, {}}; }

int make_stop_event() {
    const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create an event");
    return fd;
}

// A watch that becomes readable whenever the path is opened; -1 where the
// system gives none (the settings are then looked at now and then).
int watch_opens_of(const std::string& path) {
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return -1;
    if (inotify_add_watch(fd, path.c_str(), IN_OPEN) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Packet mode: each read of the master then starts with a status byte, and
// a flush of the slave's input (velmo_open() makes one) arrives as a status.
void report_flushes(int master) {
    int on = 1;
    ioctl(master, TIOCPKT, &on);
}

timespec as_timespec(nanoseconds left) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    return {static_cast<time_t>(seconds.count()), static_cast<long>((left - seconds).count())};
}

} // namespace

std::chrono::steady_clock::time_point
next_write_slot(std::chrono::steady_clock::time_point previous_slot,
                std::chrono::steady_clock::time_point handed,
                std::chrono::steady_clock::time_point now) {
    const auto anchored = previous_slot + kByteTime;
    if (now - handed > kByteTime) return std::max(now, anchored);
    return anchored;
}

LineEnd::LineEnd(Settings settings)
    : settings_(std::move(settings)), pair_(pty::PtyPair::Master::nonblocking),
      stop_event_(make_stop_event()), open_notices_(watch_opens_of(pair_.path())) {
    report_flushes(pair_.master());
}

LineEnd::~LineEnd() {
    if (open_notices_ >= 0) close(open_notices_);
    close(stop_event_);
}

bool LineEnd::opened() const {
    if (open_notices_ >= 0 && !touched_since_mark_) return false;
    termios t{};
    return tcgetattr(pair_.master(), &t) == 0 && (t.c_cflag & CSTOPB) != 0;
}

void LineEnd::mark_unopened() {
    // The opens and flushes that came so far belong to the open that is
    // marked.
    collect_from_master();
    collect_open_notices();
    touched_since_mark_ = false;
    termios t{};
    if (tcgetattr(pair_.master(), &t) != 0) return;
    t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
    tcsetattr(pair_.master(), TCSANOW, &t);
}

void LineEnd::request_stop() noexcept {
    stop_requested_.store(true);
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(stop_event_, &one, sizeof one);
}

void LineEnd::allow_serving() noexcept {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(stop_event_, &count, sizeof count);
    stop_requested_.store(false);
}

void LineEnd::note_host_touched_line(Clock::time_point now) {
    look_at_settings_until_ = now + kSettingsWindow;
    touched_since_mark_ = true;
}

// Takes in everything the master holds. The host's bytes become due to the
// device as they arrive, or when pacing, one byte time after the one before.
// Their due times are fixed as they are taken in, so a device that reads a
// byte late leaves the ones after it where they are. A byte taken in after
// its slot has passed is due as it comes: the device cannot tell a late look
// at the line from a host that was late, and making up for the host would
// read its bytes faster than the line carries them.
bool LineEnd::collect_from_master() {
    uint8_t chunk[kReadChunk];
    for (;;) {
        const ssize_t n = ::read(pair_.master(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return nothing_to_read_yet(errno);
        if (n == 0) return true;
        const Clock::time_point now = Clock::now();
        if (chunk[0] != TIOCPKT_DATA) {
            note_host_touched_line(now);
            continue;
        }
        for (ssize_t i = 1; i < n; ++i) {
            const Clock::time_point due =
                settings_.pace ? std::max(now, last_due_ + kByteTime) : now;
            last_due_ = due;
            inbox_.push_back({chunk[i], due});
        }
    }
}

void LineEnd::collect_open_notices() {
    if (open_notices_ < 0) return;
    alignas(inotify_event) char events[1024];
    bool any = false;
    while (::read(open_notices_, events, sizeof events) > 0) any = true;
    if (any) note_host_touched_line(Clock::now());
}

std::optional<LineEnd::Clock::time_point> LineEnd::next_settings_look(Clock::time_point now) const {
    if (now < look_at_settings_until_) return now + kSlice;
    if (open_notices_ < 0) return now + kUnwatchedLook;
    return std::nullopt;
}

void LineEnd::sleep_on_line(std::optional<Clock::time_point> until, short master_events) {
    pollfd fds[3] = {
        {pair_.master(), master_events, 0}, {stop_event_, POLLIN, 0}, {open_notices_, POLLIN, 0}};
    const nfds_t count = open_notices_ >= 0 ? 3 : 2;
    timespec left{};
    if (until) left = as_timespec(std::max(nanoseconds(0), *until - Clock::now()));
    if (ppoll(fds, count, until ? &left : nullptr, nullptr) < 0) {
        // A signal: look at everything again.
        look_at_master_ = look_at_notices_ = true;
        return;
    }
    // Not watched for the host's bytes while a byte waited for its slot: the
    // master is read after each such wake-up, so that what the host wrote
    // meanwhile is taken in before the bytes ahead of it run out.
    if (!(master_events & POLLIN) || (fds[0].revents & (POLLIN | POLLPRI | POLLHUP | POLLERR))) {
        look_at_master_ = true;
    }
    if (count == 3 && fds[2].revents != 0) look_at_notices_ = true;
    // With no host on the slave the master may report a hang-up at once.
    if (fds[0].revents & (POLLHUP | POLLERR)) std::this_thread::sleep_for(kSlice);
}

// Waits until a byte of the host's is due, the host opened the line (when
// watched), the deadline passed or a stop was asked for.
SessionResult<LineEnd::Wake> LineEnd::await(std::optional<Clock::time_point> deadline,
                                            bool watch_opens) {
    for (;;) {
        if (stop_requested()) return stopped();
        // The master and the watch on opens are read when the last sleep
        // found them ready (or before the first): a byte already taken in
        // and due costs no call at all.
        if (std::exchange(look_at_master_, false) && !collect_from_master()) {
            return line_failure();
        }
        if (std::exchange(look_at_notices_, false)) collect_open_notices();
        const Clock::time_point now = Clock::now();
        if (watch_opens && opened()) return Wake::host_opened;
        if (!inbox_.empty() && inbox_.front().due <= now) return Wake::byte_due;
        if (deadline && now >= *deadline) return Wake::deadline;
        std::optional<Clock::time_point> until = deadline;
        const auto no_later_than = [&until](Clock::time_point t) {
            if (!until || t < *until) until = t;
        };
        // A byte with more of the host's behind it may be taken a few slots
        // late, with the ones after it: a wake-up then serves several bytes.
        // The last one is taken at its slot, so that an answer is not late.
        if (!inbox_.empty()) {
            const bool more_behind = settings_.pace && inbox_.size() > 1;
            no_later_than(inbox_.front().due + (more_behind ? kHeldBack : nanoseconds(0)));
        }
        if (watch_opens) {
            if (const auto look = next_settings_look(now)) no_later_than(*look);
        }
        // While a paced byte waits for its slot, the host's next bytes wait
        // in the master until the device wakes for it and takes them in
        // (their due times follow the ones ahead): watching for each as it
        // comes would cost a wake-up for every byte the host writes.
        const bool waiting_for_a_slot = settings_.pace && !inbox_.empty();
        sleep_on_line(until, waiting_for_a_slot ? POLLPRI : POLLIN | POLLPRI);
    }
}

uint8_t LineEnd::take_due_byte() {
    const uint8_t byte = inbox_.front().byte;
    inbox_.pop_front();
    bytes_.fetch_add(1);
    if (settings_.on_byte) settings_.on_byte(false, byte);
    return byte;
}

SessionResult<std::optional<uint8_t>> LineEnd::byte_or_open(bool watch_opens) {
    const SessionResult<Wake> wake = await(std::nullopt, watch_opens);
    if (!wake) return wake.error();
    if (*wake == Wake::byte_due) return std::optional<uint8_t>(take_due_byte());
    return std::optional<uint8_t>();
}

SessionResult<std::optional<uint8_t>> LineEnd::byte_until(Clock::time_point deadline) {
    const SessionResult<Wake> wake = await(deadline, false);
    if (!wake) return wake.error();
    if (*wake == Wake::byte_due) return std::optional<uint8_t>(take_due_byte());
    return std::optional<uint8_t>();
}

SessionResult<std::optional<uint8_t>> LineEnd::byte_within(milliseconds wait) {
    return byte_until(Clock::now() + wait);
}

SessionResult<std::optional<uint8_t>> LineEnd::peek_within(std::chrono::microseconds wait) {
    const SessionResult<Wake> wake = await(Clock::now() + wait, false);
    if (!wake) return wake.error();
    if (*wake == Wake::byte_due) return std::optional<uint8_t>(inbox_.front().byte);
    return std::optional<uint8_t>();
}

SessionResult<uint8_t> LineEnd::read(const char* what) {
    const SessionResult<Wake> wake = await(Clock::now() + settings_.wait, true);
    if (!wake) return wake.error();
    switch (*wake) {
    case Wake::byte_due:
        return take_due_byte();
    case Wake::host_opened:
        return SessionEnd{SessionEnd::Cause::host_reopened, {}};
    case Wake::deadline:
        break;
    }
    return failed(std::string("the host fell silent waiting for ") + what);
}

SessionResult<> LineEnd::read_into(std::span<uint8_t> bytes, const char* what) {
    for (uint8_t& slot : bytes) {
        const SessionResult<uint8_t> byte = read(what);
        if (!byte) return byte.error();
        slot = *byte;
    }
    return {};
}

SessionResult<> LineEnd::expect(uint8_t wanted, const char* what) {
    const SessionResult<uint8_t> byte = read(what);
    if (!byte) return byte.error();
    if (*byte != wanted) {
        return failed("the host sent " + shown_byte(*byte) + " instead of " + what);
    }
    return {};
}

// A late wake-up from the sleep is made up by the bytes after it: the time
// a byte is handed over is taken once it is written, so the device's next
// byte, asked for at once, keeps to the schedule (next_write_slot).
// A byte with more right behind it may wait a few slots more and go out with
// the ones after it, whose slots have passed by then: the line keeps its
// rate, and a wake-up serves several bytes.
void LineEnd::pace_next_write(bool more_follow) {
    if (!settings_.pace) return;
    const Clock::time_point now = Clock::now();
    write_slot_ = next_write_slot(write_slot_, handed_, now);
    if (write_slot_ <= now) return;
    std::this_thread::sleep_until(more_follow ? write_slot_ + kHeldBack : write_slot_);
}

SessionResult<> LineEnd::write(uint8_t byte, bool more_follow) {
    if (settings_.silent_after && bytes_.load() >= *settings_.silent_after) {
        return SessionEnd{SessionEnd::Cause::fell_silent, {}};
    }
    pace_next_write(more_follow);
    const Clock::time_point deadline = Clock::now() + settings_.wait;
    for (;;) {
        if (stop_requested()) return stopped();
        const ssize_t n = ::write(pair_.master(), &byte, 1);
        if (n == 1) break;
        if (n < 0 && !no_room_to_write_yet(errno)) return line_failure();
        if (Clock::now() >= deadline) return failed("the host stopped reading");
        // The host's queue is full: look again soon, whatever poll says.
        collect_open_notices();
        sleep_on_line(std::min(deadline, Clock::now() + kSlice), POLLOUT);
    }
    if (settings_.pace) handed_ = Clock::now();
    if (settings_.on_byte) settings_.on_byte(true, byte);
    bytes_.fetch_add(1);
    return {};
}

SessionResult<> LineEnd::write(std::span<const uint8_t> bytes, bool more_follow) {
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        const bool last = at + 1 == bytes.size();
        if (SessionResult<> written = write(bytes[at], more_follow || !last); !written) {
            return written;
        }
    }
    return {};
}

SessionResult<> LineEnd::discard_until_quiet() {
    for (;;) {
        const SessionResult<Wake> wake = await(Clock::now() + kQuietEnd, true);
        if (!wake) {
            if (wake.error().cause == SessionEnd::Cause::stop_requested) return wake.error();
            return {};
        }
        if (*wake != Wake::byte_due) return {};
        take_due_byte();
    }
}

void LineEnd::let_host_read_the_rest() const {
    const auto until = Clock::now() + settings_.wait;
    std::this_thread::sleep_for(kSettle);
    int pending = 0;
    while (ioctl(pair_.slave(), FIONREAD, &pending) == 0 && pending > 0 && Clock::now() < until &&
           !stop_requested()) {
        std::this_thread::sleep_for(kSlice);
    }
}

} // namespace velmo::peer
