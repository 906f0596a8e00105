// SPDX-License-Identifier: MIT
// Which devices a command line names (-D more than once, a pattern, --all),
// each once, and the stable name each device's folder is given, on a small
// tree of nodes and stable names made by the test.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli.hpp"
#include "device_set.hpp"
#include "hardware_line.hpp"

namespace {

namespace fs = std::filesystem;
using velmo::tool::Arguments;
using velmo::tool::DeviceOperand;
using velmo::tool::LineFailure;
using Devices = std::vector<std::string>;

// Builds a throwaway directory tree that stands in for /dev and /sys and asks the tool which
// devices a command line means and what their folders are called. SetUp makes the empty folders, a
// test adds nodes, ports and links through the helpers, and the_one, stable and devices_of pass
// the tree's paths to the functions under test, so the machine's own ports play no part. A node
// made by node() alone is found by name or pattern; --all finds those that port() also lists under
// sys. The last test needs no tree, as it looks at arguments alone.
class DeviceTree : public testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/velmo-device-set-XXXXXX";
        // mkdtemp overwrites the X's in place, so dir has to be a writable array, and it holds the
        // real path only after this call.
        ASSERT_NE(mkdtemp(dir), nullptr);
        root_ = dir;
        dev_ = root_ / "dev";
        by_id_ = dev_ / "serial" / "by-id";
        fs::create_directories(by_id_);
        // Made even when a test adds no port, so --all meets an empty list of ports and not a
        // missing folder.
        fs::create_directories(root_ / "sys" / "class" / "tty");
    }
    // remove_all deletes symlinks without following them, so the looping links some tests leave
    // behind do no harm.
    void TearDown() override { fs::remove_all(root_); }

    // A node in dev/, with a stable name leading to it unless `stable` is empty.
    std::string node(const std::string& name, const std::string& stable = "") const {
        std::ofstream(dev_ / name) << "";
        // The target is relative and resolves from by-id: two steps up from dev/serial/by-id is
        // dev, where the node lies.
        if (!stable.empty()) fs::create_symlink("../../" + name, by_id_ / stable);
        return (dev_ / name).string();
    }
    // A port as sysfs lists it, with its node.
    void port(const std::string& name, const std::string& stable = "") const {
        fs::create_directories(root_ / "sys" / "class" / "tty" / name / "device");
        node(name, stable);
    }
    // A USB adapter's port, its identity where sysfs keeps it.
    void usb_port(const std::string& name, const std::string& vid, const std::string& pid,
                  const std::string& serial, const std::string& stable = "") const {
        port(name, stable);
        const fs::path device = root_ / "sys" / "class" / "tty" / name / "device";
        for (const auto& [file, value] :
             {std::pair{"idVendor", vid}, {"idProduct", pid}, {"serial", serial}}) {
            // The value ends in a newline, as sysfs attributes do; the reader has to drop it for a
            // serial number to compare as whole.
            std::ofstream(device / file) << value << "\n";
        }
    }
    // A port whose device belongs to the bluetooth subsystem: no adapter.
    void bluetooth_port(const std::string& name) const {
        port(name);
        const fs::path subsystem = root_ / "sys" / "class" / "bluetooth";
        fs::create_directories(subsystem);
        fs::create_directory_symlink(subsystem, root_ / "sys" / "class" / "tty" / name / "device" /
                                                    "subsystem");
    }
    std::string the_one(const std::string& device) const {
        return velmo::tool::the_one_device(device, {root_ / "sys", dev_});
    }
    std::string stable(const std::string& device) const {
        return velmo::tool::stable_name(device, by_id_);
    }
    Devices devices_of(const std::vector<std::string>& args) const {
        const Arguments a =
            velmo::tool::parse_device_arguments(args, {{"all", false}}, DeviceOperand::BeforeFiles);
        return velmo::tool::devices_of_the_set(a, {root_ / "sys", dev_});
    }

    fs::path root_;
    fs::path dev_;
    fs::path by_id_;
};

TEST_F(DeviceTree, AStableNameIsTheByIdNameElseTheNodesNameElseHostAndPort) {
    const std::string usb = node("ttyUSB0", "usb-Acme_Lead_A10K3-if00-port0");
    const std::string plain = node("ttyUSB1");
    fs::create_symlink(plain, root_ / "mine");
    // A node with several stable names is named by the smallest, whatever
    // order the folder lists them in.
    const std::string twin = node("ttyUSB2", "usb-Twin_B");
    // Added out of order around usb-Twin_B, so that neither the first link made nor the last one
    // is the expected usb-Twin_A.
    for (const char* more : {"usb-Twin_C", "usb-Twin_A", "usb-Twin_D"}) {
        fs::create_symlink("../../ttyUSB2", by_id_ / more);
    }
    // A link that leads round to itself, among the stable names and outside
    // them, spoils no other name and is named by itself.
    fs::create_symlink("usb-Loop", by_id_ / "usb-Loop");
    fs::create_symlink("loop", root_ / "loop");
    // The names have to serve as folder names. A space, a colon and a control byte each become an
    // underscore, and a leading dot gets one in front. For a network address the scheme and the
    // brackets go and the colons are replaced: [::1]:4001 gives __1 for the host, then _4001. A
    // link outside by-id is followed to its node first, so mine is named ttyUSB1.
    const struct {
        std::string device;
        std::string name;
    } cases[] = {
        {usb, "usb-Acme_Lead_A10K3-if00-port0"},
        {(by_id_ / "usb-Acme_Lead_A10K3-if00-port0").string(), "usb-Acme_Lead_A10K3-if00-port0"},
        {plain, "ttyUSB1"},
        {twin, "usb-Twin_A"},
        {(root_ / "mine").string(), "ttyUSB1"},
        {node("ttyACM0", "usb-Odd Maker:x\x01"), "usb-Odd_Maker_x_"},
        {node(".hidden"), "_.hidden"},
        {(by_id_ / "usb-Loop").string(), "usb-Loop"},
        {(root_ / "loop").string(), "loop"},
        {"tcp://127.0.0.1:4000", "127.0.0.1_4000"},
        {"rfc2217://[::1]:4001", "__1_4001"},
        {"tcp://lab-pi:4000", "lab-pi_4000"},
    };
    for (const auto& c : cases) EXPECT_EQ(stable(c.device), c.name) << c.device;
}

TEST_F(DeviceTree, TwoDevicesOfOneStableNameGetFoldersOfTheirOwn) {
    fs::create_directories(root_ / "a");
    fs::create_directories(root_ / "b");
    // Three separate files share the name 5, here in a and b and below in dev, and none has a
    // by-id link, so all three start from the same stable name. The first keeps it and the later
    // ones count on from 2.
    for (const char* dir : {"a", "b"}) std::ofstream(root_ / dir / "5") << "";
    const Devices names = velmo::tool::folder_names(
        {(root_ / "a" / "5").string(), (root_ / "b" / "5").string(), node("5")}, by_id_);
    EXPECT_EQ(names, (Devices{"5", "5-2", "5-3"}));
}

TEST_F(DeviceTree, NamesPatternsAndEveryPortEachOnceInTheOrderGiven) {
    const std::string zero = node("ttyUSB0");
    const std::string one = node("ttyUSB1");
    fs::create_symlink(one, root_ / "mine");
    const std::string pattern = (dev_ / "ttyUSB*").string();
    // The first name settles the place: one comes first, mine leads to the same node and is
    // dropped, and the pattern yields zero and one, of which only zero is new.
    EXPECT_EQ(devices_of({"-D", one, "-D", (root_ / "mine").string(), "-D", pattern}),
              (Devices{one, zero}))
        << "two names of one node are one device; a pattern comes sorted";
    // Without -D the first operand is taken as the device, here a pattern, and FILE is left out of
    // the devices.
    EXPECT_EQ(devices_of({pattern, "FILE"}), (Devices{zero, one}));
    EXPECT_EQ(devices_of({"-D", "tcp://[::1]:4000", "-D", zero}),
              (Devices{"tcp://[::1]:4000", zero}))
        << "the brackets of an address are no pattern";
    // A link to itself cannot be resolved to a node, so the check for duplicates has to fall back
    // on the text as typed.
    fs::create_symlink("loop", root_ / "loop");
    const std::string loop = (root_ / "loop").string();
    EXPECT_EQ(devices_of({"-D", loop, "-D", zero, "-D", loop}), (Devices{loop, zero}))
        << "a name that leads nowhere is one device by its text";

    port("ttyS4");
    port("ttyUSB2", "usb-Acme_Lead_A10K3-if00-port0");
    // Devices that are named come before those --all adds, even with --all typed first. ttyUSB1 is
    // missing from the result because it is a bare node with no entry under sys.
    EXPECT_EQ(devices_of({"--all", "-D", zero}),
              (Devices{zero, (dev_ / "ttyS4").string(),
                       (by_id_ / "usb-Acme_Lead_A10K3-if00-port0").string()}))
        << "--all names each port by its stable name where it has one";
}

TEST_F(DeviceTree, APatternOfNoDeviceOrNoPortAtAllIsADeviceNotThere) {
    // The second pattern lies in a folder that does not exist; it must end in the same failure as
    // a pattern that finds nothing, not in a filesystem error. For --all the tree simply has no
    // ports.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{(dev_ / "ttyUSB*").string()},
          {(root_ / "gone" / "ttyUSB*").string()},
          {"--all"}}) {
        try {
            devices_of(args);
            ADD_FAILURE() << args[0] << " found a device";
        } catch (const LineFailure& e) {
            EXPECT_EQ(e.problem.failure_class, velmo::hardware::FailureClass::DeviceGone);
            // A pattern's message must quote the pattern itself, while --all has nothing to quote
            // and says that there is no serial device.
            EXPECT_NE(e.problem.message.find(args[0] == "--all" ? "no serial device" : args[0]),
                      std::string::npos)
                << e.problem.message;
        }
    }
}

TEST_F(DeviceTree, AUsbSelectorStandsForThePortsItChooses) {
    // The first two adapters share both ids, and the serial number of one is the beginning of the
    // other's, so that the serial number alone has to tell them apart.
    usb_port("ttyUSB0", "1a2b", "3c4d", "A10K3", "usb-Acme_Lead_A10K3-if00-port0");
    usb_port("ttyUSB1", "1a2b", "3c4d", "A10K33");
    usb_port("ttyACM0", "2f00", "0001", "0042");
    const std::string lead = (by_id_ / "usb-Acme_Lead_A10K3-if00-port0").string();
    const std::string second = (dev_ / "ttyUSB1").string();
    const std::string cradle = (dev_ / "ttyACM0").string();
    const struct {
        std::string selector;
        std::string device;
    } one[] = {
        {"usb:1a2b:3c4d:A10K3", lead},         // whole: wins over A10K33, which holds it
        {"usb:1A2B:3C4D:K33", second},         // a fragment held by one port; hex in any case
        {"usb:2f00:", cradle},                 // one port of that vendor
        {"usb::1:", cradle},                   // leading zeros need not be typed
        {(dev_ / "ttyUSB1").string(), second}, // no selector: as given
    };
    for (const auto& c : one) EXPECT_EQ(the_one(c.selector), c.device) << c.selector;

    try {
        // A10K is part of A10K3 and of A10K33 and equals neither, so no whole number decides.
        // Where one device is wanted this is a usage error that lists both, the first by its
        // stable path and the second by its node.
        the_one("usb:1a2b:3c4d:A10K");
        ADD_FAILURE() << "a fragment of two serial numbers chose one";
    } catch (const velmo::tool::UsageError& e) {
        EXPECT_EQ(std::string(e.what()), "usb:1a2b:3c4d:A10K matches 2 devices: " + lead + ", " +
                                             second +
                                             "; give more of its serial number, or name the one "
                                             "meant");
    }
    // In the last of these the ids fit ttyACM0 and the serial number fits ttyUSB0: all the fields
    // must hold for one and the same port.
    for (const char* none : {"usb:0403:", "usb:1a2b:3c4d:B", "usb:2f00:1:A10K3"}) {
        try {
            the_one(none);
            ADD_FAILURE() << none << " chose a port";
        } catch (const LineFailure& e) {
            EXPECT_EQ(e.problem.failure_class, velmo::hardware::FailureClass::DeviceGone);
            EXPECT_EQ(e.problem.message, std::string("no serial device matches ") + none);
        }
    }
    // A vendor id of five digits does not parse, which is a mistake in the command line and so a
    // UsageError, unlike a good selector that finds no port.
    EXPECT_THROW(the_one("usb:12345:"), velmo::tool::UsageError);
    // The vendor alone fits two ports, which the_one would refuse; a set takes both, in place of
    // the selector and ahead of the device named next.
    EXPECT_EQ(devices_of({"-D", "usb:1a2b:", "-D", cradle}), (Devices{lead, second, cradle}))
        << "in a set a selector stands for every port it chooses";
}

TEST_F(DeviceTree, AllLeavesOutPortsThatAreNoSerialAdapterUnlessNamed) {
    port("ttyS0");
    // The two ports have unlike names, so leaving out one prefix would not be enough; what they
    // share is the link to the bluetooth subsystem. ttyS0 has no USB ids either and still counts.
    bluetooth_port("rfcomm7");
    bluetooth_port("ttyBT0");
    const std::string uart = (dev_ / "ttyS0").string();
    const std::string link = (dev_ / "ttyBT0").string();
    EXPECT_EQ(devices_of({"--all"}), (Devices{uart}));
    // Naming the port brings it back, and it stands first as a named device does.
    EXPECT_EQ(devices_of({"--all", "-D", link}), (Devices{link, uart}));
}

TEST(DeviceSet, OnlySeveralDevicesAPatternOrAllMakeASet) {
    // A set is told from the text of the arguments: one plain device is none, while a second -D, a
    // * or ? in a path, or --all makes one, however many ports there are. Brackets in a network
    // address and a ? in a selector do not count as a pattern.
    const struct {
        std::vector<std::string> args;
        bool set;
        std::vector<std::string> files;
    } cases[] = {
        {{"/dev/ttyUSB0", "A.txt"}, false, {"A.txt"}},
        {{"-D", "/dev/ttyUSB0", "A.txt"}, false, {"A.txt"}},
        {{"-D", "/dev/ttyUSB0", "-D", "/dev/ttyUSB1", "A.txt"}, true, {"A.txt"}},
        {{"/dev/ttyUSB?", "A.txt"}, true, {"A.txt"}},
        {{"-D", "/dev/serial/by-id/*", "A.txt"}, true, {"A.txt"}},
        {{"--all", "A.txt", "B.txt"}, true, {"A.txt", "B.txt"}},
        {{"rfc2217://[::1]:4000", "A.txt"}, false, {"A.txt"}},
        {{"usb:1a2b:3c4d:A1?", "A.txt"}, false, {"A.txt"}}, // a selector is no pattern
    };
    for (const auto& c : cases) {
        const Arguments a = velmo::tool::parse_device_arguments(c.args, {{"all", false}},
                                                                DeviceOperand::BeforeFiles);
        EXPECT_EQ(velmo::tool::names_a_set(a), c.set) << testing::PrintToString(c.args);
        // With -D or --all given, the first operand is already a file; otherwise it is the device
        // and the files begin after it. So --all A.txt B.txt leaves two files, and /dev/ttyUSB0
        // A.txt leaves one.
        EXPECT_EQ(velmo::tool::operands_after_the_devices(a), c.files)
            << testing::PrintToString(c.args);
    }
}

} // namespace
