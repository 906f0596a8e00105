// SPDX-License-Identifier: MIT
// Serial port listing: reads /sys/class/tty and /dev/serial/by-id.
#include "hardware/ports.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <string_view>
#include <system_error>

namespace velmo::hardware {

namespace fs = std::filesystem;

namespace {

// A UART that the kernel registers without hardware reports this type.
constexpr const char* kNoUartType = "0";
// How far above the tty device the USB device may sit (interface, port).
constexpr int kUsbSearchDepth = 4;

// First line of a sysfs file without its trailing white space; a file that is missing or cannot be
// read gives an empty string, which SerialPort takes as "not known".
std::string read_attribute(const fs::path& file) {
    std::ifstream in(file);
    std::string value;
    std::getline(in, value);
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) {
        value.pop_back();
    }
    return value;
}

// The error_code overload turns a failed lookup into false instead of an exception.
bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// Follows symlinks but tolerates a missing tail, and falls back to the path as given on an error,
// so a caller gets a usable path either way.
fs::path resolved(const fs::path& p) {
    std::error_code ec;
    fs::path r = fs::weakly_canonical(p, ec);
    return ec ? p : r;
}

// The serial core's own layer (bus serial-base: "port", "ctrl") sits
// between the tty and the device that has the real driver.
constexpr const char* kSerialCoreBus = "serial-base";
// Counted from level 0, so up to four directories are looked at.
constexpr int kDriverSearchDepth = 3;

std::string driver_of(const fs::path& device) {
    // Resolved first because "device" is a symlink: the parent of the unresolved path would be the
    // tty's class entry, not the next device up.
    fs::path dir = resolved(device);
    for (int level = 0; level <= kDriverSearchDepth && dir.has_relative_path(); ++level) {
        std::error_code ec;
        const fs::path target = fs::read_symlink(dir / "driver", ec);
        // A device without a driver link ends the search with an empty name, so that the driver of
        // some parent further up is not taken for the tty's own.
        if (ec) return {};
        // The link ends in bus/BUS/drivers/NAME. For ".../bus/usb-serial/drivers/ftdi_sio" the two
        // parents up give "usb-serial", and the last part, "ftdi_sio", is returned. With
        // "serial-base" as the bus, the loop climbs one level instead.
        const fs::path bus = target.parent_path().parent_path().filename();
        if (bus != kSerialCoreBus) return target.filename().string();
        dir = dir.parent_path();
    }
    return {};
}

// The USB device (the directory with idVendor) at or above the tty's device.
void fill_usb_details(const fs::path& device, SerialPort& port) {
    fs::path dir = resolved(device);
    // Searches from the tty upwards, so an adapter behind a hub gives its own ids and not those of
    // the hub. When no idVendor turns up within the depth, the USB fields stay empty and is_usb()
    // is false.
    for (int level = 0; level <= kUsbSearchDepth && dir.has_relative_path(); ++level) {
        if (path_exists(dir / "idVendor")) {
            port.vendor_id = read_attribute(dir / "idVendor");
            port.product_id = read_attribute(dir / "idProduct");
            port.manufacturer = read_attribute(dir / "manufacturer");
            port.product = read_attribute(dir / "product");
            port.serial = read_attribute(dir / "serial");
            return;
        }
        dir = dir.parent_path();
    }
}

// Ports that are no serial adapter, told by their name, their driver or the
// subsystem of their device.
struct NotAnAdapter {
    enum class By { NamePrefix, Driver, Subsystem } by;
    std::string_view value;
    std::string_view what;
};

// The first row that fits wins. Adding a row has two effects: ports it fits stop counting as
// serial adapters, and virtual ttys whose names it fits start to be listed. Those have no device,
// so their driver and subsystem are empty and a NamePrefix row is the one kind that can fit them.
constexpr NotAnAdapter kNotAdapters[] = {
    {NotAnAdapter::By::Subsystem, "bluetooth", "Bluetooth link"},
    {NotAnAdapter::By::NamePrefix, "rfcomm", "Bluetooth link"},
    {NotAnAdapter::By::NamePrefix, "hvc", "hypervisor console"},
    {NotAnAdapter::By::Driver, "virtio_console", "hypervisor console"},
    {NotAnAdapter::By::NamePrefix, "ttyprintk", "kernel log"},
    {NotAnAdapter::By::NamePrefix, "ttyGS", "USB gadget port of this machine"},
    {NotAnAdapter::By::NamePrefix, "ttyDBC", "USB debug port"},
    {NotAnAdapter::By::Driver, "usb_debug", "USB debug port"},
};

bool fits(const NotAnAdapter& row, const SerialPort& port) {
    switch (row.by) {
    case NotAnAdapter::By::NamePrefix:
        return port.name.starts_with(row.value);
    case NotAnAdapter::By::Driver:
        return port.driver == row.value;
    case NotAnAdapter::By::Subsystem:
        return port.subsystem == row.value;
    }
    return false;
}

// Needs the name, driver and subsystem filled in beforehand. An empty result is what
// is_serial_adapter() reads as "this is an adapter".
std::string what_else_it_is(const SerialPort& port) {
    for (const NotAnAdapter& row : kNotAdapters) {
        if (fits(row, port)) return std::string(row.what);
    }
    return {};
}

// The last part of the link's target is the name: a link ending in "bus/usb-serial" gives
// "usb-serial".
std::string subsystem_of(const fs::path& device) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(device / "subsystem", ec);
    return ec ? std::string() : target.filename().string();
}

// A tty without a "type" file is no placeholder and stays in the list.
bool is_placeholder_uart(const fs::path& entry) {
    return path_exists(entry / "type") && read_attribute(entry / "type") == kNoUartType;
}

// Stable names, keyed by the node they lead to.
std::vector<std::pair<fs::path, std::string>> stable_names(const fs::path& dev) {
    std::vector<std::pair<fs::path, std::string>> names;
    std::error_code ec;
    // Without a by-id directory the iterator is at its end from the start, and the ports simply
    // get no stable names.
    for (const fs::directory_entry& link : fs::directory_iterator(dev / "serial" / "by-id", ec)) {
        std::error_code link_ec;
        if (!link.is_symlink(link_ec)) continue;
        names.emplace_back(resolved(link.path()), link.path().string());
    }
    // Pairs sort by node and then by link, which gives the by_id list of a port a fixed order
    // whatever order the directory is read in.
    std::sort(names.begin(), names.end());
    return names;
}

// "ttyUSB10" after "ttyUSB2": runs of digits compare by value.
bool natural_less(const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::isdigit(static_cast<unsigned char>(a[i])) &&
            std::isdigit(static_cast<unsigned char>(b[j]))) {
            std::size_t ei = i, ej = j;
            while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
            while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
            const std::string da = a.substr(i, ei - i), db = b.substr(j, ej - j);
            // The longer run is the larger number, so "2" comes before "10" without converting
            // either, and a long run cannot overflow. Runs of equal length compare as text, which
            // is the same as by value.
            if (da.size() != db.size()) return da.size() < db.size();
            if (da != db) return da < db;
            i = ei;
            j = ej;
            continue;
        }
        if (a[i] != b[j]) return a[i] < b[j];
        ++i;
        ++j;
    }
    // One name is used up: the one with less left comes first, "ttyS" before "ttyS0". Equal names
    // give false, as std::sort requires.
    return a.size() - i < b.size() - j;
}

} // namespace

std::vector<SerialPort> list_serial_ports(const PortRoots& roots) {
    std::vector<SerialPort> ports;
    const auto names = stable_names(roots.dev);
    std::error_code ec;
    for (const fs::directory_entry& entry :
         fs::directory_iterator(roots.sysfs / "class" / "tty", ec)) {
        const fs::path device = entry.path() / "device";
        SerialPort port;
        port.name = entry.path().filename().string();
        const bool has_device = path_exists(device);
        if (has_device) {
            if (is_placeholder_uart(entry.path())) continue;
            port.driver = driver_of(device);
            port.subsystem = subsystem_of(device);
            fill_usb_details(device, port);
        }
        // Must come after the driver and subsystem are read, since rows of the table test them.
        port.not_an_adapter = what_else_it_is(port);
        // A virtual tty is listed only as one of the ports that are no adapter.
        if (!has_device && is_serial_adapter(port)) continue;
        port.node = (roots.dev / port.name).string();
        // Resolved in the same way as the link targets in `names`, so the two compare equal as
        // paths even when the device directory is itself reached through a symlink.
        const fs::path node = resolved(port.node);
        for (const auto& [target, link] : names) {
            if (target == node) port.by_id.push_back(link);
        }
        ports.push_back(std::move(port));
    }
    std::sort(ports.begin(), ports.end(), [](const SerialPort& a, const SerialPort& b) {
        return natural_less(a.name, b.name);
    });
    return ports;
}

namespace {

// Each field brings its own leading ", ", so an empty value leaves no stray separator;
// describe_port() cuts the first one off.
void append_field(std::string& line, const std::string& label, const std::string& value) {
    if (value.empty()) return;
    line += ", ";
    if (!label.empty()) line += label + " ";
    line += value;
}

std::string describe_port(const SerialPort& port) {
    std::string line = port.node + ":";
    std::string fields;
    append_field(fields, "driver", port.driver);
    if (port.is_usb()) {
        // The colon makes this value non-empty even without ids, so append_field() would not skip
        // it; the is_usb() test keeps it off other ports.
        append_field(fields, "USB", port.vendor_id + ":" + port.product_id);
        append_field(fields, "", port.manufacturer);
        append_field(fields, "", port.product);
        append_field(fields, "serial", port.serial);
    }
    if (!is_serial_adapter(port))
        append_field(fields, "", "not a serial adapter (" + port.not_an_adapter + ")");
    // Drops the ", " in front of the first field: ", driver ftdi_sio" becomes " driver ftdi_sio"
    // after the colon.
    line += fields.empty() ? " no details" : " " + fields.substr(2);
    line += "\n";
    for (const std::string& link : port.by_id) line += "    " + link + "\n";
    return line;
}

} // namespace

std::string describe_ports(const std::vector<SerialPort>& ports) {
    if (ports.empty()) return "no serial devices found\n";
    std::string out;
    for (const SerialPort& port : ports) out += describe_port(port);
    return out;
}

} // namespace velmo::hardware
