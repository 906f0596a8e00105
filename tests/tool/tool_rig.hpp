// SPDX-License-Identifier: MIT
// Test support for the velmo tool as a process: its command line, its
// time-outs, and a virtual device to run it against.
#ifndef VELMO_TEST_TOOL_RIG_HPP
#define VELMO_TEST_TOOL_RIG_HPP

#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <termios.h>
#include <thread>
#include <vector>

#include "process.hpp"
#include "pty_pair.hpp"
#include "record_file.hpp"
#include "records.hpp"
#include "support/bytes.hpp"
#include "support/eventually.hpp"
#include "support/scripted_peer.hpp"
#include "virtual_device.hpp"

#ifndef VELMO_TOOL_PATH
#error "VELMO_TOOL_PATH names the velmo tool the tests run"
#endif

namespace velmo::test {

inline const std::string kTool = VELMO_TOOL_PATH;
inline const std::string kShortest = "--timeout=1";  // 0.1 s, where a test waits for silence
inline const std::string kPatient = "--timeout=100"; // where nothing is silent, even under valgrind

// The tool's command line with these arguments.
inline std::vector<std::string> tool(std::vector<std::string> args) {
    args.insert(args.begin(), kTool);
    return args;
}

// A virtual device on a store of its own, serving on a thread.
struct Device {
    explicit Device(velmo::peer::Options o = {},
                    std::initializer_list<velmo::RecordView> stored = {}) {
        o.store = store.path();
        o.wait = std::chrono::milliseconds(500);
        for (const velmo::RecordView& r : stored) write(r);
        device = std::make_unique<velmo::peer::VirtualDevice>(o);
        device->start();
    }
    // Puts a record into the store, as the device keeps it.
    void write(const velmo::RecordView& r) const { records::write_into(store.path(), r); }
    std::string path() const { return device->path(); }
    TempDir store;
    std::unique_ptr<velmo::peer::VirtualDevice> device;
};

// Whether a host opened the slave of `pty` as velmo_open() does (it sets
// two stop bits), within the deadline.
inline bool host_opened(const velmo::pty::PtyPair& pty,
                        std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    const auto opened = [&pty] {
        termios settings{};
        return tcgetattr(pty.master(), &settings) == 0 && (settings.c_cflag & CSTOPB) != 0;
    };
    return eventually(opened, deadline, std::chrono::milliseconds(5));
}

// A device played from a script on a pseudo-terminal of its own, for the
// tool as a process. The script starts once the tool opened the line (and
// `slow_start` more has passed), so that nothing the device sends first is
// flushed away by that open; every step is bounded as ScriptedPeer's are.
class ScriptedDevice {
  public:
    explicit ScriptedDevice(Script script, std::chrono::milliseconds slow_start = {})
        : thread_([this, script = std::move(script), slow_start] { play(script, slow_start); }) {}
    ~ScriptedDevice() {
        if (thread_.joinable()) thread_.join();
    }
    ScriptedDevice(const ScriptedDevice&) = delete;
    ScriptedDevice& operator=(const ScriptedDevice&) = delete;

    const std::string& path() const { return pty_.path(); }
    // Waits until the script has played (or given up); whether the tool
    // opened the line, and what it wrote.
    bool opened() {
        finish();
        return opened_;
    }
    Bytes transcript() {
        finish();
        return written_;
    }

  private:
    void play(const Script& script, std::chrono::milliseconds slow_start) {
        opened_ = host_opened(pty_);
        if (!opened_) return;
        std::this_thread::sleep_for(slow_start);
        ScriptedPeer peer(pty_, script);
        written_ = peer.transcript();
    }
    void finish() {
        if (thread_.joinable()) thread_.join();
    }
    velmo::pty::PtyPair pty_{velmo::pty::PtyPair::Master::nonblocking};
    bool opened_ = false;
    Bytes written_;
    std::thread thread_;
};

} // namespace velmo::test

#endif
