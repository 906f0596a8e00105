// Test support for devices on other machines: ser2net on 127.0.0.1 in front
// of a serial device (a pseudo-terminal of the test's own, or the virtual
// device run as `velmo peer`), each a real process that every wait bounds.
#ifndef VELMO_TEST_NETWORK_RIG_HPP
#define VELMO_TEST_NETWORK_RIG_HPP

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <sys/types.h>
#include <vector>

namespace velmo::test::network {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// A fresh folder under the temporary directory, removed with the object.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

  private:
    fs::path path_;
};

// A program run as a child: stdout to a pipe (for its first line), stderr
// appended to `log`. Killed and reaped at the end, if still running.
class Process {
  public:
    Process(const std::vector<std::string>& argv, const fs::path& log);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    // The first line it writes on stdout; empty if none within `deadline`.
    std::string first_line(milliseconds deadline = std::chrono::seconds(10));
    // Its exit code (128 + signal when killed); -1 if it did not end within
    // `deadline`, after which it is killed.
    int wait(milliseconds deadline = std::chrono::seconds(30));
    // Kills it at once and reaps it.
    void kill_now();

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string pending_;
};

// The path of ser2net, or empty when it is not installed.
const std::string& ser2net_program();

// How ser2net takes connections.
enum class Accepter {
    Raw,        // tcp://
    Rfc2217,    // rfc2217:// (telnet with the serial-port option)
    TelnetOnly, // telnet without the serial-port option
};

// For test names and messages: "Tcp", "Rfc2217", "TelnetOnly".
const char* accepter_name(Accepter accepter);
void PrintTo(Accepter accepter, std::ostream* out);

// ser2net with one connection on a port of its own choosing on 127.0.0.1, in
// front of `device`. It opens the line as 9600n82 for a raw connection, and
// otherwise as 4800e71, so that 9600 8N2 must come from the client.
class Ser2net {
  public:
    Ser2net(const TempDir& dir, Accepter accepter, const std::string& device);
    uint16_t port() const { return port_; }
    // "tcp://127.0.0.1:PORT", or rfc2217:// for the telnet accepters.
    std::string url() const;
    // Whether a client is connected.
    bool has_client() const;
    // As if the machine went away: no goodbye on the connection.
    void kill_now() { process_.kill_now(); }

  private:
    Accepter accepter_;
    Process process_;
    uint16_t port_ = 0;
};

// The virtual device as a process of its own on `store`, with its options
// (`--receive`, `--pace`, ...); its device path and its log.
struct Peer {
    Peer(const fs::path& store, const fs::path& log, const std::vector<std::string>& options);
    Process process;
    std::string path;
};

// A port on 127.0.0.1 that is bound but takes no connection: connecting to
// it is refused for as long as the object lives.
class RefusingPort {
  public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

std::vector<uint8_t> read_file(const fs::path& file);

} // namespace velmo::test::network

#endif
