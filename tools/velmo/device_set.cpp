// SPDX-License-Identifier: MIT
// Several devices from one command: which devices, and their stable names.
#include "device_set.hpp"

#include <algorithm>
#include <glob.h>
#include <map>
#include <set>
#include <variant>

#include "hardware/usb_selector.hpp"
#include "hardware_line.hpp"
#include "network/remote_url.hpp"

namespace velmo::tool {

namespace {

namespace fs = std::filesystem;

// Works out which devices a command means and gives each a name fit for a folder.
// devices_of_the_set() gathers what the command line names, expands USB selectors, patterns and
// --all, and drops names that lead to a node already listed. folder_names() then makes a distinct
// name for each device, through StableNames, which reads the folder of links once and answers from
// memory. A selector, a pattern or --all that finds nothing throws LineFailure, so a set does not
// shrink unnoticed.
constexpr std::string_view kPatternCharacters = "*?[";

bool is_pattern(const std::string& device) {
    // Remote devices and selectors are ruled out first, as their text may hold such characters
    // too: a URL writes an IPv6 host in "[" and "]".
    return !network::is_remote_device(device) && !hardware::is_usb_selector(device) &&
           device.find_first_of(kPatternCharacters) != std::string::npos;
}

// The devices the command line names, before patterns and --all are
// expanded.
std::vector<std::string> named_devices(const Arguments& a) {
    // All --device values count here, though place_device() put only the last among the operands;
    // that operand is therefore not read as well.
    if (a.has("device")) return a.all("device");
    if (a.has("all") || a.operands.empty()) return {};
    return {a.operands[0]};
}

std::vector<std::string> expanded(const std::string& pattern) {
    glob_t found{};
    const int result = glob(pattern.c_str(), 0, nullptr, &found);
    std::vector<std::string> devices;
    // No match is a non-zero result as well, so it leaves the list empty and ends in the error
    // below. The paths are copied into strings before globfree() releases them.
    if (result == 0) devices.assign(found.gl_pathv, found.gl_pathv + found.gl_pathc);
    globfree(&found);
    if (devices.empty()) throw LineFailure(hardware::not_there("no device matches " + pattern));
    return devices;
}

// A port may have several links by id; the first stands for it, and the node only where there is
// none.
std::string name_of(const hardware::SerialPort& port) {
    return port.by_id.empty() ? port.node : port.by_id.front();
}

// The names of the ports a selector chooses; the device is not there when
// it chooses none.
std::vector<std::string> chosen_by(const std::string& text, const hardware::PortRoots& roots) {
    const hardware::UsbSelector selector = usb_selector(text);
    std::vector<std::string> names;
    for (const hardware::SerialPort& port : selector.select(hardware::list_serial_ports(roots))) {
        names.push_back(name_of(port));
    }
    if (names.empty()) {
        throw LineFailure(hardware::not_there("no serial device matches " + text));
    }
    return names;
}

std::vector<std::string> every_port(const hardware::PortRoots& roots) {
    std::vector<std::string> devices;
    for (const hardware::SerialPort& port : hardware::list_serial_ports(roots)) {
        if (hardware::is_serial_adapter(port)) devices.push_back(name_of(port));
    }
    if (devices.empty()) {
        throw LineFailure(hardware::not_there("--all finds no serial device on this machine"));
    }
    return devices;
}

// What makes two names one device: the node they lead to.
std::string identity(const std::string& device) {
    // Remote devices are compared as text, so two spellings of one host count as two devices.
    if (network::is_remote_device(device)) return device;
    std::error_code error;
    const fs::path node = fs::weakly_canonical(device, error);
    // A link and its node give the same path here; a name that cannot be resolved stands for
    // itself.
    return error ? device : node.string();
}

// "/" is not among these, so a name made safe stays a single path component.
constexpr bool is_safe(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '+' || c == '-';
}

std::string made_safe(std::string name) {
    for (char& c : name) {
        if (!is_safe(c)) c = '_';
    }
    // Keeps the name from being empty, hidden, "." or "..": ".." becomes "_..".
    if (name.empty() || name.front() == '.') name.insert(name.begin(), '_');
    return name;
}

// The stable names under a folder, looked at once for all devices: the
// smallest name that leads to each node.
class StableNames {
  public:
    explicit StableNames(const fs::path& folder) : folder_(folder) {
        std::error_code error;
        // A folder that cannot be read gives no entries; of() then falls back to the names of the
        // nodes.
        for (const fs::directory_entry& link : fs::directory_iterator(folder, error)) {
            std::error_code link_error;
            const fs::path node = fs::weakly_canonical(link.path(), link_error);
            if (link_error) continue;
            const std::string name = link.path().filename().string();
            const auto [at, added] = links_.emplace(node, name);
            // Directory order is not fixed, so the smallest name is kept to give the same answer
            // on each run.
            if (!added && name < at->second) at->second = name;
        }
    }

    std::string of(const std::string& device) const {
        if (network::is_remote_device(device)) {
            const network::RemoteUrl url = network::parse_remote_url(device);
            // Host "lab" with port 4000 gives "lab_4000".
            return made_safe(url.host + "_" + std::to_string(url.port));
        }
        const fs::path given(device);
        // A stable name given is the name: a node may have several.
        if (given.parent_path() == folder_) return made_safe(given.filename().string());
        std::error_code error;
        const fs::path node = fs::weakly_canonical(given, error);
        if (error) return made_safe(given.filename().string());
        const auto link = links_.find(node);
        // Without a link the node's own name serves: /dev/ttyUSB0 gives "ttyUSB0".
        return made_safe(link == links_.end() ? node.filename().string() : link->second);
    }

  private:
    fs::path folder_;
    std::map<fs::path, std::string> links_;
};

} // namespace

// A pattern makes a set even if it matches one device. A single USB selector does not:
// the_one_device() resolves that.
bool names_a_set(const Arguments& a) {
    const std::vector<std::string> named = named_devices(a);
    return a.has("all") || named.size() > 1 || std::any_of(named.begin(), named.end(), is_pattern);
}

hardware::UsbSelector usb_selector(const std::string& text) {
    auto parsed = hardware::parse_usb_selector(text);
    // The parser returns either a selector or the reason it refused the text.
    if (auto* why = std::get_if<std::string>(&parsed)) throw UsageError(*why);
    return std::get<hardware::UsbSelector>(parsed);
}

std::string the_one_device(const std::string& device, const hardware::PortRoots& roots) {
    if (!hardware::is_usb_selector(device)) return device;
    const std::vector<std::string> names = chosen_by(device, roots);
    // chosen_by() throws when nothing matches, so any other count means several devices.
    if (names.size() == 1) return names.front();
    std::string listed;
    for (const std::string& name : names) listed += (listed.empty() ? "" : ", ") + name;
    throw UsageError(device + " matches " + std::to_string(names.size()) + " devices: " + listed +
                     "; give more of its serial number, or name the one meant");
}

std::vector<std::string> operands_after_the_devices(const Arguments& a) {
    // With -D, place_device() put the last one first among the operands.
    const bool first_is_a_device = a.has("device") || !a.has("all");
    // min() keeps the range valid when there are no operands.
    const std::size_t skip = first_is_a_device ? std::min<std::size_t>(1, a.operands.size()) : 0;
    return {a.operands.begin() + static_cast<long>(skip), a.operands.end()};
}

std::vector<std::string> devices_of_the_set(const Arguments& a, const hardware::PortRoots& roots) {
    std::vector<std::string> all;
    for (const std::string& device : named_devices(a)) {
        if (hardware::is_usb_selector(device)) {
            const std::vector<std::string> chosen = chosen_by(device, roots);
            all.insert(all.end(), chosen.begin(), chosen.end());
            continue;
        }
        if (!is_pattern(device)) {
            all.push_back(device);
            continue;
        }
        const std::vector<std::string> matches = expanded(device);
        all.insert(all.end(), matches.begin(), matches.end());
    }
    if (a.has("all")) {
        const std::vector<std::string> ports = every_port(roots);
        all.insert(all.end(), ports.begin(), ports.end());
    }
    std::vector<std::string> once;
    std::set<std::string> seen;
    for (const std::string& device : all) {
        // The first spelling of a device stays, in its place: with a link and then the node it
        // leads to, only the link is kept.
        if (seen.insert(identity(device)).second) once.push_back(device);
    }
    return once;
}

// Reads the folder on each call; for several devices folder_names() reads it once.
std::string stable_name(const std::string& device, const fs::path& stable_names) {
    return StableNames(stable_names).of(device);
}

std::vector<std::string> folder_names(const std::vector<std::string>& devices,
                                      const fs::path& stable_names) {
    const StableNames stable_names_there(stable_names);
    std::vector<std::string> names;
    std::set<std::string> taken;
    for (const std::string& device : devices) {
        const std::string stable = stable_names_there.of(device);
        std::string name = stable;
        // Counts up until a name is free, so two devices both called "a" become "a" and "a-2", and
        // a third "a-3". The numbers follow the order of `devices`, and a name that already ends
        // in "-2" is respected too.
        for (int n = 2; !taken.insert(name).second; ++n) name = stable + "-" + std::to_string(n);
        names.push_back(name);
    }
    return names;
}

} // namespace velmo::tool
