// SPDX-License-Identifier: MIT
// The velmo tool as a process on many devices at once: virtual devices run as
// `velmo peer --count N`, some refusing, silent, busy or behind ser2net, with
// the records each device ends up with, the summary, --json, the progress
// lines on a terminal, and Ctrl-C.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "process.hpp"
#include "pty_pair.hpp"
#include "record_file.hpp"
#include "records.hpp"
#include "rig.hpp"
#include "support/bytes.hpp"
#include "support/terminal_reader.hpp"
#include "tool_rig.hpp"

namespace {

using namespace velmo::test;
namespace fs = std::filesystem;
namespace rec = velmo::test::records;
namespace net = velmo::test::network;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Paths = std::vector<std::string>;

// The tool's exit statuses as the tests expect them. A mixed result gives kFailed for the whole
// run, whatever status a single device has in the --json output. 130 is the shell's 128 plus 2,
// the number of SIGINT.
constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
// Expected when a device pattern matches nothing. A plain path that does not exist, named beside a
// working device, ends in kFailed instead.
constexpr int kNotThere = 4;
constexpr int kInterrupted = 130;

// `velmo peer --count N` with these options; device K (from 1) keeps its
// records in store(K). Records put there before start are what it sends.
class PeerGroup {
  public:
    // Starts the process from argv(), which fills the stores first, then reads one line per device
    // as its path. A short read is reported with ADD_FAILURE because gtest's fatal assertions
    // return from the function and cannot be used in a constructor.
    PeerGroup(std::size_t count, const std::vector<std::string>& options,
              const std::vector<velmo::Record>& stored = {})
        : child_(argv(count, options, stored)), paths_(child_.lines(count)) {
        if (paths_.size() != count) ADD_FAILURE() << "the devices did not start";
    }
    const Paths& paths() const { return paths_; }
    // K counts from 1 while paths() is indexed from 0, so the records of paths()[1] are in
    // store(2).
    fs::path store(std::size_t k) const { return fs::path(dir_.path()) / std::to_string(k); }

  private:
    std::vector<std::string> argv(std::size_t count, const std::vector<std::string>& options,
                                  const std::vector<velmo::Record>& stored) const {
        // Runs while child_ is being initialized, so the folders and the records in them are on
        // disk before the process exists. Each device gets the same records.
        for (std::size_t k = 1; k <= count; ++k) {
            fs::create_directory(store(k));
            for (const velmo::Record& r : stored) rec::write_into(store(k), r);
        }
        std::vector<std::string> args = {
            "peer", "--count", std::to_string(count), "--dir", dir_.path(), "--quiet", kPatient};
        args.insert(args.end(), options.begin(), options.end());
        return tool(args);
    }
    // The order of the members matters: argv() uses dir_ to build child_, and paths_ is read from
    // child_. Destruction goes the other way, so the child object goes before the directory it
    // works in.
    TempDir dir_;
    Child child_;
    Paths paths_;
};

// The tool's command line: `command`, then -D for each device, then `rest`.
std::vector<std::string> on_each(const std::string& command, const Paths& devices,
                                 const std::vector<std::string>& rest) {
    // Two devices a and b give "send -D a -D b" and then the rest. The order of the devices is
    // kept, and the tests count on it when they match JSON lines and terminal lines to devices by
    // index.
    std::vector<std::string> args = {command};
    for (const std::string& device : devices) {
        args.push_back("-D");
        args.push_back(device);
    }
    args.insert(args.end(), rest.begin(), rest.end());
    return tool(args);
}

// The folder a device's records go into: its node's name, for a
// pseudo-terminal that has no stable name.
std::string folder_of(const std::string& device) {
    // canonical() follows links and throws when the path does not exist, so this has to be called
    // while the device is still there. A link to /dev/pts/7 and /dev/pts/7 itself both give "7".
    return fs::canonical(device).filename().string();
}

// The row of the summary table for `device`: "DEVICE  RESULT  RECORDS ...".
std::string table_row(const std::string& err, const std::string& device) {
    const std::regex row(
        "(^|\n)(" + std::regex_replace(device, std::regex(R"([.^$|()\[\]*+?{}\\])"), R"(\$&)") +
        " +[a-z-]+ +[0-9]+ )");
    std::smatch found;
    if (!std::regex_search(err, found, row)) return {};
    // Runs of spaces become one, so that the tests do not depend on column widths: "/dev/pts/7
    // ok     2  " is returned as "/dev/pts/7 ok 2 ". Without a matching row the result is empty,
    // which equals none of the expected rows.
    return std::regex_replace(found[2].str(), std::regex(" +"), " ");
}

// Calls with the same size have to give equal records: some tests store one and compare the
// outcome with another built afresh.
velmo::Record notes(std::size_t bytes = 3000) {
    return rec::text("NOTES", velmo::test::pattern(bytes));
}

// Pushes the arguments in the order given, which is the order the JSON checks expect. Temporaries
// are forwarded as rvalues, where a braced initializer list would copy its elements.
template <typename... Records> std::vector<velmo::Record> records_of(Records&&... records) {
    std::vector<velmo::Record> all;
    (all.push_back(std::forward<Records>(records)), ...);
    return all;
}

// Record files of `records` in `dir`, for the tool to send.
std::vector<std::string> record_files(const TempDir& dir,
                                      const std::vector<velmo::Record>& records) {
    std::vector<std::string> files;
    for (const velmo::Record& r : records) files.push_back(rec::write_into(dir.path(), r));
    return files;
}

// Checks the content of each record's file and then the whole list of names in the folder, so a
// stray or left-over file fails the test as surely as a missing one.
void expect_holds(const fs::path& dir, const std::vector<velmo::Record>& records) {
    std::vector<std::string> names;
    for (const velmo::Record& r : records) {
        const std::string name = velmo::records::record_file_name(r);
        names.push_back(name);
        EXPECT_EQ(read_bytes(dir / name), rec::bytes(r)) << (dir / name);
    }
    std::vector<std::string> there;
    for (const auto& entry : fs::directory_iterator(dir)) {
        there.push_back(entry.path().filename().string());
    }
    // A directory is listed in no particular order, so both lists are sorted before they are
    // compared.
    std::sort(names.begin(), names.end());
    std::sort(there.begin(), there.end());
    EXPECT_EQ(there, names) << "in " << dir;
}

TEST(ManyDevices, SendsTheSameRecordsToEachOfEightDevices) {
    PeerGroup devices(8, {"--receive"});
    TempDir work;
    const std::vector<velmo::Record> records = records_of(notes(), rec::value("X", 42));
    // One run serves the eight devices. The row "ok 2" below counts the two records, NOTES and X,
    // that reached a device.
    const Finished f = run(on_each("send", devices.paths(), record_files(work, records)));
    ASSERT_EQ(f.exit_code, kOk) << f.err;
    for (std::size_t k = 1; k <= 8; ++k) expect_holds(devices.store(k), records);
    for (const std::string& device : devices.paths()) {
        EXPECT_EQ(table_row(f.err, device), device + " ok 2 ") << f.err;
        EXPECT_NE(f.err.find(device + ": sent 'NOTES' (TXT/PG, 3000 bytes)\n"), std::string::npos)
            << "without a terminal each message names its device\n"
            << f.err;
    }
    EXPECT_NE(f.err.find("\n8 of 8 devices succeeded\n"), std::string::npos) << f.err;
}

// Four names lead to three devices: the pattern gives port0 to port2, and the second device is
// named again by its own path. The two spellings differ, so the tool has to see that they are one
// device or there would be a fourth JSON line.
TEST(ManyDevices, ReceivesFromEachDeviceIntoAFolderOfItsOwnAndTellsScripts) {
    const std::vector<velmo::Record> records = records_of(notes(500), rec::value("X", 7));
    PeerGroup devices(3, {"--send"}, records);
    // A pattern over links to the devices, and one of them named again.
    TempDir links;
    for (std::size_t i = 0; i < 3; ++i) {
        fs::create_symlink(devices.paths()[i], links / ("port" + std::to_string(i)));
    }
    TempDir back;
    const Finished f = run(tool({"receive", "-D", links / "port*", "-D", devices.paths()[1],
                                 "--dir", back.path(), "--json", kPatient}));
    ASSERT_EQ(f.exit_code, kOk) << f.err;
    std::vector<std::string> folders;
    for (const std::string& device : devices.paths()) folders.push_back(folder_of(device));
    // Two orders are needed: entries() is compared with sorted names, while folders keeps the
    // order of the devices for the JSON lines below.
    std::vector<std::string> sorted = folders;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(back.entries(), sorted) << "a folder for each device, the device named twice once";
    const std::vector<std::string> objects = lines_of(f.out);
    ASSERT_EQ(objects.size(), 3u) << f.out;
    // Line i belongs to port i, so the pattern's matches have to come in the order of their names.
    // The device is reported by the link it was found through, and its folder by the node the link
    // leads to.
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(devices.paths()[i]);
        const fs::path folder = fs::path(back.path()) / folders[i];
        expect_holds(folder, records);
        const std::string head = "{\"device\": \"" + (links / ("port" + std::to_string(i))) +
                                 "\", \"name\": \"" + folders[i] +
                                 "\", \"result\": \"ok\", \"exit_code\": 0, \"message\": null, ";
        // The head is compared at the start of the object and the tail searched for in it, so
        // whatever fields the tool puts between "message" and "dir" are left open.
        EXPECT_EQ(objects[i].substr(0, head.size()), head);
        const std::string tail =
            "\"dir\": \"" + folder.string() + "\", \"records\": [{\"name\": \"NOTES\", \"kind\": " +
            "\"TXT/PG\", \"length\": 500, \"file\": \"" + (folder / "NOTES.txt").string() +
            "\", \"check\": \"ok\", \"header\": \"ok\", \"value\": null}, {\"name\": \"X\", "
            "\"kind\": \"VAL/VM\", " +
            "\"length\": 14, \"file\": \"" + (folder / "X.val").string() +
            "\", \"check\": \"ok\", \"header\": \"ok\", \"value\": 7}]}";
        EXPECT_NE(objects[i].find(tail), std::string::npos) << objects[i];
    }
}

TEST(ManyDevices, StrictTellsEachDeviceThatKeptARecordWithAWarningAsWarned) {
    // A block that does not add up to its check byte, as a device may send it.
    std::vector<velmo::Record> stored = records_of(notes(10));
    // Flipping one bit changes the block's last byte whatever it was, so it no longer agrees with
    // the rest. This has to come before the group is made, as its constructor writes the records
    // to the stores.
    stored[0].get()->rawheader[velmo::wire::kLongBlock - 1] ^= 1;
    PeerGroup devices(2, {"--send"}, stored);
    TempDir back;
    const Finished f =
        run(on_each("receive", devices.paths(), {"--dir", back.path(), "--strict", kPatient}));
    EXPECT_EQ(f.exit_code, kFailed) << f.err;
    for (const std::string& device : devices.paths()) {
        // The count of 1 and the file below show that the record is kept in spite of the warning.
        // Under --strict the warning alone turns the device's result, and with it the exit status,
        // into a failure.
        EXPECT_EQ(table_row(f.err, device), device + " warned 1 ") << f.err;
        EXPECT_TRUE(fs::exists(fs::path(back.path()) / folder_of(device) / "NOTES.txt"));
    }
}

TEST(ManyDevices, ADeviceThatIsNotThereGetsNoFolder) {
    PeerGroup devices(1, {"--send"}, records_of(notes(10)));
    TempDir back;
    const std::string missing = "/nonexistent/ttyUSB9";
    const Finished f = run(
        tool({"receive", "-D", devices.paths()[0], "-D", missing, "--dir", back.path(), kPatient}));
    // One device worked and one was missing, so the run is a failure of some devices and not
    // kNotThere. The folder listing is compared whole, so a folder made ahead for the missing
    // device would show.
    EXPECT_EQ(f.exit_code, kFailed) << f.err;
    EXPECT_EQ(back.entries(), std::vector<std::string>{folder_of(devices.paths()[0])});
}

TEST(ManyDevices, AFailingDeviceLeavesTheOthersGoingAndTheSummarySaysWhich) {
    PeerGroup good(2, {"--receive"});
    PeerGroup refusing(1, {"--receive", "--refuse"});
    velmo::pty::PtyPair silent; // nothing answers on it
    TempDir work;
    const std::vector<velmo::Record> records = records_of(notes(200));
    // The two failing devices stand between the good ones. A tool that gave up at the first
    // failure would leave devices[3], which is store(2) of the good group, without its record.
    const Paths devices = {good.paths()[0], refusing.paths()[0], silent.path(), good.paths()[1]};
    std::vector<std::string> rest = record_files(work, records);
    rest.insert(rest.end(), {kShortest, "--json"});
    const Finished f = run(on_each("send", devices, rest));
    // The run as a whole ends with 1, though the JSON below gives the refusing device status 1 and
    // the silent one 3.
    EXPECT_EQ(f.exit_code, kFailed) << f.err;
    for (std::size_t k = 1; k <= 2; ++k) expect_holds(good.store(k), records);
    EXPECT_EQ(table_row(f.err, devices[0]), devices[0] + " ok 1 ") << f.err;
    EXPECT_EQ(table_row(f.err, devices[1]), devices[1] + " failed 0 ") << f.err;
    EXPECT_EQ(table_row(f.err, devices[2]), devices[2] + " no-answer 0 ") << f.err;
    EXPECT_EQ(table_row(f.err, devices[3]), devices[3] + " ok 1 ") << f.err;
    EXPECT_NE(f.err.find("velmo: " + devices[1] + ": sending 'NOTES': the peer refused the record"),
              std::string::npos)
        << f.err;
    EXPECT_NE(f.err.find("velmo: " + devices[2] + ": no answer from the device"), std::string::npos)
        << f.err;
    EXPECT_NE(f.err.find("\n2 of 4 devices succeeded\n"), std::string::npos) << f.err;

    const std::vector<std::string> objects = lines_of(f.out);
    ASSERT_EQ(objects.size(), 4u) << f.out;
    const std::string ok = "\"result\": \"ok\", \"exit_code\": 0, \"message\": null, ";
    const std::string sent = "\"records\": [{\"name\": \"NOTES\", \"kind\": \"TXT/PG\", "
                             "\"length\": 200, \"sent\": true}]}";
    // The first and last devices are the good ones. Their "dir" is null because sending puts
    // nothing into a folder on this side.
    for (const std::size_t i : {0, 3}) {
        EXPECT_NE(objects[i].find(ok), std::string::npos) << objects[i];
        EXPECT_NE(objects[i].find("\"dir\": null, " + sent), std::string::npos) << objects[i];
    }
    EXPECT_NE(objects[1].find("\"result\": \"failed\", \"exit_code\": 1, \"message\": \"sending "
                              "'NOTES': the peer refused the record"),
              std::string::npos)
        << objects[1];
    // A refused record is left out of the list, in keeping with the 0 in the device's table row.
    EXPECT_NE(objects[1].find("\"records\": []}"), std::string::npos) << objects[1];
    EXPECT_NE(objects[2].find("\"result\": \"no-answer\", \"exit_code\": 3, \"message\": \"no "
                              "answer from the device"),
              std::string::npos)
        << objects[2];
}

TEST(ManyDevices, ABusyPortIsReportedAndTheRestGoOn) {
    PeerGroup devices(3, {"--receive"});
    // Another velmo holds the second device for as long as it runs.
    Child holder(tool({"tap", devices.paths()[1]}));
    // Waiting for the tap's first line settles who gets the port. Without it the send below could
    // open the device first and find it free.
    ASSERT_FALSE(holder.first_line().empty()) << "the tap holds its device";
    TempDir work;
    const std::vector<velmo::Record> records = records_of(notes(200));
    const Finished f = run(on_each("send", devices.paths(), record_files(work, records)));
    EXPECT_EQ(f.exit_code, kFailed) << f.err;
    // The devices before and after the busy one are checked, so neither is held up by it.
    expect_holds(devices.store(1), records);
    expect_holds(devices.store(3), records);
    EXPECT_TRUE(fs::is_empty(devices.store(2))) << "nothing reached the busy device";
    EXPECT_EQ(table_row(f.err, devices.paths()[1]), devices.paths()[1] + " busy 0 ") << f.err;
    // The message names the device once.
    EXPECT_NE(f.err.find("velmo: " + devices.paths()[1] + " is busy, held by process "),
              std::string::npos)
        << f.err;
}

TEST(ManyDevices, ANamedSetThatCannotBeUsedIsRefusedBeforeAnyDeviceIsOpened) {
    TempDir dir;
    // The first two cases are mistakes in the arguments and end with kUsage, the last two are
    // patterns without a match and end with kNotThere. In the last case /dev/null does exist, but
    // one empty pattern is enough to refuse the whole set.
    const struct {
        std::vector<std::string> args;
        int exit_code;
        std::string err;
    } cases[] = {
        {{"send", "-D", "/dev/null", "-D", "/dev/zero", "--trace", dir / "t", "--value", "X=1"},
         kUsage,
         "velmo: --trace watches one device: give a single DEVICE\n"},
        {{"receive", "-D", "/dev/null", "-D", "/dev/zero", "extra"},
         kUsage,
         "velmo: receive takes no operand besides the DEVICE, not 'extra'\n"},
        {{"send", dir / "tty*", "--value", "X=1"},
         kNotThere,
         "velmo: no device matches " + (dir / "tty*") + ": is the adapter plugged in?"},
        {{"send", "-D", "/dev/null", "-D", dir / "gone/tty*", "--value", "X=1"},
         kNotThere,
         "velmo: no device matches " + (dir / "gone/tty*") + ": is the adapter plugged in?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const Finished f = run(tool(c.args));
        EXPECT_EQ(f.exit_code, c.exit_code);
        // Only as much of the output as the case spells out is compared. The first two texts end
        // in a newline and so fix the whole first line; the other two stop at the question mark
        // and let the tool add more.
        EXPECT_EQ(f.err.substr(0, c.err.size()), c.err);
    }
}

// ---- Ctrl-C --------------------------------------------------------------------

struct InterruptCase {
    const char* name;
    const char* command;
    // The opposite of what the tool does: devices run with --send when the tool receives, and with
    // --receive when it sends.
    const char* device_role;
};

// gtest finds this through the namespace of its argument and then shows the case by name instead
// of as raw bytes.
void PrintTo(const InterruptCase& c, std::ostream* out) { *out << c.name; }

class ManyDevicesInterrupted : public testing::TestWithParam<InterruptCase> {};

TEST_P(ManyDevicesInterrupted, StopsEveryDeviceAtOnceAndLeavesNoPartialFile) {
    const InterruptCase& c = GetParam();
    // At line speed the record takes 6.9 s; the time-out is 10 s.
    const std::vector<velmo::Record> records = records_of(notes(6000)), none;
    const bool receiving = std::string(c.command) == "receive";
    // The records go into the stores only when the devices are the senders. --pace holds the
    // transfer to line speed, without which it could be over before the signal is sent.
    PeerGroup devices(4, {c.device_role, "--pace"}, receiving ? records : none);
    TempDir work;
    std::vector<std::string> rest = {"--timeout=100"};
    if (receiving) {
        rest.insert(rest.end(), {"--dir", work.path()});
    } else {
        rest.push_back(record_files(work, records)[0]);
    }
    Child child(on_each(c.command, devices.paths(), rest));
    std::this_thread::sleep_for(seconds(1)); // well inside the payload on every line
    child.signal(SIGINT);
    // The signal comes after 1 s and the tool has 3 s more, 4 s in all. That is short of both the
    // 6.9 s of the transfer and the 10 s time-out, so an end within it is owed to the signal.
    const Finished f = child.wait(seconds(3));
    EXPECT_EQ(f.exit_code, kInterrupted) << "well before the transfers could end\n" << f.err;
    for (const std::string& device : devices.paths()) {
        // A record cut off part way is not counted, hence 0.
        EXPECT_EQ(table_row(f.err, device), device + " interrupted 0 ") << f.err;
        if (receiving) {
            const fs::path folder = fs::path(work.path()) / folder_of(device);
            // is_empty() throws for a path that does not exist, so this also requires that the
            // device's folder was made before the interrupt.
            EXPECT_TRUE(fs::is_empty(folder)) << "no partial file in " << folder;
        }
    }
}

// The empty first argument leaves the suite without a prefix. The lambda's result becomes part of
// the test's name, so the case names have to be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(, ManyDevicesInterrupted,
                         testing::Values(InterruptCase{"send", "send", "--receive"},
                                         InterruptCase{"receive", "receive", "--send"}),
                         [](const auto& test) { return std::string(test.param.name); });

// ---- On a terminal -------------------------------------------------------------

// What the tool wrote on the terminal `pty`, read while it runs so that the
// terminal never fills up.
std::string run_on_terminal(const velmo::pty::PtyPair& pty, const std::vector<std::string>& argv) {
    // The reader is set up before the child starts and finished after it has ended, so that it
    // covers the output from the first frame to the summary table.
    TerminalReader reader(pty.master());
    Child child(argv, {pty.path(), true});
    const Finished f = child.wait();
    const std::string shown = reader.finish();
    EXPECT_EQ(f.exit_code, kOk) << shown;
    return shown;
}

// The frames the tool drew: each the lines between one cursor-up and the
// next (the first frame has none before it).
std::vector<std::vector<std::string>> frames_of(const std::string& shown) {
    // Starts with one open frame, because the first lines are drawn with no cursor-up before them.
    std::vector<std::vector<std::string>> frames(1);
    // Matches either a cursor-up or a drawn line: carriage return, text, erase to the end of the
    // line, newline. The optional "\r" is there because a terminal may turn "\n" into "\r\n". The
    // summary table has no such erase codes and so adds no lines.
    const std::regex part("\x1b\\[[0-9]+A|\r([^\r\n\x1b]*)\x1b\\[K\r?\n");
    for (auto it = std::sregex_iterator(shown.begin(), shown.end(), part);
         it != std::sregex_iterator(); ++it) {
        // Group 1 takes part only in the second alternative, so it tells a line from a cursor-up.
        // A line with no text still counts, as the group then matches an empty string.
        if ((*it)[1].matched) {
            frames.back().push_back((*it)[1]);
        } else if (!frames.back().empty()) {
            // A cursor-up opens a new frame only when the present one has lines. "A", "B", up 2,
            // "A", "B" gives two frames of two lines, and two cursor-ups in a row add no empty
            // frame.
            frames.emplace_back();
        }
    }
    // The cursor-up that clears the lines before the summary opens a frame that gets none, so it
    // is dropped here. Output without any drawn line gives an empty result.
    if (frames.back().empty()) frames.pop_back();
    return frames;
}

struct TerminalCase {
    const char* name;
    unsigned short rows, columns;
    std::size_t devices;
    // Can be smaller than devices: on 5 rows, six devices are drawn in 4 lines, which leaves one
    // row free.
    std::size_t lines; // in every frame
};

void PrintTo(const TerminalCase& c, std::ostream* out) { *out << c.name; }

class ManyDevicesOnATerminal : public testing::TestWithParam<TerminalCase> {};

TEST_P(ManyDevicesOnATerminal, DrawsALinePerDeviceInPlaceFittedToTheScreen) {
    const TerminalCase& c = GetParam();
    PeerGroup devices(c.devices, {"--receive", "--pace"});
    TempDir work;
    const velmo::pty::PtyPair pty(velmo::pty::PtyPair::Master::nonblocking);
    // The size is set before the tool starts, so that its first frame is already measured against
    // it.
    set_terminal_size(pty.master(), c.rows, c.columns);
    const auto started = std::chrono::steady_clock::now();
    // At line speed the record takes 0.6 s: several frames.
    const std::string shown =
        run_on_terminal(pty, on_each("send", devices.paths(),
                                     {record_files(work, records_of(notes(500)))[0], kPatient}));
    const double seconds_taken =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const auto frames = frames_of(shown);
    ASSERT_GE(frames.size(), 2u) << shown;
    // The clock runs from before the start, so the time is never taken too short. A run of 1.25 s
    // gives 12 whole tenths plus 2, so up to 14 frames are allowed.
    EXPECT_LE(frames.size(), static_cast<std::size_t>(seconds_taken * 10) + 2)
        << "at most ten frames a second";
    bool showed_the_record = false;
    for (const auto& frame : frames) {
        EXPECT_EQ(frame.size(), c.lines) << testing::PrintToString(frame);
        for (const std::string& line : frame) {
            // A line has to stay below the full width: one that wrapped would take two rows, and
            // the cursor-up, which counts lines, would stop short of the frame's top. Zero columns
            // are judged as 80.
            EXPECT_LT(line.size(), c.columns == 0 ? 80u : c.columns) << line;
            // The name as it fits: NOTES, or cut to NOT~.
            showed_the_record = showed_the_record || line.find("NOT") != std::string::npos;
        }
    }
    EXPECT_TRUE(showed_the_record) << shown;
    if (c.lines < c.devices) {
        // The last line stands for the devices without one of their own. With 6 devices and 4
        // lines, three are shown and the fourth line begins "+ 3 more: ", which is 6 - 4 + 1.
        const std::string more = "+ " + std::to_string(c.devices - c.lines + 1) + " more: ";
        EXPECT_EQ(frames.back().back().substr(0, more.size()), more) << frames.back().back();
    }
    // The lines give way to the summary table.
    const std::string cleared = "\x1b[" + std::to_string(c.lines) + "A\r\x1b[J";
    const std::size_t table = shown.find(cleared + "device ");
    EXPECT_NE(table, std::string::npos) << shown;
    for (const std::string& device : devices.paths()) {
        EXPECT_NE(shown.find(device, table), std::string::npos) << device;
    }
    // From forty columns on, the table fits too.
    if (c.columns >= 40) {
        // Reading starts after the clearing codes, which take no room on the screen but would
        // count in the first row's length. It stops at the closing sentence about devices that
        // succeeded, which is not measured.
        std::istringstream rows(shown.substr(table + cleared.size()));
        for (std::string row;
             std::getline(rows, row) && row.find(" devices succeeded") == std::string::npos;) {
            EXPECT_LT(row.size(), std::size_t{c.columns}) << row;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(, ManyDevicesOnATerminal,
                         testing::Values(TerminalCase{"wide", 24, 80, 3, 3},
                                         TerminalCase{"narrow", 24, 30, 3, 3},
                                         TerminalCase{"forty", 24, 40, 3, 3},
                                         TerminalCase{"short", 5, 60, 6, 4},
                                         // One that tells no size is taken as 80 by 24.
                                         TerminalCase{"unsized", 0, 0, 3, 3}),
                         [](const auto& test) { return std::string(test.param.name); });

// Devices named by long paths (links to them, as udev makes): on a narrow
// terminal the summary cuts each from the left, keeping the end that tells
// them apart, and its rows still fit.
TEST(ManyDevices, OnANarrowTerminalTheSummaryKeepsTheEndOfALongDeviceName) {
    PeerGroup devices(2, {"--receive"});
    TempDir work;
    Paths linked;
    for (std::size_t i = 0; i < devices.paths().size(); ++i) {
        // The file name alone has 37 characters. With its directory in front and the result
        // columns behind, it cannot fit in a row of fewer than 40.
        linked.push_back(work / ("a-rather-long-name-of-a-serial-port-" + std::to_string(i)));
        fs::create_symlink(devices.paths()[i], linked.back());
    }
    const velmo::pty::PtyPair pty(velmo::pty::PtyPair::Master::nonblocking);
    constexpr unsigned short kColumns = 40;
    set_terminal_size(pty.master(), 24, kColumns);
    const std::string shown = run_on_terminal(
        pty, on_each("send", linked, {record_files(work, records_of(notes(20)))[0], kPatient}));
    const std::size_t table = shown.find("device ");
    ASSERT_NE(table, std::string::npos) << shown;
    std::istringstream rows(shown.substr(table));
    std::size_t cut = 0;
    for (std::string row;
         std::getline(rows, row) && row.find(" devices succeeded") == std::string::npos;) {
        EXPECT_LT(row.size(), std::size_t{kColumns}) << row;
        // A leading "~" marks a name cut from the left. There has to be one such row for each
        // device, so neither path may be shown whole.
        if (row.starts_with("~")) ++cut;
    }
    EXPECT_EQ(cut, linked.size()) << shown;
    // The space after the digit shows that the name's end is whole and the next column begins
    // behind it. That digit is all that tells the two devices apart.
    EXPECT_NE(shown.find("serial-port-0 ", table), std::string::npos) << shown;
    EXPECT_NE(shown.find("serial-port-1 ", table), std::string::npos) << shown;
}

// ---- Devices behind ser2net ----------------------------------------------------

// Three devices in one role: a local port, one behind ser2net's raw
// accepter and one behind its RFC 2217 accepter. The role is fixed, as a
// user sets a handheld to send or to receive: a device left to guess from
// how soon the host speaks would guess wrong on a loaded machine.
struct MixedDevices {
    MixedDevices(const std::vector<std::string>& role, const std::vector<velmo::Record>& stored)
        : devices(3, role, stored), raw(rigs[0], net::Accepter::Raw, devices.paths()[1]),
          telnet(rigs[1], net::Accepter::Rfc2217, devices.paths()[2]) {}
    // In the order of the stores: the device behind the raw accepter is store(2) and the one
    // behind RFC 2217 is store(3).
    Paths urls() const { return {devices.paths()[0], raw.url(), telnet.url()}; }
    // Members are initialized in this order, whatever the constructor's list says. The two ser2net
    // objects need the device paths and their own directories, so they come last, and they are
    // destroyed first.
    PeerGroup devices;
    TempDir rigs[2];
    net::Ser2net raw;
    net::Ser2net telnet;
};

TEST(ManyDevices, SendsToLocalPortsAndPortsBehindSer2netAndReceivesBack) {
    if (net::ser2net_program().empty()) GTEST_SKIP() << "ser2net is not installed";
    TempDir work;
    const std::vector<velmo::Record> records = records_of(notes(), rec::value("X", 42));
    std::vector<std::string> rest = record_files(work, records);
    rest.push_back(kPatient);
    {
        // The block ends the receiving devices and their servers before the sending set is built.
        const MixedDevices receiving({"--receive"}, {});
        const Finished sent = run(on_each("send", receiving.urls(), rest));
        ASSERT_EQ(sent.exit_code, kOk) << sent.err;
        for (std::size_t k = 1; k <= 3; ++k) expect_holds(receiving.devices.store(k), records);
    }

    const MixedDevices sending({"--send"}, records);
    TempDir back;
    const Finished got = run(on_each("receive", sending.urls(), {"--dir", back.path(), kPatient}));
    ASSERT_EQ(got.exit_code, kOk) << got.err;
    const std::vector<std::string> folders = {folder_of(sending.devices.paths()[0]),
                                              "127.0.0.1_" + std::to_string(sending.raw.port()),
                                              "127.0.0.1_" + std::to_string(sending.telnet.port())};
    for (const std::string& folder : folders) {
        expect_holds(fs::path(back.path()) / folder, records);
    }
}

} // namespace

// ---- Records of the command line, records not kept, a wait on a terminal ------

namespace more {

// Records given on the command line reach every device, also a device
// whose server refuses the connection fails alone, by the network's reason.
TEST(ManyDevices, RecordsOfTheCommandLineReachEachDeviceAndARefusedServerFailsAlone) {
    PeerGroup devices(2, {"--receive"});
    net::RefusingPort closed;
    const std::string url = "tcp://127.0.0.1:" + std::to_string(closed.port());
    TempDir work;
    // A plain file and not a record file: --text has the tool make the record MEMO from these
    // bytes, and --value makes X without any file.
    velmo::test::write_bytes(work / "memo", {'h', 'i', '\n'});
    // The refused server stands between the two devices, so targets[2] is store(2) and shows that
    // the run goes on past the failure.
    const Paths targets = {devices.paths()[0], url, devices.paths()[1]};
    const Finished f = run(
        on_each("send", targets, {"--text", "MEMO", work / "memo", "--value", "X=5", kPatient}));
    EXPECT_EQ(f.exit_code, kFailed) << f.err;
    const std::vector<velmo::Record> sent =
        records_of(rec::text("MEMO", {'h', 'i', '\n'}), rec::value("X", 5));
    for (std::size_t k = 1; k <= 2; ++k) expect_holds(devices.store(k), sent);
    EXPECT_EQ(table_row(f.err, url), url + " cannot-connect 0 ") << f.err;
    EXPECT_NE(f.err.find("velmo: " + url + ": cannot reach 127.0.0.1:" +
                         std::to_string(closed.port()) + ": connection refused ("),
              std::string::npos)
        << f.err;
    EXPECT_NE(f.err.find("\n2 of 3 devices succeeded\n"), std::string::npos) << f.err;
}

// Each device's question whether to replace a record it has is answered no,
// unless --yes.
TEST(ManyDevices, ADevicesQuestionToReplaceIsAnsweredNoUnlessYes) {
    // Differs from the record sent in length, 10 bytes against 200, so the file left in the store
    // tells which of the two is there.
    const velmo::Record old_one = rec::text("NOTES", velmo::test::pattern(10, 1));
    for (const bool yes : {false, true}) {
        SCOPED_TRACE(yes ? "--yes" : "no answer given");
        PeerGroup devices(2, {"--receive", "--ask"},
                          records_of(rec::text("NOTES", velmo::test::pattern(10, 1))));
        TempDir work;
        const std::vector<velmo::Record> sent = records_of(notes(200));
        std::vector<std::string> rest = record_files(work, sent);
        rest.push_back(kPatient);
        if (yes) rest.push_back("--yes");
        const Finished f = run(on_each("send", devices.paths(), rest));
        // A record declined by the device is no failure: the run ends with 0 and the row reads "ok
        // 0", the count alone telling that nothing was stored.
        EXPECT_EQ(f.exit_code, kOk) << f.err;
        for (std::size_t k = 1; k <= 2; ++k) {
            const std::string device = devices.paths()[k - 1];
            EXPECT_EQ(read_bytes(devices.store(k) / "NOTES.txt"),
                      rec::bytes(yes ? sent[0] : old_one));
            EXPECT_EQ(table_row(f.err, device), device + (yes ? " ok 1 " : " ok 0 ")) << f.err;
        }
    }
}

// A record whose file is there already is not written (and the file kept);
// the records after it still are, and the summary says how many were not.
TEST(ManyDevices, ARecordAFolderHoldsAlreadyIsNotWrittenAndTheSummarySaysHowMany) {
    PeerGroup devices(2, {"--send"}, records_of(notes(200), rec::value("X", 7)));
    TempDir back;
    const fs::path held = fs::path(back.path()) / folder_of(devices.paths()[0]);
    // Made before the run under the name the tool will choose for the first device. The second
    // device starts without a folder, so both a folder that exists and one that does not are
    // covered.
    fs::create_directory(held);
    velmo::test::write_bytes(held / "NOTES.txt", {'m', 'i', 'n', 'e'});
    const Finished f = run(on_each("receive", devices.paths(), {"--dir", back.path(), kPatient}));
    EXPECT_EQ(f.exit_code, kFailed) << f.err;
    EXPECT_EQ(read_bytes(held / "NOTES.txt"), (Bytes{'m', 'i', 'n', 'e'}));
    EXPECT_EQ(read_bytes(held / "X.val"), rec::bytes(rec::value("X", 7)))
        << "the record after it is kept";
    expect_holds(fs::path(back.path()) / folder_of(devices.paths()[1]),
                 records_of(notes(200), rec::value("X", 7)));
    const std::string first = devices.paths()[0];
    // The 1 counts X alone. The device still counts as failed, because NOTES was received but not
    // written.
    EXPECT_EQ(table_row(f.err, first), first + " failed 1 ") << f.err;
    EXPECT_NE(f.err.find("velmo: " + first + ": " + (held / "NOTES.txt").string()),
              std::string::npos)
        << f.err;
    EXPECT_NE(f.err.find("; use --force to replace it\n"), std::string::npos) << f.err;
    EXPECT_NE(f.err.find("velmo: " + first + ": 1 record was not written\n"), std::string::npos)
        << f.err;
    EXPECT_NE(f.err.find("\n1 of 2 devices succeeded\n"), std::string::npos) << f.err;
}

// On a terminal, a device that has not begun is shown waiting and one that
// is done as done; a value received is held back until the lines are gone,
// so that it does not break them up; Ctrl-C ends the wait.
TEST(ManyDevices, OnATerminalShowsWhoWaitsAndWhoIsDoneAndHoldsValuesAndWarningsBack) {
    PeerGroup sending(1, {"--send"}, records_of(notes(50), rec::value("X", 7)));
    velmo::pty::PtyPair silent; // nothing comes from it
    TempDir back;
    // The file put here makes NOTES fail for the first device while X is received. One run thus
    // gives a warning, a value and a finished line to look for.
    const fs::path held = fs::path(back.path()) / folder_of(sending.paths()[0]);
    fs::create_directory(held);
    velmo::test::write_bytes(held / "NOTES.txt", {'m', 'i', 'n', 'e'});
    const velmo::pty::PtyPair terminal(velmo::pty::PtyPair::Master::nonblocking);
    set_terminal_size(terminal.master(), 24, 80);
    ChildSetup setup;
    // Input and both outputs are the same terminal, so what the tool writes ends up in one string,
    // and positions in that string tell the order of writing.
    setup.stdin_path = terminal.path();
    setup.terminal_stderr = true;
    setup.terminal_stdout = true;
    Child child(on_each("receive", {sending.paths()[0], silent.path()},
                        {"--wait", "--dir", back.path(), kPatient}),
                setup);
    TerminalReader reader(terminal.master());
    // The signal has to come after both texts have appeared. Sent sooner, it could end the run
    // before the first device was done.
    reader.shows({"waiting for the device", "failed, 1 record received"}, seconds(10));
    child.signal(SIGINT);
    const Finished f = child.wait(seconds(5));
    const std::string shown = reader.finish();
    EXPECT_EQ(f.exit_code, kInterrupted) << shown;
    const auto frames = frames_of(shown);
    ASSERT_FALSE(frames.empty()) << shown;
    bool waited = false, done = false;
    for (const auto& frame : frames) {
        // Fatal because the two lines are indexed right after. It also shows that no value or
        // warning was counted as a line of a frame.
        ASSERT_EQ(frame.size(), 2u) << testing::PrintToString(frame);
        waited = waited || frame[1].find("waiting for the device") != std::string::npos;
        done = done || frame[0].find("failed, 1 record received") != std::string::npos;
    }
    EXPECT_TRUE(waited) << shown;
    EXPECT_TRUE(done) << shown;
    const std::string value_line = sending.paths()[0] + ": X = 7";
    const std::size_t value_at = shown.find(value_line);
    EXPECT_NE(value_at, std::string::npos) << shown;
    // Redrawing a frame and clearing it both begin with a cursor-up of two. The first clearing has
    // to be at the place of the last cursor-up, so no frame is drawn after it.
    EXPECT_EQ(shown.find("\x1b[2A\r\x1b[J"), shown.rfind("\x1b[2A"))
        << "the lines are cleared once, and not drawn again";
    EXPECT_GT(value_at, shown.rfind("\x1b[2A")) << "the value comes after the lines are gone";
    const std::size_t warning_at =
        shown.find("velmo: " + sending.paths()[0] + ": " + (held / "NOTES.txt").string());
    EXPECT_NE(warning_at, std::string::npos) << shown;
    EXPECT_GT(warning_at, shown.rfind("\x1b[2A")) << "the warning comes after the lines are gone";
    EXPECT_EQ(table_row(shown, silent.path()), silent.path() + " interrupted 0 ") << shown;
}

} // namespace more
