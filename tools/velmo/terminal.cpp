// SPDX-License-Identifier: MIT
// The terminal: Ctrl-C, the confirmation question, the progress bar and its
// redraw limit.
#include "terminal.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <vector>

#include "kinds.hpp"

namespace velmo::tool {

namespace {

// Written by the signal handler, read by every thread: only a lock-free
// atomic is safe across both.
std::atomic<int> g_interrupted{0};
static_assert(std::atomic<int>::is_always_lock_free);

// Posted by the handler (sem_post() is safe there) to wake the nudger.
sem_t g_interrupt_came;

void on_interrupt(int signal) {
    const int saved = errno; // the interrupted code may be about to read it
    g_interrupted.store(signal);
    sem_post(&g_interrupt_came);
    errno = saved;
}

// The threads inside a call that waits on the line (InterruptibleCall).
std::mutex g_calls_mutex;
std::vector<pthread_t> g_calls;

// How often a thread still waiting on the line after Ctrl-C is signalled
// again: a wait that began after the signal came (the read after the
// device's question, say) ends within this.
constexpr auto kNudgeEvery = std::chrono::milliseconds(20);

// Once Ctrl-C came, signals every thread that waits on the line, again and
// again, so that no wait outlasts it.
[[noreturn]] void nudge_waiting_threads() {
    while (sem_wait(&g_interrupt_came) != 0) {
    }
    for (;;) {
        {
            const std::lock_guard lock(g_calls_mutex);
            for (const pthread_t thread : g_calls) pthread_kill(thread, g_interrupted.load());
        }
        std::this_thread::sleep_for(kNudgeEvery);
    }
}

// The prompt waits in slices of 100 ms, so a silent user is given up after 600 of them, which is
// one minute.
constexpr int kPromptSliceMs = 100;
constexpr int kPromptLimitMs = 60'000;
constexpr std::size_t kDefaultColumns = 80;
constexpr std::size_t kMostColumns = 10'000;

// One line from stdin, read a byte at a time so that Ctrl-C is seen.
bool read_answer(std::string& line) {
    for (int waited = 0; waited < kPromptLimitMs && !interrupted();) {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        const int ready = poll(&p, 1, kPromptSliceMs);
        // A time-out and a failed poll both count as a full slice, so a poll that keeps failing
        // still ends the loop. A poll cut short by Ctrl-C comes here too, and the loop condition
        // then sees the interrupt.
        if (ready <= 0) {
            waited += kPromptSliceMs;
            continue;
        }
        char c;
        // End of file before a newline is no answer, even if some characters came.
        if (read(STDIN_FILENO, &c, 1) != 1) return false;
        if (c == '\n' || c == '\r') return true;
        line += c;
    }
    return false;
}

// Rounds to whole seconds before splitting, so the seconds part stays below 60: 59.6 becomes 60
// and shows as 1:00. Minutes run on past an hour, 3600 giving 60:00.
std::string duration(double seconds) {
    const auto whole = static_cast<long>(seconds + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    return text;
}

// ---- The progress line -------------------------------------------------------

constexpr std::size_t kWholeName = static_cast<std::size_t>(-1);
constexpr std::size_t kPaddedName = 10; // names of up to 8 characters line up
constexpr std::size_t kCutName = 4;     // three characters and '~'

// One way to lay the line out; progress_line() takes the first that fits.
struct Shape {
    std::size_t name_chars;                // at most this many (kWholeName, or 0: no name)
    bool padded;                           // the name padded to kPaddedName
    std::size_t widest_bar, narrowest_bar; // 0: no bar
    bool bytes, rate, left;
};

// From the fullest to the barest; each drops or shortens one more thing.
constexpr Shape kShapes[] = {
    {kWholeName, true, 20, 10, true, true, true},  {kWholeName, false, 20, 10, true, true, true},
    {kWholeName, false, 20, 5, true, false, true}, {kWholeName, false, 20, 5, true, false, false},
    {kCutName, false, 20, 5, true, false, false},  {kCutName, false, 20, 5, false, false, false},
    {0, false, 20, 5, false, false, false},        {0, false, 0, 0, false, false, false},
};

std::string fitted_name(const std::string& name, const Shape& shape) {
    if (shape.name_chars == 0) return {};
    std::string out = name;
    // The '~' takes the last allowed place: with 4 characters "RECORD" becomes "REC~", while
    // "ABCD" stays whole. kWholeName is the largest size_t, so no name is longer.
    if (out.size() > shape.name_chars) out = out.substr(0, shape.name_chars - 1) + "~";
    if (shape.padded && out.size() < kPaddedName) out.resize(kPaddedName, ' ');
    return out;
}

// Needs a fraction from 0 to 1; above 1 the count of dots would wrap below zero. Rounding down
// keeps the last cell open until the fraction reaches 1.
std::string bar_of(double fraction, std::size_t width) {
    const auto filled = static_cast<std::size_t>(fraction * static_cast<double>(width));
    return "[" + std::string(filled, '#') + std::string(width - filled, '.') + "]";
}

// The line in this shape with a bar `bar_width` wide.
std::string laid_out(const ProgressFigures& f, const Shape& shape, std::size_t bar_width) {
    // An empty record counts as complete, which avoids 0/0. Taking the smaller of done and total
    // keeps the fraction within what bar_of() needs.
    const double fraction = f.total == 0 ? 1.0
                                         : static_cast<double>(std::min(f.done, f.total)) /
                                               static_cast<double>(f.total);
    char text[64];
    std::string line = fitted_name(f.name, shape);
    const auto add = [&line](const std::string& part) {
        if (!line.empty()) line += ' ';
        line += part;
    };
    if (shape.widest_bar > 0) add(bar_of(fraction, bar_width));
    if (shape.bytes) add(std::to_string(f.done) + "/" + std::to_string(f.total) + " B");
    std::snprintf(text, sizeof text, "%3d%%", static_cast<int>(fraction * 100));
    add(text);
    if (shape.rate) {
        std::snprintf(text, sizeof text, "%7.1f B/s", f.rate);
        add(text);
    }
    if (shape.left) add(f.seconds_left >= 0 ? duration(f.seconds_left) + " left" : "--:-- left");
    return line;
}

std::size_t columns_from_environment() {
    const char* text = std::getenv("COLUMNS");
    if (text == nullptr || *text == '\0') return 0;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    // Trailing characters, as in "80x", make the whole value invalid. A value such as "-5" is
    // wrapped by strtoul to a huge number and fails the upper bound. 0 tells the caller to use its
    // default.
    if (*end != '\0' || value == 0 || value > kMostColumns) return 0;
    return value;
}

} // namespace

// With `restart` false a blocked read returns EINTR, which is what lets an interrupt end it. The
// handler must keep to what is allowed inside a signal handler.
void catch_signals(std::initializer_list<int> signals, void (*handler)(int), bool restart) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = restart ? SA_RESTART : 0;
    for (const int number : signals) sigaction(number, &action, nullptr);
}

// Without SA_RESTART, so that a read blocked on the line ends at once and
// the transfer with it, instead of waiting out the line's time-out.
void catch_interrupt() {
    static std::once_flag nudger;
    std::call_once(nudger, [] {
        sem_init(&g_interrupt_came, 0, 0);
        std::thread(nudge_waiting_threads).detach();
    });
    catch_signals(kInterruptSignals, on_interrupt, false);
}

bool interrupted() { return g_interrupted.load() != 0; }

int interrupting_signal() { return g_interrupted.load(); }

InterruptibleCall::InterruptibleCall() {
    const std::lock_guard lock(g_calls_mutex);
    g_calls.push_back(pthread_self());
}

InterruptibleCall::~InterruptibleCall() {
    const std::lock_guard lock(g_calls_mutex);
    const auto self = std::find_if(g_calls.begin(), g_calls.end(),
                                   [](pthread_t t) { return pthread_equal(t, pthread_self()); });
    if (self != g_calls.end()) g_calls.erase(self);
}

bool stdin_is_terminal() { return isatty(STDIN_FILENO) == 1; }

bool ask_yes_no(const std::string& question) {
    if (!stdin_is_terminal()) return false;
    std::fprintf(stderr, "%s [y/N] ", question.c_str());
    std::fflush(stderr);
    std::string line;
    const bool answered = read_answer(line);
    // Without an Enter the cursor may still stand behind the question, so later messages would run
    // on from it.
    if (!answered) std::fputc('\n', stderr);
    std::string word;
    for (const char c : line) {
        // White space is dropped anywhere in the line, so " Y " counts as y. The casts matter
        // because isspace and tolower are undefined for negative char values.
        if (!std::isspace(static_cast<unsigned char>(c))) {
            word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    return answered && (word == "y" || word == "yes");
}

// Measures each shape with an empty bar "[]", then gives the bar what room is left. For TEST at
// 1024/3075, 960.0 B/s and 0:02 left, the first shape takes 52 without a bar. At 80 columns 27
// remain and the bar gets its full 20; at 60 columns 7 remain, below the least of 10, so the
// unpadded shape of 46 is taken with a bar of 13.
std::string progress_line(const ProgressFigures& figures, std::size_t columns) {
    const std::size_t room = columns > 0 ? columns - 1 : 0;
    for (const Shape& shape : kShapes) {
        const std::size_t without_bar = laid_out(figures, shape, 0).size();
        if (without_bar > room) continue;
        const std::size_t bar = std::min(shape.widest_bar, room - without_bar);
        if (bar < shape.narrowest_bar) continue;
        return laid_out(figures, shape, bar);
    }
    // Reached when even the bare percentage, 4 characters, does not fit; it is then cut to the
    // room there is, down to nothing.
    return laid_out(figures, kShapes[std::size(kShapes) - 1], 0).substr(0, room);
}

std::size_t terminal_columns(int fd) {
    winsize size{};
    // The call can succeed and still report 0 columns, so success alone is not enough.
    if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    const std::size_t from_environment = columns_from_environment();
    return from_environment > 0 ? from_environment : kDefaultColumns;
}

bool progress_wanted(bool quiet) { return !quiet && isatty(STDERR_FILENO) == 1; }

bool RedrawLimiter::should_draw(Clock::time_point now, bool final) {
    // With the default interval, calls at 0, 50 and 100 ms draw at 0 and 100. A skipped call
    // leaves last_ alone, so frequent calls cannot put off the next draw.
    if (!final && drawn_ && now - last_ < interval_) return false;
    drawn_ = true;
    last_ = now;
    return true;
}

ProgressFigures payload_figures(std::string name, uint64_t done, uint64_t total,
                                std::chrono::steady_clock::duration elapsed, bool ended) {
    const auto line_time = std::chrono::nanoseconds(VELMO_LINE_BYTE_NS);
    // The first byte is on the line as the payload starts.
    const auto carried = static_cast<uint64_t>(elapsed / line_time) + 1;
    ProgressFigures figures{std::move(name), ended ? total : std::min({done, carried, total}),
                            total};
    const double seconds = std::chrono::duration<double>(elapsed).count();
    // Too soon after the first byte, a rate says nothing.
    if (seconds >= 2 * std::chrono::duration<double>(line_time).count() && figures.done > 1) {
        figures.rate = static_cast<double>(figures.done - 1) / seconds;
        figures.seconds_left = static_cast<double>(total - figures.done) / figures.rate;
    }
    return figures;
}

Progress::~Progress() { stop_ticking(); }

void Progress::update(RecordView record) {
    if (!enabled_) return;
    if (record.status() != Status::sending_data && record.status() != Status::receiving_data) {
        return;
    }
    const std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (!in_payload_) {
        in_payload_ = true;
        started_ = now;
        name_ = record.name().empty() ? std::string(kinds::kNoName) : kinds::visible(record.name());
        total_ = record.length();
        if (!ticking_) {
            ticking_ = true;
            ticker_ = std::thread([this] { tick(); });
        }
    }
    const auto at = static_cast<uint64_t>(std::max(record.transmitted(), 0));
    done_ = std::min<uint64_t>(at + 1, total_);
    if (redraw_.should_draw(now)) draw(false);
}

void Progress::tick() {
    std::unique_lock lock(mutex_);
    while (ticking_) {
        stopped_.wait_for(lock, RedrawLimiter::kDefaultInterval);
        if (ticking_ && in_payload_ && redraw_.should_draw(std::chrono::steady_clock::now())) {
            draw(false);
        }
    }
}

void Progress::stop_ticking() {
    {
        const std::lock_guard lock(mutex_);
        ticking_ = false;
    }
    stopped_.notify_all();
    if (ticker_.joinable()) ticker_.join();
}

// Draws with mutex_ held.
void Progress::draw(bool ended) {
    const ProgressFigures figures =
        payload_figures(name_, done_, total_, std::chrono::steady_clock::now() - started_, ended);
    const std::string line = progress_line(figures, terminal_columns(STDERR_FILENO));
    std::fprintf(stderr, "\r%s\033[K", line.c_str());
    std::fflush(stderr);
    drawn_ = true;
}

void Progress::finish(bool completed) {
    stop_ticking();
    const std::lock_guard lock(mutex_);
    if (drawn_ && completed) draw(true);
    if (drawn_) std::fputc('\n', stderr);
    drawn_ = false;
    in_payload_ = false;
    redraw_.reset();
}

} // namespace velmo::tool
