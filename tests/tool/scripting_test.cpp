// SPDX-License-Identifier: MIT
// Output for scripts: `velmo ports --json` and `velmo info --json`, one JSON
// object per line, and the texts a device reports shown escaped in the
// plain listing.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "process.hpp"
#include "records.hpp"
#include "tool_rig.hpp"

namespace {

using namespace velmo::test;
namespace fs = std::filesystem;
namespace rec = velmo::test::records;

// Makes the parent directories first, so a caller can name a file deep in a tree that does not
// exist yet. The stream is a temporary, so the file is closed when the statement ends. An empty
// text still gives a file of one newline.
void write_text(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text << "\n";
}

// A sysfs and a /dev with a USB adapter whose manufacturer string would
// clear the screen, and a UART with no details.
class PortTree : public testing::Test {
  protected:
    void SetUp() override {
        const fs::path sys = sysfs();
        // The USB attributes lie in `1-1`, two levels above the `ttyUSB0` directory that the class
        // link below points to (`1-1/1-1:1.0/ttyUSB0`). The expected vendor and product therefore
        // show only if the tool goes up from the link's target.
        const fs::path usb = sys / "devices/usb1/1-1";
        for (const auto& [name, value] : {std::pair{"idVendor", "0403"},
                                          {"idProduct", "6001"},
                                          {"manufacturer", "Evil\x1b[2J"},
                                          {"product", "FT232R"},
                                          {"serial", "A1"}}) {
            write_text(usb / name, value);
        }
        const fs::path tty = usb / "1-1:1.0/ttyUSB0";
        fs::create_directories(tty);
        fs::create_directories(sys / "bus/usb-serial/drivers/ftdi_sio");
        fs::create_directory_symlink(sys / "bus/usb-serial/drivers/ftdi_sio", tty / "driver");
        fs::create_directories(sys / "class/tty/ttyUSB0");
        fs::create_directory_symlink(tty, sys / "class/tty/ttyUSB0/device");
        // This target gets neither USB attributes nor a `driver` link, which is what makes ttyS0
        // `no details` in the plain listing and gives it an empty driver and a null `usb` in JSON.
        fs::create_directories(sys / "devices/platform/serial8250");
        fs::create_directories(sys / "class/tty/ttyS0");
        fs::create_directory_symlink(sys / "devices/platform/serial8250",
                                     sys / "class/tty/ttyS0/device");
        write_text(dev() / "ttyUSB0", "");
        write_text(dev() / "ttyS0", "");
        fs::create_directories(dev() / "serial/by-id");
        fs::create_symlink(dev() / "ttyUSB0", dev() / "serial/by-id/usb-Evil-if00");
    }
    fs::path sysfs() const { return fs::path(root_.path()) / "sys"; }
    fs::path dev() const { return fs::path(root_.path()) / "dev"; }
    Finished ports(std::vector<std::string> more = {}) const {
        // Both roots are redirected into the temporary tree, so the result does not depend on the
        // serial ports of the machine that runs the test.
        std::vector<std::string> args = {"ports", "--sysfs", sysfs().string(), "--dev",
                                         dev().string()};
        args.insert(args.end(), more.begin(), more.end());
        return run(tool(args));
    }
    TempDir root_;
};

TEST_F(PortTree, PortsListsTheTextsOfADeviceEscaped) {
    const Finished f = ports();
    EXPECT_EQ(f.exit_code, 0) << f.err;
    const std::string d = dev().string();
    // Exact equality pins the order of the ports as well as the escape: the expected text holds a
    // backslash, x, 1 and b as four printable characters, so a raw escape byte in the output would
    // fail.
    EXPECT_EQ(f.out, d + "/ttyS0: no details\n" + d +
                         "/ttyUSB0: driver ftdi_sio, USB 0403:6001, Evil\\x1b[2J, FT232R, "
                         "serial A1\n    " +
                         d + "/serial/by-id/usb-Evil-if00\n");
}

TEST_F(PortTree, PortsAsJsonIsOneObjectPerDevice) {
    const Finished f = ports({"--json"});
    EXPECT_EQ(f.exit_code, 0) << f.err;
    const std::string d = dev().string();
    // Details that are absent keep their keys, with an empty string, an empty list or null, so
    // both lines have the same top-level keys and a script need not test for a missing one.
    EXPECT_EQ(f.out, "{\"node\": \"" + d +
                         "/ttyS0\", \"name\": \"ttyS0\", \"driver\": \"\", \"usb\": null, "
                         "\"by_id\": [], \"serial_adapter\": true, \"not_an_adapter\": null}\n"
                         "{\"node\": \"" +
                         d +
                         "/ttyUSB0\", \"name\": \"ttyUSB0\", \"driver\": \"ftdi_sio\", \"usb\": "
                         "{\"vendor_id\": \"0403\", \"product_id\": \"6001\", \"manufacturer\": "
                         "\"Evil\\u001b[2J\", \"product\": \"FT232R\", \"serial\": \"A1\"}, "
                         "\"by_id\": [\"" +
                         d +
                         "/serial/by-id/usb-Evil-if00\"], \"serial_adapter\": true, "
                         "\"not_an_adapter\": null}\n");
}

TEST(Ports, AsJsonWithoutDevicesPrintsNothing) {
    TempDir empty;
    // One empty directory serves as both roots. Finding no ports counts as success, and a script
    // reads zero lines, not an empty array.
    const Finished f =
        run(tool({"ports", "--json", "--sysfs", empty.path(), "--dev", empty.path()}));
    EXPECT_EQ(f.exit_code, 0) << f.err;
    EXPECT_EQ(f.out, "");
}

TEST(Info, ShowsTheNumberOfAValueAndEveryFieldAsJson) {
    TempDir work;
    write_bytes(work / "X.val", rec::bytes(rec::value("X", 42)));
    write_bytes(work / "T.txt", rec::bytes(rec::text("T", {'h', 'i'})));
    const Finished text = run(tool({"info", work / "X.val"}));
    EXPECT_EQ(text.exit_code, 0) << text.err;
    EXPECT_NE(text.out.find("  payload   14 bytes\n  value     42\n  header    49 bytes:"),
              std::string::npos)
        << text.out;

    const Finished json = run(tool({"info", "--json", work / "X.val", work / "T.txt"}));
    EXPECT_EQ(json.exit_code, 0) << json.err;
    // Both expected lines stop after the first 10 bytes of the header (20 hex digits), so they are
    // compared as beginnings and the rest of the header is left open.
    const std::string value_line = "{\"file\": \"" + (work / "X.val") +
                                   "\", \"kind\": \"VAL/VM\", \"format\": 8, \"datatype\": 13, "
                                   "\"name\": \"X\", \"length\": 14, \"value\": 42, \"header\": "
                                   "\"56414c00564d00010001";
    const std::string text_line = "{\"file\": \"" + (work / "T.txt") +
                                  "\", \"kind\": \"TXT/PG\", \"format\": 6, \"datatype\": 8, "
                                  "\"name\": \"T\", \"length\": 2, \"value\": null, \"header\": "
                                  "\"54585400504700000004";
    EXPECT_EQ(json.out.rfind(value_line, 0), 0u) << json.out;
    // The match starts with the closing quote and brace of the first object, so the second must
    // follow directly on it, in the order of the arguments.
    EXPECT_NE(json.out.find("\"}\n" + text_line), std::string::npos) << json.out;
    EXPECT_EQ(json.out.back(), '\n');
    EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 2);
}

} // namespace
