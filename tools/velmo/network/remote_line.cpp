// SPDX-License-Identifier: MIT
// The bridge between a pseudo-terminal and a connection to ser2net.
#include "remote_line.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <poll.h>
#include <span>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <system_error>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "com_port.hpp"
#include "connect.hpp"
#include "pty_pair.hpp"
#include "telnet.hpp"

namespace velmo::network {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How much either direction holds before the bridge stops taking more from
// its source, so that a side that does not read slows the other down.
constexpr std::size_t kHeld = 4096;
constexpr std::size_t kChunk = 4096;
// While bytes wait for the host to open the line, how often to look.
constexpr milliseconds kOpenCheck{2};
// After the connection went away: how long the host is given to read what
// had arrived. On close: how long the last bytes and the server's close
// may take.
constexpr milliseconds kLastBytes{500};
constexpr milliseconds kClosing{1000};
// A server that closes at once may first say why in a line of text; this
// much of what comes first is kept to quote it.
constexpr std::size_t kFirstWords = 128;

// Bytes taken at the back and given from the front.
class ByteQueue {
  public:
    bool empty() const { return head_ == bytes_.size(); }
    std::size_t size() const { return bytes_.size() - head_; }
    std::span<const uint8_t> front() const { return std::span(bytes_).subspan(head_); }
    void append(std::span<const uint8_t> more) {
        bytes_.insert(bytes_.end(), more.begin(), more.end());
    }
    void consume(std::size_t n) {
        head_ += n;
        if (head_ == bytes_.size()) {
            bytes_.clear();
            head_ = 0;
        }
    }

  private:
    std::vector<uint8_t> bytes_;
    std::size_t head_ = 0;
};

int milliseconds_until(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    return std::max<int>(0, static_cast<int>(left.count()));
}

// EWOULDBLOCK is EAGAIN on this system.
static_assert(EWOULDBLOCK == EAGAIN);
bool would_block(int error) { return error == EAGAIN || error == EINTR; }

// What a server that closed at once said, when it said it in plain words
// (ser2net does so when it cannot open its serial device).
std::string plain_words(std::span<const uint8_t> bytes) {
    std::string text;
    for (const uint8_t b : bytes) {
        if (b == '\r' || b == '\n') {
            text += ' ';
        } else if (b >= 0x20 && b < 0x7F) {
            text += static_cast<char>(b);
        } else {
            return {};
        }
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

std::string seconds_text(milliseconds wait) {
    return std::to_string(wait.count() / 1000) + "." + std::to_string(wait.count() % 1000 / 100) +
           " s";
}

} // namespace

struct RemoteLine::Bridge {
    RemoteUrl url;
    Waits waits;
    TlsChecks checks;
    UniqueFd socket;
    std::unique_ptr<TlsSession> tls; // inside TLS: the socket is read and written through it
    pty::PtyPair pty{pty::PtyPair::Master::nonblocking};
    UniqueFd wake{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    ByteQueue to_host;
    ByteQueue to_remote;
    telnet::Decoder decoder;
    telnet::Options options;
    std::vector<com_port::Answer> answers;
    telnet::Bytes first_words; // what came first, to quote a server that closes at once
    std::size_t received = 0;
    bool host_opened = false;
    bool suspended = false; // the server asked for a pause in what it is sent
    std::atomic<bool> dropped{false};
    std::string dropped_saying; // set before `dropped`
    std::thread thread;

    Bridge(RemoteUrl u, Waits w, TlsChecks c) : url(std::move(u)), waits(w), checks(std::move(c)) {
        if (wake.get() < 0) {
            throw std::system_error(errno, std::generic_category(), "cannot create an event");
        }
    }
    ~Bridge() { stop(); }

    bool telnet() const { return url.scheme == Scheme::Rfc2217; }

    // ---- The connection ----------------------------------------------------

    void take_data(std::span<const uint8_t> data) {
        to_host.append(data);
        const std::size_t room = kFirstWords - std::min(kFirstWords, first_words.size());
        first_words.insert(first_words.end(), data.begin(),
                           data.begin() + static_cast<std::ptrdiff_t>(std::min(room, data.size())));
        received += data.size();
    }

    // What the server said before it closed, when all it sent was a few plain words.
    std::string last_words() const {
        return received <= kFirstWords ? plain_words(first_words) : std::string();
    }

    void take_from_server(std::span<const uint8_t> bytes) {
        if (!telnet()) {
            take_data(bytes);
            return;
        }
        telnet::Bytes data;
        std::vector<telnet::Command> commands;
        decoder.feed(bytes, data, commands);
        take_data(data);
        telnet::Bytes replies;
        for (const telnet::Command& c : commands) {
            if (const auto* n = std::get_if<telnet::Negotiation>(&c)) {
                options.answer(*n, replies);
            } else {
                take_subnegotiation(std::get<telnet::Subnegotiation>(c));
            }
        }
        to_remote.append(replies);
    }

    void take_subnegotiation(const telnet::Subnegotiation& sub) {
        if (const auto pause = com_port::flow_suspended(sub)) suspended = *pause;
        if (const auto answer = com_port::answer_of(sub)) answers.push_back(*answer);
    }

    // False once the connection is closed or failed.
    bool read_socket() {
        uint8_t buffer[kChunk];
        if (tls) {
            const TlsSession::Io io = tls->receive(buffer);
            if (io.status == TlsSession::Status::Done)
                take_from_server(std::span(buffer, io.bytes));
            return io.status != TlsSession::Status::Closed;
        }
        const ssize_t n = recv(socket.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            take_from_server(std::span(buffer, static_cast<std::size_t>(n)));
            return true;
        }
        return n < 0 && would_block(errno);
    }

    bool write_socket() {
        if (to_remote.empty()) return true;
        const std::span<const uint8_t> out = to_remote.front();
        if (tls) {
            const TlsSession::Io io = tls->send(out);
            if (io.status == TlsSession::Status::Done) to_remote.consume(io.bytes);
            return io.status != TlsSession::Status::Closed;
        }
        const ssize_t n = send(socket.get(), out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) {
            to_remote.consume(static_cast<std::size_t>(n));
            return true;
        }
        return would_block(errno);
    }

    // Received bytes that TLS holds decrypted, which poll() does not show.
    bool holds_received() const { return tls && tls->has_buffered(); }

    // After poll(): whether the socket has something to read, or says it closed.
    bool readable(const pollfd& p) const {
        return (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0 || holds_received();
    }

    // A TLS read that would block to write (a key update of the server's,
    // answered) goes on once the socket takes more.
    bool read_waits_to_write() const { return tls && tls->waits_to_write() && to_remote.empty(); }

    // ---- The pseudo-terminal -----------------------------------------------

    // velmo_open() sets two stop bits after flushing the input; from then on
    // what arrives is kept.
    bool host_has_opened() const {
        termios t{};
        return tcgetattr(pty.slave(), &t) == 0 && (t.c_cflag & CSTOPB) != 0;
    }

    // The count of bytes taken from the host.
    std::size_t read_master() {
        uint8_t buffer[kChunk];
        const ssize_t n = read(pty.master(), buffer, sizeof buffer);
        if (n <= 0) return 0;
        host_opened = true;
        const std::span<const uint8_t> bytes(buffer, static_cast<std::size_t>(n));
        if (telnet()) {
            telnet::Bytes escaped;
            telnet::append_escaped(escaped, bytes);
            to_remote.append(escaped);
        } else {
            to_remote.append(bytes);
        }
        return bytes.size();
    }

    void write_master() {
        if (to_host.empty()) return;
        const std::span<const uint8_t> out = to_host.front();
        const ssize_t n = write(pty.master(), out.data(), out.size());
        if (n > 0) to_host.consume(static_cast<std::size_t>(n));
    }

    // ---- Setting up the serial port over telnet ----------------------------

    // Runs the connection until `done()` or the deadline; false at the
    // deadline. Throws when the server closes the connection.
    template <class Done> bool exchange_until(Done done, Clock::time_point deadline) {
        for (;;) {
            if (!write_socket()) throw closed_during_setup();
            if (done()) return true;
            const bool wants_out = !to_remote.empty() || read_waits_to_write();
            pollfd p{socket.get(), static_cast<short>(POLLIN | (wants_out ? POLLOUT : 0)), 0};
            const int ready = poll(&p, 1, holds_received() ? 0 : milliseconds_until(deadline));
            if (ready == 0 && !holds_received()) return false;
            if ((readable(p) || (read_waits_to_write() && (p.revents & POLLOUT) != 0)) &&
                !read_socket()) {
                throw closed_during_setup();
            }
        }
    }

    RemoteError closed_during_setup() const {
        const std::string said = last_words();
        return option_refused(url.address(), "the server closed the connection" +
                                                 (said.empty() ? "" : ", saying: " + said));
    }

    void set_up_serial_port() {
        const auto deadline = Clock::now() + waits.setup;
        const std::string no_answer = "no answer within " + seconds_text(waits.setup);
        telnet::Bytes out;
        options.offer(telnet::kComPort, out);
        options.offer(telnet::kBinary, out);
        options.ask(telnet::kBinary, out);
        to_remote.append(out);
        const auto decided = [&] {
            const auto state = options.ours(telnet::kComPort);
            return state != telnet::Options::State::Asked;
        };
        if (!exchange_until(decided, deadline)) throw option_refused(url.address(), no_answer);
        if (options.ours(telnet::kComPort) != telnet::Options::State::On) {
            throw option_refused(url.address(), "the server does not take the serial-port option");
        }
        out.clear();
        for (const com_port::Setting& s : com_port::kLineSettings) com_port::append_request(out, s);
        to_remote.append(out);
        if (!exchange_until([&] { return unanswered_setting() == nullptr; }, deadline)) {
            throw option_refused(url.address(),
                                 no_answer + " to the " + std::string(unanswered_setting()->what));
        }
        check_answers();
    }

    const com_port::Setting* unanswered_setting() const {
        for (const com_port::Setting& s : com_port::kLineSettings) {
            const bool answered = std::any_of(answers.begin(), answers.end(), [&](const auto& a) {
                return a.command == s.command;
            });
            if (!answered) return &s;
        }
        return nullptr;
    }

    void check_answers() const {
        for (const com_port::Setting& s : com_port::kLineSettings) {
            for (const com_port::Answer& a : answers) {
                if (a.command == s.command && a.value != s.value) {
                    throw option_refused(url.address(), "the server could not set its serial "
                                                        "port to 9600 8N2: " +
                                                            com_port::mismatch(s, a.value));
                }
            }
        }
    }

    // ---- Relaying ----------------------------------------------------------

    void start() {
        thread = std::thread([this] { relay(); });
    }

    void stop() {
        if (!thread.joinable()) return;
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t ignored = write(wake.get(), &one, sizeof one);
        thread.join();
    }

    short socket_events() const {
        short events = 0;
        if (to_host.size() < kHeld) events |= POLLIN;
        if (!to_remote.empty() || read_waits_to_write()) events |= POLLOUT;
        return events;
    }

    short master_events() const {
        short events = 0;
        if (!suspended && to_remote.size() < kHeld) events |= POLLIN;
        if (host_opened && !to_host.empty()) events |= POLLOUT;
        return events;
    }

    void relay() {
        for (;;) {
            const bool waiting_for_host = !host_opened && !to_host.empty();
            if (waiting_for_host) host_opened = host_has_opened();
            pollfd p[] = {{wake.get(), POLLIN, 0},
                          {socket.get(), socket_events(), 0},
                          {pty.master(), master_events(), 0}};
            const bool more_held = holds_received() && to_host.size() < kHeld;
            const bool waiting_read = read_waits_to_write();
            int wait = waiting_for_host && !host_opened ? int(kOpenCheck.count()) : -1;
            if (more_held) wait = 0;
            if (poll(p, 3, wait) < 0 && errno != EINTR) return lose();
            if (p[0].revents != 0) return finish();
            if (p[2].revents & POLLIN) read_master();
            if (p[2].revents & POLLOUT) write_master();
            const bool read_goes_on = waiting_read && (p[1].revents & POLLOUT) != 0;
            const bool socket_said = (p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
            if ((socket_said || more_held || read_goes_on) && !read_socket()) return lose();
            if ((p[1].revents & POLLOUT) != 0 && !write_socket()) return lose();
        }
    }

    // The connection went away: pass on what came, let the host read it,
    // then hang up so that the host's next read or write fails at once.
    void lose() {
        dropped_saying = last_words();
        dropped.store(true);
        const auto deadline = Clock::now() + kLastBytes;
        while (host_opened && !to_host.empty() && Clock::now() < deadline) {
            pollfd p{pty.master(), POLLOUT, 0};
            poll(&p, 1, milliseconds_until(deadline));
            write_master();
        }
        int waiting = 0;
        while (host_opened && ioctl(pty.slave(), FIONREAD, &waiting) == 0 && waiting > 0 &&
               Clock::now() < deadline) {
            std::this_thread::sleep_for(kOpenCheck);
        }
        pty.hang_up();
    }

    // Closing: what the host wrote last goes out, then the connection is
    // half-closed and the server given a moment to take it all and close.
    void finish() {
        while (read_master() > 0) {
        }
        const auto deadline = Clock::now() + kClosing;
        while (!to_remote.empty() && Clock::now() < deadline) {
            pollfd p{socket.get(), POLLOUT, 0};
            poll(&p, 1, milliseconds_until(deadline));
            if (!write_socket()) return;
        }
        while (tls && !tls->say_goodbye() && Clock::now() < deadline) {
            pollfd p{socket.get(), POLLOUT, 0};
            poll(&p, 1, milliseconds_until(deadline));
        }
        shutdown(socket.get(), SHUT_WR);
        for (;;) {
            pollfd p{socket.get(), POLLIN, 0};
            if (poll(&p, 1, milliseconds_until(deadline)) <= 0) return;
            uint8_t ignored[kChunk];
            const ssize_t n = recv(socket.get(), ignored, sizeof ignored, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && !would_block(errno))) return;
        }
    }
};

RemoteLine RemoteLine::open(std::string_view url, Waits waits, const TlsChecks& checks) {
    auto bridge = std::make_unique<Bridge>(parse_remote_url(url), waits, checks);
    bridge->socket = connect_to(bridge->url, waits.connect);
    if (bridge->url.tls) {
        bridge->tls = std::make_unique<TlsSession>(bridge->socket.get(), bridge->url,
                                                   bridge->checks, waits.setup);
    }
    if (bridge->telnet()) bridge->set_up_serial_port();
    bridge->start();
    return RemoteLine(std::move(bridge));
}

RemoteLine::RemoteLine(std::unique_ptr<Bridge> bridge) : bridge_(std::move(bridge)) {}
RemoteLine::RemoteLine(RemoteLine&&) noexcept = default;
RemoteLine::~RemoteLine() { close(); }

const std::string& RemoteLine::path() const { return bridge_->pty.path(); }

std::optional<RemoteError> RemoteLine::failure() const {
    if (!bridge_->dropped.load()) return std::nullopt;
    return dropped(bridge_->url.address(), bridge_->dropped_saying);
}

void RemoteLine::close() {
    if (bridge_) bridge_->stop();
}

} // namespace velmo::network
