// SPDX-License-Identifier: MIT
// velmo doctor case by case: the exit code of the worst finding, each way a
// user gets into a node (owner, group, everyone, an access control list),
// what sysfs tells of the port, nodes of every other kind and one whose
// device is not there, a node another program holds for itself alone; the
// command lines doctor and ports refuse, and ports filtered by USB
// selectors in a fake sysfs tree.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <optional>
#include <pwd.h>
#include <set>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <termios.h>
#include <tuple>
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
using hardware::FailureClass;
using hardware::Finding;
using namespace velmo::test;

// The exit status expected for a refused command line. It comes with a message on stderr and an
// empty stdout, as DoctorCommandLine checks below.
constexpr int kUsage = 2;

// The line of the findings that holds `text`, or "" when none does.
std::string line_with(const std::vector<Finding>& findings, const std::string& text) {
    // The first match in the order of the findings wins, and the search runs over the rendered
    // line, so the node's name and the word for the class can match as well as the text. Tests
    // also use the empty result the other way round: comparing it with "" asserts that no finding
    // speaks of something.
    for (const Finding& finding : findings) {
        const std::string line = hardware::to_line(finding);
        if (line.find(text) != std::string::npos) return line;
    }
    return "";
}

// ---- The verdict ----------------------------------------------------------------

TEST(DoctorVerdict, TheExitCodeIsTheWorstFindingsAndEachClassHasItsWord) {
    // Subject and text are fixed, so the findings of one row differ in nothing but their class.
    const auto with = [](std::optional<FailureClass> c) { return Finding{"n", c, false, "t"}; };
    // The rows rank the classes: NoAnswer is outdone by Busy, then PermissionDenied, NotSerial and
    // DeviceGone. The worst one stands first, in the middle or last in different rows, so code
    // that took the first or the last finding would fail. Busy, PermissionDenied, NoAnswer must
    // give the permission code from the middle, for example. An empty list, or findings without a
    // class, give 0.
    const struct {
        std::vector<std::optional<FailureClass>> classes;
        int exit_code;
    } cases[] = {
        {{}, 0},
        {{std::nullopt, std::nullopt}, 0},
        {{FailureClass::NoAnswer}, hardware::kExitNoAnswer},
        {{FailureClass::NoAnswer, FailureClass::Busy}, hardware::kExitBusy},
        {{FailureClass::Busy, FailureClass::PermissionDenied, FailureClass::NoAnswer},
         hardware::kExitPermissionDenied},
        {{FailureClass::PermissionDenied, FailureClass::NotSerial}, hardware::kExitNotSerial},
        {{FailureClass::NotSerial, FailureClass::DeviceGone, FailureClass::Busy},
         hardware::kExitDeviceGone},
        {{FailureClass::DeviceGone, std::nullopt, FailureClass::NotSerial},
         hardware::kExitDeviceGone},
    };
    for (const auto& c : cases) {
        std::vector<Finding> findings;
        for (const auto& failure_class : c.classes) findings.push_back(with(failure_class));
        EXPECT_EQ(hardware::exit_code_of(findings), c.exit_code) << lines_of(findings);
    }
    // Without a class, the flag decides between "ok" and "note"; with a class, the class picks the
    // word. The lines pin the whole form, subject, word and text joined by ": ", which the
    // searches in the other tests rely on.
    const struct {
        std::optional<FailureClass> failure_class;
        bool note;
        std::string line;
    } words[] = {
        {std::nullopt, false, "n: ok: t"},
        {std::nullopt, true, "n: note: t"},
        {FailureClass::DeviceGone, false, "n: missing: t"},
        {FailureClass::NotSerial, false, "n: not serial: t"},
        {FailureClass::PermissionDenied, false, "n: permission: t"},
        {FailureClass::Busy, false, "n: busy: t"},
        {FailureClass::NoAnswer, false, "n: no answer: t"},
    };
    for (const auto& w : words) {
        EXPECT_EQ(hardware::to_line({"n", w.failure_class, w.note, "t"}), w.line);
    }
}

// ---- The way in ------------------------------------------------------------------

// The group that the first of the machine's groups other than root's is.
std::optional<gid_t> some_group() {
    // The names are tried in this order and the first that exists is taken. The id is copied out
    // at once, because getgrnam returns storage that a later call may overwrite.
    for (const char* name : {"dialout", "tty", "users", "nogroup"}) {
        if (const group* g = getgrnam(name)) return g->gr_gid;
    }
    return std::nullopt;
}

// The node gets a real owner, group and mode, but the user is a made-up Opener handed to
// examine_node. The process stays root throughout, so the way that is told has to be worked out
// from the Opener and the mode, not from who runs the test.
TEST(DoctorAccess, TellsTheWayTheUserGetsIn) {
    if (geteuid() != 0) GTEST_SKIP() << "giving a node another owner needs root";
    const std::optional<gid_t> group = some_group();
    if (!group) GTEST_SKIP() << "this machine has no group to give the node";
    // No account with this id has to exist: chown takes any number, and the Opener brings its own
    // name, "ann".
    constexpr uid_t kUser = 4242;
    const std::string group_text = hardware::group_name(*group);
    // `way` is the wording of how the user gets in, `groups` the list of groups told after it,
    // "none" when there are none. The row "a group" passes the same group twice and expects its
    // name once. In the last row, owner 0 and mode 0600 leave user 4242 nothing, and the line is
    // then expected to name the access control list.
    const struct {
        std::string label;
        uid_t owner;
        mode_t mode;
        hardware::Opener who;
        std::string way, groups;
    } cases[] = {
        {"root", kUser, 0600, {0, "root", {0}, {}}, "as root", "root"},
        {"the owner", kUser, 0600, {kUser, "ann", {}, {}}, "as its owner", "none"},
        {"a group",
         0,
         0660,
         {kUser, "ann", {*group, *group}, {}},
         "through its group " + group_text,
         group_text},
        {"a group that may only read",
         0,
         0646,
         {kUser, "ann", {*group}, {}},
         "as everyone may",
         group_text},
        {"everyone", 0, 0666, {kUser, "ann", {}, {}}, "as everyone may", "none"},
        {"nothing of its mode",
         0,
         0600,
         {kUser, "ann", {}, {}},
         "through its access control list",
         "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A new pseudo-terminal for each row, so that no owner or mode is carried over from the
        // row before.
        const LonePty pty;
        // The group is given in each row, also where the user is not in it; what varies is the
        // owner, the mode and the Opener.
        ASSERT_EQ(chown(pty.path().c_str(), c.owner, *group), 0);
        ASSERT_EQ(chmod(pty.path().c_str(), c.mode), 0);
        const std::vector<Finding> found = hardware::examine_node(pty.path(), nullptr, {}, c.who);
        const std::string line = line_with(found, "may read and write it");
        // The line is checked in two pieces, the way in up to the bracket and the groups at the
        // end. What stands between them is left unchecked here.
        EXPECT_NE(line.find(": ok: user " + c.who.name + " may read and write it " + c.way + " ("),
                  std::string::npos)
            << lines_of(found);
        EXPECT_NE(line.find("; user " + c.who.name + " has the groups " + c.groups + ")"),
                  std::string::npos)
            << line;
    }
}

// An access control list as the kernel keeps it in the node's extended
// attribute: a version, then tag, permissions and id per entry.
std::vector<char> acl_of(const std::vector<std::tuple<uint16_t, uint16_t, uint32_t>>& entries) {
    // Four bytes of version come first, then eight for each entry: the five entries used below
    // make 4 + 5 * 8 = 44 bytes.
    std::vector<char> bytes(4);
    const uint32_t version = 2;
    std::memcpy(bytes.data(), &version, sizeof version);
    for (const auto& [tag, perm, id] : entries) {
        // The fields are copied one by one to offsets 0, 2 and 4 of a plain buffer, so the layout
        // does not hang on how the compiler lays out a tuple or pads a struct.
        char entry[8];
        std::memcpy(entry, &tag, 2);
        std::memcpy(entry + 2, &perm, 2);
        std::memcpy(entry + 4, &id, 4);
        bytes.insert(bytes.end(), entry, entry + sizeof entry);
    }
    return bytes;
}

// An access control list belongs to the file system a node lies on. The test therefore makes a
// node of its own in a temporary folder and puts the list there instead of on the
// pseudo-terminal's own node.
TEST(DoctorAccess, AnAccessControlListIsToldWithTheUsersItLetsReadAndWrite) {
    if (geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
    const LonePty pty;
    // st_rdev is the number of the device the node stands for, whereas st_dev would name the file
    // system that holds the node. With it the new node is a character device with the terminal's
    // number.
    struct stat tty {};
    ASSERT_EQ(stat(pty.path().c_str(), &tty), 0);
    const TempDir work;
    const std::string node = work / "ttyACL";
    ASSERT_EQ(mknod(node.c_str(), S_IFCHR | 0600, tty.st_rdev), 0);
    // Only the kUser entry names somebody by id; the others carry kNone in that field.
    constexpr uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kMask = 0x10, kOther = 0x20;
    constexpr uint32_t kNone = 0xFFFFFFFF;
    // The user's name is asked of user_name, so the expected text holds whatever this machine
    // calls id 65534. With permission 4 the list is still told, but without the clause on who may
    // read and write.
    const struct {
        std::string label;
        uint16_t perm;
        std::string told;
    } cases[] = {
        {"a user who may read and write", 6,
         "it carries an access control list (getfacl " + node + ") that lets " +
             hardware::user_name(65534) + " read and write it"},
        {"a user who may only read", 4, "it carries an access control list (getfacl " + node + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The kernel refuses a list whose entries are out of tag order, or that names a user and
        // has no mask, so neither the order nor the mask entry can be dropped. The mask bounds
        // what the named user gets: 6 & 6 leaves read and write, 4 & 6 leaves read alone.
        const std::vector<char> acl = acl_of({{kUserObj, 6, kNone},
                                              {kUser, c.perm, 65534},
                                              {kGroupObj, 0, kNone},
                                              {kMask, 6, kNone},
                                              {kOther, 0, kNone}});
        // Flags of 0 create the attribute or replace it, so the second row overwrites the list of
        // the first on the same node. Not every file system takes the attribute, and the test is
        // skipped where the call fails.
        if (setxattr(node.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
            GTEST_SKIP() << "this file system keeps no access control lists: "
                         << std::strerror(errno);
        }
        const auto found =
            hardware::examine_node(node, nullptr, {}, hardware::Opener::this_process());
        // The whole line is compared, not a part of it: for the user who may only read, a clause
        // after the closing bracket would fail the test.
        EXPECT_EQ(line_with(found, "access control list ("), node + ": note: " + c.told)
            << lines_of(found);
    }
}

// ---- What sysfs tells of the port ---------------------------------------------------

TEST(DoctorPort, TellsTheDriverTheUsbDeviceAndWhatIsNoSerialAdapter) {
    // The port records are filled in by hand and passed to examine_node, so nothing here depends
    // on the sysfs of the machine. They all point at one real pseudo-terminal, and the differences
    // in the first line come from the record alone.
    const LonePty pty;
    hardware::SerialPort bare;
    bare.node = pty.path();
    hardware::SerialPort usb = bare;
    usb.driver = "ftdi_sio";
    usb.vendor_id = "0403";
    usb.product_id = "6001";
    usb.manufacturer = "Acme";
    usb.product = "UART cable";
    usb.serial = "A10K3";
    // Empty names must vanish together with their commas and the word "serial": the line ends
    // after 0403:6001.
    hardware::SerialPort usb_no_names = usb;
    usb_no_names.manufacturer = usb_no_names.product = usb_no_names.serial = "";
    // A text in not_an_adapter turns the line into a note although the driver is known, and the
    // text itself is quoted in brackets.
    hardware::SerialPort gadget = bare;
    gadget.name = "ttyGS0";
    gadget.driver = "g_serial";
    gadget.not_an_adapter = "USB gadget port of this machine";
    const struct {
        std::string label;
        hardware::SerialPort port;
        std::string told;
    } cases[] = {
        {"no driver", bare, "note: sysfs names no driver for it"},
        {"a USB adapter", usb,
         "ok: driver ftdi_sio, USB 0403:6001, Acme, UART cable, serial A10K3"},
        {"a USB adapter without names", usb_no_names, "ok: driver ftdi_sio, USB 0403:6001"},
        {"no serial adapter", gadget,
         "note: driver g_serial; not a serial adapter (USB gadget port of this machine): --all "
         "leaves it out unless it is named"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto found =
            hardware::examine_node(pty.path(), &c.port, {}, hardware::Opener::this_process());
        // This has to be an ASSERT, since found[0] is read next. The line on the port is expected
        // to be the first of the findings.
        ASSERT_FALSE(found.empty());
        EXPECT_EQ(hardware::to_line(found[0]), pty.path() + ": " + c.told);
    }
}

// ---- Nodes of every kind -------------------------------------------------------------

// A character device major that no driver of this machine has: its nodes
// open with ENXIO.
std::optional<unsigned> unused_major() {
    // /proc/devices lists the character devices first and the block devices after them, each under
    // a heading. Reading stops at the second heading, because block majors are numbered apart and
    // would wrongly count as used.
    std::ifstream devices("/proc/devices");
    std::set<unsigned> used;
    for (std::string line; std::getline(devices, line) && line != "Block devices:";) {
        unsigned major = 0;
        // Headings and blank lines do not start with a number, so sscanf returns something other
        // than 1 and they are passed over.
        if (std::sscanf(line.c_str(), "%u", &major) == 1) used.insert(major);
    }
    // Linux sets the character majors 240 to 254 aside for local and experimental use. When all of
    // them are taken there is no result, and the caller leaves its case out.
    for (unsigned major = 240; major <= 254; ++major) {
        if (!used.contains(major)) return major;
    }
    return std::nullopt;
}

TEST(DoctorNodes, EachKindOfNodeThatIsNoSerialPortIsToldAsWhatItIs) {
    const TempDir work;
    ASSERT_EQ(mkfifo((work / "fifo").c_str(), 0600), 0);
    // Binding is enough to make the socket's node in the file system; nothing ever listens on it.
    // Closing the descriptor does not remove the node.
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = work / "sock";
    // The path has to fit with its closing zero, hence strictly less. The strcpy below checks no
    // length of its own and rests on this.
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socket_path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the tool runs. It also serves as a false folder: looking up "file/ttyS0" fails because
    // "file" is no directory, which is told differently from a name that does not exist.
    std::ofstream(work / "file") << "x";
    struct Case {
        std::string node;
        int exit_code;
        std::string told;
    };
    // `told` is the start of what follows the node's name in the output, cut short where the rest
    // of the sentence does not matter.
    std::vector<Case> cases = {
        {work / "fifo", hardware::kExitNotSerial, "not serial: it is a named pipe, not a char"},
        {work / "sock", hardware::kExitNotSerial, "not serial: it is a socket, not a character"},
        {work / "file/ttyS0", hardware::kExitDeviceGone,
         "missing: cannot look at the node: Not a directory"},
    };
    // Making device nodes takes root. Any other user still runs the three cases above, so the test
    // shrinks here and is not skipped.
    if (geteuid() == 0) {
        // mknod does not ask whether a device stands behind the number, so no such block device
        // has to exist.
        ASSERT_EQ(mknod((work / "block").c_str(), S_IFBLK | 0600, makedev(7, 200)), 0);
        cases.push_back({work / "block", hardware::kExitNotSerial, "not serial: it is a block"});
        if (const std::optional<unsigned> major = unused_major()) {
            ASSERT_EQ(mknod((work / "ttyGONE").c_str(), S_IFCHR | 0600, makedev(*major, 0)), 0);
            cases.push_back({work / "ttyGONE", hardware::kExitDeviceGone,
                             "missing: no device answers when it is opened (No such device or "
                             "address); plug the adapter in again"});
        }
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.node);
        const Finished f = doctor({c.node});
        EXPECT_EQ(f.exit_code, c.exit_code) << f.out << f.err;
        EXPECT_NE(f.out.find(c.node + ": " + c.told), std::string::npos) << f.out;
    }
    close(listener);
}

// The test process acting as the user nobody for a while, so that what the
// doctor finds as that user is counted where it runs. Root keeps its saved
// user id and gets its rights back at the end.
class ActingAsNobody {
  public:
    // Construct it only in a process whose effective user is root, as both tests make sure first.
    // The destructor runs even when nothing was switched, and it aborts if it cannot become user
    // 0.
    ActingAsNobody() {
        const passwd* nobody = getpwnam("nobody");
        if (geteuid() != 0 || nobody == nullptr) return;
        const gid_t none[] = {nobody->pw_gid};
        // The order matters: groups and group id go first, because once the effective user id is
        // nobody's the process may no longer change them. seteuid leaves the saved user id at 0,
        // and that is the way back. A failing call stops the chain and acting_ stays false.
        acting_ =
            setgroups(1, none) == 0 && setegid(nobody->pw_gid) == 0 && seteuid(nobody->pw_uid) == 0;
        who_ = {nobody->pw_uid, "nobody", {nobody->pw_gid}, {nobody->pw_gid}};
    }
    ~ActingAsNobody() {
        // The reverse order: user 0 must be back before the process has the right to set its
        // groups. The supplementary groups end up empty. A failure aborts the program, since the
        // tests that follow would otherwise run with the wrong rights.
        if (seteuid(0) != 0 || setegid(0) != 0 || setgroups(0, nullptr) != 0) std::abort();
    }
    // A copy would have a destructor of its own and give root its rights back while the first
    // object is still meant to act as nobody.
    ActingAsNobody(const ActingAsNobody&) = delete;
    ActingAsNobody& operator=(const ActingAsNobody&) = delete;
    bool acting() const { return acting_; }
    const hardware::Opener& who() const { return who_; }

  private:
    // Becomes true only when all three calls have succeeded; tests must look at it before they
    // trust who().
    bool acting_ = false;
    hardware::Opener who_{};
};

TEST(DoctorAsAUser, ANodeOnlyItsOwnerMayOpenIsAPermissionFindingAndIsNotOpened) {
    const LonePty pty;
    if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    ASSERT_EQ(chown(pty.path().c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(pty.path().c_str(), 0600), 0);
    // Declared outside the block so that the findings outlive it: the node is examined as nobody,
    // and the checks run after the destructor has made the process root again. Leaving the block
    // early by the skip runs the destructor too.
    std::vector<Finding> found;
    {
        const ActingAsNobody nobody;
        if (!nobody.acting()) GTEST_SKIP() << "cannot act as the user nobody";
        found = hardware::examine_node(pty.path(), nullptr, {}, nobody.who());
    }
    EXPECT_EQ(hardware::exit_code_of(found), hardware::kExitPermissionDenied) << lines_of(found);
    // The expected text stops before the names of the groups, because nobody's group is called
    // differently from system to system.
    EXPECT_NE(line_with(found, ": permission: user nobody may not read and write it (owner root, "
                               "group root, mode 600; user nobody has the groups"),
              "")
        << lines_of(found);
    EXPECT_EQ(line_with(found, "9600"), "") << "a node that does not open has no line to try";
    EXPECT_EQ(line_with(found, "no device answers"), "") << "the refusal is told once";
}

// Opened by this process with TIOCEXCL: any other open but root's is
// refused with EBUSY.
TEST(DoctorAsAUser, ANodeHeldForOneProgramAloneIsBusy) {
    const LonePty pty;
    if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    // Everyone may read and write the node, so its mode cannot be the reason for a refusal and the
    // exclusive hold is what remains.
    ASSERT_EQ(chmod(pty.path().c_str(), 0666), 0);
    const int held = open(pty.path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(held, 0);
    // The hold is set up while the process is still root; the examination has to run as nobody,
    // because as root the open would succeed and nothing would be busy.
    ASSERT_EQ(ioctl(held, TIOCEXCL), 0);
    std::vector<Finding> found;
    {
        const ActingAsNobody nobody;
        if (!nobody.acting()) GTEST_SKIP() << "cannot act as the user nobody";
        found = hardware::examine_node(pty.path(), nullptr, {}, nobody.who());
    }
    // Closed only now: the descriptor has to stay open for as long as the node is examined.
    close(held);
    EXPECT_EQ(hardware::exit_code_of(found), hardware::kExitBusy) << lines_of(found);
    // Two findings stand side by side: the mode lets the user in, and yet the open is refused. The
    // exit code follows the worse of the two, busy.
    EXPECT_NE(line_with(found, ": ok: user nobody may read and write it as everyone may"), "")
        << lines_of(found);
    EXPECT_EQ(line_with(found, "EBUSY"), pty.path() + ": busy: another program opened it for "
                                                      "itself alone (EBUSY); close that program")
        << lines_of(found);
}

TEST(DoctorPlacesCases, TellsTheUaccessTagFromEachKindOfDatabaseEntry) {
    const LonePty pty;
    // The entry lies in a database folder made for the test, and udev_data points there, so the
    // tags of the machine's own udev do not count.
    const UdevEntry entry(pty.path());
    hardware::DoctorPlaces places;
    places.udev_data = entry.database();
    // A Q: line alone is enough for the tag. An entry that exists but is empty means "did not tag
    // it", not "unknown". In the last row "uaccess2" and "uaccessx" begin like the tag and must
    // not pass for it, so the name has to match in full.
    const struct {
        std::string text, told;
    } cases[] = {
        {"Q:uaccess\n", ": ok: udev tagged it uaccess"},
        {"", ": note: udev did not tag it uaccess"},
        {"G:uaccess2\nQ:uaccessx\nV:1\n", ": note: udev did not tag it uaccess"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        entry.write(c.text);
        const auto found = hardware::examine_node(pty.path(), nullptr, {},
                                                  hardware::Opener::this_process(), places);
        EXPECT_NE(line_with(found, "uaccess").find(pty.path() + c.told), std::string::npos)
            << lines_of(found);
    }
}

// ---- Command lines refused -------------------------------------------------------------

TEST(DoctorCommandLine, WhatDoctorAndPortsCannotTakeIsAUsageError) {
    // `err` is the beginning of the message; where it ends in a newline it pins the whole first
    // line. Some rows are near misses: "6001x" has one stray character after a good id, "12345"
    // has hex digits but five of them, and " 403" starts with a blank that a lenient number parser
    // would skip. In the row with "usb::" the first selector is good, and the complaint names the
    // second.
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"doctor", "/dev/ttyS0", "/dev/ttyS1"},
         "velmo: doctor takes one DEVICE at most, not '/dev/ttyS1'\n"},
        {{"doctor", "tcp://localhost:2000"},
         "velmo: doctor looks at the serial ports of this machine, not tcp://localhost:2000\n"},
        {{"doctor", "usb:"}, "velmo: 'usb:' is no USB selector: the product id is missing; give "},
        {{"doctor", "usb:0403:6001x"},
         "velmo: 'usb:0403:6001x' is no USB selector: the product "
         "id '6001x' is not hex"},
        {{"ports", "/dev/ttyUSB0"},
         "velmo: ports takes USB selectors (usb:VID:PID[:SERIAL]), not '/dev/ttyUSB0'\n"},
        {{"ports", "usb:0403:6001", "usbx"},
         "velmo: ports takes USB selectors (usb:VID:PID[:SERIAL]), not 'usbx'\n"},
        {{"ports", "usb:0403"}, "velmo: 'usb:0403' is no USB selector: the product id is missing"},
        {{"ports", "usb::", "usb:12345:"},
         "velmo: 'usb:12345:' is no USB selector: the vendor id '12345' is not hex"},
        {{"ports", "usb: 403:"}, "velmo: 'usb: 403:' is no USB selector: the vendor id ' 403'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const Finished f = run(tool(c.args));
        EXPECT_EQ(f.exit_code, kUsage) << f.out;
        // Only as much of the message as the row gives is compared. A message that is shorter is
        // compared whole and fails the test without throwing.
        EXPECT_EQ(f.err.substr(0, c.err.size()), c.err);
        EXPECT_EQ(f.out, "");
    }
}

// ---- ports and doctor on two USB adapters --------------------------------------------

// A fake sysfs with USB adapters whose nodes in a fake /dev lead to real
// pseudo-terminals.
class TwoAdapters : public testing::Test {
  protected:
    void SetUp() override {
        // These folders have to exist before adapter() runs, because it puts its links into them
        // and creating a link does not create the folder around it.
        fs::create_directories(sys() / "class" / "tty");
        fs::create_directories(dev());
        adapter("ttyUSB0", "1a2b", "3c4d", "A1", ptys_[0].path());
        adapter("ttyUSB1", "0403", "6001", "B2", ptys_[1].path());
    }
    fs::path sys() const { return fs::path(root_.path()) / "sys"; }
    fs::path dev() const { return fs::path(root_.path()) / "dev"; }
    std::string node(int k) const { return (dev() / ("ttyUSB" + std::to_string(k))).string(); }

    // The fake roots are added to each command, so the tool finds the two adapters made here and
    // not the ports of the machine.
    Finished velmo(std::vector<std::string> args) const {
        args.insert(args.end(), {"--sysfs", sys().string(), "--dev", dev().string()});
        return run(tool(args));
    }

  private:
    void adapter(const std::string& tty, const std::string& vendor, const std::string& product,
                 const std::string& serial, const std::string& pty) {
        // For ttyUSB0 the port's folder is devices/usb1/ttyUSB0/1-1:1.0/ttyUSB0 and the id files
        // lie in devices/usb1/ttyUSB0, two levels up. Whoever reads the ids has to follow the
        // "device" link to the port and climb from there.
        const fs::path usb = sys() / "devices" / "usb1" / tty;
        const fs::path port = usb / "1-1:1.0" / tty;
        fs::create_directories(port / "tty" / tty);
        const fs::path driver = sys() / "bus" / "usb-serial" / "drivers" / "acme_serial";
        // Both adapters share this folder; create_directories accepts one that is already there,
        // so the second call does no harm. The driver's name in the output, acme_serial, is the
        // last part of the path the link leads to.
        fs::create_directories(driver);
        fs::create_directory_symlink(driver, port / "driver");
        fs::create_directory_symlink(port, port / "tty" / tty / "device");
        fs::create_directory_symlink(port / "tty" / tty, sys() / "class" / "tty" / tty);
        for (const auto& [name, value] :
             {std::pair{"idVendor", vendor}, {"idProduct", product}, {"serial", serial}}) {
            // The values end in a newline as they do in a real sysfs, and the reader has to strip
            // it: the output is expected without it.
            std::ofstream(usb / name) << value << "\n";
        }
        fs::create_symlink(pty, dev() / tty);
    }
    TempDir root_;
    LonePty ptys_[2];
};

TEST_F(TwoAdapters, PortsListsWhatAnyFilterMatchesOrSaysNoneDoes) {
    // A port is listed when at least one filter matches it, and "usb:ffff:", which matches
    // nothing, does not get in the way of "usb::6001". Within one filter all parts must fit the
    // same port: the last row joins the ids of the first adapter with the serial number of the
    // second and gets neither.
    const struct {
        std::vector<std::string> filters;
        std::vector<int> listed;
    } cases[] = {
        {{}, {0, 1}},
        {{"usb:1a2b:"}, {0}},
        {{"usb:ffff:", "usb::6001"}, {1}},
        {{"usb::", "usb:1a2b:3c4d:A1"}, {0, 1}},
        {{"usb:1a2b:3c4d:B2"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.filters));
        std::vector<std::string> args = {"ports"};
        args.insert(args.end(), c.filters.begin(), c.filters.end());
        const Finished text = velmo(args);
        // The same filters run a second time as JSON, so both forms have to list the same ports.
        args.push_back("--json");
        const Finished json = velmo(args);
        EXPECT_EQ(text.exit_code, 0);
        EXPECT_EQ(json.exit_code, 0);
        for (int k = 0; k < 2; ++k) {
            const bool listed = std::find(c.listed.begin(), c.listed.end(), k) != c.listed.end();
            // Both directions are checked: a port the row leaves out must be missing from the
            // output, and a port it names must be there.
            EXPECT_EQ(text.out.find(node(k) + ": driver acme_serial") != std::string::npos, listed)
                << text.out;
            EXPECT_EQ(json.out.find("{\"node\": \"" + node(k) + "\"") != std::string::npos, listed)
                << json.out;
        }
        // Just one row lists nothing, which is why its filter can be spelled out here. The exit
        // code is 0 in that case too.
        if (c.listed.empty()) {
            EXPECT_EQ(text.out, "no serial device matches usb:1a2b:3c4d:B2\n");
            EXPECT_EQ(json.out, "");
        }
    }
    // Several filters that match nothing are joined by "or" in one sentence.
    EXPECT_EQ(velmo({"ports", "usb:ffff:", "usb:eeee:"}).out,
              "no serial device matches usb:ffff: or usb:eeee:\n");
}

TEST_F(TwoAdapters, DoctorExaminesEveryPortASelectorChoosesAndNamesThemWhenANodeIsMissing) {
    const Finished both = velmo({"doctor", "usb::"});
    EXPECT_EQ(both.exit_code, 0) << both.out;
    for (int k = 0; k < 2; ++k) {
        EXPECT_NE(both.out.find(node(k) + ": ok: driver acme_serial"), std::string::npos)
            << both.out;
    }
    const Finished all = velmo({"doctor"});
    EXPECT_EQ(all.exit_code, 0) << all.out;
    // The two outputs are compared as a whole, so the order of the ports has to be the same as
    // well.
    EXPECT_EQ(all.out, both.out) << "without DEVICE, every port";
    // No adapter of this name is set up, so the finding must list the two that exist, in the order
    // of their names.
    const std::string gone = (dev() / "ttyUSB9").string();
    const Finished missing = velmo({"doctor", gone});
    EXPECT_EQ(missing.exit_code, hardware::kExitDeviceGone);
    EXPECT_NE(missing.out.find(gone + ": missing: there is no such node; the serial ports here: " +
                               node(0) + ", " + node(1) + "\n"),
              std::string::npos)
        << missing.out;
}

} // namespace
