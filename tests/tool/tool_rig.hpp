// Test support for the velmo tool as a process: its command line, its
// time-outs, and a virtual device to run it against.
#ifndef VELMO_TEST_TOOL_RIG_HPP
#define VELMO_TEST_TOOL_RIG_HPP

#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "process.hpp"
#include "record_file.hpp"
#include "virtual_device.hpp"

#ifndef VELMO_TOOL_PATH
#error "VELMO_TOOL_PATH names the velmo tool the tests run"
#endif

namespace velmo::test {

inline const std::string kTool = VELMO_TOOL_PATH;
inline const std::string kShortest = "--timeout=1"; // 0.1 s, where a test waits for silence
inline const std::string kPatient = "--timeout=20"; // where nothing is silent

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
    void write(const velmo::RecordView& r) const {
        velmo::records::write_record_file(store / velmo::records::record_file_name(r), r, true);
    }
    std::string path() const { return device->path(); }
    TempDir store;
    std::unique_ptr<velmo::peer::VirtualDevice> device;
};

} // namespace velmo::test

#endif
