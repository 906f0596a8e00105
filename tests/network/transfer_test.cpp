// SPDX-License-Identifier: MIT
// The velmo tool sending and receiving every kind of record through ser2net
// configured as docs/network.md shows it (the port opened as 9600n82 on a raw
// and on a telnet connection alike), to and from the virtual device, at the
// default time-out and at half a second. Built twice: with the device
// answering at once, and (VELMO_PACED) with the device paced at the line's
// speed, where the 32 KB backup alone takes 38 s; those rows carry the ctest
// label `slow`; they also read the tool's progress bars on a terminal, whose
// rate must be the line's.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "every_kind.hpp"
#include "process.hpp"
#include "pty_pair.hpp"
#include "record_file.hpp"
#include "rig.hpp"
#include "support/terminal_reader.hpp"
#include "tool_rig.hpp"
#include "velmo.h"
#include "with_ser2net.hpp"

#ifndef VELMO_PACED
#error "VELMO_PACED is 1 for the rows against a paced device, 0 for the others"
#endif

namespace {

using namespace velmo::test;
using namespace velmo::test::network;
using std::chrono::seconds;
using velmo::Record;

constexpr bool kPaced = VELMO_PACED != 0;
#if VELMO_PACED
#define VELMO_ROWS Paced
#else
#define VELMO_ROWS AtOnce
#endif
// Every kind once, paced: about 56 s on the line; every wait is bounded
// well past it.
constexpr seconds kTransferBound{kPaced ? 180 : 60};

enum class Way { Send, Receive };
void PrintTo(Way way, std::ostream* out) { *out << (way == Way::Send ? "Send" : "Receive"); }

struct Timeout {
    const char* name;
    std::vector<std::string> option; // none: the default
};
const Timeout kTimeouts[] = {{"DefaultTimeout", {}}, {"HalfASecond", {"-t", "5"}}};

using Row = std::tuple<Way, Accepter, int>; // the index into kTimeouts

std::string row_name(const testing::TestParamInfo<Row>& info) {
    const auto [way, accepter, timeout] = info.param;
    return testing::PrintToString(way) + "_" + testing::PrintToString(accepter) + "_" +
           kTimeouts[timeout].name;
}

std::vector<std::string> with_pace(std::vector<std::string> options) {
    if (kPaced) options.push_back("--pace");
    return options;
}

// 9600 baud, 8N2: eleven bits a byte.
const double kLineBytesPerSecond = 1e9 / VELMO_LINE_BYTE_NS;

// Runs the tool with its stderr on a terminal of 80 columns and returns, with
// how it ended, everything the terminal was shown.
Finished run_on_a_terminal(const std::vector<std::string>& argv, std::string& shown,
                           std::chrono::milliseconds bound) {
    const velmo::pty::PtyPair terminal(velmo::pty::PtyPair::Master::nonblocking);
    set_terminal_size(terminal.master(), 24, 80);
    ChildSetup setup;
    setup.stdin_path = terminal.path();
    setup.terminal_stderr = true;
    TerminalReader reader(terminal.master());
    Child tool_run(argv, setup);
    const Finished done = tool_run.wait(bound);
    shown = reader.finish();
    return done;
}

// Every rate a bar showed once half of a record of 3000 bytes or more had
// gone: the line's, within 5%. (Over a shorter stretch a moment's stall of
// the device under load is more than 5% of the time.)
void expect_the_bars_rate_is_the_lines(const std::string& shown) {
    const std::regex bar("([0-9]+)/([0-9]+) B +[0-9]+% +([0-9.]+) B/s");
    std::size_t rates = 0;
    for (auto it = std::sregex_iterator(shown.begin(), shown.end(), bar);
         it != std::sregex_iterator(); ++it) {
        const double done = std::stod((*it)[1]), total = std::stod((*it)[2]);
        if (total < 3000 || done < total / 2) continue;
        const double rate = std::stod((*it)[3]);
        EXPECT_LE(std::abs(rate / kLineBytesPerSecond - 1), 0.05) << it->str();
        ++rates;
    }
    EXPECT_GT(rates, 0u) << "no bar was shown:\n" << shown;
}

class EveryKindThroughSer2net : public WithSer2net, public testing::WithParamInterface<Row> {
  protected:
    void SetUp() override {
        WithSer2net::SetUp();
        if (IsSkipped()) return;
        for (const fs::path& d : {work, device_store, back}) fs::create_directory(d);
    }

    // Paced, on a terminal, whose bars must show the line's rate.
    Finished run_tool(std::vector<std::string> args) const {
        const std::vector<std::string>& timeout = kTimeouts[std::get<2>(GetParam())].option;
        args.insert(args.end(), timeout.begin(), timeout.end());
        if (!kPaced) return Child(tool(args)).wait(kTransferBound);
        std::string shown;
        const Finished done = run_on_a_terminal(tool(args), shown, kTransferBound);
        expect_the_bars_rate_is_the_lines(shown);
        return done;
    }

    // The device served one session, to its end.
    static void expect_one_whole_session(const std::string& log) {
        std::size_t complete = 0;
        for (std::size_t at = 0; (at = log.find("session complete", at)) != std::string::npos;
             ++at) {
            ++complete;
        }
        EXPECT_EQ(complete, 1u) << log;
        EXPECT_EQ(log.find("session ended"), std::string::npos) << log;
    }

    const fs::path work = dir / "work";
    const fs::path device_store = dir / "store";
    const fs::path back = dir / "back";
    const std::vector<Record> kinds = every_kind();
};

INSTANTIATE_TEST_SUITE_P(VELMO_ROWS, EveryKindThroughSer2net,
                         testing::Combine(testing::Values(Way::Send, Way::Receive),
                                          testing::Values(Accepter::Raw, Accepter::Rfc2217),
                                          testing::Values(0, 1)),
                         row_name);

TEST_P(EveryKindThroughSer2net, ExitsZeroAndEveryRecordArrivesByteIdentical) {
    const Way way = std::get<0>(GetParam());
    const fs::path arrived = way == Way::Send ? device_store : back;
    std::vector<std::string> files;
    for (const Record& r : kinds) {
        files.push_back(records::write_into(way == Way::Send ? work : device_store, r));
    }

    // One session: the device ends by itself once it has logged its end, which
    // may come after the tool's own (the last answer is the host's).
    Peer device(device_store,
                with_pace({way == Way::Send ? "--receive" : "--send", "--sessions", "1"}));
    Ser2net server(dir, std::get<1>(GetParam()), device.path, Opens::AsDocumented);
    std::vector<std::string> args = {way == Way::Send ? "send" : "receive", server.url()};
    if (way == Way::Send) {
        args.insert(args.end(), files.begin(), files.end());
    } else {
        args.insert(args.end(), {"--dir", back.string()});
    }
    const Finished done = run_tool(args);
    EXPECT_EQ(done.exit_code, 0) << done.err;
    for (const Record& r : kinds) {
        const std::string name = velmo::records::record_file_name(r);
        EXPECT_EQ(read_bytes(arrived / name), velmo::records::record_file_bytes(r)) << name;
    }
    expect_one_whole_session(device.log_once_done());
}

} // namespace
