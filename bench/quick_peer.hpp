// A peer that answers at once: it plays a script of byte exchanges on the
// master side of a pseudo-terminal, on a thread of its own that lives as long
// as the peer, so that no thread is started inside a timed transfer.
#ifndef VELMO_BENCH_QUICK_PEER_HPP
#define VELMO_BENCH_QUICK_PEER_HPP

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmo::bench {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// A pseudo-terminal pair in raw mode. The host opens the slave by its path;
// the pair keeps a slave descriptor of its own so that the master never sees
// a hang-up.
class PtyPair {
  public:
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;
    const std::string& path() const { return path_; }
    int master() const { return master_; }

  private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

// One step of a script: wait for `await` bytes from the host, then write
// `send` (either may be empty).
struct Step {
    std::size_t await = 0;
    Bytes send;
};
using Script = std::vector<Step>;

class QuickPeer {
  public:
    explicit QuickPeer(const PtyPair& pty);
    ~QuickPeer();
    QuickPeer(const QuickPeer&) = delete;
    QuickPeer& operator=(const QuickPeer&) = delete;

    // Starts playing `script` and returns once the peer has made the writes
    // that come before its first wait, so that a timed call starts from the
    // same point every time.
    void play(const Script& script);
    // Waits until the script has ended. False when the host fell silent for
    // longer than the bound on every wait, or the line failed.
    bool finish();
    // When the peer's last write of the script returned.
    Clock::time_point last_write() const { return last_write_; }

  private:
    void serve();
    bool run(const Script& script);
    bool await_bytes(std::size_t count);
    bool send_bytes(const Bytes& bytes);

    const PtyPair& pty_;
    std::mutex mutex_;
    std::condition_variable changed_;
    const Script* script_ = nullptr;
    bool started_ = false; // the writes before the first wait are done
    bool ended_ = true;
    bool succeeded_ = false;
    bool quit_ = false;
    Clock::time_point last_write_{};
    std::thread thread_;
};

} // namespace velmo::bench

#endif
