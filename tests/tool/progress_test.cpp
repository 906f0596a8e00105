// SPDX-License-Identifier: MIT
// The progress line fits the terminal: laid out for every width, and drawn by
// the tool on a real pseudo-terminal of a given size.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.hpp"
#include "pty_pair.hpp"
#include "records.hpp"
#include "support/pty_line.hpp"
#include "support/terminal_reader.hpp"
#include "terminal.hpp"
#include "tool_rig.hpp"

namespace {

using namespace velmo::test;
using velmo::pty::PtyPair;
using velmo::tool::progress_line;
using velmo::tool::ProgressFigures;
namespace rec = velmo::test::records;

// In order, the figures are the name, bytes sent, bytes in all, bytes a second and seconds left.
// 1024 of 3075 is 33.3 %, shown as 33 %, and 6.66 of 20 bar cells, drawn as 6, so both round down.
// The 2.1 seconds show as 0:02.
const ProgressFigures kThird{"HELLO", 1024, 3075, 960.0, 2.1};

TEST(ProgressLine, ShowsEverythingOnAWideTerminal) {
    EXPECT_EQ(progress_line(kThird, 80),
              "HELLO      [######..............] 1024/3075 B  33%   960.0 B/s 0:02 left");
    // A negative time left means it is not known and shows as --:--. Even at 200 columns the bar
    // stays at 20 cells, so the line stops growing once everything has its full size.
    EXPECT_EQ(progress_line({"(no name)", 0, 32768, 0, -1}, 200),
              "(no name)  [....................] 0/32768 B   0%     0.0 B/s --:-- left");
}

TEST(ProgressLine, ShortensTheBarThenTheNameAndDropsFiguresOnNarrowTerminals) {
    // clang-format off
    const struct { std::size_t columns; const char* line; } cases[] = {
        {73, "HELLO      [######..............] 1024/3075 B  33%   960.0 B/s 0:02 left"},
        {72, "HELLO      [######.............] 1024/3075 B  33%   960.0 B/s 0:02 left"},
        {63, "HELLO      [###.......] 1024/3075 B  33%   960.0 B/s 0:02 left"},
        {62, "HELLO [####..........] 1024/3075 B  33%   960.0 B/s 0:02 left"},
        {58, "HELLO [###.......] 1024/3075 B  33%   960.0 B/s 0:02 left"},
        {50, "HELLO [####..........] 1024/3075 B  33% 0:02 left"},
        {40, "HELLO [####..........] 1024/3075 B  33%"},
        {30, "HEL~ [#....] 1024/3075 B  33%"},
        {20, "HEL~ [##.....]  33%"},
        {13, "[#....]  33%"},
        {12, " 33%"},
        {4,  " 33"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.columns);
        // The full line has 72 characters, so it needs 73 columns, one staying free. At 72 the bar
        // gives up one cell, down to 10 cells at 63. At 62 the padding after the name goes, which
        // leaves room for 14 cells again. Then the rate goes (50), the time left (40), the end of
        // the name (30), the byte counts (20), the name (13) and the bar (12).
        EXPECT_EQ(progress_line(kThird, c.columns), c.line);
    }
}

TEST(ProgressLine, CutsOnlyANameLongerThanItsRoom) {
    // Where a name gets four columns, a name of four characters stays whole.
    EXPECT_EQ(progress_line({"HELO", 1024, 3075, 960.0, 2.1}, 20), "HELO [##.....]  33%");
    // The name, a space, the nine characters of the bar and the five of the percentage make 19,
    // the most that 20 columns allow. Five letters do not fit in four columns, so three stay and
    // "~" marks the cut.
    EXPECT_EQ(progress_line({"HELLO", 1024, 3075, 960.0, 2.1}, 20), "HEL~ [##.....]  33%");
}

TEST(ProgressLine, NeverReachesTheLastColumnFromTwentyToTwoHundred) {
    // The first name after kThird holds backslashes as plain text, since the figures take a name
    // already made printable. The set also covers a total of zero, which must still give a
    // percentage.
    const std::vector<ProgressFigures> figures = {
        kThird,
        {"A\\x01B\\x1b[2J", 32768, 32768, 9999.9, 0}, // a long shown name, all done
        {"LONGNAM8", 1, 65533, 0.4, 163'832},         // slow and long
        {"(no name)", 0, 0, 0, -1},                   // nothing to send
    };
    for (const ProgressFigures& f : figures) {
        // The length to beat starts again for each set of figures, as only lines of the same
        // figures can be compared across widths.
        std::size_t previous = 0;
        for (std::size_t columns = 20; columns <= 200; ++columns) {
            SCOPED_TRACE(f.name + " at " + std::to_string(columns));
            const std::string line = progress_line(f, columns);
            // One column stays free because a character in the last one can make a terminal wrap,
            // and "\r" would then return to the wrong row.
            EXPECT_LE(line.size(), columns - 1);
            EXPECT_GE(line.size(), previous) << "a wider terminal never shows less";
            EXPECT_TRUE(std::regex_search(line, std::regex(" ?[0-9]+%"))) << line;
            EXPECT_EQ(line.find_first_of("\r\n\x1b"), std::string::npos);
            previous = line.size();
        }
    }
}

// ---- Drawn by the tool on a pseudo-terminal -----------------------------------

// Every progress line the tool drew: "\r" LINE "\x1b[K".
std::vector<std::string> drawn_lines(const std::string& terminal) {
    std::vector<std::string> lines;
    // The text between the marks may hold no CR or LF, so a match cannot run over two redraws. The
    // iterator keeps a pointer to the expression, which is why it is a named local that outlives
    // the loop.
    const std::regex drawn("\r([^\r\n]*)\x1b\\[K");
    for (auto it = std::sregex_iterator(terminal.begin(), terminal.end(), drawn);
         it != std::sregex_iterator(); ++it) {
        lines.push_back((*it)[1]);
    }
    return lines;
}

// Sends a text record with stderr on `pty` and returns what the terminal showed.
std::string send_on_terminal(const PtyPair& pty, std::vector<std::string> prefix) {
    TempDir work;
    // The literal is split after \x01 because B is a hex digit and would otherwise be read as part
    // of the escape.
    velmo::Record record = velmo::Record::text("A\x01"
                                               "B\x1b[2J",
                                               pattern(3000));
    velmo_hdr_generate(record.get());
    velmo::records::write_record_file(work / "clears.txt", record, false);
    Device dev;
    // The prefix comes before the tool's own path, so that a program such as env can start the
    // tool with a changed environment.
    std::vector<std::string> argv = std::move(prefix);
    const std::vector<std::string> args = tool({"send", dev.path(), work / "clears.txt", kPatient});
    argv.insert(argv.end(), args.begin(), args.end());
    Child child(argv, {pty.path(), true});
    const Finished f = child.wait();
    EXPECT_EQ(f.exit_code, 0) << f.err;
    // The terminal is read only after the child has ended, so that the last redraw is part of what
    // is returned.
    const Bytes shown = read_waiting(pty.master());
    return {shown.begin(), shown.end()};
}

// What the line has carried, not what the host handed it: a pseudo-terminal
// takes a whole record at once, a line at 9600 8N2 one byte in 1.146 ms.
TEST(PayloadFigures, ShowWhatTheLineCarriedAtItsRate) {
    using std::chrono::milliseconds;
    using velmo::tool::payload_figures;
    const struct {
        const char* label;
        uint64_t done;
        milliseconds elapsed;
        bool ended;
        uint64_t shown;
        double rate; // bytes a second; 0: not known yet
    } cases[] = {
        {"handed over at once, a second in", 3072, milliseconds(1000), false, 873, 872.0},
        {"a device slower than the line", 300, milliseconds(1000), false, 300, 299.0},
        {"the first byte", 1, milliseconds(0), false, 1, 0},
        {"too soon for a rate", 3072, milliseconds(1), false, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const ProgressFigures f = payload_figures("T", c.done, 3072, c.elapsed, c.ended);
        EXPECT_EQ(f.done, c.shown);
        EXPECT_EQ(f.total, 3072u);
        EXPECT_NEAR(f.rate, c.rate, 1.0);
    }
    // A record that went through shows whole, however soon.
    EXPECT_EQ(payload_figures("T", 100, 3072, milliseconds(10), true).done, 3072u);
}

TEST(ProgressBar, FitsTheWidthOfTheTerminal) {
    for (const std::size_t columns : {20, 33, 50, 80}) {
        SCOPED_TRACE(columns);
        PtyPair pty(PtyPair::Master::nonblocking);
        set_terminal_size(pty.master(), 24, static_cast<unsigned short>(columns));
        const std::string terminal = send_on_terminal(pty, {});
        const std::vector<std::string> lines = drawn_lines(terminal);
        ASSERT_FALSE(lines.empty()) << terminal;
        for (const std::string& line : lines) EXPECT_LE(line.size(), columns - 1) << line;
        EXPECT_NE(lines.back().find("100%"), std::string::npos) << lines.back();
        EXPECT_EQ(terminal.find('\x01'), std::string::npos) << "the name is shown escaped";
    }
}

TEST(ProgressBar, TakesColumnsWhenTheTerminalTellsNoWidth) {
    PtyPair pty(PtyPair::Master::nonblocking); // a new pseudo-terminal has no size
    const std::string terminal = send_on_terminal(pty, {"/usr/bin/env", "COLUMNS=30"});
    const std::vector<std::string> lines = drawn_lines(terminal);
    ASSERT_FALSE(lines.empty()) << terminal;
    for (const std::string& line : lines) EXPECT_LE(line.size(), 29u) << line;
    // The lower bound shows that the 30 columns were used, and that the tool did not fall back to
    // a much shorter line.
    EXPECT_GT(lines.back().size(), 20u) << lines.back();
}

} // namespace
