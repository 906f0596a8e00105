// SPDX-License-Identifier: MIT
// Test support for programs run as real child processes (the tool, the
// virtual device as a process, ser2net): output captured, a deadline on
// every wait, signals on request, and the temporary folders they work in.
#ifndef VELMO_TEST_PROCESS_HPP
#define VELMO_TEST_PROCESS_HPP

#include <chrono>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace velmo::test {

struct Finished {
    int exit_code = -1; // -1 when it did not end by itself before the deadline
    std::string out;
    std::string err;
};

struct ChildSetup {
    // Opened as the child's stdin (and stderr, if `terminal_stderr`, and
    // stdout, if `terminal_stdout`); by default stdin is /dev/null and
    // stdout and stderr are pipes.
    std::string stdin_path = "/dev/null";
    bool terminal_stderr = false;
    bool terminal_stdout = false;
    // Non-zero: no file the child writes may grow beyond this many bytes
    // (a write past it fails with EFBIG, as on a full disk).
    std::size_t file_size_limit = 0;
};

class Child {
  public:
    Child(const std::vector<std::string>& argv, const ChildSetup& setup = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // -1 once it has been waited for.
    pid_t pid() const { return pid_; }
    void signal(int signal) const;
    // Waits until the child wrote a whole first line on stdout; empty when
    // it did not within the deadline.
    std::string first_line(std::chrono::milliseconds deadline = std::chrono::seconds(10));
    // Waits until the child wrote `count` whole lines on stdout; fewer when
    // it did not within the deadline.
    std::vector<std::string> lines(std::size_t count,
                                   std::chrono::milliseconds deadline = std::chrono::seconds(10));
    // Waits until the child wrote `text` on stderr; false when it did not
    // within the deadline.
    bool said(const std::string& text,
              std::chrono::milliseconds deadline = std::chrono::seconds(10));
    // Waits for the child to end; kills it after the deadline.
    Finished wait(std::chrono::milliseconds deadline = std::chrono::seconds(30));

  private:
    void collect();
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::mutex mutex_;
    std::string out_text_;
    std::string err_text_;
    std::thread reader_;
};

// Runs to the end.
Finished run(const std::vector<std::string>& argv, const ChildSetup& setup = {});

// A fresh directory under the temporary directory, removed with the object.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    // Every entry's name, hidden ones too, sorted.
    std::vector<std::string> entries() const;

  private:
    std::string path_;
};

std::vector<unsigned char> read_bytes(const std::string& file);
void write_bytes(const std::string& file, const std::vector<unsigned char>& bytes);
// The file's text; empty when it cannot be read.
std::string read_text(const std::string& file);

// The whole lines of `text` (of a program's output or a file it writes),
// without their newlines; a last line without its newline yet is left out.
std::vector<std::string> lines_of(const std::string& text);

} // namespace velmo::test

#endif
