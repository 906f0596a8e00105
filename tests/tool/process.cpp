// SPDX-License-Identifier: MIT
#include "process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velmo::test {

namespace {

// Runs programs as child processes and gathers their output, alongside helpers for temporary
// directories and small files. The Child constructor forks, and a reader thread then appends both
// pipes to strings under mutex_. lines() and said() look at those strings every kPollSlice until
// they are satisfied or the deadline passes. wait() reaps the child before joining the reader, so
// the text it returns is complete.
constexpr auto kPollSlice = std::chrono::milliseconds(10);

[[noreturn]] void exec_child(const std::vector<std::string>& argv, const ChildSetup& setup, int out,
                             int err) {
    // Opened for writing too, since the same descriptor may become stdout or stderr; O_NOCTTY
    // keeps a terminal from becoming the controlling one.
    const int in = open(setup.stdin_path.c_str(), O_RDWR | O_NOCTTY);
    // _exit skips the exit handlers and stdio buffers copied from the parent by fork.
    if (in < 0) _exit(127);
    // The copies made by dup2 lack close-on-exec, so they survive execv while the original pipe
    // ends close.
    dup2(in, STDIN_FILENO);
    dup2(setup.terminal_stdout ? in : out, STDOUT_FILENO);
    dup2(setup.terminal_stderr ? in : err, STDERR_FILENO);
    if (setup.file_size_limit != 0) {
        const rlimit limit{setup.file_size_limit, setup.file_size_limit};
        setrlimit(RLIMIT_FSIZE, &limit);
        // An ignored signal stays ignored across execv; a handler would not.
        signal(SIGXFSZ, SIG_IGN); // the write fails instead of ending the child
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // No PATH search happens here, so argv[0] must be a path.
    execv(args[0], args.data());
    _exit(127);
}

} // namespace

Child::Child(const std::vector<std::string>& argv, const ChildSetup& setup) {
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) exec_child(argv, setup, out[1], err[1]);
    // While the parent holds a write end, the reader can never see end-of-file.
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
    // Started last because collect() reads out_ and err_ without the lock.
    reader_ = std::thread([this] { collect(); });
}

Child::~Child() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    // Joined before the descriptors close, as the reader still polls them.
    if (reader_.joinable()) reader_.join();
    close(out_);
    close(err_);
}

void Child::collect() {
    bool out_open = true;
    bool err_open = true;
    while (out_open || err_open) {
        // poll ignores a negative descriptor, so a finished stream drops out while the other
        // drains.
        pollfd p[2] = {{out_open ? out_ : -1, POLLIN, 0}, {err_open ? err_ : -1, POLLIN, 0}};
        if (poll(p, 2, 1000) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            const ssize_t n = read(p[i].fd, buf, sizeof buf);
            if (n <= 0) {
                (i == 0 ? out_open : err_open) = false;
                continue;
            }
            // Held for the append alone, so a blocking poll never holds up lines() or said().
            std::lock_guard lock(mutex_);
            (i == 0 ? out_text_ : err_text_).append(buf, static_cast<std::size_t>(n));
        }
    }
}

void Child::signal(int signal) const {
    // After wait() pid_ is -1, which kill would take as every process it may signal.
    if (pid_ > 0) kill(pid_, signal);
}

std::string Child::first_line(std::chrono::milliseconds deadline) {
    const std::vector<std::string> first = lines(1, deadline);
    return first.empty() ? std::string() : first[0];
}

std::vector<std::string> Child::lines(std::size_t count, std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    std::vector<std::string> found;
    for (;;) {
        // Each round rescans from the start: "a\nb" yields only "a" until the second newline
        // arrives.
        found.clear();
        {
            std::lock_guard lock(mutex_);
            for (std::size_t at = 0, end;
                 found.size() < count && (end = out_text_.find('\n', at)) != std::string::npos;
                 at = end + 1) {
                found.push_back(out_text_.substr(at, end - at));
            }
        }
        // Checked after the scan, so even a zero deadline gets one look.
        if (found.size() == count || std::chrono::steady_clock::now() >= until) return found;
        std::this_thread::sleep_for(kPollSlice);
    }
}

bool Child::said(const std::string& text, std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (err_text_.find(text) != std::string::npos) return true;
        }
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(kPollSlice);
    }
}

Finished Child::wait(std::chrono::milliseconds deadline) {
    Finished f;
    const auto until = std::chrono::steady_clock::now() + deadline;
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(pid_, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(kPollSlice);
    }
    if (done == 0) {
        // exit_code keeps its -1 here; the blocking waitpid then reaps the killed child.
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    } else if (WIFEXITED(status)) {
        f.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        // Follows the shell convention: SIGTERM, 15, gives 143.
        f.exit_code = 128 + WTERMSIG(status);
    }
    pid_ = -1;
    if (reader_.joinable()) reader_.join();
    std::lock_guard lock(mutex_);
    f.out = out_text_;
    f.err = err_text_;
    return f;
}

Finished run(const std::vector<std::string>& argv, const ChildSetup& setup) {
    Child child(argv, setup);
    return child.wait();
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmo-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real path afterwards.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload reports failure without throwing from the destructor.
    std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> TempDir::entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path_)) {
        names.push_back(e.path().filename().string());
    }
    // Directory iteration has no specified order.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<unsigned char> read_bytes(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    // Stream buffer iterators keep whitespace; a file that cannot be opened gives an empty vector.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string read_text(const std::string& file) {
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    // Empty lines count: "a\n\nb" gives "a" and "", and leaves out "b".
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        lines.push_back(text.substr(at, end - at));
    }
    return lines;
}

void write_bytes(const std::string& file, const std::vector<unsigned char>& bytes) {
    // Opening this way truncates an existing file.
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

} // namespace velmo::test
