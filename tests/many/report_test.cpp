// SPDX-License-Identifier: MIT
// The report read back by --retry-failed, as a process on a machine with no
// serial ports: each way a report is malformed is refused naming the file
// and the line, and of a report that reads, the devices it tells as failed
// are counted in the answer that none of them is there. A report that
// cannot be written is refused before any round.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.hpp"
#include "tool_rig.hpp"

namespace {

using namespace velmo::test;
namespace fs = std::filesystem;

// The two codes tell a bad report from a bad command line: a report that cannot be read ends with
// 1, options that do not fit together with 2. A report that reads but whose devices are absent
// ends with 4, so 4 also shows that reading went well.
constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr int kNotThere = 4;

// A machine without serial ports: sysfs and /dev empty.
struct NoPorts {
    NoPorts() {
        fs::create_directories(fs::path(root.path()) / "sys" / "class" / "tty");
        fs::create_directories(fs::path(root.path()) / "dev");
    }
    // Each run that looks for devices has to be given these, or its answer would hang on the ports
    // of the machine the tests run on.
    std::vector<std::string> roots() const {
        return {"--sysfs", root / "sys", "--dev", root / "dev"};
    }
    // Built before the constructor's body, which makes its folders in it. The tests put their
    // report files here too, beside sys and dev, where the search for ports does not meet them.
    TempDir root;
};

// The value gives the send something to send, so that what stops the run is the report or the
// missing devices and not an incomplete command line.
Finished retry(const NoPorts& machine, const std::string& report) {
    std::vector<std::string> args = {"send", "--retry-failed", report, "--value", "X=1"};
    for (const std::string& root : machine.roots()) args.push_back(root);
    return run(tool(args));
}

void write_text(const std::string& file, const std::string& text) {
    // The stream is a temporary that closes at the end of this statement, so the whole text is in
    // the file before the tool's process is started to read it.
    std::ofstream(file, std::ios::binary) << text;
}

TEST(ReportRead, EachMalformedReportIsRefusedNamingItsLine) {
    const NoPorts machine;
    // A whole line without its line end, so that a case can follow it with a bad second line, with
    // stray text, or with another object on the same line.
    const std::string good = R"({"name": "a", "serial": "S1", "result": "failed"})";
    const struct {
        std::string file, text, why;
    } cases[] = {
        // JSON lines
        {"second.json", good + "\nnot json\n", " (line 2): not a JSON line of a report"},
        {"no_result.json", R"({"name": "a", "serial": "S1"})", " (line 1): not a JSON line"},
        {"no_name.json", R"({"serial": "S1", "result": "failed"})", " (line 1): not a JSON line"},
        {"empty_object.json", "{}", " (line 1): not a JSON line"},
        {"name_a_number.json", R"({"name": 7, "result": "failed"})", " (line 1): not a JSON"},
        {"result_null.json", R"({"name": "a", "result": null})", " (line 1): not a JSON"},
        {"nested.json", R"({"name": "a", "usb": {"x": 1}, "result": "ok"})", " (line 1): not"},
        {"string_in_array.json", R"({"name": "a", "r": ["x"], "result": "ok"})", " (line 1): "},
        {"stray_bracket.json", R"({"name": "a", "r": 1], "result": "ok"})", " (line 1): not"},
        {"open_array.json", R"({"name": "a", "r": [1, "result": "ok"})", " (line 1): not"},
        {"no_value.json", R"({"name": "a", "r": , "result": "ok"})", " (line 1): not"},
        {"no_colon.json", R"({"name" "a", "result": "ok"})", " (line 1): not"},
        {"bare_name.json", R"({name: "a", "result": "ok"})", " (line 1): not"},
        {"open_string.json", R"({"name": "a)", " (line 1): not"},
        {"escape_at_end.json", "{\"name\": \"a\\", " (line 1): not"},
        {"short_unicode.json", R"({"name": "\u00)", " (line 1): not"},
        {"bad_unicode.json", R"({"name": "\uzzzz", "result": "failed"})", " (line 1): not"},
        {"wide_unicode.json", R"({"name": "\u0100", "result": "failed"})", " (line 1): not"},
        {"after_object.json", good + " x", " (line 1): not"},
        {"two_objects.json", good + good, " (line 1): not"},
        {"unclosed.json", R"({"name": "a", "result": "ok")", " (line 1): not"},
        {"blank_lines_only.json", "\n\n", ": it holds no round"},
        // CSV
        {"empty.csv", "", " (line 1): no header"},
        {"open_header.csv", "name,\"serial,result\n", " (line 1): no header"},
        {"no_serial.csv", "name,result\na,failed\n",
         " (line 1): the header has no column 'serial'"},
        {"no_result.csv", "name,serial\na,S1\n", " (line 1): the header has no column 'result'"},
        {"short_row.csv", "name,serial,result\na,S1,failed\nb,S2\n", " (line 3): not a line of"},
        {"open_quote.csv", "name,serial,result\n\"a,S1,failed\n", " (line 2): not a line of"},
        {"header_only.csv", "name,serial,result\n", ": it holds no round"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string file = machine.root / c.file;
        write_text(file, c.text);
        const Finished f = retry(machine, file);
        EXPECT_EQ(f.exit_code, kFailed) << f.err;
        const std::string said = "velmo: cannot read the report " + file + c.why;
        // Only the start is compared, as `why` may be cut short, but it has to be the very first
        // thing said. Should the tool say less than expected, substr gives the shorter text and
        // the comparison fails without throwing.
        EXPECT_EQ(f.err.substr(0, said.size()), said);
    }
}

// Reports that read, with the number of devices whose last round failed.
TEST(ReportRead, ReadsQuotedCsvAndEscapedJsonAndCountsTheLastRoundOfEachDevice) {
    const NoPorts machine;
    const struct {
        std::string file, text;
        // Both reports come to 2. In quoted.csv the "left" room failed and the "right" one was
        // interrupted, which counts as failed, while S2 ended ok. Telling devices by name alone
        // would give 3, since S2 changes its name between its rounds; telling them by serial
        // number alone would give 1, since the two rooms share an empty one. escaped.json is built
        // the same way around S3.
        int failed;
    } cases[] = {
        // Names with quotes and commas, columns in another order, extra
        // columns, blank lines; a device told by its serial number first
        // failed, then succeeded.
        {"quoted.csv",
         "result,serial,name,message\n"
         "failed,,\"room 1, \"\"left\"\"\",\"cut, at 3\"\n"
         "\n"
         "failed,S2,b,x\n"
         "ok,S2,b renamed,\n"
         "interrupted,,\"room 1, \"\"right\"\"\",\n",
         2},
        // Escapes in names, members of every other kind, a serial number
        // missing: by name.
        {"escaped.json",
         R"({"name": "tab\there \"q\" \u0041", "serial": "", "records": 3, "ok": true,)"
         R"( "message": null, "resumed_at": [2, 5], "result": "failed"})"
         "\n\n"
         R"({"name": "line\nbreak", "result": "interrupted"})"
         "\n"
         R"({"name": "c", "serial": "S3", "result": "failed"})"
         "\n"
         R"({"name": "c elsewhere", "serial": "S3", "result": "ok"})"
         "\n",
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string file = machine.root / c.file;
        write_text(file, c.text);
        const Finished f = retry(machine, file);
        EXPECT_EQ(f.exit_code, kNotThere) << f.err;
        // With no device to run on, the count in this message is what shows how the report was
        // understood.
        EXPECT_NE(f.err.find("none of the " + std::to_string(c.failed) +
                             " devices that failed in " + file + " is there"),
                  std::string::npos)
            << f.err;
    }
}

TEST(ReportWrite, AReportThatCannotBeWrittenIsRefusedBeforeAnyRound) {
    const NoPorts machine;
    // Two ways a path cannot be opened for writing: its folder is missing, or it is itself a
    // folder.
    const std::string folder_gone = machine.root / "no-such-folder/report.csv";
    const std::string a_folder = machine.root.path();
    for (const std::string& report : {folder_gone, a_folder}) {
        SCOPED_TRACE(report);
        std::vector<std::string> args = {"send", "--all", "--report", report, "--value", "X=1"};
        for (const std::string& root : machine.roots()) args.push_back(root);
        const Finished f = run(tool(args));
        EXPECT_NE(f.exit_code, 0);
        // Any failing code will do except the one for usage: the options are right, and it is the
        // file that fails.
        EXPECT_NE(f.exit_code, kUsage);
        // With --all on a machine without ports the run would fail anyway, so the message has to
        // be the one about the report. The reason after the colon is not compared, as it differs
        // between the two paths.
        EXPECT_NE(f.err.find("velmo: cannot write the report " + report + ": "), std::string::npos)
            << f.err;
    }
}

// One device's round that fails, written into the report with its name
// quoted where it has to be, and read back as the one device to retry.
TEST(ReportWrite, AFailedRoundOfOneDeviceIsWrittenAndReadsBackAsTheOneToRetry) {
    const NoPorts machine;
    // Nothing is made at this path, so the round fails as not there. The comma and the quotes in
    // it are what each format must protect.
    const std::string device = machine.root / "tty \"left, 2\"";
    // Held as a string, not as the literal's pointer, because ends_with is called on it below.
    for (const std::string name : {"round.csv", "round.json"}) {
        SCOPED_TRACE(name);
        const std::string report = machine.root / name;
        const Finished sent = run(tool({"send", device, "--report", report, "--value", "X=1"}));
        EXPECT_EQ(sent.exit_code, kNotThere) << sent.err;
        const std::string text = read_text(report);
        // CSV puts the field in quotes, without which the comma would split it in two, and doubles
        // the quotes inside; JSON puts a backslash before each. The CSV text goes on with no
        // records, no bytes and the result.
        const std::string quoted =
            name.ends_with(".csv")
                ? ",,\"" + machine.root.path() + "/tty \"\"left, 2\"\"\",0,0,failed,"
                : "\"device\": \"" + machine.root.path() + "/tty \\\"left, 2\\\"\"";
        EXPECT_NE(text.find(quoted), std::string::npos) << text;
        const Finished again = retry(machine, report);
        EXPECT_EQ(again.exit_code, kNotThere) << again.err;
        // The number is put in as it is, so one device reads "1 devices".
        EXPECT_NE(again.err.find("none of the 1 devices that failed in " + report + " is there"),
                  std::string::npos)
            << again.err;
    }
}

TEST(ReportRead, OptionsThatDoNotFitARetryAreRefused) {
    const NoPorts machine;
    const std::string report = machine.root / "report.json";
    // One device whose round went well: the report reads, yet leaves nothing to retry, which the
    // last two cases need.
    write_text(report, R"({"name": "a", "result": "ok"})"
                       "\n");
    // --match alone is refused in the fourth case but accepted beside --retry-failed in the last.
    // Nothing to retry counts as success, hence the 0.
    const struct {
        std::vector<std::string> args;
        int exit_code;
        std::string err;
    } cases[] = {
        {{"send", "--retry-failed", report, "-D", "/dev/ttyS0", "--value", "X=1"},
         kUsage,
         "velmo: --retry-failed finds the devices itself: leave out -D and --all\n"},
        {{"receive", "--retry-failed", report, "--all"},
         kUsage,
         "velmo: --retry-failed finds the devices itself: leave out -D and --all\n"},
        {{"receive", "--retry-failed", report, "/dev/ttyS0"},
         kUsage,
         "velmo: receive --retry-failed takes no DEVICE, not '/dev/ttyS0'\n"},
        {{"send", "/dev/ttyS0", "--match", "usb::", "--value", "X=1"},
         kUsage,
         "velmo: --match goes with --watch\n"},
        {{"receive", "--retry-failed", report},
         0,
         "no device failed in " + report + ": nothing to retry\n"},
        {{"receive", "--retry-failed", report, "--match", "usb::"},
         0,
         "no device failed in " + report + ": nothing to retry\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        // The machine's roots are not passed: four cases are refused for their options, and the
        // other two have no failed device to look for.
        const Finished f = run(tool(c.args));
        EXPECT_EQ(f.exit_code, c.exit_code) << f.err;
        EXPECT_EQ(f.err.substr(0, c.err.size()), c.err);
    }
}

// Rounds that succeed on one virtual device: what was sent and what was
// received, with the folder the records went to, one line each.
TEST(ReportWrite, TheRoundsOfOneDeviceTellTheirRecordsAndBytes) {
    const Device dev;
    const TempDir work;
    // One report of each kind, so that both writers are seen with a round that succeeded.
    const std::string sent_report = work / "sent.json", got_report = work / "got.csv";
    const Finished sent = run(tool({"send", dev.path(), "--value", "X=1", "--value", "Y=22",
                                    "--report", sent_report, kPatient, "--quiet"}));
    // Stops the test here, since the receive below expects the two records this send left on the
    // device.
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
    const std::string sent_line = read_text(sent_report);
    // The number of bytes is left open; only the two records are fixed.
    EXPECT_NE(sent_line.find("\"records\": 2, \"bytes\": "), std::string::npos) << sent_line;
    EXPECT_NE(sent_line.find("\"result\": \"ok\""), std::string::npos) << sent_line;
    // A send has no folder to name, and a round that went well has no message.
    EXPECT_NE(sent_line.find("\"message\": null, \"dir\": null"), std::string::npos) << sent_line;

    const std::string out = work / "out";
    const Finished got = run(
        tool({"receive", dev.path(), "--dir", out, "--report", got_report, kPatient, "--quiet"}));
    ASSERT_EQ(got.exit_code, 0) << got.err;
    const std::string got_text = read_text(got_report);
    EXPECT_NE(got_text.find(",2,"), std::string::npos) << got_text;
    EXPECT_NE(got_text.find(",ok,"), std::string::npos) << got_text;
    // The folder is the last column, so the line end follows it. It is looked for without quotes,
    // which holds as long as the temporary path has no comma or quote in it.
    EXPECT_NE(got_text.find("," + out + "\n"), std::string::npos) << got_text;
    // The CSV a receive wrote is read back here, and its ok round is not taken for a failure.
    const Finished again = run(tool({"receive", "--retry-failed", got_report}));
    EXPECT_EQ(again.err, "no device failed in " + got_report + ": nothing to retry\n");
}

} // namespace
