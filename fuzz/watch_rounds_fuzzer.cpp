// SPDX-License-Identifier: MIT
// Watch mode's plan of rounds (RoundPlan) under any sequence of what the
// looks at the folders find: devices plugged in with their stable name or
// with it coming late, unplugged, moved to another node, rounds ending well
// or not. Checked at every look: no device gets a round while one is going
// on it or on its node; a device taken by the filter gets a round when it
// comes, and again once a look saw it gone after its round ended (never
// else); --once and --retry-failed give one per stable name; a USB node
// without its stable name waits for it; a resume takes only the same serial
// number (or without one the same stable name); and the report of the
// rounds, read back, names every device whose last round failed.
//
// Input: a byte of rules (bit 0 --once, bit 1 --retry-failed of two devices
// drawn by the next two bytes, bit 2 a filter, bit 3 a CSV report), then
// one byte per event: its low three bits the event, the rest the device.
#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "round_plan.hpp"
#include "round_report.hpp"

using namespace velmo::fuzz;
using velmo::tool::FailedDevice;
using velmo::tool::PresentDevice;
using velmo::tool::RoundLine;
using velmo::tool::RoundPlan;
using velmo::tool::RoundRules;

namespace {

constexpr int kDevices = 6;
constexpr int kNodes = 8;

// The devices that may come: two share a serial number (cheap adapters
// do), two have none, one is a Bluetooth link a watch leaves out unless
// named, and names carry what a report must quote.
struct Identity {
    const char* by_id;
    const char* serial;
    bool usb;
    bool adapter;
};
constexpr Identity kIdentities[kDevices] = {
    {"usb-FTDI_FT232R_A1-if00-port0", "A1", true, true},
    {"usb-clone,\"x\"_A1-if00", "A1", true, true},
    {"usb-1a86_USB_Serial-if00", "", true, true},
    {"usb-Silicon_Labs_CP2102_B2,-if00", "B2,", true, true},
    {"pci-uart-board", "", false, true},
    {"bluetooth-link", "", false, false},
};

struct Slot {
    bool present = false;
    bool named = true; // its stable name is there
    int node = 0;
};

struct Model {
    bool once = false;
    std::vector<FailedDevice> only;
    bool retry = false;
    std::map<std::string, std::string> going; // name -> node
    std::map<std::string, std::string> serial_of_going;
    std::set<std::string> had_round;
    std::set<std::string> gone_since_end;      // a look saw it gone after its round ended
    std::set<std::string> present_names;       // at the last look
    std::map<std::string, long> unnamed_since; // node -> ms, while a look sees it unnamed
    std::vector<bool> retried;
    std::vector<RoundLine> report;
};

std::string node_path(int node) { return "/dev/ttyUSB" + std::to_string(node); }

VELMO_FUZZ_UNCOVERED PresentDevice present_device(int i, const Slot& slot) {
    const Identity& id = kIdentities[i];
    PresentDevice d;
    d.node = node_path(slot.node);
    d.port.node = d.node;
    d.port.name = "ttyUSB" + std::to_string(slot.node);
    if (id.usb) {
        d.port.vendor_id = "0403";
        d.port.product_id = "6001";
        d.port.serial = id.serial;
        d.serial = id.serial;
    }
    if (!id.adapter) d.port.not_an_adapter = "Bluetooth link";
    if (slot.named) d.port.by_id.push_back(std::string("/dev/serial/by-id/") + id.by_id);
    d.device = slot.named ? d.port.by_id.front() : d.node;
    d.name = slot.named ? id.by_id : d.port.name;
    return d;
}

// Every device as a look finds it, on each node, named or not: made once,
// so that an execution copies them rather than builds them.
VELMO_FUZZ_UNCOVERED const PresentDevice& found(int i, const Slot& slot) {
    static const std::vector<PresentDevice> table = [] {
        std::vector<PresentDevice> all;
        for (int device = 0; device < kDevices; ++device) {
            for (int node = 0; node < kNodes; ++node) {
                all.push_back(present_device(device, {true, false, node}));
                all.push_back(present_device(device, {true, true, node}));
            }
        }
        return all;
    }();
    return table[(i * kNodes + slot.node) * 2 + (slot.named ? 1 : 0)];
}

VELMO_FUZZ_UNCOVERED bool node_taken(const Slot (&slots)[kDevices], int node, int except) {
    for (int i = 0; i < kDevices; ++i) {
        if (i != except && slots[i].present && slots[i].node == node) return true;
    }
    return false;
}

VELMO_FUZZ_UNCOVERED bool in_only(const Model& m, const PresentDevice& d) {
    for (std::size_t i = 0; i < m.only.size(); ++i) {
        if (!m.retried[i] && velmo::tool::same_device(d, m.only[i].name, m.only[i].serial)) {
            return true;
        }
    }
    return false;
}

VELMO_FUZZ_UNCOVERED bool taken_by_default(const PresentDevice& d) {
    return d.port.not_an_adapter.empty() && (d.port.is_usb() || !d.port.by_id.empty());
}

// What the model says of a device at a look: whether it must begin a round,
// whether it may.
struct Due {
    bool may = false;
    bool must = false;
};

VELMO_FUZZ_UNCOVERED Due due(const Model& m, const PresentDevice& d, bool filtered, long now) {
    const bool chosen = filtered ? d.name.find("A1") != std::string::npos : taken_by_default(d);
    if (!chosen || (m.retry && !in_only(m, d))) return {};
    if (m.going.count(d.name) != 0) return {};
    for (const auto& [name, node] : m.going) {
        if (node == d.node) return {};
    }
    const bool again = !m.once && !m.retry && m.gone_since_end.count(d.name) != 0;
    if (m.had_round.count(d.name) != 0 && !again) return {};
    const bool unnamed = d.port.is_usb() && d.port.by_id.empty();
    if (!unnamed) return {true, true};
    const auto since = m.unnamed_since.find(d.node);
    const bool waited =
        since != m.unnamed_since.end() && now - since->second >= velmo::tool::kUnnamedWait.count();
    // A node without its name may begin once it waited; it must not sooner.
    return {waited, false};
}

VELMO_FUZZ_UNCOVERED void check_look(Model& m, const std::vector<PresentDevice>& present,
                                     const std::vector<PresentDevice>& begun, bool filtered,
                                     long now) {
    std::set<std::string> names;
    for (const PresentDevice& d : present) names.insert(d.name);
    for (const std::string& name : m.present_names) {
        if (names.count(name) == 0 && m.going.count(name) == 0 && m.had_round.count(name) != 0) {
            m.gone_since_end.insert(name);
        }
    }
    m.present_names = names;
    std::map<std::string, long> unnamed;
    for (const PresentDevice& d : present) {
        if (!d.port.is_usb() || !d.port.by_id.empty()) continue;
        const auto since = m.unnamed_since.find(d.node);
        unnamed[d.node] = since == m.unnamed_since.end() ? now : since->second;
    }
    m.unnamed_since = unnamed;

    std::set<std::string> begun_names;
    for (const PresentDevice& d : begun) {
        expect(begun_names.insert(d.name).second, "a look begins one round per device");
    }
    for (const PresentDevice& d : present) {
        const Due should = due(m, d, filtered, now);
        const bool began = begun_names.count(d.name) != 0;
        if (began) {
            expect(should.may, "a round begins only on a device due one: taken by the filter, "
                               "none going on it or its node, gone since its last round");
        } else {
            expect(!should.must, "a device due a round gets one at the look that finds it");
        }
        if (!began) continue;
        for (const auto& [name, node] : m.going) {
            expect(node != d.node, "no two rounds at once on one node");
        }
        m.going[d.name] = d.node;
        m.serial_of_going[d.name] = d.serial;
        m.had_round.insert(d.name);
        m.gone_since_end.erase(d.name);
        m.unnamed_since.erase(d.node);
    }
    for (const PresentDevice& d : begun) {
        expect(names.count(d.name) != 0, "a round begins only on a device that is there");
    }
}

// A round that lost its device resumes only on the same one.
VELMO_FUZZ_UNCOVERED void check_resume(const Model& m, const std::vector<PresentDevice>& present) {
    for (const auto& [name, serial] : m.serial_of_going) {
        for (const PresentDevice& d : present) {
            const bool same = serial.empty() ? d.name == name : d.serial == serial;
            expect(velmo::tool::same_device(d, name, serial) == same,
                   "a resume takes the same serial number, or without one the same stable name");
        }
    }
}

VELMO_FUZZ_UNCOVERED void end_round(Model& m, RoundPlan& plan, int exit_code) {
    if (m.going.empty()) return;
    const auto round = m.going.begin();
    const std::string name = round->first;
    const std::string serial = m.serial_of_going[name];
    plan.ended(name, serial, exit_code == 0);
    for (std::size_t i = 0; i < m.only.size(); ++i) {
        const bool same =
            m.only[i].serial.empty() ? m.only[i].name == name : m.only[i].serial == serial;
        if (same) m.retried[i] = true;
    }
    RoundLine line;
    line.name = name;
    line.serial = serial;
    line.device = "/dev/serial/by-id/" + name;
    line.records = 3;
    line.exit_code = exit_code;
    if (exit_code != 0) line.message = "the device, went away: \"gone\"";
    m.report.push_back(line);
    // A round that ended well had its device there at its end; one that
    // failed with its device gone leaves it due a round when it comes.
    if (exit_code == 0) {
        m.present_names.insert(name);
    } else if (m.present_names.count(name) == 0) {
        m.gone_since_end.insert(name);
    }
    m.going.erase(round);
    m.serial_of_going.erase(name);
}

// The report's lines, read back: every device whose last round failed, in
// the order of its first round, matched by serial number or name.
VELMO_FUZZ_UNCOVERED void check_report(const Model& m, bool csv) {
    if (m.report.empty()) return;
    std::string text = csv ? velmo::tool::csv_header() + "\n" : "";
    for (const RoundLine& line : m.report) {
        text += (csv ? velmo::tool::csv_line(line) : velmo::tool::json_line(line)) + "\n";
    }
    std::vector<std::string> order;
    std::map<std::string, const RoundLine*> last;
    for (const RoundLine& line : m.report) {
        const std::string key = line.serial.empty() ? "name:" + line.name : "serial:" + line.serial;
        if (last.count(key) == 0) order.push_back(key);
        last[key] = &line;
    }
    std::vector<const RoundLine*> failed;
    for (const std::string& key : order) {
        if (last[key]->exit_code != 0) failed.push_back(last[key]);
    }
    std::istringstream in(text);
    const std::vector<FailedDevice> read =
        velmo::tool::failed_in_report(csv ? "rounds.csv" : "rounds.jsonl", in);
    expect(read.size() == failed.size(), "the report tells each device whose last round failed");
    for (std::size_t i = 0; i < read.size(); ++i) {
        expect(read[i].serial == failed[i]->serial &&
                   (!read[i].serial.empty() || read[i].name == failed[i]->name),
               "a failed device reads back with its name and serial number");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    Reader in({data, size});
    const uint8_t rules_byte = in.byte();
    Model m;
    RoundRules rules;
    m.once = rules.once = (rules_byte & 1) != 0;
    if ((rules_byte & 2) != 0) {
        m.retry = true;
        for (int n = 0; n < 2; ++n) {
            const Identity& id = kIdentities[in.byte() % kDevices];
            m.only.push_back({id.by_id, id.usb ? id.serial : ""});
        }
        m.retried.assign(m.only.size(), false);
        rules.only = m.only;
    }
    const bool filtered = (rules_byte & 4) != 0;
    if (filtered) rules.filter.patterns.push_back("*A1*");
    RoundPlan plan(rules);

    Slot slots[kDevices];
    for (int i = 0; i < kDevices; ++i) slots[i].node = i;
    long now = 0;
    std::vector<PresentDevice> present; // what a look finds, made again after a change
    bool changed = true;
    while (!in.at_end()) {
        const uint8_t event = in.byte();
        changed = changed || (event & 7) < 5;
        const int i = (event >> 3) % kDevices;
        Slot& slot = slots[i];
        switch (event & 7) {
        case 0: // plugged in, its stable name there or still to come
        case 1:
            if (!slot.present && !node_taken(slots, slot.node, i)) {
                slot.present = true;
                slot.named = (event & 7) == 0 || !kIdentities[i].usb;
            }
            break;
        case 2: // its stable name comes
            slot.named = true;
            break;
        case 3: // unplugged
            slot.present = false;
            break;
        case 4: { // plugged in again on another node
            const int node = (slot.node + 1 + (event >> 6)) % kNodes;
            if (!node_taken(slots, node, i)) slot.node = node;
            break;
        }
        case 5: { // a look, some time after the last
            now += 25L * (event >> 3);
            if (changed) {
                present.clear();
                for (int k = 0; k < kDevices; ++k) {
                    if (slots[k].present) present.push_back(found(k, slots[k]));
                }
                changed = false;
            }
            std::vector<PresentDevice> begun;
            for (const std::size_t place :
                 plan.look(present, RoundPlan::Clock::time_point(std::chrono::milliseconds(now)))) {
                expect(place < present.size(), "a round begins only on a device that is there");
                begun.push_back(present[place]);
            }
            check_look(m, present, begun, filtered, now);
            check_resume(m, present);
            break;
        }
        default: // a round ends, well or not
            end_round(m, plan, (event & 1) != 0 ? 0 : 1);
            break;
        }
    }
    if (m.retry) {
        bool all = true;
        for (const bool r : m.retried) all = all && r;
        expect(plan.done() == all, "a retry is done once each device to retry had its round");
    }
    check_report(m, (rules_byte & 8) != 0);
    return 0;
}
