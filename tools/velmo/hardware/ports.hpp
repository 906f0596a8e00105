// SPDX-License-Identifier: MIT
// Serial ports of the machine, as sysfs describes them.
#ifndef VELMO_HARDWARE_PORTS_HPP
#define VELMO_HARDWARE_PORTS_HPP

#include <filesystem>
#include <string>
#include <vector>

namespace velmo::hardware {

// Where to look: the sysfs mount and the device directory. Tests point both
// at a small fake tree.
struct PortRoots {
    std::filesystem::path sysfs = "/sys";
    std::filesystem::path dev = "/dev";
};

struct SerialPort {
    std::string name;   // "ttyUSB0"
    std::string node;   // "/dev/ttyUSB0"
    std::string driver; // "ftdi_sio", empty when sysfs names none
    // The subsystem of the tty's device ("usb-serial", "usb", "platform",
    // "bluetooth"), empty when sysfs names none.
    std::string subsystem;
    // What the port is when it is no serial adapter ("Bluetooth link"), else
    // empty.
    std::string not_an_adapter;
    // Set for USB adapters only.
    std::string vendor_id;
    std::string product_id;
    std::string manufacturer;
    std::string product;
    std::string serial;
    // Stable names under /dev/serial/by-id that lead to this node.
    std::vector<std::string> by_id;

    bool is_usb() const { return !vendor_id.empty(); }
};

// Whether the port leads to a device on a serial line: USB adapters, modems,
// UARTs. Not so a Bluetooth link (rfcomm), a hypervisor console (hvc), the
// kernel log (ttyprintk), this machine's own USB gadget port (ttyGS) or a USB
// debug port (ttyDBC, usb_debug): --all leaves those out unless named.
inline bool is_serial_adapter(const SerialPort& port) { return port.not_an_adapter.empty(); }

// Every tty that sysfs backs with a device, except the placeholder UARTs that
// the kernel registers without hardware (type 0), and the virtual ttys whose
// names say they are one of the ports that are no serial adapter. Sorted by
// name, with the numbers in names compared as numbers (ttyUSB2 before
// ttyUSB10).
std::vector<SerialPort> list_serial_ports(const PortRoots& roots = {});

// One line per port, and one more per stable name; a single line when there
// are none.
std::string describe_ports(const std::vector<SerialPort>& ports);

} // namespace velmo::hardware

#endif
