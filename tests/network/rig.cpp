#include "rig.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#ifndef VELMO_TOOL_PATH
#error "VELMO_TOOL_PATH names the velmo tool whose virtual device the tests run"
#endif
#ifndef VELMO_SER2NET_PATH
#error "VELMO_SER2NET_PATH names ser2net (empty when it is not installed)"
#endif

namespace velmo::test::network {

namespace {

using Clock = std::chrono::steady_clock;
constexpr milliseconds kSlice{5};
// States of a socket in /proc/net/tcp.
constexpr unsigned kConnected = 0x01;
constexpr unsigned kListening = 0x0A;

// The inodes of the sockets a process holds.
std::set<unsigned long> socket_inodes(pid_t pid) {
    std::set<unsigned long> inodes;
    std::error_code error;
    for (const auto& entry :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        const std::string target = fs::read_symlink(entry.path(), error).string();
        unsigned long inode = 0;
        if (std::sscanf(target.c_str(), "socket:[%lu]", &inode) == 1) inodes.insert(inode);
    }
    return inodes;
}

// The local port of a socket of process `pid` in that state; 0 if it has none.
uint16_t port_in_state(pid_t pid, unsigned wanted) {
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
        if (state == wanted && inodes.count(inode) != 0) return static_cast<uint16_t>(port);
    }
    return 0;
}

const char* accepter_text(Accepter accepter) {
    switch (accepter) {
    case Accepter::Raw:
        return "tcp,127.0.0.1,0";
    case Accepter::Rfc2217:
        return "telnet(rfc2217),tcp,127.0.0.1,0";
    case Accepter::TelnetOnly:
        return "telnet,tcp,127.0.0.1,0";
    }
    return "";
}

fs::path write_config(const TempDir& dir, Accepter accepter, const std::string& device) {
    const std::string settings = accepter == Accepter::Raw ? "9600n82" : "4800e71";
    const fs::path file = dir / "ser2net.yaml";
    std::ofstream out(file);
    out << "connection: &device\n"
        << "    accepter: " << accepter_text(accepter) << "\n"
        << "    connector: serialdev," << device << "," << settings << ",local\n";
    return file;
}

} // namespace

// ---- TempDir -----------------------------------------------------------------

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "velmo-network-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

// ---- Process -----------------------------------------------------------------

Process::Process(const std::vector<std::string>& argv, const fs::path& log) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const int err = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (err < 0 || in < 0) throw std::runtime_error("cannot open the log of " + argv[0]);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(in, STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        execv(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    close(err);
    close(in);
    out_ = out[0];
    if (pid_ < 0) throw std::runtime_error("fork failed");
}

Process::~Process() {
    kill_now();
    if (out_ >= 0) close(out_);
}

std::string Process::first_line(milliseconds deadline) {
    const auto until = Clock::now() + deadline;
    while (pending_.find('\n') == std::string::npos && Clock::now() < until) {
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(kSlice.count())) <= 0) continue;
        char buffer[256];
        const ssize_t n = read(out_, buffer, sizeof buffer);
        if (n <= 0) break;
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
    const std::size_t end = pending_.find('\n');
    return end == std::string::npos ? std::string() : pending_.substr(0, end);
}

int Process::wait(milliseconds deadline) {
    if (pid_ <= 0) return -1;
    const auto until = Clock::now() + deadline;
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && Clock::now() < until) {
        std::this_thread::sleep_for(kSlice);
    }
    if (done == 0) {
        kill_now();
        return -1;
    }
    pid_ = -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

void Process::kill_now() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

// ---- ser2net -----------------------------------------------------------------

const std::string& ser2net_program() {
    static const std::string path = VELMO_SER2NET_PATH;
    return path;
}

const char* accepter_name(Accepter accepter) {
    switch (accepter) {
    case Accepter::Raw:
        return "Tcp";
    case Accepter::Rfc2217:
        return "Rfc2217";
    case Accepter::TelnetOnly:
        return "TelnetOnly";
    }
    return "";
}

void PrintTo(Accepter accepter, std::ostream* out) { *out << accepter_name(accepter); }

Ser2net::Ser2net(const TempDir& dir, Accepter accepter, const std::string& device)
    : accepter_(accepter),
      process_({ser2net_program(), "-n", "-d", "-c", write_config(dir, accepter, device).string()},
               dir / "ser2net.log") {
    const auto until = Clock::now() + std::chrono::seconds(10);
    while ((port_ = port_in_state(process_.pid(), kListening)) == 0 && Clock::now() < until) {
        std::this_thread::sleep_for(kSlice);
    }
    if (port_ == 0) {
        std::ifstream log(dir / "ser2net.log");
        const std::string said{std::istreambuf_iterator<char>(log), {}};
        throw std::runtime_error("ser2net does not listen: " + said);
    }
}

bool Ser2net::has_client() const { return port_in_state(process_.pid(), kConnected) != 0; }

std::string Ser2net::url() const {
    const char* scheme = accepter_ == Accepter::Raw ? "tcp://" : "rfc2217://";
    return scheme + std::string("127.0.0.1:") + std::to_string(port_);
}

// ---- The virtual device --------------------------------------------------------

Peer::Peer(const fs::path& store, const fs::path& log, const std::vector<std::string>& options)
    : process(
          [&] {
              std::vector<std::string> argv = {VELMO_TOOL_PATH, "peer",      "--dir",
                                               store.string(),  "--timeout", "20"};
              argv.insert(argv.end(), options.begin(), options.end());
              return argv;
          }(),
          log),
      path(process.first_line()) {
    if (path.empty()) throw std::runtime_error("the virtual device did not start");
}

// ---- A refusing port -----------------------------------------------------------

RefusingPort::RefusingPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        throw std::runtime_error("cannot bind a port on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
}

RefusingPort::~RefusingPort() {
    if (fd_ >= 0) close(fd_);
}

std::vector<uint8_t> read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace velmo::test::network
