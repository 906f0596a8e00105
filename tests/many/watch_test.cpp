// SPDX-License-Identifier: MIT
// Devices that come and go: virtual devices (`velmo peer` processes) whose
// pseudo-terminals are linked into and removed from a folder that stands
// for /dev, with its serial/by-id, beside a fake sysfs tree that gives each
// a USB serial number. Watch mode over a classroom of them, the report of
// rounds as JSON lines and CSV, a send resumed after an unplug at each
// point of a session, a cable pulled at a chosen byte (the fault relay's
// hang-up) in a resumed send, a watch round and a received one,
// --retry-failed, and Ctrl-C.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fault_relay.hpp"
#include "process.hpp"
#include "pty_pair.hpp"
#include "record_file.hpp"
#include "records.hpp"
#include "support/eventually.hpp"
#include "tool_rig.hpp"

namespace {

using namespace velmo::test;
namespace fs = std::filesystem;
namespace rec = velmo::test::records;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kNotThere = 4;
constexpr int kInterrupted = 130;

// A machine's /sys and /dev in a temporary folder: adapter K is ttyUSBK,
// a USB device with serial number SER<K> (none when asked so); plugged in,
// /dev/ttyUSBK leads to a pseudo-terminal and its stable name to that node,
// as udev makes them.
class Classroom {
  public:
    Classroom() {
        fs::create_directories(sysfs() / "class" / "tty");
        fs::create_directories(dev());
    }
    fs::path sysfs() const { return fs::path(root_.path()) / "sys"; }
    fs::path dev() const { return fs::path(root_.path()) / "dev"; }
    std::vector<std::string> roots() const { return {"--sysfs", sysfs(), "--dev", dev()}; }

    void adapter(int k, bool with_serial = true) {
        const std::string tty = "ttyUSB" + std::to_string(k);
        const fs::path usb = sysfs() / "devices" / "usb1" / ("1-" + std::to_string(k));
        const fs::path port = usb / ("1-" + std::to_string(k) + ":1.0") / tty;
        fs::create_directories(port / "tty" / tty);
        attribute(usb, "idVendor", "1a2b");
        attribute(usb, "idProduct", "3c4d");
        attribute(usb, "manufacturer", "Velmo");
        attribute(usb, "product", "Lead");
        if (with_serial) attribute(usb, "serial", serial(k));
        fs::create_directory_symlink("../../../" + tty, port / "tty" / tty / "device");
        fs::create_directory_symlink(fs::relative(port / "tty" / tty, sysfs() / "class" / "tty"),
                                     sysfs() / "class" / "tty" / tty);
    }
    void plug(int k, const std::string& pty) {
        plug_node(k, pty);
        name(k);
    }
    // The node, and a moment later its stable name.
    void plug_node(int k, const std::string& pty) { fs::create_symlink(pty, node(k)); }
    void name(int k) {
        fs::create_directories(dev() / "serial" / "by-id");
        fs::create_symlink("../../ttyUSB" + std::to_string(k), stable_path(k));
    }
    void unplug(int k) {
        fs::remove(stable_path(k));
        fs::remove(node(k));
    }
    static std::string serial(int k) { return "SER" + std::to_string(k); }
    static std::string stable(int k) { return "usb-Velmo_Lead_" + serial(k) + "-if00-port0"; }
    fs::path stable_path(int k) const { return dev() / "serial" / "by-id" / stable(k); }

  private:
    fs::path node(int k) const { return dev() / ("ttyUSB" + std::to_string(k)); }
    static void attribute(const fs::path& dir, const std::string& name, const std::string& value) {
        std::ofstream(dir / name) << value << "\n";
    }
    TempDir root_;
};

// A virtual device as a process of its own, which a test can kill as a
// cable is pulled; it keeps its records in `store`, which outlives it.
class Peer {
  public:
    // `options` after --receive, or after --send when they begin with it.
    Peer(const fs::path& store, const std::vector<std::string>& options = {})
        : child_(args(store, options)), path_(child_.first_line()) {
        if (path_.empty()) ADD_FAILURE() << "the device did not start";
    }
    const std::string& path() const { return path_; }
    bool said(const std::string& text) { return child_.said(text); }
    // The cable pulled: the device is gone at once, its log kept.
    std::string pull() {
        child_.signal(SIGKILL);
        return child_.wait(seconds(5)).err;
    }
    std::string stop() {
        child_.signal(SIGTERM);
        return child_.wait(seconds(5)).err;
    }

  private:
    static std::vector<std::string> args(const fs::path& store,
                                         const std::vector<std::string>& options) {
        fs::create_directories(store);
        const bool sends = !options.empty() && options[0] == "--send";
        std::vector<std::string> a = {"peer", sends ? "--send" : "--receive", "--dir", store,
                                      kPatient};
        a.insert(a.end(), options.begin() + (sends ? 1 : 0), options.end());
        return tool(a);
    }
    Child child_;
    std::string path_;
};

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// Waits, bounded, until `file` holds `count` lines.
bool has_lines(const fs::path& file, std::size_t count, seconds deadline = seconds(20)) {
    return eventually([&] { return lines_of(read_text(file)).size() >= count; }, deadline,
                      milliseconds(10));
}

// The report's line for a device, by its stable name.
std::string line_of(const std::string& report, const std::string& name) {
    for (const std::string& line : lines_of(report)) {
        if (line.find("\"name\": \"" + name + "\"") != std::string::npos) return line;
    }
    return {};
}

// Three text records of 200 bytes: on the line each takes 254 bytes, its
// 50 of the header block and the payload's 202 out, two answers back. The
// device counts the bytes of a session from its answer to the opening byte.
constexpr std::size_t kPayload = 200;
constexpr std::size_t kRecordBytes = kPayload + 54;
constexpr std::size_t kOpening = 1;

std::vector<velmo::Record> lesson() {
    std::vector<velmo::Record> records;
    for (const char* name : {"ONE", "TWO", "THREE"}) {
        records.push_back(rec::text(name, velmo::test::pattern(kPayload)));
    }
    return records;
}

std::vector<std::string> record_files(const TempDir& dir) {
    std::vector<std::string> files;
    for (const velmo::Record& r : lesson()) files.push_back(rec::write_into(dir.path(), r));
    return files;
}

void expect_holds_the_lesson(const fs::path& store) {
    for (const velmo::Record& r : lesson()) {
        const fs::path file = store / velmo::records::record_file_name(r);
        EXPECT_EQ(read_bytes(file), rec::bytes(r)) << file;
    }
}

// Each record of the lesson taken once in all of a device's logs.
void expect_each_record_once(const std::string& logs) {
    for (const char* name : {"ONE", "TWO", "THREE"}) {
        EXPECT_EQ(count_of(logs, "received TXT/PG '" + std::string(name) + "'"), 1u)
            << name << " in\n"
            << logs;
    }
}

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// ---- A classroom -----------------------------------------------------------------

// Sixteen devices plugged in one after another; the 5th is unplugged after
// its first record, the 9th as the answer to its third was coming, both
// plugged in again; the 12th refuses every record. Every device ends up
// with every record once, the refusing one with none, and the report says
// so, with the rounds that resumed.
TEST(Watch, SendsToSixteenDevicesAsTheyComeAndResumesTheTwoUnplugged) {
    Classroom room;
    TempDir stores, work;
    constexpr int kDevices = 16, kFirstOut = 5, kSecondOut = 9, kRefusing = 12;
    const std::map<int, std::size_t> silent_after = {
        {kFirstOut, kOpening + kRecordBytes},
        {kSecondOut, kOpening + 2 * kRecordBytes + 50 + 1 + kPayload + 2}};
    std::map<int, std::unique_ptr<Peer>> peers;
    for (int k = 1; k <= kDevices; ++k) {
        room.adapter(k);
        std::vector<std::string> options;
        if (k == kRefusing) options = {"--refuse"};
        if (silent_after.count(k)) options = {"--silent-after", std::to_string(silent_after.at(k))};
        peers[k] = std::make_unique<Peer>(stores / std::to_string(k), options);
    }
    const fs::path report = work / "report.json";
    Child watching(tool(with({"send", "--watch", "--report", report, kPatient},
                             with(room.roots(), record_files(work)))));
    for (int k = 1; k <= kDevices; ++k) {
        room.plug(k, peers[k]->path());
        std::this_thread::sleep_for(milliseconds(10));
    }
    std::map<int, std::string> logs;
    for (const auto& [k, bytes] : silent_after) {
        ASSERT_TRUE(peers[k]->said("fell silent")) << k;
        // The node goes with the device, as a cable pulled out takes both:
        // once the device's line is gone, its number may be another's.
        room.unplug(k);
        logs[k] = peers[k]->pull();
    }
    for (const auto& [k, bytes] : silent_after) {
        peers[k] = std::make_unique<Peer>(stores / std::to_string(k));
        room.plug(k, peers[k]->path());
    }
    ASSERT_TRUE(has_lines(report, kDevices)) << read_text(report);
    watching.signal(SIGINT);
    const Finished f = watching.wait(seconds(5));
    EXPECT_EQ(f.exit_code, kInterrupted) << f.err;

    const std::string lines = read_text(report);
    EXPECT_EQ(lines_of(lines).size(), std::size_t{kDevices}) << "one round each\n" << lines;
    for (int k = 1; k <= kDevices; ++k) {
        SCOPED_TRACE(k);
        const std::string line = line_of(lines, Classroom::stable(k));
        EXPECT_NE(line.find("\"serial\": \"" + Classroom::serial(k) + "\""), std::string::npos)
            << line;
        if (k == kRefusing) {
            EXPECT_NE(line.find("\"records\": 0, \"bytes\": 0, \"result\": \"failed\", "
                                "\"class\": \"failed\", \"exit_code\": 1"),
                      std::string::npos)
                << line;
            EXPECT_TRUE(fs::is_empty(stores / std::to_string(k)));
            continue;
        }
        EXPECT_NE(line.find("\"records\": 3, \"bytes\": 600, \"result\": \"ok\", \"class\": "
                            "\"ok\", \"exit_code\": 0"),
                  std::string::npos)
            << line;
        expect_holds_the_lesson(stores / std::to_string(k));
        if (silent_after.count(k) == 0) {
            EXPECT_NE(line.find("\"resumed_at\": []"), std::string::npos) << line;
            continue;
        }
        EXPECT_NE(line.find(k == kFirstOut ? "\"resumed_at\": [2]" : "\"resumed_at\": [3]"),
                  std::string::npos)
            << line;
        expect_each_record_once(logs[k] + peers[k]->stop());
    }
    EXPECT_NE(f.err.find(room.stable_path(kFirstOut).string() + ": resumed at record 2 on "),
              std::string::npos)
        << f.err;
}

// Ctrl-C ends every round at once, each waiting on a device that does not
// answer for all of ten seconds, and each round's line is in the report.
TEST(Watch, CtrlCEndsEveryRoundAtOnce) {
    Classroom room;
    TempDir work;
    std::vector<std::unique_ptr<velmo::pty::PtyPair>> silent;
    for (int k = 1; k <= 3; ++k) {
        room.adapter(k);
        silent.push_back(std::make_unique<velmo::pty::PtyPair>());
        room.plug(k, silent.back()->path());
    }
    const fs::path report = work / "report.csv";
    Child watching(tool(with(
        {"send", "--watch", "--report", report, "--timeout=100", "--value", "X=1"}, room.roots())));
    for (const auto& pty : silent) ASSERT_TRUE(host_opened(*pty));
    const auto asked = std::chrono::steady_clock::now();
    watching.signal(SIGINT);
    const Finished f = watching.wait(seconds(5));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, seconds(3)) << "not at once";
    EXPECT_EQ(f.exit_code, kInterrupted) << f.err;
    const std::vector<std::string> lines = lines_of(read_text(report));
    ASSERT_EQ(lines.size(), 4u) << read_text(report);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        EXPECT_NE(lines[i].find(",interrupted,interrupted,130,"), std::string::npos) << lines[i];
    }
}

// A watch that no device came to says so, with no table of nothing.
TEST(Watch, InterruptedBeforeAnyDeviceCameSaysSo) {
    Classroom room;
    TempDir back;
    Child watching(tool(with({"receive", "--watch", "--dir", back.path()}, room.roots())));
    std::this_thread::sleep_for(milliseconds(100));
    watching.signal(SIGINT);
    const Finished f = watching.wait(seconds(5));
    EXPECT_EQ(f.exit_code, kInterrupted) << f.err;
    EXPECT_NE(f.err.find("no device was plugged in\n"), std::string::npos) << f.err;
    EXPECT_EQ(f.err.find("0 of 0"), std::string::npos) << f.err;
}

// --once: a device plugged in again gets no second round, and the watch
// says so.
TEST(Watch, OnceGivesEachDeviceOneRound) {
    Classroom room;
    room.adapter(1, false); // no serial number: known by its stable name
    TempDir stores, back, work;
    const fs::path store = stores / "1";
    fs::create_directories(store);
    velmo::records::write_record_file(store / "ONE.txt", lesson()[0], false);
    const fs::path report = work / "report.json";
    Child watching(tool(
        with({"receive", "--watch", "--once", "--dir", back.path(), "--report", report, kPatient},
             room.roots())));
    {
        Peer sending(store, {"--send"});
        room.plug(1, sending.path());
        ASSERT_TRUE(has_lines(report, 1)) << read_text(report);
        room.unplug(1);
    }
    // A watch tells a device plugged in again only after a look saw it gone
    // (it looks within 50 ms of a change): the cable stays out a while.
    std::this_thread::sleep_for(milliseconds(300));
    Peer again(store, {"--send"});
    room.plug(1, again.path());
    std::this_thread::sleep_for(milliseconds(300));
    watching.signal(SIGTERM);
    const Finished f = watching.wait(seconds(5));
    EXPECT_EQ(f.exit_code, 143) << f.err;
    EXPECT_EQ(lines_of(read_text(report)).size(), 1u) << read_text(report);
    EXPECT_NE(read_text(report).find("\"serial\": \"\""), std::string::npos);
    // Said once, for the one time it came again.
    const std::string said =
        Classroom::stable(1) + ": plugged in again, left alone (--once: one round a device)\n";
    const std::size_t at = f.err.find(said);
    EXPECT_NE(at, std::string::npos) << f.err;
    EXPECT_EQ(f.err.find(said, at + 1), std::string::npos) << f.err;
    EXPECT_EQ(back.entries(), std::vector<std::string>{Classroom::stable(1)});
}

// --match with a USB selector takes the device it chooses and leaves the
// other alone, however both are named.
TEST(Watch, AUsbSelectorChoosesTheDevicesTaken) {
    Classroom room;
    room.adapter(1);
    room.adapter(2);
    TempDir stores, work;
    Peer first(stores / "1"), second(stores / "2");
    const fs::path report = work / "report.json";
    Child watching(tool(with({"send", "--watch", "--match", "usb:1a2b::" + Classroom::serial(2),
                              "--report", report, kPatient, "--value", "X=1"},
                             room.roots())));
    room.plug(1, first.path());
    room.plug(2, second.path());
    ASSERT_TRUE(has_lines(report, 1)) << read_text(report);
    watching.signal(SIGINT);
    const Finished f = watching.wait(seconds(5));
    EXPECT_EQ(f.exit_code, kInterrupted) << f.err;
    const std::vector<std::string> lines = lines_of(read_text(report));
    ASSERT_EQ(lines.size(), 1u) << read_text(report);
    EXPECT_NE(lines[0].find("\"name\": \"" + Classroom::stable(2) + "\""), std::string::npos);
    EXPECT_NE(lines[0].find("\"result\": \"ok\""), std::string::npos) << lines[0];
}

// udev makes a node's stable name a moment after the node: the round waits
// for it, and the device goes by it.
TEST(Watch, ANodeIsTakenByItsStableNameThatComesAMomentLater) {
    Classroom room;
    room.adapter(1);
    TempDir stores, work;
    Peer device(stores / "1");
    const fs::path report = work / "report.json";
    Child watching(tool(
        with({"send", "--watch", "--report", report, kPatient, "--value", "X=1"}, room.roots())));
    std::this_thread::sleep_for(milliseconds(100));
    room.plug_node(1, device.path());
    std::this_thread::sleep_for(milliseconds(150));
    room.name(1);
    ASSERT_TRUE(has_lines(report, 1)) << read_text(report);
    watching.signal(SIGINT);
    const Finished f = watching.wait(seconds(5));
    EXPECT_EQ(f.exit_code, kInterrupted) << f.err;
    EXPECT_NE(line_of(read_text(report), Classroom::stable(1)).find("\"result\": \"ok\""),
              std::string::npos)
        << read_text(report);
}

// A device plugged in again is a new round; the received records of the
// second go into a folder of their own, not over the first's.
TEST(Watch, ASecondRoundOfADeviceGoesIntoTheNextFolder) {
    Classroom room;
    room.adapter(1);
    TempDir stores, back, work;
    const fs::path store = stores / "1";
    fs::create_directories(store);
    velmo::records::write_record_file(store / "ONE.txt", lesson()[0], false);
    const fs::path report = work / "report.json";
    Child watching(tool(with(
        {"receive", "--watch", "--dir", back.path(), "--report", report, kPatient}, room.roots())));
    for (int round = 1; round <= 2; ++round) {
        Peer sending(store, {"--send"});
        room.plug(1, sending.path());
        ASSERT_TRUE(has_lines(report, static_cast<std::size_t>(round))) << read_text(report);
        room.unplug(1);
        sending.stop();
    }
    watching.signal(SIGINT);
    const Finished f = watching.wait(seconds(5));
    EXPECT_EQ(f.exit_code, kInterrupted) << f.err;
    const std::string name = Classroom::stable(1);
    EXPECT_EQ(back.entries(), (std::vector<std::string>{name, name + ".2"}));
    for (const std::string& folder : {name, name + ".2"}) {
        EXPECT_EQ(read_bytes(back / (folder + "/ONE.txt")), rec::bytes(lesson()[0])) << folder;
    }
    EXPECT_NE(line_of(read_text(report), name).find("\"dir\": \"" + (back / name) + "\""),
              std::string::npos);
}

// ---- Resume after an unplug --------------------------------------------------------

struct UnplugCase {
    const char* name;
    std::size_t silent_after; // the device's bytes of the session before it falls silent
    std::size_t resumed_at;   // the record the send goes on with (4: the END record)
};

void PrintTo(const UnplugCase& c, std::ostream* out) { *out << c.name; }

class Resume : public testing::TestWithParam<UnplugCase> {};

// The device falls silent at a point of the session, and is unplugged
// there (its process killed, its links removed) and plugged in again as a
// fresh process on the same store. No record is taken twice, none is lost.
TEST_P(Resume, GoesOnWithTheFirstRecordNotAcknowledged) {
    const UnplugCase& c = GetParam();
    Classroom room;
    room.adapter(1);
    TempDir stores, work;
    const fs::path store = stores / "1";
    auto peer = std::make_unique<Peer>(
        store, std::vector<std::string>{"--silent-after", std::to_string(c.silent_after)});
    room.plug(1, peer->path());
    const fs::path report = work / "report.json";
    Child sending(tool(
        with({"send", room.stable_path(1), "--resume-within", "10", "--report", report, kPatient},
             with(room.roots(), record_files(work)))));
    ASSERT_TRUE(peer->said("fell silent"));
    room.unplug(1);
    std::string logs = peer->pull();
    peer = std::make_unique<Peer>(store);
    room.plug(1, peer->path());
    const Finished f = sending.wait(seconds(20));
    EXPECT_EQ(f.exit_code, kOk) << f.err;
    logs += peer->stop();
    expect_each_record_once(logs);
    expect_holds_the_lesson(store);
    const std::string where =
        c.resumed_at > 3 ? std::string("the END record") : "record " + std::to_string(c.resumed_at);
    EXPECT_NE(f.err.find("resumed at " + where), std::string::npos) << f.err;
    const std::string line = read_text(report);
    EXPECT_NE(line.find("\"records\": 3, \"bytes\": 600, \"result\": \"ok\""), std::string::npos)
        << line;
    EXPECT_NE(line.find("\"resumed_at\": [" + std::to_string(c.resumed_at) + "]"),
              std::string::npos)
        << line;
}

INSTANTIATE_TEST_SUITE_P(
    AtEachPoint, Resume,
    testing::Values(UnplugCase{"before_the_first_header_is_answered", kOpening, 1},
                    UnplugCase{"after_the_first_record", kOpening + kRecordBytes, 2},
                    UnplugCase{"the_second_records_answer_lost",
                               kOpening + kRecordBytes + 50 + 1 + kPayload + 2, 2},
                    UnplugCase{"after_the_last_record", kOpening + 3 * kRecordBytes, 4}),
    [](const testing::TestParamInfo<UnplugCase>& param) { return param.param.name; });

TEST(Resume, ADeviceThatDoesNotComeBackFailsAsGoneAfterTheWait) {
    Classroom room;
    room.adapter(1);
    TempDir stores, work;
    Peer peer(stores / "1", {"--silent-after", std::to_string(kOpening)});
    room.plug(1, peer.path());
    Child sending(tool(with({"send", room.stable_path(1), "--resume-within", "1", kPatient},
                            with(room.roots(), record_files(work)))));
    ASSERT_TRUE(peer.said("fell silent"));
    room.unplug(1);
    peer.pull();
    const Finished f = sending.wait(seconds(10));
    EXPECT_EQ(f.exit_code, kNotThere) << f.err;
    EXPECT_NE(f.err.find("waiting up to 1 s for it to come back"), std::string::npos) << f.err;
}

// ---- A cable pulled at a chosen byte ---------------------------------------------

namespace faults = velmo::test::faults;

// Where the three records of the lesson lie on the line, in the bytes of
// each way of a session counted from 0 (the opening byte, its answer):
// record K (from 0) begins with its start mark at kRecordOut * K + 1 and
// has its two answers at 2 * K + 1 and 2 * K + 2; the END record follows.
constexpr std::size_t kRecordOut = kPayload + 52; // start mark, block, start mark, payload, check
constexpr std::size_t kSecondOut = 1 + kRecordOut;
constexpr std::size_t kSecondPayload = kSecondOut + 51;
constexpr std::size_t kEndOut = 1 + 3 * kRecordOut;

struct CutCase {
    const char* name;
    faults::Way way;
    std::size_t at;         // the line breaks before this byte of `way`
    std::size_t resumed_at; // the record the send goes on with (4: the END record)
    bool device_kept_it;    // the device had taken that record whole
};

void PrintTo(const CutCase& c, std::ostream* out) { *out << c.name; }

constexpr faults::Way kOut = faults::Way::to_device;
constexpr faults::Way kBack = faults::Way::to_host;

const CutCase kCuts[] = {
    {"before_the_openings_answer", kBack, 0, 1, false},
    {"between_the_first_two_records", kOut, kSecondOut, 2, false},
    {"inside_a_header_block", kOut, kSecondOut + 20, 2, false},
    {"before_the_headers_answer", kBack, 3, 2, false},
    {"at_the_payloads_second_byte", kOut, kSecondPayload + 1, 2, false},
    {"in_the_middle_of_the_payload", kOut, kSecondPayload + kPayload / 2, 2, false},
    {"at_the_payloads_last_byte", kOut, kSecondPayload + kPayload - 1, 2, false},
    {"at_the_check_byte", kOut, kSecondPayload + kPayload, 2, false},
    {"between_a_record_and_its_answer", kBack, 4, 2, true},
    {"between_the_last_record_and_its_answer", kBack, 6, 3, true},
    {"before_the_END_record", kOut, kEndOut, 4, false},
    {"before_the_answer_to_END", kBack, 7, 4, false},
};

// A send of the lesson through a relay that hangs the line up at the
// case's byte, as a cable pulled there; the device, which asks before it
// replaces a record it holds, is unplugged and comes back as a fresh
// process on the same store under the same stable name. `watching`: the
// send is a watch mode round, else a send with --resume-within.
void cut_and_plugged_back(const CutCase& c, bool watching) {
    Classroom room;
    room.adapter(1);
    TempDir stores, work;
    const fs::path store = stores / "1";
    const std::vector<std::string> asks = {"--ask"};
    auto peer = std::make_unique<Peer>(store, asks);
    faults::FaultRelay cable(peer->path(), {faults::FaultKind::hang_up, c.way, c.at});
    room.plug(1, cable.path());
    const fs::path report = work / "report.json";
    const std::vector<std::string> how =
        watching ? std::vector<std::string>{"send", "--watch"}
                 : std::vector<std::string>{"send", room.stable_path(1), "--resume-within", "10"};
    Child sending(tool(
        with(with(how, {"--report", report, kPatient}), with(room.roots(), record_files(work)))));
    ASSERT_TRUE(sending.said("the device went away")) << "the cable was not pulled";
    ASSERT_TRUE(cable.struck());
    // A record the device took whole before the cut comes again: the
    // device asks, the tool has it replaced by the same record.
    const std::string again =
        c.device_kept_it ? std::string(lesson()[c.resumed_at - 1].name()) : std::string();
    if (!again.empty()) {
        ASSERT_TRUE(peer->said("received TXT/PG '" + again + "'"));
    }
    std::string logs = peer->stop();
    room.unplug(1);
    peer = std::make_unique<Peer>(store, asks);
    room.plug(1, peer->path());
    if (watching) {
        ASSERT_TRUE(has_lines(report, 1)) << read_text(report);
        sending.signal(SIGINT);
    }
    const Finished f = sending.wait(seconds(20));
    EXPECT_EQ(f.exit_code, watching ? kInterrupted : kOk) << f.err;
    logs += peer->stop();

    expect_holds_the_lesson(store);
    EXPECT_EQ(std::distance(fs::directory_iterator(store), {}), 3) << "a record twice in the store";
    const std::string where =
        c.resumed_at > 3 ? std::string("the END record") : "record " + std::to_string(c.resumed_at);
    EXPECT_NE(f.err.find("resumed at " + where), std::string::npos) << f.err;
    EXPECT_EQ(f.err.find("kept the device's"), std::string::npos) << f.err;
    for (const char* name : {"ONE", "TWO", "THREE"}) {
        const bool twice = again == name;
        EXPECT_EQ(count_of(logs, "received TXT/PG '" + std::string(name) + "'"), twice ? 2u : 1u)
            << name << " in\n"
            << logs;
        EXPECT_EQ(count_of(logs, "replacing '" + std::string(name) + "'"), twice ? 1u : 0u)
            << name << " in\n"
            << logs;
    }
    const std::vector<std::string> lines = lines_of(read_text(report));
    ASSERT_EQ(lines.size(), 1u) << read_text(report);
    EXPECT_NE(lines[0].find("\"records\": 3, \"bytes\": 600, \"result\": \"ok\""),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find("\"resumed_at\": [" + std::to_string(c.resumed_at) + "]"),
              std::string::npos)
        << lines[0];
}

// Waits, bounded, for the relay's fault to strike.
bool struck_soon(const faults::FaultRelay& relay) {
    return eventually([&] { return relay.struck(); }, seconds(10));
}

class Cut : public testing::TestWithParam<CutCase> {};

TEST_P(Cut, ASendResumedTakesEachRecordOnce) { cut_and_plugged_back(GetParam(), false); }
TEST_P(Cut, AWatchRoundResumedTakesEachRecordOnce) { cut_and_plugged_back(GetParam(), true); }

INSTANTIATE_TEST_SUITE_P(AtEachByte, Cut, testing::ValuesIn(kCuts),
                         [](const testing::TestParamInfo<CutCase>& param) {
                             return param.param.name;
                         });

// Two cables pulled in one send: in the middle of the second record's
// payload, and, in the session that resumed with it, as the answer to the
// third record was coming (the resumed session's bytes count from its own
// opening). The send resumes twice, and each record is in the store once.
TEST(CutTwice, ASendResumesTwiceAndTakesEachRecordOnce) {
    Classroom room;
    room.adapter(1);
    TempDir stores, work;
    const fs::path store = stores / "1";
    const std::vector<std::string> asks = {"--ask"};
    const faults::Fault cuts[] = {
        {faults::FaultKind::hang_up, kOut, kSecondPayload + kPayload / 2},
        {faults::FaultKind::hang_up, kBack, 4},
    };
    const fs::path report = work / "report.json";
    std::string logs;
    auto peer = std::make_unique<Peer>(store, asks);
    std::unique_ptr<faults::FaultRelay> cable;
    std::unique_ptr<Child> sending;
    for (const faults::Fault& cut : cuts) {
        cable = std::make_unique<faults::FaultRelay>(peer->path(), cut);
        room.plug(1, cable->path());
        if (!sending) {
            sending =
                std::make_unique<Child>(tool(with({"send", room.stable_path(1), "--resume-within",
                                                   "10", "--report", report, kPatient},
                                                  with(room.roots(), record_files(work)))));
        }
        ASSERT_TRUE(struck_soon(*cable));
        if (cut.way == kBack) {
            ASSERT_TRUE(peer->said("received TXT/PG 'THREE'"));
        }
        logs += peer->stop();
        room.unplug(1);
        peer = std::make_unique<Peer>(store, asks);
    }
    room.plug(1, peer->path());
    const Finished f = sending->wait(seconds(20));
    EXPECT_EQ(f.exit_code, kOk) << f.err;
    logs += peer->stop();
    expect_holds_the_lesson(store);
    for (const char* resumed : {"resumed at record 2", "resumed at record 3"}) {
        EXPECT_NE(f.err.find(resumed), std::string::npos) << f.err;
    }
    EXPECT_EQ(count_of(logs, "received TXT/PG 'ONE'"), 1u) << logs;
    EXPECT_EQ(count_of(logs, "received TXT/PG 'TWO'"), 1u) << logs;
    EXPECT_EQ(count_of(logs, "received TXT/PG 'THREE'"), 2u) << logs;
    EXPECT_EQ(count_of(logs, "replacing 'THREE'"), 1u) << logs;
    const std::string line = read_text(report);
    EXPECT_NE(line.find("\"records\": 3, \"bytes\": 600, \"result\": \"ok\""), std::string::npos)
        << line;
    EXPECT_NE(line.find("\"resumed_at\": [2, 3]"), std::string::npos) << line;
}

// What a device that sends the lesson puts on the line, counted from its
// opening byte: record K (from 0, in the order of its files' names) begins
// at kRecordOut * K + 1, its payload 51 bytes later.
constexpr std::size_t kSentSecondPayload = 1 + kRecordOut + 51;

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        names.push_back(entry.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A receive round cut in the middle of the second record's payload, the
// node gone after the line broke or before: the first record is kept, the
// damaged one is not written, the round is reported failed, and the device
// plugged in again gets a fresh round that takes every record.
TEST(CutWhileReceiving, TheDamagedRecordIsNotKeptAndTheNextRoundIsFresh) {
    for (const bool node_gone_first : {false, true}) {
        SCOPED_TRACE(node_gone_first ? "the node gone first" : "the line broken first");
        Classroom room;
        room.adapter(1);
        TempDir stores, back, work;
        const fs::path store = stores / "1";
        fs::create_directories(store);
        std::vector<velmo::Record> sent = lesson();
        std::sort(sent.begin(), sent.end(), [](const velmo::Record& a, const velmo::Record& b) {
            return velmo::records::record_file_name(a) < velmo::records::record_file_name(b);
        });
        for (const velmo::Record& r : sent) rec::write_into(store, r);
        const fs::path report = work / "report.json";
        Child watching(
            tool(with({"receive", "--watch", "--dir", back.path(), "--report", report, kPatient},
                      room.roots())));
        {
            Peer sending(store, {"--send"});
            // A stretch that holds the byte where the cable breaks back
            // long enough for the node to go first, and the cable.
            faults::FaultRelay slow(
                sending.path(),
                {node_gone_first ? faults::FaultKind::stall : faults::FaultKind::none, kBack,
                 kSentSecondPayload + 100, 0, milliseconds(300)});
            faults::FaultRelay cable(slow.path(),
                                     {faults::FaultKind::hang_up, kBack, kSentSecondPayload + 100});
            room.plug(1, cable.path());
            if (node_gone_first) {
                ASSERT_TRUE(struck_soon(slow));
                room.unplug(1);
            }
            ASSERT_TRUE(has_lines(report, 1)) << read_text(report);
            EXPECT_TRUE(cable.struck());
            if (!node_gone_first) room.unplug(1);
            sending.stop();
        }
        const std::string name = Classroom::stable(1);
        const fs::path folder = fs::path(back.path()) / name;
        const std::string first = line_of(read_text(report), name);
        EXPECT_NE(first.find("\"records\": 1, \"bytes\": 200, \"result\": \"failed\", \"class\": "
                             "\"gone\", \"exit_code\": 4"),
                  std::string::npos)
            << first;
        const std::vector<std::string> kept = names_in(folder);
        ASSERT_EQ(kept, std::vector<std::string>{velmo::records::record_file_name(sent[0])});
        EXPECT_EQ(read_bytes(folder / kept[0]), rec::bytes(sent[0]));

        Peer again(store, {"--send"});
        room.plug(1, again.path());
        ASSERT_TRUE(has_lines(report, 2)) << "no round for the device plugged in again\n"
                                          << read_text(report);
        watching.signal(SIGINT);
        const Finished f = watching.wait(seconds(5));
        EXPECT_EQ(f.exit_code, kInterrupted) << f.err;
        const std::vector<std::string> lines = lines_of(read_text(report));
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_NE(lines[1].find("\"records\": 3, \"bytes\": 600, \"result\": \"ok\""),
                  std::string::npos)
            << lines[1];
        for (const velmo::Record& r : sent) {
            const fs::path file =
                fs::path(back.path()) / (name + ".2") / velmo::records::record_file_name(r);
            EXPECT_EQ(read_bytes(file), rec::bytes(r)) << file;
        }
    }
}

// ---- The report, and a retry of the failures -------------------------------------

// Two devices, one refusing, reported as CSV and as JSON lines, each read
// by Python's own parsers.
TEST(Report, CsvAndJsonLinesParse) {
    Classroom room;
    TempDir stores, work;
    room.adapter(1);
    room.adapter(2);
    Peer good(stores / "1"), refusing(stores / "2", {"--refuse"});
    room.plug(1, good.path());
    room.plug(2, refusing.path());
    const std::vector<std::string> files = record_files(work);
    for (const char* name : {"report.csv", "report.json"}) {
        SCOPED_TRACE(name);
        const fs::path report = work / name;
        const Finished f = run(tool(
            with({"send", "-D", room.stable_path(1), "-D", room.stable_path(2), "--report", report},
                 with(room.roots(), files))));
        EXPECT_EQ(f.exit_code, kFailed) << f.err;
        const std::string check = R"(
import csv, json, sys
path = sys.argv[1]
with open(path, newline="") as f:
    rows = list(csv.DictReader(f)) if path.endswith(".csv") else [json.loads(l) for l in f]
for r in sorted(rows, key=lambda r: r["name"]):
    print(r["name"], r["serial"], r["records"], r["bytes"], r["result"], r["class"],
          r["exit_code"], (r["message"] or "-")[:42], r["started"][:2], float(r["seconds"]) >= 0)
)";
        const Finished parsed = run({"/usr/bin/env", "python3", "-c", check, report});
        ASSERT_EQ(parsed.exit_code, 0) << parsed.err;
        EXPECT_EQ(parsed.out, Classroom::stable(1) + " SER1 3 600 ok ok 0 - 20 True\n" +
                                  Classroom::stable(2) +
                                  " SER2 0 0 failed failed 1 sending 'ONE': the peer refused the "
                                  "record 20 True\n");
    }
}

TEST(Report, RetryFailedRunsAgainOnTheDevicesThatFailed) {
    Classroom room;
    TempDir stores, work;
    room.adapter(1);
    room.adapter(2);
    const std::vector<std::string> files = record_files(work);
    const fs::path report = work / "report.json";
    {
        Peer good(stores / "1"), refusing(stores / "2", {"--refuse"});
        room.plug(1, good.path());
        room.plug(2, refusing.path());
        const Finished f = run(tool(
            with({"send", "-D", room.stable_path(1), "-D", room.stable_path(2), "--report", report},
                 with(room.roots(), files))));
        ASSERT_EQ(f.exit_code, kFailed) << f.err;
        room.unplug(1);
        room.unplug(2);
    }
    fs::remove_all(stores / "1");
    Peer first(stores / "1"), second(stores / "2");
    room.plug(1, first.path());
    room.plug(2, second.path());
    const fs::path again = work / "again.json";
    const Finished f = run(tool(
        with({"send", "--retry-failed", report, "--report", again}, with(room.roots(), files))));
    EXPECT_EQ(f.exit_code, kOk) << f.err;
    EXPECT_TRUE(fs::is_empty(stores / "1")) << "the device that succeeded is left alone";
    expect_holds_the_lesson(stores / "2");
    const std::vector<std::string> lines = lines_of(read_text(again));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"name\": \"" + Classroom::stable(2) + "\", \"serial\": \"SER2\""),
              std::string::npos)
        << lines[0];
    const Finished none = run(tool(
        with({"send", "--retry-failed", again, "--report", again}, with(room.roots(), files))));
    EXPECT_EQ(none.exit_code, kOk) << none.err;
    EXPECT_EQ(none.err, "no device failed in " + again.string() + ": nothing to retry\n");
    EXPECT_EQ(lines_of(read_text(again)), lines) << "the report is left as it was";
}

TEST(Report, RetryFailedRefusesAReportItCannotRead) {
    TempDir work;
    velmo::test::write_bytes(work / "garbage.json", {'{', 'n', 'o', '\n'});
    velmo::test::write_bytes(work / "headless.csv", {'a', ',', 'b', '\n'});
    velmo::test::write_bytes(work / "empty.json", {});
    const struct {
        std::string report;
        std::string err;
    } cases[] = {
        {work / "missing.json",
         "velmo: cannot read the report " + (work / "missing.json") + ": No such file"},
        {work / "garbage.json", "velmo: cannot read the report " + (work / "garbage.json") +
                                    " (line 1): not a JSON line of a report\n"},
        {work / "headless.csv", "velmo: cannot read the report " + (work / "headless.csv") +
                                    " (line 1): the header has no column 'name'\n"},
        {work / "empty.json",
         "velmo: cannot read the report " + (work / "empty.json") + ": it holds no round\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.report);
        const Finished f = run(tool({"send", "--retry-failed", c.report, "--value", "X=1"}));
        EXPECT_EQ(f.exit_code, kFailed);
        EXPECT_EQ(f.err.substr(0, c.err.size()), c.err);
    }
}

TEST(Watch, OptionsThatDoNotFitAreRefused) {
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"send", "--once", "/dev/null", "--value", "X=1"}, "velmo: --once goes with --watch\n"},
        {{"send", "--watch", "-D", "/dev/null", "--value", "X=1"},
         "velmo: --watch finds the devices itself: leave out -D and --all\n"},
        {{"receive", "--watch", "/dev/null"},
         "velmo: receive --watch takes no DEVICE, not '/dev/null'\n"},
        {{"send", "--watch", "--match", "usb:zz", "--value", "X=1"},
         "velmo: 'usb:zz' is no USB selector: the product id is missing"},
        {{"send", "--watch", "--resume-within", "x", "--value", "X=1"},
         "velmo: --resume-within wants a whole number from 0 to 3600, not 'x'\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const Finished f = run(tool(c.args));
        EXPECT_EQ(f.exit_code, 2);
        EXPECT_EQ(f.err.substr(0, c.err.size()), c.err);
    }
}

} // namespace
