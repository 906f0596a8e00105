// SPDX-License-Identifier: MIT
// The tool as a process where what it reads or writes outside the line
// fails: a stdin that cannot be read or holds no record, an output that
// cannot be written whole (a full disk, as a file size limit makes it), a
// folder that is not there. Each is one clear message and a non-zero exit,
// nothing sent and no partial file left.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device_options.hpp"
#include "process.hpp"
#include "record_file.hpp"
#include "records.hpp"
#include "support/blocks.hpp"
#include "tool_rig.hpp"

namespace {

using namespace velmo::test;
namespace fs = std::filesystem;
namespace rec = velmo::test::records;
using velmo::peer::Role;

constexpr int kOk = 0;
constexpr int kFailed = 1;

// The tool run by the shell with `redirection` applied ("< DIR", "> FILE"),
// as a user's command line does it.
std::vector<std::string> redirected(const std::vector<std::string>& args,
                                    const std::string& redirection) {
    std::string line = "exec";
    for (const std::string& a : tool(args)) line += " '" + a + "'";
    return {"/bin/sh", "-c", line + " " + redirection};
}

TEST(Stdin, OneThatCannotBeReadOrHoldsNoRecordIsToldAndNothingIsSent) {
    const Device dev(with_role(Role::Receive));
    TempDir work;
    write_bytes(work / "junk", {'j', 'u', 'n', 'k', 0, 0, 0, 0, 0, 0});
    const std::string folder = "'" + work.path() + "'";
    const std::string junk = "'" + (work / "junk") + "'";
    const struct {
        std::vector<std::string> args;
        std::string redirection;
        std::string message;
    } cases[] = {
        {{"send", dev.path(), "--text", "MEMO", "-", kShortest},
         "< " + folder,
         "velmo: cannot read stdin: Is a directory\n"},
        {{"send", dev.path(), "-", kShortest},
         "< " + folder,
         "velmo: cannot read stdin: Is a directory\n"},
        {{"info", "-"}, "< " + folder, "velmo: cannot read stdin: Is a directory\n"},
        {{"extract", "-"}, "< " + junk, "velmo: stdin is not a record file: "},
        {{"send", dev.path(), "-", kShortest}, "< " + junk, "velmo: stdin is not a record file: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args) + " " + c.redirection);
        const Finished f = run(redirected(c.args, c.redirection));
        EXPECT_EQ(f.exit_code, kFailed) << f.err;
        EXPECT_EQ(f.err.substr(0, c.message.size()), c.message) << f.err;
        EXPECT_EQ(f.err.find('\n'), f.err.size() - 1) << "one line: " << f.err;
    }
    EXPECT_TRUE(fs::is_empty(dev.store.path())) << "nothing reached the device";
}

// What --text FILE, or a FILE or "-" given as a record, stands for cannot be
// taken: one line saying why, exit 1 (2 for what the line cannot carry, or
// for stdin given twice), and no byte reaches the device. Where the bytes
// could not be read at all, sending them as a text record is no way out and
// is not suggested.
TEST(Send, WhatCannotBeTakenAsATextOrARecordIsToldAndNothingIsSent) {
    const Device dev(with_role(Role::Receive));
    TempDir work;
    const std::string too_long = work / "too_long";
    write_bytes(too_long, pattern(0xFFFF - 1)); // one byte past the largest text
    const std::string memo = rec::write_into(work.path(), rec::text("MEMO", {'h', 'i'}));
    // /proc/self/mem opens, but reading the tool's own address 0 fails (EIO),
    // as a file on a failing disk does.
    const std::string unreadable = "/proc/self/mem";
    constexpr int kRefused = 2;
    const struct {
        std::vector<std::string> args; // after "send DEVICE"
        std::string stdin_file;
        int exit_code;
        std::string message; // all of stderr
    } cases[] = {
        {{"--text", "MEMO", work.path()},
         "",
         kFailed,
         "velmo: " + work.path() + " is a directory, not a file\n"},
        {{"--text", "MEMO", work / "missing"},
         "",
         kFailed,
         "velmo: cannot read " + work / "missing" + ": No such file or directory\n"},
        {{"--text", "MEMO", unreadable},
         "",
         kFailed,
         "velmo: cannot read " + unreadable + ": Input/output error\n"},
        {{"--text", "BIG", "-"},
         too_long,
         kRefused,
         "velmo: stdin: a text record holds at most 65533 bytes, not 65534\n"},
        {{"-", "-"}, memo, kRefused, "velmo: '-' (stdin) can be read only once"},
        {{"/dev/null"}, "", kFailed, "velmo: /dev/null is a character device, not a record file\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::vector<std::string> args = {"send", dev.path()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(kShortest);
        ChildSetup setup;
        if (!c.stdin_file.empty()) setup.stdin_path = c.stdin_file;
        const Finished f = run(tool(args), setup);
        EXPECT_EQ(f.exit_code, c.exit_code) << f.err;
        EXPECT_EQ(f.err.substr(0, c.message.size()), c.message);
        EXPECT_EQ(f.err.find("--text NAME"), std::string::npos) << f.err;
    }
    EXPECT_EQ(dev.device->session_bytes(), 0u) << "nothing reached the device";
    EXPECT_TRUE(fs::is_empty(dev.store.path()));
}

// The first line of what the tool said.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n') + 1); }

TEST(Extract, AnOutputThatCannotBeWrittenWholeIsToldAndRemoved) {
    TempDir work;
    // Four texts of 60000 bytes go past the limit below; the coverage
    // build's own counter files, which the tool writes as it ends, do not.
    std::vector<std::string> texts;
    for (const char* name : {"A", "B", "C", "D"}) {
        texts.push_back(rec::write_into(work.path(), rec::text(name, pattern(60000))));
    }
    const std::string out = work / "out";
    const std::string missing = work / "missing/out";
    ChildSetup small_files;
    small_files.file_size_limit = 100000; // a write past it fails, as on a full disk
    std::vector<std::string> args = {"extract"};
    args.insert(args.end(), texts.begin(), texts.end());

    std::vector<std::string> into_file = args;
    into_file.insert(into_file.end(), {"-o", out});
    const Finished full = run(tool(into_file), small_files);
    EXPECT_EQ(full.exit_code, kFailed);
    EXPECT_EQ(first_line(full.err), "velmo: cannot write " + out + ": File too large\n");
    EXPECT_FALSE(fs::exists(out)) << "no partial file";

    const Finished nowhere = run(tool({"extract", texts[0], "-o", missing}));
    EXPECT_EQ(nowhere.exit_code, kFailed);
    EXPECT_EQ(nowhere.err, "velmo: cannot write " + missing + ": No such file or directory\n");

    const Finished full_stdout = run(redirected(args, "> '" + out + "'"), small_files);
    EXPECT_EQ(full_stdout.exit_code, kFailed);
    EXPECT_EQ(first_line(full_stdout.err), "velmo: cannot write to stdout: File too large\n");
}

TEST(Extract, HelpTellsTheUsageAndDoesNothingElse) {
    TempDir work;
    const std::string memo = rec::write_into(work.path(), rec::text("MEMO", {'Q', 'Z', 'Q'}));
    for (const char* help : {"--help", "-h"}) {
        const Finished f = run(tool({"extract", memo, help}));
        EXPECT_EQ(f.exit_code, kOk) << f.err;
        EXPECT_EQ(f.out.substr(0, 22), "usage: velmo extract R") << help;
        EXPECT_EQ(f.out.find("QZQ"), std::string::npos) << "nothing extracted";
        EXPECT_EQ(f.err, "");
    }
}

// A value of datatype MT is no single value the library can take; the
// device's record is refused by name, with the reason, and nothing is kept.
TEST(Receive, AValueOfDatatypeMtIsRefusedByNameAndNothingIsKept) {
    // Bytes 7 and 9 give a matrix's rows and columns; this one's payload
    // has 14 bytes.
    const Bytes mt =
        block({'V', 'A', 'L', 0x00, 'M', 'T', 0xFF, 3, 0xFF, 4}, velmo::wire::kLongBlock, "M");
    const Device dev(with_role(Role::Send), {rec::of(mt, pattern(14))});
    TempDir back;
    const Finished f = run(tool({"receive", dev.path(), "--dir", back.path(), kPatient}));
    EXPECT_EQ(f.exit_code, kFailed);
    EXPECT_EQ(f.err, "velmo: receiving 'M': this format, datatype or mode is not handled; a value "
                     "of datatype MT cannot be received\n");
    EXPECT_TRUE(back.entries().empty());
}

} // namespace
