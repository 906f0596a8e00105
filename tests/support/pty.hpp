// Test support: a real pseudo-terminal with a scripted peer on its master side.
#ifndef VELMO_TEST_PTY_HPP
#define VELMO_TEST_PTY_HPP

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "velmo.h"

namespace velmo::test {

using Bytes = std::vector<uint8_t>;

// A pseudo-terminal pair. The library opens the slave by its path; the test
// keeps a slave descriptor of its own open so that the master never sees a
// hang-up between steps.
class Pty {
  public:
    Pty();
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    const std::string& path() const { return path_; }
    int master() const { return master_; }
    void write_master(const Bytes& bytes) const;
    // Every byte waiting on the master now, without waiting for more.
    Bytes drain_master() const;
    // Closes the master: the slave then reads end-of-file or EIO.
    void hang_up();

  private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

// A line opened with velmo_open on the slave of a fresh Pty, with the
// shortest time-out (0.1 s) so that no read can hold a test for long.
class Line {
  public:
    explicit Line(uint32_t timeout = 1);
    ~Line();
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;
    Pty pty;
    int fd = -1;
};

// One step of a peer's script.
struct Step {
    enum class Kind { Await, Send, Pause } kind;
    std::size_t count = 0; // Await: bytes to wait for
    Bytes bytes;           // Send: bytes to write
    std::chrono::milliseconds pause{0};
};

inline Step await(std::size_t count) { return {Step::Kind::Await, count, {}, {}}; }
inline Step send(Bytes bytes) { return {Step::Kind::Send, 0, std::move(bytes), {}}; }
inline Step pause_for(std::chrono::milliseconds ms) { return {Step::Kind::Pause, 0, {}, ms}; }

// Plays a script on the master side of a Pty, on a thread of its own, and
// keeps every byte the library wrote. Every wait has a deadline, so a broken
// exchange ends the script instead of hanging the test.
class ScriptedPeer {
  public:
    ScriptedPeer(Pty& pty, std::vector<Step> script);
    ~ScriptedPeer();
    // Waits for the script to end, then returns all the library wrote.
    Bytes transcript();
    bool completed() const { return completed_; }

  private:
    void play();
    Pty& pty_;
    std::vector<Step> script_;
    Bytes received_;
    bool completed_ = false;
    std::thread thread_;
};

// Runs a library call on a thread of its own with a deadline; a call that
// overruns it fails the test and is released by hanging up the line.
int32_t run_bounded(Pty& pty, const std::function<int32_t()>& call,
                    std::chrono::seconds deadline = std::chrono::seconds(10));

// A status callback that records every call and returns chosen values.
struct Call {
    int32_t status;
    int32_t transmitted;
    int32_t hlength;
    uint32_t length;
    bool operator==(const Call&) const = default;
};
struct Recorder {
    std::vector<Call> calls;
    // Asked for the result of each call, by the call's 0-based number.
    std::function<int32_t(velmodata&, std::size_t)> answer;
};
// The recorder that record_status() writes to; one at a time.
void use_recorder(Recorder* recorder);
int32_t record_status(velmodata* data);

// Reads `count` bytes from `fd`, fewer when they do not come within
// `deadline` in all or the descriptor fails.
Bytes read_within(int fd, std::size_t count, std::chrono::milliseconds deadline);

Bytes concat(std::initializer_list<Bytes> parts);
Bytes repeat(uint8_t byte, std::size_t count);

} // namespace velmo::test

#endif
