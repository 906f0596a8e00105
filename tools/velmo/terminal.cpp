// The terminal: Ctrl-C, the confirmation question, the progress bar and its
// redraw limit.
#include "terminal.hpp"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <poll.h>
#include <unistd.h>

namespace velmo::tool {

namespace {

volatile std::sig_atomic_t g_interrupted = 0;

void on_interrupt(int) { g_interrupted = 1; }

constexpr int kPromptSliceMs = 100;
constexpr int kPromptLimitMs = 60'000;
constexpr int kBarWidth = 20;

// One line from stdin, read a byte at a time so that Ctrl-C is seen.
bool read_answer(std::string& line) {
    for (int waited = 0; waited < kPromptLimitMs && !interrupted();) {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        const int ready = poll(&p, 1, kPromptSliceMs);
        if (ready <= 0) {
            waited += kPromptSliceMs;
            continue;
        }
        char c;
        if (read(STDIN_FILENO, &c, 1) != 1) return false;
        if (c == '\n' || c == '\r') return true;
        line += c;
    }
    return false;
}

std::string duration(double seconds) {
    const auto whole = static_cast<long>(seconds + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    return text;
}

} // namespace

void catch_signals(std::initializer_list<int> signals, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int number : signals) sigaction(number, &action, nullptr);
}

void catch_interrupt() { catch_signals({SIGINT}, on_interrupt); }

bool interrupted() { return g_interrupted != 0; }

bool stdin_is_terminal() { return isatty(STDIN_FILENO) == 1; }

bool ask_yes_no(const std::string& question) {
    if (!stdin_is_terminal()) return false;
    std::fprintf(stderr, "%s [y/N] ", question.c_str());
    std::fflush(stderr);
    std::string line;
    const bool answered = read_answer(line);
    if (!answered) std::fputc('\n', stderr);
    std::string word;
    for (const char c : line) {
        if (!std::isspace(static_cast<unsigned char>(c))) {
            word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    return answered && (word == "y" || word == "yes");
}

bool progress_wanted(bool quiet) { return !quiet && isatty(STDERR_FILENO) == 1; }

bool RedrawLimiter::should_draw(Clock::time_point now, bool final) {
    if (!final && drawn_ && now - last_ < interval_) return false;
    drawn_ = true;
    last_ = now;
    return true;
}

void Progress::update(RecordView record) {
    if (!enabled_) return;
    if (record.status() != Status::sending_data && record.status() != Status::receiving_data) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!in_payload_) {
        in_payload_ = true;
        started_ = now;
    }
    const uint64_t total = record.length();
    const auto at = static_cast<uint64_t>(std::max(record.transmitted(), 0));
    const uint64_t done = std::min<uint64_t>(at + 1, total);
    const bool last = at >= total;
    if (!redraw_.should_draw(now, last)) return;
    draw(std::string(record.name()), last ? total : done, total);
}

void Progress::draw(const std::string& name, uint64_t done, uint64_t total) {
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0.0;
    const double fraction =
        total == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
    const int filled = static_cast<int>(fraction * kBarWidth);
    const std::string bar = std::string(static_cast<std::size_t>(filled), '#') +
                            std::string(static_cast<std::size_t>(kBarWidth - filled), '.');
    const std::string left =
        rate > 0 ? duration(static_cast<double>(total - done) / rate) + " left" : "--:-- left";
    std::fprintf(stderr, "\r%-10s [%s] %llu/%llu B %3d%% %7.1f B/s %s\033[K", name.c_str(),
                 bar.c_str(), static_cast<unsigned long long>(done),
                 static_cast<unsigned long long>(total), static_cast<int>(fraction * 100), rate,
                 left.c_str());
    std::fflush(stderr);
    drawn_ = true;
}

void Progress::finish() {
    if (drawn_) std::fputc('\n', stderr);
    drawn_ = false;
    in_payload_ = false;
    redraw_.reset();
}

} // namespace velmo::tool
