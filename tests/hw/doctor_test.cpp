// SPDX-License-Identifier: MIT
// velmo doctor as a process, against nodes of each failure class: missing,
// no serial device, a mode or a group the user lacks (the tool run as the
// user nobody), busy by the port lock of another velmo and by a process that
// holds the node open; and a sound pseudo-terminal, also found through a USB
// selector in a fake sysfs tree.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "doctor_rig.hpp"
#include "hardware/doctor.hpp"
#include "hardware/failure.hpp"
#include "process.hpp"
#include "tool_rig.hpp"
#include "udev_entry.hpp"

namespace {

namespace fs = std::filesystem;
namespace hardware = velmo::hardware;
using namespace velmo::test;

// The lines of the doctor's output that carry `tag`.
std::vector<std::string> lines_tagged(const std::string& out, const std::string& tag) {
    // A line counts when the tag stands between two ": ", the way a finding sets off its class.
    // "n: busy: t" is found for "busy", while the bare word inside a sentence is not.
    std::vector<std::string> found;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(": " + tag + ": ") != std::string::npos) found.push_back(line);
    }
    return found;
}

// False for an empty list. A check that something is not mentioned therefore also passes when no
// line has the tag at all, whereas a check that it is mentioned needs at least one.
bool mentions(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& line : lines) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

// The pseudo-terminal is real, but sysfs knows nothing of it, so a note is expected along with the
// good findings. The exit code of 0 shows that notes do not count as failures.
TEST(Doctor, APseudoTerminalNobodyHoldsIsWellAndTakes9600_8N2) {
    const LonePty pty;
    const Finished f = doctor({pty.path()});
    EXPECT_EQ(f.exit_code, 0) << f.out;
    EXPECT_TRUE(mentions(lines_tagged(f.out, "ok"), "reads back 9600 8N2")) << f.out;
    EXPECT_TRUE(mentions(lines_tagged(f.out, "note"), "sysfs lists no serial port")) << f.out;
    // Whether the rule is installed, masked or missing depends on the machine that runs the test,
    // so any of the wordings will do. The exact ones are checked under DoctorPlaces, with folders
    // of the test's own.
    EXPECT_TRUE(mentions(lines_tagged(f.out, "note"), "udev rule") ||
                mentions(lines_tagged(f.out, "ok"), "velmo rule") ||
                mentions(lines_tagged(f.out, "note"), "velmo rule"))
        << "the udev rule is always told: " << f.out;
}

TEST(Doctor, AMissingNodeNamesThePortsThereAreOrSaysThereAreNone) {
    // An empty folder given as sysfs makes a machine without serial ports, whatever is really
    // plugged in.
    const TempDir empty;
    const Finished none = doctor({"/nonexistent/ttyUSB0", "--sysfs", empty.path()});
    EXPECT_EQ(none.exit_code, hardware::kExitDeviceGone);
    EXPECT_NE(none.out.find("/nonexistent/ttyUSB0: missing: there is no such node; this machine "
                            "has no serial ports; is the adapter plugged in?"),
              std::string::npos)
        << none.out;
    // Without DEVICE there is no node to name, yet having nothing to examine counts as a missing
    // device and not as success.
    const Finished all = doctor({"--sysfs", empty.path()});
    EXPECT_EQ(all.exit_code, hardware::kExitDeviceGone) << "without DEVICE and without ports";
    EXPECT_NE(all.out.find("missing: no serial ports found"), std::string::npos) << all.out;
}

TEST(Doctor, WhatIsNoTerminalIsNotSerial) {
    const TempDir work;
    std::ofstream(work / "notes") << "x";
    // The regular file and the folder need no special rights, so they are checked before the part
    // that is skipped for users other than root.
    const Finished file = doctor({work / "notes"});
    EXPECT_EQ(file.exit_code, hardware::kExitNotSerial);
    EXPECT_NE(file.out.find("not serial: it is a regular file, not a character device"),
              std::string::npos)
        << file.out;
    const Finished dir = doctor({work.path()});
    EXPECT_EQ(dir.exit_code, hardware::kExitNotSerial);
    EXPECT_NE(dir.out.find("it is a directory"), std::string::npos) << dir.out;
    // A character device that is no terminal, as /dev/null.
    if (geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
    // A node of the test's own with the number of /dev/null: it is a character device and can be
    // opened, so it gets past the check on the kind of node and is found out only as no terminal.
    ASSERT_EQ(mknod((work / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    const Finished null = doctor({work / "null"});
    EXPECT_EQ(null.exit_code, hardware::kExitNotSerial) << null.out;
    EXPECT_TRUE(mentions(lines_tagged(null.out, "not serial"), "it opens, but is no terminal"))
        << null.out;
    EXPECT_TRUE(lines_tagged(null.out, "busy").empty())
        << "the processes that hold /dev/null are no concern of a serial port: " << null.out;
}

// The tool run as the user nobody, without groups, where that can be
// arranged.
std::optional<Finished> doctor_as_nobody(const std::string& node) {
    // The tool really runs as another user here, in a process of its own, so the test keeps its
    // rights and has nothing to restore. The groups must be cleared, because the child would
    // otherwise inherit root's supplementary groups and might get in through one of them. No
    // result means that this could not be arranged, and the caller skips.
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) return std::nullopt;
    return run({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", kTool,
                "doctor", node});
}

// One way for a node to be closed to the user, with the advice that has to go with it.
struct PermissionCase {
    std::string label;
    std::string group; // the node's group
    mode_t mode;
    // The part of the line that differs from case to case, checked in addition to the owner and
    // group that each line tells.
    std::string finding;
};

TEST(Doctor, ANodeTheUserMayNotOpenIsAPermissionFindingWithItsFix) {
    if (geteuid() != 0) GTEST_SKIP() << "changing a node's owner to set the case needs root";
    if (getgrnam("dialout") == nullptr) GTEST_SKIP() << "this machine has no group dialout";
    // The advice depends on the mode. With 0600 the group has no rights, so joining it would not
    // help and the line must say so. With 0660 the group may read and write, and the way in is to
    // add the user to it.
    const std::vector<PermissionCase> cases = {
        {"a mode that lets only the owner in", "root", 0600,
         "only its owner root may read and write it (mode 600), so no group helps"},
        {"a group the user is not in", "dialout", 0660,
         "the node belongs to group dialout, and user nobody is not in it; add the user "
         "(usermod -aG dialout nobody)"},
    };
    for (const PermissionCase& c : cases) {
        SCOPED_TRACE(c.label);
        const LonePty pty;
        // The node stays root's in both cases, so nobody is never its owner. The lookup of dialout
        // is sound because the test was skipped above if that group is missing.
        ASSERT_EQ(chown(pty.path().c_str(), 0, getgrnam(c.group.c_str())->gr_gid), 0);
        ASSERT_EQ(chmod(pty.path().c_str(), c.mode), 0);
        const std::optional<Finished> f = doctor_as_nobody(pty.path());
        if (!f) GTEST_SKIP() << "the tool cannot be run as the user nobody (no setpriv)";
        // The user nobody may be unable to reach the program, for instance when it was built in a
        // private folder. Nothing on stdout together with another exit code is taken as that; once
        // the tool has printed something, its result is judged.
        if (f->exit_code != hardware::kExitPermissionDenied && f->out.empty()) {
            GTEST_SKIP() << "the user nobody cannot run the tool here: " << f->err;
        }
        EXPECT_EQ(f->exit_code, hardware::kExitPermissionDenied) << f->out << f->err;
        const std::vector<std::string> denied = lines_tagged(f->out, "permission");
        // The refusal must be told once and not again for the failed open. The ASSERT also guards
        // denied[0] below.
        ASSERT_EQ(denied.size(), 1u) << f->out;
        EXPECT_NE(
            denied[0].find("user nobody may not read and write it (owner root, group " + c.group),
            std::string::npos)
            << denied[0];
        EXPECT_NE(denied[0].find(c.finding), std::string::npos) << denied[0];
        EXPECT_FALSE(mentions(lines_tagged(f->out, "ok"), "9600"))
            << "a node that does not open has no line settings to read back";
    }
}

// Runs the doctor until what it says holds `text`, for at most a few
// seconds: the holder takes a moment to start (and velmo opens the node a
// moment before it takes the lock).
Finished doctor_until(const std::string& node, const std::string& text) {
    Finished f;
    // Fifty tries with pauses of 100 ms make 5 seconds of waiting, and the runs of the tool come
    // on top. If the text never shows up, the last result is returned all the same, and the
    // caller's checks fail with that output in their message.
    for (int attempt = 0; attempt < 50; ++attempt) {
        f = doctor({node});
        if (f.out.find(text) != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return f;
}

TEST(Doctor, APortHeldByAnotherVelmoNamesTheHolderOfItsLock) {
    const LonePty pty;
    // The second velmo waits for data that never comes, and so keeps the port until it is told to
    // stop.
    Child holder(tool({"receive", pty.path(), "--wait", "--quiet"}));
    // Waiting for the lock's own words and not just for "busy" matters: a run that falls between
    // the opening of the node and the taking of the lock would report an open node without the
    // lock.
    const Finished f = doctor_until(pty.path(), "velmo's port lock");
    EXPECT_EQ(f.exit_code, hardware::kExitBusy) << f.out;
    const std::vector<std::string> busy = lines_tagged(f.out, "busy");
    ASSERT_EQ(busy.size(), 1u) << "the lock's holder once, though it holds the node open too: "
                               << f.out;
    // The process number ties the finding to the child started here; the program's name alone
    // would fit any velmo.
    EXPECT_NE(busy[0].find("held by process " + std::to_string(holder.pid()) +
                           " (velmo) through velmo's port lock"),
              std::string::npos)
        << busy[0];
    EXPECT_TRUE(mentions(lines_tagged(f.out, "note"), "not tried while another process holds it"))
        << "the holder's line is left as it is: " << f.out;
    // The holder is stopped and waited for, so that it is gone before the pseudo-terminal is.
    holder.signal(SIGTERM);
    holder.wait();
}

TEST(Doctor, APortAnotherProgramHoldsOpenNamesThatProgram) {
    const LonePty pty;
    ChildSetup on_the_port;
    // sleep opens no device itself. It holds the port merely because its standard input is the
    // node, which is enough for the doctor to find it.
    on_the_port.stdin_path = pty.path();
    // Thirty seconds outlast the 5 seconds of pauses in doctor_until; the signal at the end cuts
    // the sleep short.
    Child holder({"/bin/sleep", "30"}, on_the_port);
    // No lock is involved, so any busy finding ends the wait.
    const Finished f = doctor_until(pty.path(), ": busy: ");
    EXPECT_EQ(f.exit_code, hardware::kExitBusy) << f.out;
    EXPECT_TRUE(mentions(lines_tagged(f.out, "busy"),
                         "open in process " + std::to_string(holder.pid()) + " (sleep)"))
        << f.out;
    holder.signal(SIGTERM);
    holder.wait();
}

// A fake sysfs with one USB adapter whose node is a link to a real
// pseudo-terminal: a selector finds it, and the doctor names its driver.
TEST(Doctor, AUsbSelectorChoosesThePortsToExamine) {
    const LonePty pty;
    const TempDir root;
    const fs::path sys = fs::path(root.path()) / "sys", dev = fs::path(root.path()) / "dev";
    // The ids lie in the folder 1-1 and the port two levels below it, in 1-1:1.0/ttyUSB0. The
    // class entry links to the port's tty folder, whose "device" link leads back to the port; from
    // there the ids are reached by climbing.
    const fs::path usb = sys / "devices" / "usb1" / "1-1";
    const fs::path port = usb / "1-1:1.0" / "ttyUSB0";
    fs::create_directories(port / "tty" / "ttyUSB0");
    fs::create_directories(sys / "class" / "tty");
    fs::create_directories(sys / "bus" / "usb-serial" / "drivers" / "acme_serial");
    fs::create_directory_symlink(sys / "bus" / "usb-serial" / "drivers" / "acme_serial",
                                 port / "driver");
    fs::create_directory_symlink(port, port / "tty" / "ttyUSB0" / "device");
    fs::create_directory_symlink(port / "tty" / "ttyUSB0", sys / "class" / "tty" / "ttyUSB0");
    for (const auto& [name, value] :
         {std::pair{"idVendor", "1a2b"}, {"idProduct", "3c4d"}, {"serial", "A10K3"}}) {
        std::ofstream(usb / name) << value << "\n";
    }
    fs::create_directories(dev);
    // The node is a link, so opening it reaches a working terminal, while the findings name the
    // path in the fake /dev and not the one it leads to.
    fs::create_symlink(pty.path(), dev / "ttyUSB0");
    const std::vector<std::string> roots = {"--sysfs", sys.string(), "--dev", dev.string()};

    // An empty product id takes any product, and "K3" fits the serial number A10K3, so a part of
    // the serial is enough. The selector stays at index 0 with the roots behind it, which lets the
    // later runs replace just that element.
    std::vector<std::string> args = {"usb:1a2b::K3"};
    args.insert(args.end(), roots.begin(), roots.end());
    const Finished found = doctor(args);
    EXPECT_EQ(found.exit_code, 0) << found.out;
    EXPECT_NE(found.out.find((dev / "ttyUSB0").string() +
                             ": ok: driver acme_serial, USB 1a2b:3c4d, serial A10K3"),
              std::string::npos)
        << found.out;

    // Well formed but matching nothing: this is a missing device, and the ports that do exist are
    // named. A selector that cannot be read, further down, is a usage error instead and is told on
    // stderr.
    args[0] = "usb:1a2b:ffff";
    const Finished none = doctor(args);
    EXPECT_EQ(none.exit_code, hardware::kExitDeviceGone);
    EXPECT_NE(none.out.find("usb:1a2b:ffff: missing: no serial device matches it; the serial "
                            "ports here: " +
                            (dev / "ttyUSB0").string()),
              std::string::npos)
        << none.out;

    args[0] = "usb:xyz:";
    const Finished malformed = doctor(args);
    EXPECT_EQ(malformed.exit_code, 2) << "a usage error";
    EXPECT_NE(malformed.err.find("'usb:xyz:' is no USB selector: the vendor id 'xyz' is not hex"),
              std::string::npos)
        << malformed.err;

    // ports filters by the same selectors.
    std::vector<std::string> ports = {"ports", "usb::3c4d:A10K3"};
    // The same roots again. The selector is now at index 1, behind the command's name, and is
    // replaced there for each run.
    ports.insert(ports.end(), roots.begin(), roots.end());
    const Finished listed = run(tool(ports));
    EXPECT_EQ(listed.exit_code, 0);
    // The output begins with the node's path, which runs up to the first colon.
    EXPECT_EQ(listed.out.substr(0, listed.out.find(':')), (dev / "ttyUSB0").string());
    ports[1] = "usb:0403:";
    EXPECT_EQ(run(tool(ports)).out, "no serial device matches usb:0403:\n");
    // The flag stays in the list, so the last run prints JSON too.
    ports.push_back("--json");
    EXPECT_EQ(run(tool(ports)).out, "") << "as JSON, nothing for a filter that matches nothing";
    // The selector may end after the product id, without a colon or a serial number.
    ports[1] = "usb:1a2b:3c4d";
    const Finished json = run(tool(ports));
    // Position 0 means that nothing comes before the first record, and the single newline counted
    // next means one port on one line.
    EXPECT_EQ(json.out.find("{\"node\": \"" + (dev / "ttyUSB0").string() + "\""), 0u) << json.out;
    EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 1) << json.out;
}

// ---- Where udev keeps its rules and its database ---------------------------

TEST(DoctorPlaces, TellsTheVelmoRuleInstalledMaskedOrMissing) {
    // The folders start out empty, and the files put into them lead through each state in turn:
    // missing, installed, masked, and a link that leads nowhere.
    const TempDir root;
    const fs::path etc = fs::path(root.path()) / "etc", lib = fs::path(root.path()) / "lib";
    fs::create_directories(etc);
    fs::create_directories(lib);
    hardware::DoctorPlaces places;
    // The order is that of precedence: a file in etc stands in for the file of the same name in
    // lib.
    places.rule_folders = {etc, lib};
    // The places are captured by reference and the rules are examined anew at each call, so each
    // answer reflects the files as they are at that moment.
    const auto told = [&places] { return lines_of(hardware::examine_udev_rules(places)); };

    EXPECT_EQ(told(), "udev: note: the velmo rule 70-velmo.rules is not installed (the velmo "
                      "package installs it); without it only the node's owner and group may open "
                      "an adapter\n");
    // This file stays in lib to the end of the test. What is told later about etc therefore shows
    // that the file there wins over a good rule.
    std::ofstream(lib / "70-velmo.rules") << "SUBSYSTEM==\"tty\", TAG+=\"uaccess\"\n";
    EXPECT_EQ(told(), "udev: ok: the velmo rule " + (lib / "70-velmo.rules").string() +
                          " tags USB serial adapters uaccess: the user logged in at the seat may "
                          "open them\n");
    // Both usual ways of switching a rule off count as masking, a link to /dev/null and an empty
    // file.
    for (const bool as_link : {true, false}) {
        SCOPED_TRACE(as_link ? "a link to /dev/null" : "an empty file");
        // On the first pass there is nothing to remove, which fs::remove accepts. On the second it
        // removes the link itself and leaves /dev/null alone. Without this, opening the path for
        // writing would follow the link and no empty file would be made.
        fs::remove(etc / "70-velmo.rules");
        if (as_link) {
            fs::create_symlink("/dev/null", etc / "70-velmo.rules");
        } else {
            std::ofstream(etc / "70-velmo.rules") << "";
        }
        EXPECT_EQ(told(), "udev: note: the velmo rule is masked by " +
                              (etc / "70-velmo.rules").string() +
                              ": USB serial adapters are not tagged uaccess (remove it to have "
                              "the rule again)\n");
    }
    // A link left behind when the file it led to was removed is no rule.
    fs::remove(etc / "70-velmo.rules");
    // The link exists although its target does not, so a check that follows links would take etc
    // for empty and report the rule in lib as good.
    fs::create_symlink(fs::path(root.path()) / "gone.rules", etc / "70-velmo.rules");
    EXPECT_EQ(told(), "udev: note: the velmo rule " + (etc / "70-velmo.rules").string() +
                          " is a link to " + (fs::path(root.path()) / "gone.rules").string() +
                          ", which is not there: udev reads no rule from it\n");
}

TEST(DoctorPlaces, TellsTheUaccessTagFromUdevsDatabaseOrThatItIsUnknown) {
    const LonePty pty;
    const UdevEntry entry(pty.path());
    hardware::DoctorPlaces places;
    places.udev_data = entry.database();
    // Gives the first finding whose text speaks of the tag. The fallback is a sentence and not an
    // empty string, so that a failed comparison says what went wrong.
    const auto uaccess_line = [&] {
        const auto findings = hardware::examine_node(pty.path(), nullptr, {},
                                                     hardware::Opener::this_process(), places);
        for (const hardware::Finding& finding : findings) {
            if (finding.text.find("uaccess") != std::string::npos)
                return hardware::to_line(finding);
        }
        return std::string("no finding on uaccess");
    };
    // Nothing has been written yet. An entry that cannot be read must be told as unknown, because
    // it does not show that the tag is missing.
    EXPECT_EQ(uaccess_line(), pty.path() +
                                  ": note: whether udev tagged it uaccess is unknown (no "
                                  "readable entry " +
                                  entry.path() + " in udev's database)");
    // The tag stands among other lines, and the Q: line names only "seat", so here the G: line
    // alone has to be enough.
    entry.write("S:serial/by-id/usb-Acme\nG:seat\nG:uaccess\nQ:seat\n");
    EXPECT_EQ(uaccess_line(), pty.path() + ": ok: udev tagged it uaccess: the user logged in at "
                                           "the machine's seat may open it");
    // The property has the tag's name inside its own, in capitals, and must not count as the tag.
    entry.write("G:seat\nE:ID_UACCESS=1\n");
    EXPECT_NE(uaccess_line().find(": note: udev did not tag it uaccess"), std::string::npos)
        << "a tag is a G: line of its own, not any mention";
}

} // namespace
