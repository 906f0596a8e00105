// SPDX-License-Identifier: MIT
// Names from the wire on the user's terminal: every byte that is no printable
// character is shown escaped, wherever the tool, the trace or the virtual
// device prints a name, so that a device cannot steer the terminal.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device_options.hpp"
#include "json.hpp"
#include "kinds.hpp"
#include "process.hpp"
#include "records.hpp"
#include "support/cases.hpp"
#include "tool_rig.hpp"

namespace {

using namespace velmo::test;
namespace rec = velmo::test::records;
namespace kinds = velmo::kinds;
using velmo::test::PrintTo;

// A name that clears the screen, and one that sets the window title.
const std::string kClears = "A\x01"
                            "B\x1b[2J";
// One literal is enough here because ']' is no hex digit and ends \x1b; in kClears the B would be
// read into \x01, so that literal is split.
const std::string kTitles = "V\x1b]0;x\x07";

// The two expected forms differ in more than the quotes: shown_name escapes a ' inside the name as
// \x27, where visible leaves it, and turns an empty name into (no name).
struct NameCase {
    std::string label;
    // Built from a plain literal, so the name would end at its first zero byte; a case with one
    // needs an explicit length.
    std::string name;
    std::string shown;   // kinds::shown_name
    std::string visible; // kinds::visible
};

class ShownName : public testing::TestWithParam<NameCase> {};

// A backslash in the name is doubled, so the four typed characters \x41 come out as \\x41 and
// cannot be taken for an escaped byte.
TEST_P(ShownName, IsVisibleAndInert) {
    EXPECT_EQ(kinds::shown_name(GetParam().name), GetParam().shown);
    EXPECT_EQ(kinds::visible(GetParam().name), GetParam().visible);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Names, ShownName, testing::Values(
    NameCase{"plain",          "HELLO",                "'HELLO'",                "HELLO"},
    NameCase{"empty",          "",                     "(no name)",              ""},
    NameCase{"clears_screen",  "A\x01" "B\x1b[2J",     "'A\\x01B\\x1b[2J'",      "A\\x01B\\x1b[2J"},
    NameCase{"sets_title",     "V\x1b]0;x\x07",        "'V\\x1b]0;x\\x07'",      "V\\x1b]0;x\\x07"},
    NameCase{"backslash",      "a\\x41",               "'a\\\\x41'",             "a\\\\x41"},
    NameCase{"quote",          "it's",                 "'it\\x27s'",             "it's"},
    NameCase{"line_breaks",    "a\nb\rc\td",           "'a\\x0ab\\x0dc\\x09d'",  "a\\x0ab\\x0dc\\x09d"},
    NameCase{"delete_and_c1",  "\x7f\x9b" "2J",        "'\\x7f\\x9b2J'",         "\\x7f\\x9b2J"},
    NameCase{"high_bytes",     "\xc3\xa9\xff",         "'\\xc3\\xa9\\xff'",      "\\xc3\\xa9\\xff"},
    NameCase{"space_and_signs", "A B%(x)",             "'A B%(x)'",              "A B%(x)"}),
    ByLabel());
// clang-format on

// The same names in --json: a JSON string a script's parser takes as the
// bytes that came, with nothing left that a terminal acts on.
TEST(JsonNames, AreQuotedWithEveryByteAsItCame) {
    // clang-format off
    const struct { std::string name; std::string quoted; } cases[] = {
        {"HELLO",              R"("HELLO")"},
        {"",                   R"("")"},
        {"say \"hi\"",         R"("say \"hi\"")"},
        {"a\\b",              R"("a\\b")"},
        {"a\nb\tc\rd",         R"("a\nb\tc\u000dd")"},
        {"A\x01" "B\x1b[2J",   R"("A\u0001B\u001b[2J")"},
        {"\x7f\x9b\xff",      R"("\u007f\u009b\u00ff")"},
        {"it's 50%",           R"("it's 50%")"},
    };
    // clang-format on
    for (const auto& c : cases) {
        // Names the failing case by its quoted form, which is printable, where the raw name could
        // act on the terminal showing the failure.
        SCOPED_TRACE(c.quoted);
        EXPECT_EQ(velmo::tool::json::quoted(c.name), c.quoted);
    }
}

// Members keep the order given, and a whole double loses its fraction: 2559.0 is written 2559. Raw
// puts the finished array text in as it is, not quoted as a string.
TEST(JsonNames, ValuesAreWrittenAsScriptsReadThem) {
    namespace json = velmo::tool::json;
    EXPECT_EQ(json::object({{"name", std::string("Z")},
                            {"value", 0.0},
                            {"big", 2559.0},
                            {"half", 0.5},
                            {"length", int64_t{65533}},
                            {"file", nullptr},
                            {"ok", true},
                            {"bad", false},
                            {"list", json::Raw{json::array({"a", "b\""})}}}),
              R"({"name": "Z", "value": 0, "big": 2559, "half": 0.5, "length": 65533, )"
              R"("file": null, "ok": true, "bad": false, "list": ["a", "b\""]})");
    EXPECT_EQ(json::array({}), "[]");
    EXPECT_EQ(json::object({}), "{}");
}

// Bytes a terminal acts on: controls but the line end, DEL, and the C1 range.
bool steers_a_terminal(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char ch) {
        // As unsigned, 0x9B compares as 155 also where char is signed and would make it negative.
        const auto c = static_cast<unsigned char>(ch);
        // Wider than the C1 range: bytes up to 0xFF count, so raw UTF-8 fails the check, and so
        // does a tab.
        return (c < 0x20 && c != '\n') || c >= 0x7F;
    });
}

// One receive run feeds all the checks: its messages, its output and its trace, then the files it
// wrote, which info reads back.
TEST(HostileNames, AreEscapedInEverythingTheToolPrints) {
    const velmo::Record text = rec::text(kClears, {'h', 'i', '!'});
    const velmo::Record value = rec::value(kTitles, 42);
    Device dev(with_role(velmo::peer::Role::Send), {text, value});
    TempDir out;
    TempDir work;
    const Finished got = run(tool(
        {"receive", dev.path(), "--dir", out.path(), "--trace", work / "receive.trace", kPatient}));
    EXPECT_EQ(got.exit_code, 0) << got.err;
    EXPECT_FALSE(steers_a_terminal(got.err)) << got.err;
    EXPECT_FALSE(steers_a_terminal(got.out)) << got.out;
    // The same name takes two forms in this line: backslash escapes for the reader, percent
    // escapes in the file name, where '[' becomes %5B too.
    EXPECT_NE(got.err.find("received 'A\\x01B\\x1b[2J' (TXT/PG, 3 bytes) into " +
                           (out / "A%01B%1B%5B2J.txt")),
              std::string::npos)
        << got.err;
    // Compared whole, so standard output carries the value alone, its name escaped but without
    // quotes; the line about the text record goes to standard error.
    EXPECT_EQ(got.out, "V\\x1b]0;x\\x07 = 42\n");
    const std::vector<uint8_t> trace = read_bytes(work / "receive.trace");
    const std::string trace_text(trace.begin(), trace.end());
    EXPECT_FALSE(steers_a_terminal(trace_text)) << trace_text;
    // The check before would also pass on a trace that left the name out, so the escaped name must
    // be found.
    EXPECT_NE(trace_text.find("'A\\x01B\\x1b[2J'"), std::string::npos) << trace_text;

    const Finished info =
        run(tool({"info", out / "A%01B%1B%5B2J.txt", out / "V%1B%5D0%3Bx%07.val"}));
    EXPECT_EQ(info.exit_code, 0) << info.err;
    EXPECT_FALSE(steers_a_terminal(info.out)) << info.out;
    EXPECT_NE(info.out.find("  name      'A\\x01B\\x1b[2J'\n"), std::string::npos) << info.out;
    // Searched as one piece, which fixes the order of the three lines as well as their text.
    EXPECT_NE(
        info.out.find("  name      'V\\x1b]0;x\\x07'\n  payload   14 bytes\n  value     42\n"),
        std::string::npos)
        << info.out;

    const Finished json = run(tool({"info", "--json", out / "A%01B%1B%5B2J.txt"}));
    EXPECT_EQ(json.exit_code, 0) << json.err;
    EXPECT_NE(json.out.find("\"name\": \"A\\u0001B\\u001b[2J\""), std::string::npos) << json.out;
}

// The other direction: the tool sends a record file to a virtual device running as a child
// process, and both sides' messages are checked.
TEST(HostileNames, AreEscapedWhenSentAndInTheVirtualDevicesLog) {
    TempDir work;
    TempDir store;
    // The file has a harmless name, so the escaped one in the messages can only come from the
    // record itself.
    write_bytes(work / "clears.txt", rec::bytes(rec::text(kClears, {'x'})));
    // With one session to serve, the peer ends by itself, which the wait below relies on.
    Child peer(tool({"peer", "--dir", store.path(), "--sessions", "1"}));
    // The peer's first line is the path of its line, which send then opens; without it the test
    // stops here.
    const std::string device = peer.first_line();
    ASSERT_FALSE(device.empty());
    const Finished sent = run(tool({"send", device, work / "clears.txt", kPatient}));
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_FALSE(steers_a_terminal(sent.err)) << sent.err;
    EXPECT_NE(sent.err.find("sent 'A\\x01B\\x1b[2J' (TXT/PG, 1 bytes)"), std::string::npos)
        << sent.err;
    // The log is looked at only after the peer has ended, so it is complete.
    const Finished ended = peer.wait();
    EXPECT_EQ(ended.exit_code, 0) << ended.err;
    EXPECT_FALSE(steers_a_terminal(ended.err)) << ended.err;
    EXPECT_NE(ended.err.find("'A\\x01B\\x1b[2J'"), std::string::npos) << ended.err;
    // Compares the whole listing, so a second or leftover file in the store would fail too.
    EXPECT_EQ(store.entries(), std::vector<std::string>{"A%01B%1B%5B2J.txt"});
}

} // namespace
