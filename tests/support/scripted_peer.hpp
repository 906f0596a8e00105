// SPDX-License-Identifier: MIT
// Test kit: a peer that plays a script of byte exchanges on the master side
// of a pseudo-terminal, on a thread of its own, and keeps every byte the
// library wrote. The tests and the benchmark both play their peer with it.
#ifndef VELMO_TEST_SCRIPTED_PEER_HPP
#define VELMO_TEST_SCRIPTED_PEER_HPP

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "pty_pair.hpp"
#include "support/bytes.hpp"
#include "support/pty_line.hpp"

namespace velmo::test {

// One step of a peer's script.
struct ScriptStep {
    enum class Kind { await_bytes, send_bytes } kind;
    std::size_t count = 0; // await_bytes: how many bytes to wait for
    Bytes bytes;           // send_bytes: what to write
};
using Script = std::vector<ScriptStep>;

inline ScriptStep await(std::size_t count) { return {ScriptStep::Kind::await_bytes, count, {}}; }
inline ScriptStep send(Bytes bytes) { return {ScriptStep::Kind::send_bytes, 0, std::move(bytes)}; }

struct PeerOptions {
    // The longest the peer waits for the library's next bytes, or for room
    // to write; a script whose wait runs out ends there, incomplete.
    std::chrono::milliseconds wait_bound = kWaitBound;
    // While many bytes are still due, read them in batches with a short
    // pause between reads, so that the peer is not woken for every byte and
    // a timing shows the library's side (the benchmark's loop overhead).
    bool batched_reads = false;
};

// The peer's thread lives as long as the peer, so that no thread is started
// inside a timed transfer; it plays one script at a time. Every wait is
// bounded, so a broken exchange ends the script instead of hanging.
class ScriptedPeer {
  public:
    // A peer that waits for play().
    explicit ScriptedPeer(velmo::pty::PtyPair& pty, PeerOptions options = {});
    // A peer that plays `script` at once.
    ScriptedPeer(velmo::pty::PtyPair& pty, Script script, PeerOptions options = {});
    ~ScriptedPeer(); // stops a script still playing
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    // Starts playing `script` and returns once the peer has made the writes
    // that come before its first wait, so that a call started next finds
    // them waiting, the same way every time.
    void play(Script script);
    // Waits until the script has ended; true when it played to its end.
    bool finish();
    // finish(), then every byte the library wrote during the script and
    // since.
    Bytes transcript();
    // When the last write of the script returned.
    std::chrono::steady_clock::time_point last_write() const;

  private:
    void serve();
    bool run(const Script& script);
    void mark_started();
    bool await_bytes(std::size_t count);
    bool send_bytes(const Bytes& bytes);

    velmo::pty::PtyPair& pty_;
    const PeerOptions options_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<Script> script_; // the script to play next
    bool started_ = false;         // the writes before the first wait are done
    bool ended_ = true;
    bool completed_ = false;
    std::atomic<bool> quit_{false};
    Bytes received_;
    std::chrono::steady_clock::time_point last_write_{};
    std::thread thread_;
};

} // namespace velmo::test

#endif
