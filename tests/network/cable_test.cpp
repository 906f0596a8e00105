// SPDX-License-Identifier: MIT
// A cable pulled during a remote transfer: the virtual device behind
// ser2net, with the fault relay on the serial line between them, cut in the
// middle of a record's payload while the tool sends and while it receives,
// either where the device's line hangs up or where ser2net's connection
// drops. The tool fails with its message and exit code, never tells the
// record done, keeps nothing damaged, and ends at once or, where nothing
// tells it that the line broke, after its time-out.
#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault_relay.hpp"
#include "process.hpp"
#include "record_file.hpp"
#include "records.hpp"
#include "rig.hpp"
#include "support/eventually.hpp"
#include "tool_rig.hpp"
#include "with_ser2net.hpp"

namespace {

using namespace velmo::test;
using namespace velmo::test::network;
namespace faults = velmo::test::faults;
namespace rec = velmo::test::records;
using std::chrono::seconds;

constexpr int kNoAnswer = 3;
constexpr int kDropped = 9;
// A time-out of 2 s: a drop is told well before it.
const std::string kTimeout = "--timeout=20";

// One text record of 1000 bytes. Either way the sender puts the opening
// byte, the start mark, the 49-byte block and the payload's start mark
// before the payload: its middle byte is byte 552 of that way.
constexpr std::size_t kPayload = 1000;
constexpr std::size_t kMiddleOfThePayload = 1 + 1 + 49 + 1 + kPayload / 2;

velmo::Record notes() { return rec::text("NOTES", pattern(kPayload)); }

enum class Cut { device_line_hangs_up, connection_drops };

struct CableCase {
    Accepter accepter;
    bool sending;
    Cut cut;
};

std::string name_of(const CableCase& c) {
    std::ostringstream out;
    PrintTo(c.accepter, &out);
    out << (c.sending ? "_Send_" : "_Receive_")
        << (c.cut == Cut::device_line_hangs_up ? "DeviceLineHangsUp" : "ConnectionDrops");
    return out.str();
}

// By its name: gtest would print the struct's bytes, padding and all.
void PrintTo(const CableCase& c, std::ostream* out) { *out << name_of(c); }

// How a transfer ends: its exit code and the start of its message.
struct Outcome {
    int exit_code;
    std::string said;
};

// A dropped connection is told at once. A device line that hangs up behind
// ser2net drops the connection too where ser2net writes to it; where it
// only reads, ser2net may as well keep the connection open and tell
// nothing, and the tool sees a device gone silent, as it would on a line of
// its own.
std::vector<Outcome> outcomes_of(const CableCase& c, uint16_t port) {
    const Outcome dropped{kDropped, "velmo: the connection to 127.0.0.1:" + std::to_string(port) +
                                        " dropped"};
    const Outcome silent{kNoAnswer, "velmo: nothing came from the device within 2.0 s"};
    if (c.cut == Cut::device_line_hangs_up && !c.sending) return {dropped, silent};
    return {dropped};
}

bool ends_as(const Finished& f, const std::vector<Outcome>& outcomes) {
    return std::any_of(outcomes.begin(), outcomes.end(), [&f](const Outcome& o) {
        return f.exit_code == o.exit_code && f.err.substr(0, o.said.size()) == o.said;
    });
}

class CablePulled : public WithSer2net, public testing::WithParamInterface<CableCase> {};

TEST_P(CablePulled, InTheMiddleOfAPayloadFailsAndKeepsNothing) {
    const CableCase& c = GetParam();
    const fs::path store = dir / "store", work = dir / "work", back = dir / "back";
    for (const fs::path& d : {store, work, back}) fs::create_directory(d);
    const fs::path file = (c.sending ? work : store) / velmo::records::record_file_name(notes());
    velmo::records::write_record_file(file, notes(), false);
    Peer device(store, {c.sending ? "--receive" : "--send"});
    const faults::Way way = c.sending ? faults::Way::to_device : faults::Way::to_host;
    const faults::Fault fault =
        c.cut == Cut::device_line_hangs_up
            ? faults::Fault{faults::FaultKind::hang_up, way, kMiddleOfThePayload}
            : faults::Fault{faults::FaultKind::stall, way, kMiddleOfThePayload, 0, seconds(30)};
    faults::FaultRelay line(device.path, fault);
    Ser2net server(dir, c.accepter, line.path());
    const std::vector<std::string> args =
        c.sending ? std::vector<std::string>{"send", server.url(), file, kTimeout}
                  : std::vector<std::string>{"receive", server.url(), "--dir", back, kTimeout};
    Child transfer(tool(args));
    ASSERT_TRUE(eventually([&] { return line.struck(); }, seconds(10)));
    const auto cut = std::chrono::steady_clock::now();
    if (c.cut == Cut::connection_drops) server.kill_now();
    const Finished f = transfer.wait(seconds(20));
    EXPECT_LT(std::chrono::steady_clock::now() - cut, seconds(5)) << f.err;
    EXPECT_TRUE(ends_as(f, outcomes_of(c, server.port())))
        << "exit " << f.exit_code << ": " << f.err;
    EXPECT_EQ(f.err.find("sent "), std::string::npos) << f.err;
    EXPECT_EQ(f.out.find("sent "), std::string::npos) << f.out;
    if (c.sending) {
        EXPECT_EQ(std::distance(fs::directory_iterator(store), {}), 0) << "kept on the device";
    } else {
        EXPECT_EQ(std::distance(fs::directory_iterator(back), {}), 0) << "a damaged record kept";
    }
}

std::vector<CableCase> cable_cases() {
    std::vector<CableCase> cases;
    for (const Accepter accepter : {Accepter::Raw, Accepter::Rfc2217}) {
        for (const bool sending : {true, false}) {
            for (const Cut cut : {Cut::device_line_hangs_up, Cut::connection_drops}) {
                cases.push_back({accepter, sending, cut});
            }
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(, CablePulled, testing::ValuesIn(cable_cases()),
                         [](const testing::TestParamInfo<CableCase>& param) {
                             return name_of(param.param);
                         });

} // namespace
