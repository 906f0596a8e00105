// SPDX-License-Identifier: MIT
#include "rig.hpp"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <netinet/in.h>
#include <set>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "support/eventually.hpp"

#ifndef VELMO_TOOL_PATH
#error "VELMO_TOOL_PATH names the velmo tool whose virtual device the tests run"
#endif
#ifndef VELMO_SER2NET_PATH
#error "VELMO_SER2NET_PATH names ser2net (empty when it is not installed)"
#endif

namespace velmo::test::network {

namespace {

using Clock = std::chrono::steady_clock;
// This is the pause between two looks at /proc/net/tcp while waiting, for ser2net to listen and
// for a client to connect.
constexpr milliseconds kSlice{5};
// States of a socket in /proc/net/tcp.
constexpr unsigned kConnected = 0x01;
constexpr unsigned kListening = 0x0A;

// The inodes of the sockets a process holds.
std::set<unsigned long> socket_inodes(pid_t pid) {
    std::set<unsigned long> inodes;
    // With an error code, a directory that cannot be opened gives an empty range, so a process
    // that is gone holds no sockets instead of throwing.
    std::error_code error;
    for (const auto& entry :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        // A descriptor closed since the listing gives an empty target, which the match below
        // passes over.
        const std::string target = fs::read_symlink(entry.path(), error).string();
        unsigned long inode = 0;
        if (std::sscanf(target.c_str(), "socket:[%lu]", &inode) == 1) inodes.insert(inode);
    }
    return inodes;
}

// The local port of a socket of process `pid` in that state; 0 if it has none.
uint16_t port_in_state(pid_t pid, unsigned wanted) {
    // The inodes are read before the table, so a socket opened between the two reads is missed
    // until the next call.
    const std::set<unsigned long> inodes = socket_inodes(pid);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the heading
    while (std::getline(table, line)) {
        unsigned address = 0, port = 0, state = 0;
        unsigned long inode = 0;
        // sl: local rem st tx:rx tr:when retrnsmt uid timeout inode
        if (std::sscanf(line.c_str(), " %*d: %x:%x %*x:%*x %x %*x:%*x %*x:%*x %*x %*d %*d %lu",
                        &address, &port, &state, &inode) != 4) {
            continue;
        }
        // The table lists other processes' sockets too, among them the client's end of the same
        // connection; the inode tells them apart.
        if (state == wanted && inodes.count(inode) != 0) return static_cast<uint16_t>(port);
    }
    return 0;
}

// Each accepter's name in tests and the layers above TCP in ser2net's
// configuration.
struct AccepterFacts {
    Accepter accepter;
    const char* name;
    const char* layers;
};
// Layers end in a comma because write_config() puts them straight before "tcp,...". A new Accepter
// needs a row here, or facts_of() throws.
constexpr AccepterFacts kAccepters[] = {
    {Accepter::Raw, "Tcp", ""},
    {Accepter::Rfc2217, "Rfc2217", "telnet(rfc2217),"},
    {Accepter::TelnetOnly, "TelnetOnly", "telnet,"},
};

const AccepterFacts& facts_of(Accepter accepter) {
    for (const AccepterFacts& facts : kAccepters) {
        if (facts.accepter == accepter) return facts;
    }
    throw std::invalid_argument("an accepter the rig does not know");
}

fs::path write_config(const TempDir& dir, Accepter accepter, const std::string& device, Opens opens,
                      const ServerKey* tls) {
    // Raw wins over `opens`: a plain TCP stream cannot ask for line settings, so even
    // Opens::ForTheClient gives it 9600n82.
    const bool as_documented = accepter == Accepter::Raw || opens == Opens::AsDocumented;
    const std::string settings = as_documented ? "9600n82" : "4800e71";
    const std::string encrypted =
        tls == nullptr ? "" : "ssl(key=" + tls->key + ",cert=" + tls->certificate + "),";
    const fs::path file = dir / "ser2net.yaml";
    std::ofstream out(file);
    out << "connection: &device\n"
        << "    accepter: " << facts_of(accepter).layers << encrypted << "tcp,127.0.0.1,0\n"
        << "    connector: serialdev," << device << "," << settings << ",local\n";
    return file;
}

} // namespace

// ---- ser2net -----------------------------------------------------------------

const std::string& ser2net_program() {
    static const std::string path = VELMO_SER2NET_PATH;
    return path;
}

// GoogleTest finds this by argument type and also builds test name suffixes from it, so the names
// must keep to letters, digits and underscores.
void PrintTo(Accepter accepter, std::ostream* out) { *out << facts_of(accepter).name; }

// The configuration is written while the arguments of process_ are built, so it is complete before
// ser2net starts. Servers given the same `dir` write the same file, the later replacing the
// earlier.
Ser2net::Ser2net(const TempDir& dir, Accepter accepter, const std::string& device, Opens opens,
                 const ServerKey* tls)
    : accepter_(accepter), tls_(tls != nullptr),
      process_({ser2net_program(), "-n", "-d", "-c",
                write_config(dir, accepter, device, opens, tls).string()}) {
    const auto until = Clock::now() + std::chrono::seconds(10);
    while ((port_ = port_in_state(process_.pid(), kListening)) == 0 && Clock::now() < until) {
        std::this_thread::sleep_for(kSlice);
    }
    if (port_ == 0) {
        // Killed first, so that wait() collects a process that is ending and its error output can
        // go into the message.
        process_.signal(SIGKILL);
        throw std::runtime_error("ser2net does not listen: " + process_.wait().err);
    }
}

void Ser2net::kill_now() {
    // kill(2) takes a pid of 0 or below for a process group, so none goes on from here.
    if (process_.pid() <= 0) return;
    process_.signal(SIGKILL);
    process_.wait();
}

bool Ser2net::kill_once_connected(milliseconds into) {
    if (!eventually([this] { return has_client(); }, std::chrono::seconds(10), kSlice)) {
        return false;
    }
    // The time counts from when the connection was seen, which can be a slice after it was made.
    std::this_thread::sleep_for(into);
    kill_now();
    return true;
}

// Only an established TCP connection counts; the telnet setup on it may still be going on.
bool Ser2net::has_client() const { return port_in_state(process_.pid(), kConnected) != 0; }

std::string Ser2net::url() const { return url("127.0.0.1"); }

std::string Ser2net::url(const std::string& host) const {
    const bool raw = accepter_ == Accepter::Raw;
    const std::string scheme =
        tls_ ? (raw ? "tls://" : "rfc2217+tls://") : (raw ? "tcp://" : "rfc2217://");
    return scheme + host + ":" + std::to_string(port_);
}

// ---- The virtual device --------------------------------------------------------

Peer::Peer(const fs::path& store, const std::vector<std::string>& options)
    : process([&] {
          std::vector<std::string> argv = {VELMO_TOOL_PATH, "peer",      "--dir",
                                           store.string(),  "--timeout", "20"};
          // The caller's options come last, after the fixed ones.
          argv.insert(argv.end(), options.begin(), options.end());
          return argv;
      }()),
      path(process.first_line()) {
    if (path.empty()) throw std::runtime_error("the virtual device did not start");
}

std::string Peer::log() {
    // The signal comes before the wait because a device without a session limit need not end by
    // itself.
    process.signal(SIGTERM);
    return process.wait(std::chrono::seconds(5)).err;
}

std::string Peer::log_once_done() { return process.wait(std::chrono::seconds(5)).err; }

// ---- A refusing port -----------------------------------------------------------

RefusingPort::RefusingPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The address asks for port 0, and getsockname() puts the port the kernel chose in its place.
    // There is no listen(), which is why connections are refused, while the open socket keeps the
    // number from being given to others.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        throw std::runtime_error("cannot bind a port on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
}

RefusingPort::~RefusingPort() {
    if (fd_ >= 0) close(fd_);
}

} // namespace velmo::test::network
