// SPDX-License-Identifier: MIT
// The velmo tool on a line as a real cable gives it, run as real processes:
// port listing, locking, traces, the tap relay and the failure classes.
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "hardware/failure.hpp"
#include "process.hpp"
#include "pty_pair.hpp"
#include "records.hpp"
#include "support/blocks.hpp"
#include "support/bytes.hpp"
#include "support/eventually.hpp"
#include "support/pty_line.hpp"
#include "tool_rig.hpp"
#include "velmo.h"
#include "virtual_device.hpp"
#include "wire.hpp"

namespace {

namespace fs = std::filesystem;
namespace rec = velmo::test::records;
namespace hardware = velmo::hardware;
using namespace velmo::test;
using namespace velmo::wire;
using velmo::Record;
using velmo::peer::Options;
using velmo::pty::PtyPair;

// The limit for each wait on the line or on the other side, long enough that only a real stall
// reaches it.
constexpr auto kWait = std::chrono::seconds(5);

// ---- Traces, read back -----------------------------------------------------

// A trace as runs of bytes from one side and the events between them; dump
// lines of one side that follow each other are one run.
struct Item {
    std::string side; // "host", "device", or "==" for an event
    std::string text; // the bytes in hex, or the event
    // Lets EXPECT_EQ compare whole traces as vectors of items.
    bool operator==(const Item&) const = default;
};
// Google Test prints items through this operator when two traces differ.
std::ostream& operator<<(std::ostream& out, const Item& i) {
    return out << i.side << " " << i.text;
}

Item bytes_from(const std::string& side, const Bytes& bytes) { return {side, to_hex(bytes)}; }
// host and device share one signature so that text_exchange can take either of them as its sender
// or its receiver.
Item host(const Bytes& bytes) { return bytes_from("host", bytes); }
Item device(const Bytes& bytes) { return bytes_from("device", bytes); }
Item event(const std::string& text) { return {"==", text}; }

constexpr std::size_t kTextAt = 18; // after the time, the tag and their blanks

// Turns the trace file into items and checks its form on the way: times may repeat but not go
// back, and the tag must be one of the three known ones. Failures are recorded without stopping,
// so the caller still gets the rest of the trace.
std::vector<Item> read_trace(const std::string& file) {
    std::ifstream in(file);
    std::vector<Item> items;
    double last_time = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("#")) continue;
        std::istringstream fields(line);
        // An empty line leaves the time at -1, which then fails the check that times go forward.
        double time = -1;
        std::string side;
        fields >> time >> side;
        EXPECT_GE(time, last_time) << "times go forward: " << line;
        last_time = time;
        EXPECT_TRUE(side == "host" || side == "device" || side == "==") << line;
        // A line of 18 characters or fewer has nothing after its tag. Skipping it also keeps an
        // even shorter one from making substr throw.
        if (line.size() <= kTextAt) {
            ADD_FAILURE() << "a line without content: " << line;
            continue;
        }
        const std::string text = line.substr(kTextAt);
        // Where the trace breaks its dump lines must not matter to a test: "host 01 02" followed
        // by "host 03" becomes the one item "host 01 02 03". Events are never joined, and an event
        // between two dumps of one side keeps them apart.
        if (side != "==" && !items.empty() && items.back().side == side) {
            items.back().text += " " + text;
        } else {
            items.push_back({side, text});
        }
    }
    return items;
}

// What a side sent, from every dump line of the trace.
Bytes sent_by(const std::vector<Item>& items, const std::string& side) {
    // Joins all runs of one side and drops the events and the other side's bytes. This suits
    // traffic in both directions at once, where the way the runs interleave is not fixed.
    Bytes out;
    for (const Item& i : items) {
        if (i.side == side) {
            const Bytes b = velmo::test::hex(i.text);
            out.insert(out.end(), b.begin(), b.end());
        }
    }
    return out;
}

// The exchange of one text record from `sender` to `receiver`, then END.
std::vector<Item> text_exchange(const Record& r, Item (*sender)(const Bytes&),
                                Item (*receiver)(const Bytes&), const std::string& from,
                                const std::string& to) {
    // The functions sender and receiver set the tag of the byte items, while the words from and to
    // go into the event texts. Callers must swap both pairs together when the record travels the
    // other way.
    const Bytes header(r.rawheader().begin(), r.rawheader().end());
    const Bytes payload(r.payload().begin(), r.payload().end());
    const std::string size = std::to_string(payload.size());
    const uint8_t check = check_byte(payload);
    // Two hex digits and the terminating zero; a check byte of 10 is written as "0a".
    char check_hex[3];
    std::snprintf(check_hex, sizeof check_hex, "%02x", check);
    // Start marks stand as items of their own because an event separates each from the bytes that
    // follow. Without that event read_trace would join the mark and the block into one run.
    return {
        sender({kSyn}),
        event("handshake: " + from + " opens to send, normal mode (SYN)"),
        receiver({kDc3}),
        event("handshake: " + to + " accepts (DC3)"),
        sender({kStartMark}),
        event("start mark: header block follows"),
        sender(header),
        event("header block: TXT/PG '" + std::string(r.name()) + "', 49 bytes, payload " + size +
              " bytes"),
        receiver({kAck}),
        event("the " + to + " answers ACK: payload follows"),
        sender({kStartMark}),
        event("payload start: " + size + " bytes"),
        sender(payload),
        event("payload end: " + size + " bytes"),
        sender({check}),
        event("check byte " + std::string(check_hex) + ": matches the payload"),
        receiver({kAck}),
        event("the " + to + " answers ACK: record accepted"),
        sender({kStartMark}),
        event("start mark: header block follows"),
        sender(end_block()),
        event("header block: END (no name), 49 bytes, no payload"),
        receiver({kNul}),
        event("the " + to + " answers 00: the record ends without payload"),
        event("end of the exchange"),
    };
}

TEST(ToolTrace, ARoundTripIsTracedByteForByteWithItsEvents) {
    TempDir work;
    const Bytes text = pattern(40);
    const Record notes = rec::text("NOTES", text);
    write_bytes(work / "notes", text);
    Device dev;
    // One device serves both halves of the test: the first run stores NOTES on it and the second
    // fetches it back. The ASSERT on the first exit code keeps the second half from running on an
    // empty store.
    const Finished sent = run(tool({"send", dev.path(), "--text", "NOTES", work / "notes",
                                    "--trace", work / "send.trace", kPatient}));
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_EQ(read_trace(work / "send.trace"),
              text_exchange(notes, host, device, "host", "device"));

    TempDir out;
    const Finished got = run(tool(
        {"receive", dev.path(), "--dir", out.path(), "--trace", work / "receive.trace", kPatient}));
    ASSERT_EQ(got.exit_code, 0) << got.err;
    EXPECT_EQ(read_bytes(out / "NOTES.txt"), rec::bytes(notes));
    // The same exchange with the roles exchanged: now the device opens and sends, and the host
    // answers.
    std::vector<Item> expected = text_exchange(notes, device, host, "device", "host");
    EXPECT_EQ(read_trace(work / "receive.trace"), expected);
}

TEST(ToolTrace, TheVirtualDeviceTracesItsSide) {
    TempDir work;
    const Bytes text = pattern(40);
    const Record notes = rec::text("NOTES", text);
    write_bytes(work / "notes", text);
    Child peer(tool({"peer", "--trace", work / "peer.trace", "--quiet"}));
    // The peer prints the path of its terminal as its first line, so reading it also waits until
    // there is a line to send to.
    const std::string path = peer.first_line();
    ASSERT_FALSE(path.empty());
    const Finished sent =
        run(tool({"send", path, "--text", "NOTES", work / "notes", kPatient, "--quiet"}));
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
    // The peer has to end before its trace is read, or the last lines might not be in the file
    // yet. SIGTERM counts as an orderly end with exit code 0.
    peer.signal(SIGTERM);
    ASSERT_EQ(peer.wait().exit_code, 0);
    // The expected items are the same as for a trace taken by the sending tool: the tags name the
    // side that sent the bytes, not the process that wrote the trace.
    EXPECT_EQ(read_trace(work / "peer.trace"),
              text_exchange(notes, host, device, "host", "device"));
}

// ---- Exclusive use -----------------------------------------------------------

TEST(ToolLock, ASecondTransferOnTheSameDeviceIsRefusedAsBusy) {
    TempDir work, out;
    // With 400 bytes of payload at the paced speed, the first transfer lasts long enough for the
    // second to be started in the middle of it.
    const Record notes = rec::text("NOTES", pattern(400));
    write_bytes(work / "other", {'x'});
    Options paced;
    paced.pace = true; // about half a second for the device to send this record
    Device dev(paced, {notes});
    Child first(tool({"receive", dev.path(), "--dir", out.path(), kPatient}));
    // Bytes in the session show that the first transfer has the device. Starting the second before
    // that would leave open which of the two is refused.
    ASSERT_TRUE(eventually([&] { return dev.device->session_bytes() > 0; }, kWait,
                           std::chrono::milliseconds(5)))
        << "the first transfer did not start";

    const Finished second =
        run(tool({"send", dev.path(), "--text", "OTHER", work / "other", kPatient}));
    EXPECT_EQ(second.exit_code, hardware::kExitBusy) << second.err;
    // Only the part before " held by" is compared, as the process number after it changes from run
    // to run. If those words were absent, find would give npos and the whole message would be
    // compared, which fails.
    EXPECT_EQ(second.err.substr(0, second.err.find(" held by")),
              "velmo: " + dev.path() + " is busy,")
        << second.err;
    EXPECT_NE(second.err.find("(velmo): wait for the other transfer to end"), std::string::npos)
        << second.err;

    const Finished done = first.wait();
    EXPECT_EQ(done.exit_code, 0) << done.err;
    EXPECT_EQ(read_bytes(out / "NOTES.txt"), rec::bytes(notes)) << "the first went through intact";
    // The refused transfer used a name of its own, so any byte of it that reached the store would
    // show as this file.
    EXPECT_FALSE(fs::exists(dev.store / "OTHER.txt"));
}

TEST(ToolLock, TheVirtualDeviceHoldsItsStore) {
    TempDir store;
    Child peer(tool({"peer", "--dir", store.path(), "--quiet"}));
    // Waiting for the first line gives the first peer time to start before the second one tries
    // the same store.
    ASSERT_FALSE(peer.first_line().empty());
    const Finished second = run(tool({"peer", "--dir", store.path(), "--quiet"}));
    EXPECT_EQ(second.exit_code, hardware::kExitBusy) << second.err;
    // The lock belongs to the directory here, so the message names the store's path and not that
    // of a terminal.
    EXPECT_NE(second.err.find(store.path() + " is busy, held by process "), std::string::npos)
        << second.err;
    peer.signal(SIGTERM);
    EXPECT_EQ(peer.wait().exit_code, 0);
}

// A pseudo-terminal whose master the tool's processes do not inherit, so
// that closing it here hangs up the line for them.
struct UnpluggableLine : PtyPair {
    // The kernel hangs up a pseudo-terminal when the last descriptor of its master is closed. The
    // flag makes a child's copy close at exec, which leaves the one in this process as the last.
    UnpluggableLine() : PtyPair(Master::nonblocking) { fcntl(master(), F_SETFD, FD_CLOEXEC); }
};

// ---- The tap relay -------------------------------------------------------------

Bytes every_byte_value(bool descending) {
    // One round of all 256 values. Descending order starts 255, 254, so the two directions cannot
    // be taken for each other.
    Bytes out;
    for (int v = 0; v < 256; ++v) out.push_back(static_cast<uint8_t>(descending ? 255 - v : v));
    return out;
}

// The tap passes the application's open on to the device's line as a direct
// open would, flushing what the device wrote before it; so a device starts
// once it sees the line opened (velmo_open sets two stop bits, after its
// flush).
void mark_unopened(int master) {
    // Both ends of a pseudo-terminal share one set of line settings, so a change made through the
    // master is seen on the line. The ASSERTs return from this helper only; the calling test goes
    // on.
    termios t{};
    ASSERT_EQ(tcgetattr(master, &t), 0);
    t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
    ASSERT_EQ(tcsetattr(master, TCSANOW, &t), 0);
}

TEST(ToolTap, PassesEveryByteBothWaysUnchangedAndInOrderAndTracesThem) {
    TempDir work;
    PtyPair line(PtyPair::Master::nonblocking); // the test plays the device on its master side
    Child tap(tool({"tap", line.path(), "--trace", work / "tap.trace"}));
    const std::string relay = tap.first_line();
    ASSERT_FALSE(relay.empty());
    // This comes after the tap has started, so that stop bits set when the tap itself opened the
    // line are not taken for the application's open.
    mark_unopened(line.master());
    const int app = velmo_open(relay.c_str(), 1);
    ASSERT_GE(app, 0) << relay;
    // Bytes the device wrote earlier could be lost to the flush that goes with the open, and the
    // comparison below would then miss its first ones.
    ASSERT_TRUE(host_opened(line, kWait)) << "the tap did not pass the open on";

    const Bytes up = every_byte_value(false), down = every_byte_value(true);
    std::thread writer([&] {
        // Writes one byte at a time from a second thread while the main thread sends the other
        // way. A failed ASSERT here leaves the lambda, not the test.
        for (uint8_t b : up) ASSERT_EQ(write(app, &b, 1), 1);
    });
    write_all(line.master(), down);
    EXPECT_EQ(read_within(line.master(), up.size(), kWait), up);
    EXPECT_EQ(read_within(app, down.size(), kWait), down);
    // Joined before velmo_close, so that the writer never uses a closed descriptor.
    writer.join();
    velmo_close(app);

    // SIGINT is how a user ends a tap, and it counts as success. The trace is read only after the
    // process has gone and the file is complete.
    tap.signal(SIGINT);
    const Finished ended = tap.wait();
    EXPECT_EQ(ended.exit_code, 0) << ended.err;
    const std::vector<Item> trace = read_trace(work / "tap.trace");
    EXPECT_EQ(sent_by(trace, "host"), up);
    EXPECT_EQ(sent_by(trace, "device"), down);
}

TEST(ToolTap, EndsWhenTheDeviceGoesAway) {
    UnpluggableLine line;
    Child tap(tool({"tap", line.path()}));
    ASSERT_FALSE(tap.first_line().empty());
    // The tap has printed its path by now, so the hang-up meets a running relay and not one that
    // is still opening its line.
    line.hang_up();
    const Finished ended = tap.wait();
    EXPECT_EQ(ended.exit_code, hardware::kExitDeviceGone);
    EXPECT_NE(ended.err.find("velmo: the device went away (the line to " + line.path()),
              std::string::npos)
        << ended.err;
    // No --trace was given, so the trace goes to stdout, and the failure must appear there as an
    // event besides the message on stderr.
    EXPECT_NE(ended.out.find("==     failure: the device went away"), std::string::npos)
        << "the trace on stdout tells it: " << ended.out;
}

// ---- Failure classes ---------------------------------------------------------

TEST(ToolFailure, ARegularFileIsNotASerialDevice) {
    TempDir work;
    write_bytes(work / "notes", {'a'});
    // The same file serves as the device and as the text to send. The text can be read, so the
    // refusal can only concern the device.
    const Finished f = run(tool({"send", work / "notes", "--text", "NOTES", work / "notes"}));
    EXPECT_EQ(f.exit_code, hardware::kExitNotSerial);
    EXPECT_EQ(f.err, "velmo: " + work / "notes" +
                         " is not a serial device: give the node of a serial port; `velmo ports` "
                         "lists the serial devices of this machine\n");
}

TEST(ToolFailure, AMissingNodeIsADeviceThatIsNotThere) {
    // Even the directory is missing, so the result does not depend on the adapters of the machine
    // that runs the test.
    const Finished f = run(tool({"receive", "/nonexistent/ttyUSB0", kShortest}));
    EXPECT_EQ(f.exit_code, hardware::kExitDeviceGone);
    EXPECT_EQ(f.err, "velmo: there is no device at /nonexistent/ttyUSB0: is the adapter plugged "
                     "in? `velmo ports` lists the serial devices of this machine; `velmo doctor "
                     "/nonexistent/ttyUSB0` tells more\n");
}

TEST(ToolFailure, ASilentDeviceIsNoAnswer) {
    const PtyPair line;
    TempDir out;
    // The terminal exists and opens without trouble, but nobody writes to its master. The tool
    // therefore runs into its time limit, which is a different class from a missing device.
    const Finished f = run(tool({"receive", line.path(), "--dir", out.path(), kShortest}));
    EXPECT_EQ(f.exit_code, hardware::kExitNoAnswer);
    EXPECT_EQ(f.err,
              "velmo: nothing came from the device within 0.1 s: is it connected and sending?\n");
}

// The device answers the opening byte and the header, then its line goes
// away in the middle of the payload.
TEST(ToolFailure, ADeviceThatGoesAwayInTheMiddleIsTold) {
    TempDir work;
    write_bytes(work / "notes", pattern(200));
    UnpluggableLine line;
    // The device's part needs its own thread because run() returns only when the tool has ended.
    std::thread unplug([&] {
        const Bytes opening = read_within(line.master(), 1, kWait);
        write_all(line.master(), {kDc3});
        // 50 bytes are the start mark and the 49-byte header block.
        read_within(line.master(), 50, kWait);
        write_all(line.master(), {kAck});
        // The payload part is 202 bytes long: a start mark, 200 bytes of text and the check byte.
        // Hanging up after 20 of them falls well inside the text.
        read_within(line.master(), 20, kWait);
        line.hang_up();
    });
    const Finished f = run(tool({"send", line.path(), "--text", "NOTES", work / "notes", kShortest,
                                 "--trace", work / "t"}));
    unplug.join();
    EXPECT_EQ(f.exit_code, hardware::kExitDeviceGone) << f.err;
    EXPECT_NE(f.err.find("velmo: the device went away (the line to " + line.path()),
              std::string::npos)
        << f.err;
    const std::vector<Item> trace = read_trace(work / "t");
    ASSERT_FALSE(trace.empty());
    // The first 33 characters reach just into the bracket, past the fixed words. The failure has
    // to be the last item, with nothing traced after it.
    EXPECT_EQ(trace.back().text.substr(0, 33), "failure: the device went away (th");
}

// The node's group and mode decide what the user is told to do.
TEST(ToolFailure, ANodeTheUserMayNotOpenIsDeniedWithWhatHelps) {
    // Root is needed twice: to change the owner of the node and to switch to another user.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as the user nobody";
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
    const group* dialout = getgrnam("dialout");
    if (dialout == nullptr) GTEST_SKIP() << "this machine has no group dialout";
    // Mode 660 lets the group read and write, so joining dialout helps. Mode 600 shuts the group
    // out, so the advice must not be to join it.
    const struct {
        mode_t mode;
        std::string hint;
    } cases[] = {
        {0660, "the node belongs to group dialout, and user nobody is not in it; add the user "
               "(usermod -aG dialout nobody) and log in again"},
        {0600, "only its owner root may read and write it (mode 600), so no group helps; run the "
               "command with sudo, or give the node a group with access by a udev rule"},
    };
    for (const auto& c : cases) {
        const PtyPair line;
        // Root stays the owner and only the group is dialout, which leaves nobody with neither the
        // owner's nor the group's rights.
        ASSERT_EQ(chown(line.path().c_str(), 0, dialout->gr_gid), 0);
        ASSERT_EQ(chmod(line.path().c_str(), c.mode), 0);
        const Finished f =
            run({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", kTool,
                 "send", line.path(), "--value", "X=1", kShortest});
        // These are the signs that the tool itself could not be started, for instance from a build
        // directory closed to other users. The tool's own message has a small p in "permission
        // denied", so it does not match this case-sensitive search.
        if (f.exit_code == 127 || f.err.find("Permission denied") != std::string::npos) {
            GTEST_SKIP() << "the user nobody cannot run the tool from here: " << f.err;
        }
        EXPECT_EQ(f.exit_code, hardware::kExitPermissionDenied) << f.err;
        EXPECT_NE(f.err.find("velmo: permission denied on " + line.path() + ": " + c.hint),
                  std::string::npos)
            << f.err;
    }
}

// ---- Ports ---------------------------------------------------------------------

TEST(ToolPorts, ListsAFakeMachinesAdapterAndSaysSoWhenThereIsNone) {
    TempDir root;
    // A small sysfs tree and a /dev of its own, both inside the temporary directory, so the
    // listing shows one known adapter whatever is plugged into the machine.
    const fs::path sys = root.path() + "/sys", dev = root.path() + "/dev";
    const fs::path usb = sys / "devices" / "usb1" / "1-1";
    const fs::path port = usb / "1-1:1.0" / "ttyUSB0";
    fs::create_directories(port / "tty" / "ttyUSB0");
    fs::create_directories(sys / "bus" / "usb-serial" / "drivers" / "acme_serial");
    fs::create_directories(sys / "class" / "tty");
    fs::create_directories(dev / "serial" / "by-id");
    // The attributes belong to the USB device 1-1, two levels above the converter's port, so the
    // tool has to climb from the tty to find them.
    for (const auto& [name, value] : {std::pair{"idVendor", "1a2b"},
                                      {"idProduct", "3c4d"},
                                      {"manufacturer", "Acme"},
                                      {"product", "Lead"},
                                      {"serial", "9"}}) {
        std::ofstream(usb / name) << value << "\n";
    }
    // A relative link is resolved from the directory that holds it. Five steps up from the port
    // pass 1-1:1.0, 1-1, usb1 and devices and arrive at sys.
    fs::create_directory_symlink("../../../../../bus/usb-serial/drivers/acme_serial",
                                 port / "driver");
    // Three steps up from the tty's directory lead to 1-1:1.0, so this link ends at the port
    // directory again.
    fs::create_directory_symlink("../../../ttyUSB0", port / "tty" / "ttyUSB0" / "device");
    fs::create_directory_symlink("../../devices/usb1/1-1/1-1:1.0/ttyUSB0/tty/ttyUSB0",
                                 sys / "class" / "tty" / "ttyUSB0");
    std::ofstream(dev / "ttyUSB0") << "";
    // Two steps up from by-id lead to the fake /dev, so the stable name points to the node made
    // just before.
    fs::create_symlink("../../ttyUSB0", dev / "serial" / "by-id" / "usb-Acme_Lead_9-if00-port0");

    // Both roots are given, so the paths in the output start with the fake /dev.
    const Finished listed = run(tool({"ports", "--sysfs", sys.string(), "--dev", dev.string()}));
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_EQ(listed.out, dev.string() +
                              "/ttyUSB0: driver acme_serial, USB 1a2b:3c4d, Acme, "
                              "Lead, serial 9\n    " +
                              dev.string() + "/serial/by-id/usb-Acme_Lead_9-if00-port0\n");

    // A missing sysfs counts as a machine without ports: one line of output and exit code 0, not a
    // failure.
    const Finished none = run(tool({"ports", "--sysfs", root.path() + "/nothing"}));
    EXPECT_EQ(none.exit_code, 0);
    EXPECT_EQ(none.out, "no serial devices found\n");
}

} // namespace
