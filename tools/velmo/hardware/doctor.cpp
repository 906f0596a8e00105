// SPDX-License-Identifier: MIT
// velmo doctor: the checks of a node, each giving a finding.
#include "hardware/doctor.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>

#include "hardware/port_lock.hpp"

namespace velmo::hardware {

namespace fs = std::filesystem;

namespace {

// ---- Findings ------------------------------------------------------------------

Finding ok(const std::string& subject, const std::string& text) {
    return {subject, std::nullopt, false, text};
}

// Sets no failure class, as ok() does not either, so neither of them changes what exit_code_of()
// returns.
Finding note(const std::string& subject, const std::string& text) {
    return {subject, std::nullopt, true, text};
}

Finding failure(const std::string& subject, FailureClass failure_class, const std::string& text) {
    return {subject, failure_class, false, text};
}

// The tag that to_line() prints for a failure. The return after the switch serves a value that is
// none of the enumerators.
const char* failure_word(FailureClass failure_class) {
    switch (failure_class) {
    case FailureClass::DeviceGone:
        return "missing";
    case FailureClass::NotSerial:
        return "not serial";
    case FailureClass::PermissionDenied:
        return "permission";
    case FailureClass::Busy:
        return "busy";
    case FailureClass::NoAnswer:
        return "no answer";
    }
    return "failure";
}

// Worse first: nothing else can be told of a node that is missing.
int rank(FailureClass failure_class) {
    // The numbers only order the classes against each other in exit_code_of(); the exit codes
    // themselves come from exit_code(). With one permission finding (2) and one busy finding (1),
    // the permission one decides.
    switch (failure_class) {
    case FailureClass::DeviceGone:
        return 4;
    case FailureClass::NotSerial:
        return 3;
    case FailureClass::PermissionDenied:
        return 2;
    case FailureClass::Busy:
        return 1;
    case FailureClass::NoAnswer:
        return 0;
    }
    return 0;
}

// ---- Names ------------------------------------------------------------------

std::string groups_text(const std::vector<gid_t>& groups) {
    std::string text;
    for (const gid_t gid : groups) {
        const std::string name = group_name(gid);
        // The search takes in the space before and the comma after, so that only a whole name
        // counts as a repeat: with " dialout," in the text, a group named "out" is still added.
        // Repeats do come, since the effective group can also stand among the supplementary ones.
        if (text.find(" " + name + ",") != std::string::npos) continue;
        text += " " + name + ",";
    }
    // Takes off the last comma: groups named dialout, video and again dialout give " dialout,
    // video". The leading space stays, because permission_finding() joins the text directly to
    // "has the groups".
    if (!text.empty()) text.pop_back();
    return text.empty() ? " none" : text;
}

// Reads st_rdev, the device the node stands for, and not st_dev, the file system that holds the
// node. Major 188 and minor 0 give "188:0".
std::string device_numbers(const struct stat& st) {
    return std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
}

// examine_node() calls this only after it has ruled out a character device, so that type has no
// line here and would come out as "no device".
std::string file_type(const struct stat& st) {
    if (S_ISREG(st.st_mode)) return "a regular file";
    if (S_ISDIR(st.st_mode)) return "a directory";
    if (S_ISBLK(st.st_mode)) return "a block device";
    if (S_ISFIFO(st.st_mode)) return "a named pipe";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    return "no device";
}

std::string names_of(const std::vector<SerialPort>& ports) {
    std::string text;
    for (const SerialPort& port : ports) text += (text.empty() ? "" : ", ") + port.node;
    return text;
}

const char* const kFindPorts = "`velmo ports` lists the serial devices of this machine";

// ---- The checks ---------------------------------------------------------------

Finding missing(const std::string& node, int error, const std::vector<SerialPort>& ports) {
    // Any error but ENOENT, such as EACCES on a folder of the path, does not prove that the node
    // is absent. The text then gives the system's reason instead of listing other ports, though
    // the class is the same.
    if (error != ENOENT) {
        return failure(node, FailureClass::DeviceGone,
                       "cannot look at the node: " + std::string(std::strerror(error)));
    }
    const std::string there = ports.empty() ? "this machine has no serial ports; is the adapter "
                                              "plugged in?"
                                            : "the serial ports here: " + names_of(ports);
    return failure(node, FailureClass::DeviceGone, "there is no such node; " + there);
}

Finding driver_finding(const std::string& node, const SerialPort* port) {
    // A null `port` is an ordinary case, not an error: a pseudo-terminal has no entry. The lines
    // below dereference `port` and rely on this return.
    if (port == nullptr) {
        return note(node, "sysfs lists no serial port for it (a pseudo-terminal, or a node "
                          "outside the device folder)");
    }
    std::string text =
        port->driver.empty() ? "sysfs names no driver for it" : "driver " + port->driver;
    if (port->is_usb()) {
        text += ", USB " + port->vendor_id + ":" + port->product_id;
        for (const std::string* part : {&port->manufacturer, &port->product}) {
            // Either text can be empty; skipping it keeps a bare ", " out of the finding.
            if (!part->empty()) text += ", " + *part;
        }
        if (!port->serial.empty()) text += ", serial " + port->serial;
    }
    // Tested before the driver, so a port that is no adapter gets a note even when a driver is
    // bound to it.
    if (!is_serial_adapter(*port)) {
        return note(node, text + "; not a serial adapter (" + port->not_an_adapter +
                              "): --all leaves it out unless it is named");
    }
    // Without a driver name there is nothing to confirm, hence a note and not an ok.
    return port->driver.empty() ? note(node, text) : ok(node, text);
}

bool has_access(const std::string& node) {
    // AT_EACCESS judges by the effective user and groups, as an open() by this process would be
    // judged, where the plain call takes the real ones. Both rights are asked for at once, so a
    // node that may only be read gives false.
    return faccessat(AT_FDCWD, node.c_str(), R_OK | W_OK, AT_EACCESS) == 0;
}

// Call it only when has_access() said yes: it explains a right that exists and does not test for
// one. The cases are tried in turn and the last is reached by elimination. For a node of root and
// dialout with mode 660, a member of dialout gets "through its group dialout"; a user who is
// neither owner nor member falls through to the access control list.
std::string way_in(const struct stat& st, const Opener& who) {
    if (who.uid == 0) return "as root";
    if (st.st_uid == who.uid) return "as its owner";
    if (std::find(who.groups.begin(), who.groups.end(), st.st_gid) != who.groups.end() &&
        (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP)) {
        return "through its group " + group_name(st.st_gid);
    }
    if ((st.st_mode & (S_IROTH | S_IWOTH)) == (S_IROTH | S_IWOTH)) return "as everyone may";
    return "through its access control list";
}

// The verdict comes from has_access(), which judges this process, while `who` supplies the names
// and groups for the text. The two agree only if `who` describes the process that runs the check.
Finding permission_finding(const std::string& node, const struct stat& st, const Opener& who) {
    const std::string facts = "owner " + user_name(st.st_uid) + ", group " + group_name(st.st_gid) +
                              ", mode " + mode_text(st.st_mode) + "; user " + who.name +
                              " has the groups" + groups_text(who.groups);
    if (has_access(node))
        return ok(node, "user " + who.name + " may read and write it " + way_in(st, who) + " (" +
                            facts + ")");
    return failure(node, FailureClass::PermissionDenied,
                   "user " + who.name + " may not read and write it (" + facts +
                       "): " + permission_hint(node, st, who, installed_rule_example()));
}

// The users an access control list (its extended attribute, as the kernel
// keeps it: a version, then tag, permissions and id per entry) gives read
// and write.
constexpr uint32_t kAclVersion = 2;
// The tag of an entry for a user named by id. The owner's own entry has another tag, so the owner
// is not listed by acl_users().
constexpr uint16_t kAclUser = 0x02;
// The read and write bits together; the test in acl_users() wants both, so an entry with read
// alone (4) does not count.
constexpr uint16_t kAclReadWrite = 0x06;
// Mirrors one entry of the attribute byte for byte: 2 + 2 + 4 bytes without padding. acl_users()
// copies raw bytes into it and steps by its size, so the order and width of the fields must not
// change.
struct AclEntry {
    uint16_t tag;
    uint16_t perm;
    uint32_t id;
};

// The two empty results differ: nullopt means that no list could be read, an empty vector that
// there is a list but no named user has both rights in it. acl_finding() stays silent for the
// first and still writes a note for the second.
std::optional<std::vector<uid_t>> acl_users(const std::string& node) {
    std::vector<char> buffer(1024);
    const ssize_t size =
        getxattr(node.c_str(), "system.posix_acl_access", buffer.data(), buffer.size());
    // getxattr() returns -1 when there is no such attribute. The cast keeps the comparison signed;
    // against an unsigned 4, that -1 would turn into a huge number and pass.
    if (size < static_cast<ssize_t>(sizeof(uint32_t))) return std::nullopt;
    uint32_t version = 0;
    std::memcpy(&version, buffer.data(), sizeof version);
    if (version != kAclVersion) return std::nullopt;
    std::vector<uid_t> users;
    // Starts behind the version and stops when less than a whole entry is left. An attribute of 44
    // bytes holds five entries, at 4, 12, 20, 28 and 36; at 44 the loop ends.
    for (std::size_t at = sizeof version; at + sizeof(AclEntry) <= static_cast<std::size_t>(size);
         at += sizeof(AclEntry)) {
        AclEntry entry{};
        // Copied rather than read through a cast pointer, because the buffer is one of plain chars
        // and promises an AclEntry neither its type nor its alignment.
        std::memcpy(&entry, buffer.data() + at, sizeof entry);
        if (entry.tag == kAclUser && (entry.perm & kAclReadWrite) == kAclReadWrite) {
            users.push_back(entry.id);
        }
    }
    return users;
}

std::optional<Finding> acl_finding(const std::string& node) {
    const std::optional<std::vector<uid_t>> users = acl_users(node);
    if (!users) return std::nullopt;
    std::string names;
    for (const uid_t uid : *users) names += (names.empty() ? "" : ", ") + user_name(uid);
    return note(node, "it carries an access control list (getfacl " + node + ")" +
                          (names.empty() ? "" : " that lets " + names + " read and write it"));
}

Finding uaccess_finding(const std::string& node, const struct stat& st,
                        const DoctorPlaces& places) {
    // Entries for character devices are named "c" and the device numbers, so device 188:0 has the
    // entry "c188:0".
    const fs::path entry = places.udev_data / ("c" + device_numbers(st));
    std::ifstream in(entry);
    if (!in) {
        // Without an entry the tag is neither confirmed nor denied, so this is a note of its own
        // and not the "did not tag it" below.
        return note(node, "whether udev tagged it uaccess is unknown (no readable entry " +
                              entry.string() + " in udev's database)");
    }
    for (std::string line; std::getline(in, line);) {
        // Whole lines are compared, so a longer tag that merely begins with "uaccess" does not
        // match. Either of the two tag lines is enough.
        if (line == "G:uaccess" || line == "Q:uaccess") {
            return ok(node, "udev tagged it uaccess: the user logged in at the machine's seat "
                            "may open it");
        }
    }
    return note(node, "udev did not tag it uaccess, so no user gets it by logging in at the "
                      "seat (the velmo package's udev rule tags USB serial adapters)");
}

std::string process_name(const fs::path& proc, const std::string& pid) {
    std::ifstream in(proc / pid / "comm");
    std::string name;
    // If the process has ended meanwhile, the file does not open and the name stays empty;
    // holders() then gives the process id alone.
    std::getline(in, name);
    return name;
}

// Two character nodes are the same when they stand for the same device, even if they are separate
// files in different folders; comparing inodes would miss that. Other files are compared by file
// system and inode.
bool same_node(const struct stat& a, const struct stat& b) {
    if (S_ISCHR(a.st_mode) && S_ISCHR(b.st_mode)) return a.st_rdev == b.st_rdev;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool holds_open(const fs::path& fds, const struct stat& node) {
    std::error_code error;
    // With the error code, a folder that cannot be opened gives an empty loop instead of an
    // exception. A process whose descriptors this user may not list therefore counts as not
    // holding the node.
    for (const fs::directory_entry& fd : fs::directory_iterator(fds, error)) {
        struct stat st {};
        // stat() follows each link in the folder to the open file itself. A descriptor that is
        // closed in the meantime makes it fail and is passed over.
        if (stat(fd.path().c_str(), &st) == 0 && same_node(st, node)) return true;
    }
    return false;
}

// Every other process that has the node open: "process PID (NAME)".
std::vector<std::string> holders(const struct stat& node, const fs::path& proc) {
    std::vector<std::string> found;
    const std::string self = std::to_string(getpid());
    std::error_code error;
    for (const fs::directory_entry& process : fs::directory_iterator(proc, error)) {
        const std::string pid = process.path().filename().string();
        // This process has to be left out, because examine_node() has the node open itself while
        // this runs and would otherwise report itself as a holder. The digit test passes over
        // entries of /proc that are not processes.
        if (pid == self || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        if (!holds_open(process.path() / "fd", node)) continue;
        const std::string name = process_name(proc, pid);
        found.push_back("process " + pid + (name.empty() ? "" : " (" + name + ")"));
    }
    return found;
}

// Gathers two kinds of evidence: the holder of the port lock, and the processes with an open
// descriptor. An empty result is what lets examine_node() go on to try the line settings.
std::vector<Finding> busy_findings(const std::string& node, const struct stat& st,
                                   const DoctorPlaces& places) {
    std::vector<Finding> found;
    const std::string locker = flock_holder_of(st, places.proc / "locks");
    if (!locker.empty()) {
        found.push_back(failure(node, FailureClass::Busy,
                                "held by " + locker +
                                    " through velmo's port lock; wait for its transfer to end, "
                                    "or stop it"));
    }
    for (const std::string& holder : holders(st, places.proc)) {
        // The process that has the lock normally has the node open as well. When its text begins
        // that of the lock holder it has been reported above and is not reported a second time.
        if (locker.starts_with(holder)) continue;
        found.push_back(failure(node, FailureClass::Busy,
                                "open in " + holder +
                                    ", which may read the device's bytes; close that program, "
                                    "or stop it"));
    }
    return found;
}

// The line as the library sets it: 9600 baud, 8 data bits, no parity, 2 stop
// bits, receiver on, modem lines ignored (and so no hardware flow control),
// no input, output or line processing.
termios protocol_settings() {
    // Starts from zeros, so that a flag not named below is off whatever the line had before. The
    // speed is set through B9600 among the control flags, where Linux keeps it.
    termios t{};
    t.c_iflag = IGNPAR;
    t.c_cflag = B9600 | CS8 | CSTOPB | CREAD | CLOCAL;
    return t;
}

const char* const kProtocolLine = "9600 8N2";

// "9600 8N2", with ", RTS/CTS" when hardware flow control is on.
std::string settings_text(const termios& t) {
    // Only whether the speed is 9600 is told, not which other speed it is. A line at another speed
    // with 7 data bits, even parity and 1 stop bit gives "not 9600 baud, 7E1".
    const speed_t speed = cfgetospeed(&t);
    std::string text = speed == B9600 ? "9600" : "not 9600 baud,";
    const tcflag_t size = t.c_cflag & CSIZE;
    text += size == CS8 ? " 8" : size == CS7 ? " 7" : size == CS6 ? " 6" : " 5";
    text += (t.c_cflag & PARENB) != 0 ? ((t.c_cflag & PARODD) != 0 ? "O" : "E") : "N";
    text += (t.c_cflag & CSTOPB) != 0 ? "2" : "1";
    if ((t.c_cflag & CRTSCTS) != 0) text += ", RTS/CTS";
    return text;
}

// Tries the settings on the live line, so it must run only while no other process uses the node,
// and only on a descriptor that not_a_terminal() has passed. examine_node() sees to both.
Finding line_finding(const std::string& node, int fd) {
    termios before{};
    tcgetattr(fd, &before);
    const termios wanted = protocol_settings();
    if (tcsetattr(fd, TCSANOW, &wanted) != 0) {
        return failure(node, FailureClass::NotSerial,
                       "its driver refuses " + std::string(kProtocolLine) + " (" +
                           std::string(std::strerror(errno)) +
                           "); the device cannot carry this protocol's line");
    }
    termios after{};
    // Success of tcsetattr() is not enough: it reports success if any one of the requested changes
    // was made. Reading the settings back shows which of them the driver kept.
    const bool read_back = tcgetattr(fd, &after) == 0;
    // Put back before the result is judged, so that both outcomes below leave the line as it was
    // found.
    tcsetattr(fd, TCSANOW, &before);
    // The comparison covers what settings_text() spells out: speed, data bits, parity, stop bits
    // and hardware flow control. A driver that keeps RTS/CTS on gives "9600 8N2, RTS/CTS" and
    // fails here.
    if (!read_back || settings_text(after) != kProtocolLine) {
        return failure(node, FailureClass::NotSerial,
                       "set to " + std::string(kProtocolLine) + ", the line reads back " +
                           (read_back ? settings_text(after) : "nothing") +
                           "; its driver does not keep the settings this protocol needs");
    }
    return ok(node, "set to " + std::string(kProtocolLine) + ", the line reads back " +
                        kProtocolLine + " (its settings were put back)");
}

// A descriptor of the node, opened as the tool opens it; closed with it.
class OpenedNode {
  public:
    // O_NONBLOCK keeps open() from waiting for a carrier on the modem lines, and O_NOCTTY keeps
    // the port from becoming the controlling terminal of this process. A failed open does not
    // throw; it leaves fd() negative and the reason in error().
    explicit OpenedNode(const std::string& node)
        : fd_(open(node.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)),
          error_(fd_ < 0 ? errno : 0) {}
    ~OpenedNode() {
        if (fd_ >= 0) close(fd_);
    }
    // A copy would close the same descriptor number a second time, by when it may belong to
    // another file.
    OpenedNode(const OpenedNode&) = delete;
    OpenedNode& operator=(const OpenedNode&) = delete;
    int fd() const { return fd_; }
    int error() const { return error_; }

  private:
    // Must stay declared before error_: members are initialised in this order, and error_ needs
    // both fd_ and the errno that open() has just set.
    int fd_;
    int error_;
};

// Why the node does not open, unless the permission check told it already.
std::optional<Finding> open_failure(const std::string& node, int error) {
    // permission_finding() has already reported the refusal with its hint, so a second failure
    // would only repeat it.
    if (error == EACCES || error == EPERM) return std::nullopt;
    if (error == EBUSY) {
        return failure(node, FailureClass::Busy,
                       "another program opened it for itself alone (EBUSY); close that program");
    }
    return failure(node, FailureClass::DeviceGone,
                   "no device answers when it is opened (" + std::string(std::strerror(error)) +
                       "); plug the adapter in again");
}

std::optional<Finding> not_a_terminal(const std::string& node, int fd) {
    termios t{};
    // tcgetattr() works only on terminals, so its success is the whole test; a character device
    // like /dev/null fails it.
    if (tcgetattr(fd, &t) == 0) return std::nullopt;
    return failure(node, FailureClass::NotSerial,
                   "it opens, but is no terminal (tcgetattr: " + std::string(std::strerror(errno)) +
                       "); give the node of a serial port, " + kFindPorts);
}

} // namespace

std::string to_line(const Finding& finding) {
    // The failure class is looked at first, so it decides the tag even if `note` were set as well.
    const std::string tag = finding.failure ? failure_word(*finding.failure)
                            : finding.note  ? "note"
                                            : "ok";
    return finding.subject + ": " + tag + ": " + finding.text;
}

std::vector<Finding> examine_node(const std::string& node, const SerialPort* port,
                                  const std::vector<SerialPort>& ports, const Opener& who,
                                  const DoctorPlaces& places) {
    struct stat st {};
    // stat() follows links, so a stable name under /dev/serial/by-id is examined as the node it
    // leads to. Without a node, or with one of the wrong type, no later check makes sense and a
    // single finding is returned.
    if (stat(node.c_str(), &st) != 0) return {missing(node, errno, ports)};
    if (!S_ISCHR(st.st_mode)) {
        return {failure(node, FailureClass::NotSerial,
                        "it is " + file_type(st) +
                            ", not a character device; give the node of a serial port, " +
                            kFindPorts)};
    }
    std::vector<Finding> found;
    found.push_back(driver_finding(node, port));
    found.push_back(permission_finding(node, st, who));
    if (std::optional<Finding> acl = acl_finding(node)) found.push_back(*acl);
    found.push_back(uaccess_finding(node, st, places));
    // Opened only after the checks above, which need no descriptor and so also report on a node
    // that this user may not open. It stays open until the function returns, on whichever path.
    const OpenedNode opened(node);
    if (opened.fd() >= 0) {
        if (std::optional<Finding> no_tty = not_a_terminal(node, opened.fd())) {
            found.push_back(*no_tty);
            return found;
        }
    }
    // Asked even when the open failed, since a process found here can explain the refusal.
    const std::vector<Finding> busy = busy_findings(node, st, places);
    found.insert(found.end(), busy.begin(), busy.end());
    if (opened.fd() < 0) {
        if (std::optional<Finding> refused = open_failure(node, opened.error())) {
            found.push_back(*refused);
        }
    } else if (!busy.empty()) {
        // Changing speed or framing under a running transfer would garble it, so the settings are
        // left alone as soon as one holder is known.
        found.push_back(note(node, "its line settings were not tried while another process "
                                   "holds it"));
    } else {
        found.push_back(line_finding(node, opened.fd()));
    }
    return found;
}

std::vector<Finding> examine_udev_rules(const DoctorPlaces& places) {
    const std::string subject = "udev";
    // The first folder that has an entry of this name settles the result, and every path below
    // returns. The folders must therefore be given in udev's order of precedence.
    for (const fs::path& folder : places.rule_folders) {
        const fs::path rule = folder / kUdevRuleName;
        std::error_code error;
        // symlink_status() looks at the link itself, so a link that leads nowhere still counts as
        // an entry here and is dealt with below, instead of being passed over in favour of a later
        // folder.
        if (!fs::exists(fs::symlink_status(rule, error))) continue;
        // udev is told to ignore a rule in two ways, by a link to /dev/null or by an empty file,
        // and both count as masked.
        const bool masked = fs::weakly_canonical(rule, error) == "/dev/null" ||
                            (fs::is_regular_file(rule, error) && fs::file_size(rule, error) == 0);
        if (masked) {
            return {note(subject, "the velmo rule is masked by " + rule.string() +
                                      ": USB serial adapters are not tagged uaccess (remove it "
                                      "to have the rule again)")};
        }
        // exists() follows the link, so after the test above it is false only for a link whose
        // target is missing.
        if (!fs::exists(rule, error)) {
            return {note(subject, "the velmo rule " + rule.string() + " is a link to " +
                                      fs::read_symlink(rule, error).string() +
                                      ", which is not there: udev reads no rule from it")};
        }
        return {ok(subject, "the velmo rule " + rule.string() +
                                " tags USB serial adapters uaccess: the user logged in at the "
                                "seat may open them")};
    }
    return {note(subject, std::string("the velmo rule ") + kUdevRuleName +
                              " is not installed (the velmo package installs it); without it "
                              "only the node's owner and group may open an adapter")};
}

int exit_code_of(const std::vector<Finding>& findings) {
    std::optional<FailureClass> worst;
    for (const Finding& finding : findings) {
        // Notes and confirmations have no class and are passed over. The comparison is strict, so
        // of two findings of equal rank the first stays, which gives the same exit code.
        if (finding.failure && (!worst || rank(*finding.failure) > rank(*worst))) {
            worst = finding.failure;
        }
    }
    return worst ? exit_code(*worst) : 0;
}

} // namespace velmo::hardware
