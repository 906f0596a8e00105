// SPDX-License-Identifier: MIT
// Port listing from a fake sysfs tree laid out as the kernel lays it out:
// class/tty entries are links into devices/, with `device` and `driver` links.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hardware/ports.hpp"
#include "process.hpp"

namespace fs = std::filesystem;
using velmo::hardware::describe_ports;
using velmo::hardware::list_serial_ports;
using velmo::hardware::PortRoots;

namespace {

class FakeMachine : public testing::Test {
  protected:
    void SetUp() override {
        roots_.sysfs = root_ / "sys";
        roots_.dev = root_ / "dev";
        fs::create_directories(roots_.sysfs / "class" / "tty");
        fs::create_directories(roots_.dev / "serial" / "by-id");
    }

    void attribute(const fs::path& dir, const std::string& name, const std::string& value) {
        fs::create_directories(dir);
        std::ofstream(dir / name) << value << "\n";
    }
    // A driver directory under bus/, and a `driver` link to it from `device`.
    void driver(const fs::path& device, const std::string& bus, const std::string& name) {
        const fs::path drv = roots_.sysfs / "bus" / bus / "drivers" / name;
        fs::create_directories(drv);
        fs::create_directory_symlink(fs::relative(drv, device), device / "driver");
    }
    // class/tty/NAME -> DEVICE/tty/NAME, whose `device` links back to DEVICE.
    void tty(const std::string& name, const fs::path& device) {
        const fs::path entry = device / "tty" / name;
        fs::create_directories(entry);
        fs::create_directory_symlink("../../../" + device.filename().string(), entry / "device");
        fs::create_directory_symlink(fs::relative(entry, roots_.sysfs / "class" / "tty"),
                                     roots_.sysfs / "class" / "tty" / name);
        std::ofstream(roots_.dev / name) << "";
    }
    // DEVICE, with a `driver` link to bus/BUS/drivers/DRIVER, and the tty NAME on it.
    void port(const std::string& name, const fs::path& device, const std::string& bus,
              const std::string& driver_name) {
        fs::create_directories(device);
        driver(device, bus, driver_name);
        tty(name, device);
    }
    // A USB-serial converter's tty NAME, on its port below interface 1.0 of the
    // USB device `usb`.
    void converter_port(const std::string& name, const fs::path& usb,
                        const std::string& driver_name) {
        port(name, usb / (usb.filename().string() + ":1.0") / name, "usb-serial", driver_name);
    }
    // A virtual tty: no device behind it.
    void virtual_tty(const std::string& name) {
        fs::create_directories(roots_.sysfs / "devices" / "virtual" / "tty" / name);
        fs::create_directory_symlink("../../devices/virtual/tty/" + name,
                                     roots_.sysfs / "class" / "tty" / name);
    }
    void usb_device(const fs::path& dir, const std::string& vid, const std::string& pid,
                    const std::string& maker, const std::string& product,
                    const std::string& serial) {
        attribute(dir, "idVendor", vid);
        attribute(dir, "idProduct", pid);
        attribute(dir, "manufacturer", maker);
        attribute(dir, "product", product);
        if (!serial.empty()) attribute(dir, "serial", serial);
    }
    void stable_name(const std::string& link, const std::string& name) {
        fs::create_symlink("../../" + name, roots_.dev / "serial" / "by-id" / link);
    }

    const velmo::test::TempDir scratch_;
    const fs::path root_ = scratch_.path();
    PortRoots roots_;
};

TEST_F(FakeMachine, ListsUsbAdaptersAndUartsWithTheirDetails) {
    const fs::path usb = roots_.sysfs / "devices" / "pci0000:00" / "usb1";
    // A USB-serial converter: the tty's device is the converter's port,
    // below the interface, below the USB device.
    usb_device(usb / "1-1", "1a2b", "3c4d", "Acme Cables", "Serial Lead", "A10K3");
    converter_port("ttyUSB0", usb / "1-1", "acme_serial");
    stable_name("usb-Acme_Cables_Serial_Lead_A10K3-if00-port0", "ttyUSB0");
    // A second converter without a serial number or a stable name; its number
    // sorts after ttyUSB0 as a number.
    usb_device(usb / "1-3", "1a2b", "3c4e", "Acme Cables", "Twin Lead", "");
    converter_port("ttyUSB10", usb / "1-3", "acme_serial");
    // A modem-class device: the tty's device is the USB interface itself.
    usb_device(usb / "1-2", "2f00", "0001", "Widget Works", "Cradle", "0042");
    port("ttyACM0", usb / "1-2" / "1-2:1.0", "usb", "cdc_acm");
    stable_name("usb-Widget_Works_Cradle_0042-if00", "ttyACM0");
    // A real UART on the board, behind the serial core's controller and port
    // devices, and a placeholder one the kernel registers without hardware
    // (type 0).
    const fs::path uart = roots_.sysfs / "devices" / "pnp0" / "00:00";
    const fs::path port0 = uart / "00:00:0" / "00:00:0.0";
    port("ttyS0", port0, "serial-base", "port");
    driver(uart, "pnp", "serial");
    driver(uart / "00:00:0", "serial-base", "ctrl");
    attribute(port0 / "tty" / "ttyS0", "type", "4");
    const fs::path platform = roots_.sysfs / "devices" / "platform" / "serial8250";
    port("ttyS1", platform, "platform", "serial8250");
    attribute(platform / "tty" / "ttyS1", "type", "0");
    // Virtual terminals have no device behind them.
    virtual_tty("tty0");

    const std::string dev = roots_.dev.string();
    EXPECT_EQ(describe_ports(list_serial_ports(roots_)),
              dev +
                  "/ttyACM0: driver cdc_acm, USB 2f00:0001, Widget Works, Cradle, serial 0042\n"
                  "    " +
                  dev + "/serial/by-id/usb-Widget_Works_Cradle_0042-if00\n" + dev +
                  "/ttyS0: driver serial\n" + dev +
                  "/ttyUSB0: driver acme_serial, USB 1a2b:3c4d, Acme Cables, Serial Lead, "
                  "serial A10K3\n"
                  "    " +
                  dev + "/serial/by-id/usb-Acme_Cables_Serial_Lead_A10K3-if00-port0\n" + dev +
                  "/ttyUSB10: driver acme_serial, USB 1a2b:3c4e, Acme Cables, Twin Lead\n");
}

// What real machines have as well: attributes padded with blanks, an entry
// in by-id that is no link, a port with no driver and no USB device behind
// it, and one whose serial-core layers go deeper than any real one.
TEST_F(FakeMachine, ToleratesPaddedAttributesStrayEntriesAndPortsWithoutDetails) {
    const fs::path usb = roots_.sysfs / "devices" / "pci0000:00" / "usb1";
    usb_device(usb / "1-1", "1a2b", "3c4d", "Acme Cables  ", "Serial Lead \t ", "A10K3 ");
    converter_port("ttyUSB0", usb / "1-1", "acme_serial");
    std::ofstream(roots_.dev / "serial" / "by-id" / "usb-Acme-not-a-link") << "";
    const fs::path bare = roots_.sysfs / "devices" / "platform" / "bare0";
    fs::create_directories(bare);
    tty("ttyS4", bare);
    // Four serial-core layers, one more than is looked through.
    fs::path layer = roots_.sysfs / "devices" / "platform" / "deep";
    fs::create_directories(layer / "a" / "b" / "c");
    for (const char* sub : {"", "a", "a/b", "a/b/c"}) driver(layer / sub, "serial-base", "port");
    tty("ttyS5", layer / "a" / "b" / "c");

    const std::string dev = roots_.dev.string();
    EXPECT_EQ(describe_ports(list_serial_ports(roots_)),
              dev + "/ttyS4: no details\n" + dev + "/ttyS5: no details\n" + dev +
                  "/ttyUSB0: driver acme_serial, USB 1a2b:3c4d, Acme Cables, Serial Lead, "
                  "serial A10K3\n");
}

// Ports that are no serial adapter, each told by what sysfs shows of it: a
// virtual tty by its name, others by their driver or their device's
// subsystem. Virtual ttys of other names (terminals, the console) are no
// port at all.
TEST_F(FakeMachine, TellsThePortsThatAreNoSerialAdapter) {
    const fs::path devices = roots_.sysfs / "devices";
    for (const char* name : {"rfcomm0", "hvc0", "ttyprintk", "ttyGS0", "tty0", "console"}) {
        virtual_tty(name);
    }
    // A Bluetooth link whose device is the controller.
    const fs::path hci = devices / "pci0000:00" / "bt" / "hci0";
    fs::create_directories(hci);
    fs::create_directories(roots_.sysfs / "class" / "bluetooth");
    fs::create_directory_symlink(fs::relative(roots_.sysfs / "class" / "bluetooth", hci),
                                 hci / "subsystem");
    tty("rfcomm1", hci);
    // A hypervisor console on a virtio device, the host's USB debug port,
    // and a USB debug device behind its usb-serial driver.
    port("hvc1", devices / "pci0000:00" / "virtio1", "virtio", "virtio_console");
    port("ttyDBC0", devices / "pci0000:00" / "0000:00:14.0", "pci", "xhci_hcd");
    converter_port("ttyUSB3", devices / "pci0000:00" / "usb2" / "2-1", "usb_debug");
    // And serial adapters: a USB one and a UART.
    converter_port("ttyUSB0", devices / "pci0000:00" / "usb1" / "1-1", "ftdi_sio");
    port("ttyS0", devices / "pnp0" / "00:01", "pnp", "serial");

    const std::vector<std::pair<std::string, std::string>> expected = {
        {"hvc0", "hypervisor console"},
        {"hvc1", "hypervisor console"},
        {"rfcomm0", "Bluetooth link"},
        {"rfcomm1", "Bluetooth link"},
        {"ttyDBC0", "USB debug port"},
        {"ttyGS0", "USB gadget port of this machine"},
        {"ttyS0", ""},
        {"ttyUSB0", ""},
        {"ttyUSB3", "USB debug port"},
        {"ttyprintk", "kernel log"},
    };
    std::vector<std::pair<std::string, std::string>> told;
    for (const auto& port : list_serial_ports(roots_)) {
        told.emplace_back(port.name, port.not_an_adapter);
        EXPECT_EQ(velmo::hardware::is_serial_adapter(port), port.not_an_adapter.empty());
    }
    EXPECT_EQ(told, expected);
    const std::string listing = describe_ports(list_serial_ports(roots_));
    EXPECT_NE(
        listing.find(roots_.dev.string() + "/rfcomm1: not a serial adapter (Bluetooth link)\n"),
        std::string::npos)
        << listing;
    EXPECT_NE(listing.find(roots_.dev.string() + "/ttyUSB0: driver ftdi_sio\n"), std::string::npos)
        << listing;
}

TEST_F(FakeMachine, SortsNamesWithTheirNumbersComparedAsNumbers) {
    for (const char* name : {"ttyS10", "ttySA", "ttyS2", "ttyS11", "ttyS1x", "ttyS1", "ttyACM0"}) {
        port(name, roots_.sysfs / "devices" / "platform" / (std::string("u-") + name), "platform",
             "serial8250");
    }
    std::vector<std::string> names;
    for (const auto& port : list_serial_ports(roots_)) names.push_back(port.name);
    EXPECT_EQ(names, (std::vector<std::string>{"ttyACM0", "ttyS1", "ttyS1x", "ttyS2", "ttyS10",
                                               "ttyS11", "ttySA"}));
}

TEST_F(FakeMachine, WithoutSerialDevicesAnswersInOneLine) {
    virtual_tty("console");
    EXPECT_EQ(describe_ports(list_serial_ports(roots_)), "no serial devices found\n");
}

TEST_F(FakeMachine, WithoutSysfsAtAllAnswersInOneLine) {
    roots_.sysfs = root_ / "nothing-here";
    EXPECT_EQ(describe_ports(list_serial_ports(roots_)), "no serial devices found\n");
}

} // namespace
