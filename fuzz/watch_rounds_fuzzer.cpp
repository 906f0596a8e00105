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

// The model keeps what it knows of each name a device goes by by its
// index: a device's stable name (0 to kDevices - 1), or a node's name for
// a USB device whose stable name is still to come (kDevices + node). Its
// texts are made once, so that an execution compares indices, not strings.
constexpr int kNames = kDevices + kNodes;
constexpr int kNone = -1;

struct Slot {
    bool present = false;
    bool named = true; // its stable name is there
    int node = 0;
};

VELMO_FUZZ_UNCOVERED int name_of(int device, const Slot& slot) {
    return slot.named ? device : kDevices + slot.node;
}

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

// The texts of each name: the name, the device its report line names, and
// its place in the names' order (a round that ends is the first going in
// that order).
struct NameTexts {
    std::string name[kNames];
    std::string device[kNames];
    int rank[kNames];
    bool has_a1[kNames]; // what the filter "*A1*" takes by its name
};

VELMO_FUZZ_UNCOVERED const NameTexts& texts() {
    static const NameTexts table = [] {
        NameTexts t;
        for (int n = 0; n < kNames; ++n) {
            t.name[n] =
                n < kDevices ? kIdentities[n].by_id : "ttyUSB" + std::to_string(n - kDevices);
            t.device[n] = "/dev/serial/by-id/" + t.name[n];
            t.has_a1[n] = t.name[n].find("A1") != std::string::npos;
        }
        for (int n = 0; n < kNames; ++n) {
            t.rank[n] = 0;
            for (int other = 0; other < kNames; ++other) t.rank[n] += t.name[other] < t.name[n];
        }
        return t;
    }();
    return table;
}

VELMO_FUZZ_UNCOVERED const std::string& serial_text(int device) {
    static const std::vector<std::string> table = [] {
        std::vector<std::string> all;
        for (const Identity& id : kIdentities) all.emplace_back(id.usb ? id.serial : "");
        return all;
    }();
    return table[device];
}

// A round in the report: who it was on and how it ended.
struct Round {
    int name;
    int device;
    int exit_code;
};

struct Model {
    bool once = false;
    std::vector<FailedDevice> only;
    bool retry = false;
    bool retried[2] = {};
    int going_node[kNames];   // the node of the round going on each name, or kNone
    int going_device[kNames]; // the device of that round (its serial number)
    bool had_round[kNames] = {};
    bool gone_since_end[kNames] = {}; // a look saw it gone after its round ended
    bool present[kNames] = {};        // at the last look
    long unnamed_since[kNodes];       // ms, while a look sees the node unnamed, else kNone
    std::vector<Round> report;

    Model() {
        for (int& node : going_node) node = kNone;
        for (long& since : unnamed_since) since = kNone;
    }
};

// What a look found: the devices, and which device and name each is.
struct Look {
    std::vector<PresentDevice> devices;
    std::vector<PresentDevice> spare; // devices of an earlier look, for their room
    int device[kDevices];
    int name[kDevices];
    int node[kDevices];
    const PresentDevice* made[kDevices] = {}; // what each device was copied from
};

VELMO_FUZZ_UNCOVERED bool node_taken(const Slot (&slots)[kDevices], int node, int except) {
    for (int i = 0; i < kDevices; ++i) {
        if (i != except && slots[i].present && slots[i].node == node) return true;
    }
    return false;
}

// Makes the look's devices again from the slots. A device already in its
// place stays; another is copied over the one there before, and the look
// keeps those it no longer needs aside, so that their strings' room serves
// again without allocating.
VELMO_FUZZ_UNCOVERED void make_look(Look& look, const Slot (&slots)[kDevices]) {
    std::size_t n = 0;
    for (int k = 0; k < kDevices; ++k) {
        if (!slots[k].present) continue;
        if (look.devices.size() <= n) {
            look.devices.emplace_back();
            if (!look.spare.empty()) {
                look.devices.back() = std::move(look.spare.back());
                look.spare.pop_back();
            }
        }
        const PresentDevice& device = found(k, slots[k]);
        if (look.made[n] != &device) look.devices[n] = device;
        look.made[n] = &device;
        look.device[n] = k;
        look.name[n] = name_of(k, slots[k]);
        look.node[n] = slots[k].node;
        ++n;
    }
    while (look.devices.size() > n) {
        look.spare.push_back(std::move(look.devices.back()));
        look.devices.pop_back();
        look.made[look.devices.size()] = nullptr;
    }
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

VELMO_FUZZ_UNCOVERED bool round_on_node(const Model& m, int node) {
    for (const int going : m.going_node) {
        if (going == node) return true;
    }
    return false;
}

// What the model says of a device at a look: whether it must begin a round,
// whether it may.
struct Due {
    bool may = false;
    bool must = false;
};

VELMO_FUZZ_UNCOVERED bool wanted(const Model& m, const PresentDevice& d, int name, bool filtered) {
    const bool chosen = filtered ? texts().has_a1[name] : taken_by_default(d);
    return chosen && (!m.retry || in_only(m, d));
}

VELMO_FUZZ_UNCOVERED Due due(const Model& m, const PresentDevice& d, int name, int node,
                             bool filtered, long now) {
    if (!wanted(m, d, name, filtered)) return {};
    if (m.going_node[name] != kNone || round_on_node(m, node)) return {};
    const bool again = !m.once && !m.retry && m.gone_since_end[name];
    if (m.had_round[name] && !again) return {};
    const bool unnamed = d.port.is_usb() && d.port.by_id.empty();
    if (!unnamed) return {true, true};
    const long since = m.unnamed_since[node];
    const bool waited = since != kNone && now - since >= velmo::tool::kUnnamedWait.count();
    // A node without its name may begin once it waited; it must not sooner.
    return {waited, false};
}

// With --once, a device that comes again after its round is named as left
// alone, once for each time it comes; no other device is.
VELMO_FUZZ_UNCOVERED void check_left_alone(const Model& m, const Look& look,
                                           const std::vector<std::size_t>& left_alone,
                                           bool filtered) {
    bool named[kDevices] = {};
    for (const std::size_t j : left_alone) {
        expect(j < look.devices.size() && !named[j], "a device left alone is named once");
        named[j] = true;
    }
    for (std::size_t j = 0; j < look.devices.size(); ++j) {
        const int name = look.name[j];
        const bool left = m.once && !m.present[name] && m.had_round[name] &&
                          m.going_node[name] == kNone && wanted(m, look.devices[j], name, filtered);
        expect(named[j] == left, "with --once a device that comes again after its round is "
                                 "named as left alone, and no other");
    }
}

VELMO_FUZZ_UNCOVERED void check_look(Model& m, const Look& look,
                                     const std::vector<std::size_t>& begun,
                                     const std::vector<std::size_t>& left_alone, bool filtered,
                                     long now) {
    check_left_alone(m, look, left_alone, filtered);
    const std::size_t count = look.devices.size();
    bool there[kNames] = {};
    for (std::size_t j = 0; j < count; ++j) there[look.name[j]] = true;
    for (int n = 0; n < kNames; ++n) {
        if (m.present[n] && !there[n] && m.going_node[n] == kNone && m.had_round[n]) {
            m.gone_since_end[n] = true;
        }
        m.present[n] = there[n];
    }
    long unnamed[kNodes];
    for (long& since : unnamed) since = kNone;
    for (std::size_t j = 0; j < count; ++j) {
        const PresentDevice& d = look.devices[j];
        if (!d.port.is_usb() || !d.port.by_id.empty()) continue;
        const int node = look.node[j];
        unnamed[node] = m.unnamed_since[node] == kNone ? now : m.unnamed_since[node];
    }
    for (int node = 0; node < kNodes; ++node) m.unnamed_since[node] = unnamed[node];

    bool began[kDevices] = {};
    for (const std::size_t j : begun) {
        expect(j < count, "a round begins only on a device that is there");
        expect(!began[j], "a look begins one round per device");
        began[j] = true;
    }
    for (std::size_t j = 0; j < count; ++j) {
        const PresentDevice& d = look.devices[j];
        const int name = look.name[j];
        const int node = look.node[j];
        const Due should = due(m, d, name, node, filtered, now);
        if (began[j]) {
            expect(should.may, "a round begins only on a device due one: taken by the filter, "
                               "none going on it or its node, gone since its last round");
        } else {
            expect(!should.must, "a device due a round gets one at the look that finds it");
            continue;
        }
        expect(!round_on_node(m, node), "no two rounds at once on one node");
        m.going_node[name] = node;
        m.going_device[name] = look.device[j];
        m.had_round[name] = true;
        m.gone_since_end[name] = false;
        m.unnamed_since[node] = kNone;
    }
}

// A round that lost its device resumes only on the same one.
VELMO_FUZZ_UNCOVERED void check_resume(const Model& m, const Look& look) {
    for (int n = 0; n < kNames; ++n) {
        if (m.going_node[n] == kNone) continue;
        const std::string& serial = serial_text(m.going_device[n]);
        for (std::size_t j = 0; j < look.devices.size(); ++j) {
            const PresentDevice& d = look.devices[j];
            const bool same =
                serial.empty() ? look.name[j] == n : serial_text(look.device[j]) == serial;
            expect(velmo::tool::same_device(d, texts().name[n], serial) == same,
                   "a resume takes the same serial number, or without one the same stable name");
        }
    }
}

// The round going whose name comes first, or kNone.
VELMO_FUZZ_UNCOVERED int first_going(const Model& m) {
    int first = kNone;
    for (int n = 0; n < kNames; ++n) {
        if (m.going_node[n] == kNone) continue;
        if (first == kNone || texts().rank[n] < texts().rank[first]) first = n;
    }
    return first;
}

VELMO_FUZZ_UNCOVERED void end_round(Model& m, RoundPlan& plan, int exit_code) {
    const int name = first_going(m);
    if (name == kNone) return;
    const std::string& name_text = texts().name[name];
    const std::string& serial = serial_text(m.going_device[name]);
    plan.ended(name_text, serial, exit_code == 0);
    for (std::size_t i = 0; i < m.only.size(); ++i) {
        const bool same =
            m.only[i].serial.empty() ? m.only[i].name == name_text : m.only[i].serial == serial;
        if (same) m.retried[i] = true;
    }
    m.report.push_back({name, m.going_device[name], exit_code});
    // A round that ended well had its device there at its end; one that
    // failed with its device gone leaves it due a round when it comes.
    if (exit_code == 0) {
        m.present[name] = true;
    } else if (!m.present[name]) {
        m.gone_since_end[name] = true;
    }
    m.going_node[name] = kNone;
}

// A device's key in the report: its serial number, or without one its name.
VELMO_FUZZ_UNCOVERED int report_key(const Round& round) {
    const std::string& serial = serial_text(round.device);
    if (serial.empty()) return round.name;
    for (int device = 0; device < kDevices; ++device) {
        if (serial_text(device) == serial) return kNames + device;
    }
    return kNone;
}

// A round's line of the report, as JSON or CSV: made once for each name,
// device and outcome, as the line depends on nothing else.
VELMO_FUZZ_UNCOVERED const std::string& report_line(const Round& round, bool csv) {
    static std::string made[2][kNames][kDevices][2];
    std::string& text = made[csv ? 1 : 0][round.name][round.device][round.exit_code != 0 ? 1 : 0];
    if (text.empty()) {
        RoundLine line;
        line.name = texts().name[round.name];
        line.serial = serial_text(round.device);
        line.device = texts().device[round.name];
        line.records = 3;
        line.exit_code = round.exit_code;
        if (round.exit_code != 0) line.message = "the device, went away: \"gone\"";
        text = (csv ? velmo::tool::csv_line(line) : velmo::tool::json_line(line)) + "\n";
    }
    return text;
}

// The report's lines, read back: every device whose last round failed, in
// the order of its first round, matched by serial number or name.
VELMO_FUZZ_UNCOVERED void check_report(const Model& m, bool csv) {
    if (m.report.empty()) return;
    std::string text = csv ? velmo::tool::csv_header() + "\n" : "";
    int order[kNames + kDevices];
    int count = 0;
    int last[kNames + kDevices];
    for (int& round : last) round = kNone;
    for (std::size_t r = 0; r < m.report.size(); ++r) {
        const Round& round = m.report[r];
        text += report_line(round, csv);
        const int key = report_key(round);
        if (last[key] == kNone) order[count++] = key;
        last[key] = static_cast<int>(r);
    }
    std::vector<const Round*> failed;
    for (int k = 0; k < count; ++k) {
        const Round& round = m.report[last[order[k]]];
        if (round.exit_code != 0) failed.push_back(&round);
    }
    std::istringstream in(text);
    const std::vector<FailedDevice> read =
        velmo::tool::failed_in_report(csv ? "rounds.csv" : "rounds.jsonl", in);
    expect(read.size() == failed.size(), "the report tells each device whose last round failed");
    for (std::size_t i = 0; i < read.size(); ++i) {
        const std::string& serial = serial_text(failed[i]->device);
        expect(read[i].serial == serial &&
                   (!read[i].serial.empty() || read[i].name == texts().name[failed[i]->name]),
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
        rules.only = m.only;
    }
    const bool filtered = (rules_byte & 4) != 0;
    if (filtered) rules.filter.patterns.push_back("*A1*");
    RoundPlan plan(rules);

    Slot slots[kDevices];
    for (int i = 0; i < kDevices; ++i) slots[i].node = i;
    long now = 0;
    Look look; // what a look finds, made again after a change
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
                make_look(look, slots);
                changed = false;
            }
            const std::vector<std::size_t> begun = plan.look(
                look.devices, RoundPlan::Clock::time_point(std::chrono::milliseconds(now)));
            check_look(m, look, begun, plan.left_alone(), filtered, now);
            check_resume(m, look);
            break;
        }
        default: // a round ends, well or not
            end_round(m, plan, (event & 1) != 0 ? 0 : 1);
            break;
        }
    }
    if (m.retry) {
        bool all = true;
        for (std::size_t r = 0; r < m.only.size(); ++r) all = all && m.retried[r];
        expect(plan.done() == all, "a retry is done once each device to retry had its round");
    }
    check_report(m, (rules_byte & 8) != 0);
    return 0;
}
