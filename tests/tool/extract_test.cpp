// SPDX-License-Identifier: MIT
// velmo extract as a real process: what record files carry, without their
// header blocks, on stdout or in a file.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <vector>

#include <gtest/gtest.h>

#include "process.hpp"
#include "pty_pair.hpp"
#include "record_file.hpp"
#include "records.hpp"
#include "support/pty_line.hpp"
#include "tool_rig.hpp"

namespace {

using namespace velmo::test;
using velmo::pty::PtyPair;
namespace rec = velmo::test::records;

// Exit codes these tests expect: 1 where the command line was understood but the work failed, 2
// where the command line itself is wrong, as when it names no record.
constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

// Writes the record's file into `dir`; its path.
std::string text_of(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(Extract, WritesATextsBytesAValuesNumberAndAnyOtherPayloadInTheOrderGiven) {
    TempDir work;
    const Bytes text = {'H', 'i', '\n'};
    const velmo::Record screen = rec::colour_screen();
    // One run takes all three records, so the order of the arguments alone decides the order of
    // the output.
    const Finished f = run(tool({"extract", rec::write_into(work.path(), rec::text("HELLO", text)),
                                 rec::write_into(work.path(), rec::value("X", 42)),
                                 rec::write_into(work.path(), screen)}));
    EXPECT_EQ(f.exit_code, kOk) << f.err;
    const Bytes payload(screen.payload().begin(), screen.payload().end());
    // The line feed after "Hi" is the text's own third byte, while the one after 42 is added by
    // the tool. The screen's payload follows byte for byte with nothing added, so a stray newline
    // at any join fails the comparison.
    EXPECT_EQ(f.out, "Hi\n42\n" + text_of(payload));
    EXPECT_EQ(f.err, "");
}

TEST(Extract, WritesIntoTheFileGivenWithOutputAndStdoutForADash) {
    TempDir work;
    const std::string hello = rec::write_into(work.path(), rec::text("HELLO", {'a', 'b'}));
    // The old content is longer than the new on purpose: were the file overwritten without being
    // truncated, 98 of its 100 bytes would remain after "ab" and the comparison below would fail.
    write_bytes(work / "out", pattern(100)); // replaced
    const Finished into_file = run(tool({"extract", hello, "-o", work / "out"}));
    EXPECT_EQ(into_file.exit_code, kOk) << into_file.err;
    EXPECT_EQ(into_file.out, "");
    EXPECT_EQ(read_bytes(work / "out"), (Bytes{'a', 'b'}));
    // The long spelling and a place before the record are tried here, the short one after the
    // record above.
    const Finished dash = run(tool({"extract", "--output=-", hello}));
    EXPECT_EQ(dash.exit_code, kOk) << dash.err;
    EXPECT_EQ(dash.out, "ab");
}

// In each case a good record comes before the bad one. The tool therefore has to take in every
// record before it writes the first byte; writing as it reads would leave the "a" of HELLO on
// stdout.
TEST(Extract, ARecordThatCannotBeReadLeavesNoOutput) {
    TempDir work;
    const std::string hello = rec::write_into(work.path(), rec::text("HELLO", {'a'}));
    write_bytes(work / "junk", {'j', 'u', 'n', 'k', 0, 0, 0, 0, 0, 0});
    const struct {
        std::string file;
        std::string message;
    } cases[] = {{work / "junk", "matches no kind of record"},
                 {work / "missing", "cannot read"},
                 {work.path(), "is a directory, not a record file"}};
    for (const auto& c : cases) {
        const Finished to_stdout = run(tool({"extract", hello, c.file}));
        EXPECT_EQ(to_stdout.exit_code, kFailed) << c.file;
        EXPECT_NE(to_stdout.err.find(c.message), std::string::npos) << to_stdout.err;
        EXPECT_EQ(to_stdout.out, "");
        const Finished to_file = run(tool({"extract", hello, c.file, "-o", work / "out"}));
        EXPECT_EQ(to_file.exit_code, kFailed);
        EXPECT_TRUE(read_bytes(work / "out").empty()) << "no file for " << c.file;
    }
}

TEST(Extract, KeepsControlBytesOffATerminal) {
    TempDir work;
    const std::string screen = rec::write_into(work.path(), rec::colour_screen());
    const std::string hello = rec::write_into(work.path(), rec::text("HELLO", {'H', 'i', '\n'}));
    // Nonblocking, so that reading the master when the tool has written nothing does not hang the
    // test.
    PtyPair terminal(PtyPair::Master::nonblocking);
    ChildSetup on_terminal{terminal.path(), true, true};
    const Finished refused = run(tool({"extract", screen}), on_terminal);
    EXPECT_EQ(refused.exit_code, kFailed);
    // The tool's messages go to the terminal too, so the refusal is read from the master and not
    // from the captured stderr. Reading it here also empties the line, leaving only the second
    // run's output for the last check.
    const Bytes refusal = read_waiting(terminal.master());
    EXPECT_NE(text_of(refusal).find("holds control bytes that a terminal would act on; write it "
                                    "into a file with -o FILE, or through a pipe"),
              std::string::npos)
        << text_of(refusal);
    const Finished text = run(tool({"extract", hello}), on_terminal);
    EXPECT_EQ(text.exit_code, kOk);
    // Searched for and not compared whole, since a terminal may turn a line feed into carriage
    // return and line feed.
    EXPECT_NE(text_of(read_waiting(terminal.master())).find("Hi"), std::string::npos);
}

// Byte by byte at the edges: C0 controls but tab, line feed and carriage
// return, DEL and C1 are refused on a terminal; space, '~' and the bytes from
// 0xA0 go out.
TEST(Extract, RefusesOnATerminalEachByteThatSteersIt) {
    TempDir work;
    PtyPair terminal(PtyPair::Master::nonblocking);
    ChildSetup on_terminal{terminal.path(), true, true};
    // clang-format off
    const struct { uint8_t byte; bool refused; } cases[] = {
        {0x00, true}, {0x1B, true}, {0x1F, true}, {0x7F, true}, {0x80, true}, {0x9F, true},
        {0x09, false}, {0x0A, false}, {0x0D, false}, {0x20, false}, {0x7E, false}, {0xA0, false},
    };
    // clang-format on
    for (const auto& c : cases) {
        // Cast to a number, as a uint8_t would be printed as a raw character, and several of these
        // are control bytes.
        SCOPED_TRACE(static_cast<int>(c.byte));
        // The byte under test sits between two plain letters, so looking at only the first or last
        // byte of a text would not find it.
        const std::string file = rec::write_into(work.path(), rec::text("B", {'a', c.byte, 'b'}));
        const Finished f = run(tool({"extract", file}), on_terminal);
        EXPECT_EQ(f.exit_code, c.refused ? kFailed : kOk);
        // Read in every round, refused or not: a refusal left waiting would be taken for the next
        // case's output.
        const std::string shown = text_of(read_waiting(terminal.master()));
        EXPECT_EQ(shown.find("holds control bytes") != std::string::npos, c.refused) << shown;
    }
}

TEST(Extract, NeedsARecord) {
    const Finished f = run(tool({"extract"}));
    EXPECT_EQ(f.exit_code, kUsage);
    EXPECT_NE(f.err.find("extract needs a RECORD file"), std::string::npos) << f.err;
}

} // namespace

namespace {

// An output that cannot take the bytes: a file that stops growing (as on a
// full disk) is removed, not left cut short; a device node the user named
// (here one of its own, as /dev/full is) is left where it is.
TEST(Extract, AnOutputThatCannotTakeTheBytesFailsAndOnlyAFileIsRemoved) {
    TempDir work;
    const std::string big = rec::write_into(work.path(), rec::text("BIG", pattern(4000)));
    ChildSetup small;
    // The limit binds the tool alone; the 4000-byte record was written before by the test itself.
    // Passing such a limit also raises SIGXFSZ, which by default ends a process, so the exit code
    // expected below shows that the tool lives on to report the failure and remove its file.
    small.file_size_limit = 1000;
    const Finished cut = run(tool({"extract", big, "-o", work / "out"}), small);
    EXPECT_EQ(cut.exit_code, kFailed);
    // rfind with position 0 matches only at the very start, so this checks how the message begins
    // and leaves the reason after the colon open.
    EXPECT_EQ(cut.err.rfind("velmo: cannot write " + work / "out" + ": ", 0), 0u) << cut.err;
    EXPECT_FALSE(std::filesystem::exists(work / "out")) << "no file cut short";

    const std::string full = work / "full";
    // Making a device node usually takes privileges. Without them the test is skipped from here
    // on, stdout part included, but the checks on the plain file have already run. The node lies
    // in the temporary folder, so a tool that wrongly removed it would not touch the system's own.
    if (mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) {
        GTEST_SKIP() << "cannot make a node like /dev/full: " << std::strerror(errno);
    }
    const Finished refused = run(tool({"extract", big, "-o", full}));
    EXPECT_EQ(refused.exit_code, kFailed);
    EXPECT_EQ(refused.err, "velmo: cannot write " + full + ": " + std::strerror(ENOSPC) + "\n");
    EXPECT_TRUE(std::filesystem::exists(full)) << "the node the user named is still there";

    // Stdout on a full device.
    std::vector<std::string> to_full = {"/bin/sh", "-c", "exec \"$@\" > \"$0\"", full};
    // After the script, sh takes the next argument as $0, here the node's path, and the rest as
    // "$@", here the tool's command line. Both are quoted in the script, so paths with blanks stay
    // whole, and exec puts the tool in the shell's place.
    for (const std::string& arg : tool({"extract", big})) to_full.push_back(arg);
    const Finished on_stdout = run(to_full);
    EXPECT_EQ(on_stdout.exit_code, kFailed);
    // The shell opened the node, and the tool was given only a descriptor, so the message names
    // stdout and not a path.
    EXPECT_EQ(on_stdout.err,
              std::string("velmo: cannot write to stdout: ") + std::strerror(ENOSPC) + "\n");
}

} // namespace
