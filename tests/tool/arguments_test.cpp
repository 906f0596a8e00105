// SPDX-License-Identifier: MIT
// The command line: options in every conventional spelling, "--" and "-",
// where the DEVICE comes from, and the tool taking them as a process.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli.hpp"
#include "device_options.hpp"
#include "process.hpp"
#include "pty_pair.hpp"
#include "records.hpp"
#include "support/cases.hpp"
#include "tool_rig.hpp"

namespace {

using namespace velmo::test;
using velmo::tool::Arguments;
using velmo::tool::DeviceOperand;
using velmo::tool::OptionRule;
using velmo::tool::UsageError;
namespace rec = velmo::test::records;
using Options = std::map<std::string, std::vector<std::string>>;
using velmo::test::PrintTo;

// Each rule gives the long name, whether the option takes a value, and a short letter if it has
// one. "trace" has none, so the cases can spell it only in the long form.
const std::vector<OptionRule> kRules = {
    {"timeout", true, 't'}, {"quiet", false, 'q'}, {"yes", false, 'y'},
    {"dir", true, 'd'},     {"trace", true},       velmo::tool::kDeviceRule,
};

struct ParseCase {
    std::string label;
    std::vector<std::string> args;
    // What is left once options and their values are taken out, in the order typed: "a -q b
    // --dir=x c" leaves a, b, c.
    std::vector<std::string> operands;
    // Keyed by the long name whichever spelling was used. A flag is recorded as one empty string,
    // so "-qy" gives quiet {""} and yes {""}. A repeated option keeps all its values in order:
    // "-t1 --timeout=2 -t 3" gives timeout {"1", "2", "3"}.
    Options options;
};

class Parse : public testing::TestWithParam<ParseCase> {};

// In a bundle, letters are flags until one takes a value, and that one swallows the rest of the
// word: "-qt5" is quiet plus timeout "5", while "-t5q" is timeout "5q" with no quiet. When nothing
// is left in the word, the next argument is the value, even one like "-q".
TEST_P(Parse, FindsTheOptionsAndOperands) {
    const Arguments a = velmo::tool::parse_arguments(GetParam().args, kRules);
    EXPECT_EQ(a.operands, GetParam().operands);
    EXPECT_EQ(a.options, GetParam().options);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Spellings, Parse, testing::Values(
    ParseCase{"long_flag",            {"--quiet"},               {},            {{"quiet", {""}}}},
    ParseCase{"long_value_apart",     {"--timeout", "5"},        {},            {{"timeout", {"5"}}}},
    ParseCase{"long_value_attached",  {"--timeout=5"},           {},            {{"timeout", {"5"}}}},
    ParseCase{"long_empty_value",     {"--trace="},              {},            {{"trace", {""}}}},
    ParseCase{"long_value_with_equals", {"--dir=a=b"},           {},            {{"dir", {"a=b"}}}},
    ParseCase{"short_value_apart",    {"-t", "5"},               {},            {{"timeout", {"5"}}}},
    ParseCase{"short_value_attached", {"-t5"},                   {},            {{"timeout", {"5"}}}},
    ParseCase{"flags_bundled",        {"-qy"},                   {},            {{"quiet", {""}}, {"yes", {""}}}},
    ParseCase{"bundle_ends_in_value", {"-qt5"},                  {},            {{"quiet", {""}}, {"timeout", {"5"}}}},
    ParseCase{"bundle_then_value",    {"-qt", "5"},              {},            {{"quiet", {""}}, {"timeout", {"5"}}}},
    ParseCase{"value_taken_whole",    {"-t5q"},                  {},            {{"timeout", {"5q"}}}},
    ParseCase{"dash_is_an_operand",   {"-"},                     {"-"},         {}},
    ParseCase{"dash_as_a_value",      {"--trace", "-", "-d-"},   {},            {{"trace", {"-"}}, {"dir", {"-"}}}},
    ParseCase{"value_that_looks_like_an_option", {"--dir", "-q"}, {},           {{"dir", {"-q"}}}},
    ParseCase{"options_among_operands", {"a", "-q", "b", "--dir=x", "c"}, {"a", "b", "c"}, {{"quiet", {""}}, {"dir", {"x"}}}},
    ParseCase{"double_dash_ends_options", {"-q", "--", "-y", "--dir", "-"}, {"-y", "--dir", "-"}, {{"quiet", {""}}}},
    ParseCase{"second_double_dash_is_an_operand", {"--", "--"}, {"--"},       {}},
    ParseCase{"repeated_in_order",    {"-t1", "--timeout=2", "-t", "3"}, {}, {{"timeout", {"1", "2", "3"}}}},
    ParseCase{"device",               {"-D/dev/ttyUSB0", "f"},  {"f"},         {{"device", {"/dev/ttyUSB0"}}}}),
    ByLabel());
// clang-format on

struct RefusedCase {
    std::string label;
    std::vector<std::string> args;
    // The whole message, compared exactly. A value that is lacking is reported under the long name
    // even when "-t" was typed, and an unknown letter in a bundle is quoted together with its
    // bundle.
    std::string message;
};

class Refused : public testing::TestWithParam<RefusedCase> {};

TEST_P(Refused, WithTheReason) {
    // The exception is caught by hand because its text is checked as well as its type. An
    // exception of another type escapes and fails the test too.
    try {
        (void)velmo::tool::parse_arguments(GetParam().args, kRules);
        // Reached only when the arguments were accepted; without this line such a case would pass
        // with nothing checked.
        ADD_FAILURE() << "accepted";
    } catch (const UsageError& e) {
        EXPECT_EQ(e.what(), GetParam().message);
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Mistakes, Refused, testing::Values(
    RefusedCase{"unknown_long",            {"--loud"},      "unknown option '--loud'"},
    RefusedCase{"unknown_long_with_value", {"--loud=3"},    "unknown option '--loud'"},
    RefusedCase{"unknown_short",           {"-x"},          "unknown option '-x'"},
    RefusedCase{"unknown_short_in_bundle", {"-qx"},         "unknown option '-x' in '-qx'"},
    RefusedCase{"number_is_no_option",     {"-5"},          "unknown option '-5'"},
    RefusedCase{"flag_with_a_value",       {"--quiet=1"},   "option --quiet takes no value"},
    RefusedCase{"long_value_missing",      {"--timeout"},   "option --timeout needs a value"},
    RefusedCase{"short_value_missing",     {"-t"},          "option --timeout needs a value"},
    RefusedCase{"bundled_value_missing",   {"-qt"},         "option --timeout needs a value"}),
    ByLabel());
// clang-format on

struct DeviceCase {
    std::string label;
    std::vector<std::string> args;
    // Null and "" come out the same: in both cases the device is looked for among the options and
    // operands.
    const char* environment; // VELMO_DEVICE; nullptr: unset
    // Decides what an operand means when the environment names a device too. With /dev/e in the
    // environment and /dev/a typed, BeforeFiles keeps both, /dev/e first, while Alone lets the
    // operand win and leaves just /dev/a.
    DeviceOperand where;
    // Empty when no device was given anywhere. An option and an operand together leave two
    // entries, so place_device() itself does not refuse that pair.
    std::vector<std::string> operands; // the DEVICE first
};

// The table's cases run in the suite "Rule/PlaceDevice", which is why the plain TEST(PlaceDevice,
// ...) further down can use the same name without this fixture.
class PlaceDevice : public testing::TestWithParam<DeviceCase> {};

// The option comes first in both modes. After it, BeforeFiles asks the environment and then takes
// the first operand, while Alone asks the operand and then the environment. An option between
// files still moves to the front: "f -D /dev/o g" becomes /dev/o, f, g.
TEST_P(PlaceDevice, PutsTheDeviceFirst) {
    // Not const, because place_device() rewrites the operands in place.
    Arguments a = velmo::tool::parse_arguments(GetParam().args, kRules);
    velmo::tool::place_device(a, GetParam().where, GetParam().environment);
    EXPECT_EQ(a.operands, GetParam().operands);
}

constexpr DeviceOperand kFiles = DeviceOperand::BeforeFiles;
constexpr DeviceOperand kAlone = DeviceOperand::Alone;

// clang-format off
INSTANTIATE_TEST_SUITE_P(Rule, PlaceDevice, testing::Values(
    DeviceCase{"send_first_operand",           {"/dev/a", "f"},              nullptr,   kFiles, {"/dev/a", "f"}},
    DeviceCase{"send_environment_all_files",   {"f", "g"},                   "/dev/e",  kFiles, {"/dev/e", "f", "g"}},
    DeviceCase{"send_environment_device_too",  {"/dev/a", "f"},              "/dev/e",  kFiles, {"/dev/e", "/dev/a", "f"}},
    DeviceCase{"send_empty_environment",       {"/dev/a", "f"},              "",        kFiles, {"/dev/a", "f"}},
    DeviceCase{"send_option_over_environment", {"--device", "/dev/o", "f"},  "/dev/e",  kFiles, {"/dev/o", "f"}},
    DeviceCase{"send_option_all_files",        {"f", "-D", "/dev/o", "g"},   nullptr,   kFiles, {"/dev/o", "f", "g"}},
    DeviceCase{"send_nothing",                 {},                           nullptr,   kFiles, {}},
    DeviceCase{"receive_operand",              {"/dev/a"},                   nullptr,   kAlone, {"/dev/a"}},
    DeviceCase{"receive_environment",          {},                           "/dev/e",  kAlone, {"/dev/e"}},
    DeviceCase{"receive_operand_over_environment", {"/dev/a"},               "/dev/e",  kAlone, {"/dev/a"}},
    DeviceCase{"receive_option",               {"--device=/dev/o"},          "/dev/e",  kAlone, {"/dev/o"}},
    DeviceCase{"receive_option_and_operand",   {"-D/dev/o", "/dev/a"},       nullptr,   kAlone, {"/dev/o", "/dev/a"}}),
    ByLabel());
// clang-format on

TEST(PlaceDevice, RefusesAnEmptyDeviceOption) {
    // The parser accepts an attached empty value, as the "--trace=" case shows, so the refusal has
    // to come from place_device(). Parsing stays outside EXPECT_THROW so that an exception from it
    // cannot count as the expected one.
    Arguments a = velmo::tool::parse_arguments({"--device="}, kRules);
    EXPECT_THROW(velmo::tool::place_device(a, kFiles, nullptr), UsageError);
}

// A number option takes every whole number of its range as written, and
// nothing else.
TEST(NumberOption, TakesItsWholeRangeAndNothingPastEitherEnd) {
    // Both ends of the range, and "007" to show that leading zeros are allowed and do not mean
    // octal; std::stoul() reads base 10 by default and gives 7.
    for (const char* text : {"1", "255", "007"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(velmo::tool::number_option("timeout", text, 1, 255),
                  static_cast<uint32_t>(std::stoul(text)));
    }
    // The nearest numbers outside the range, a sign of either kind, trailing text and nothing at
    // all. The last one does not fit in 64 bits, so it must be refused as too large and not wrap
    // round into the range.
    for (const char* text : {"0", "256", "-1", "+5", "5x", "", "99999999999999999999"}) {
        SCOPED_TRACE(text);
        try {
            (void)velmo::tool::number_option("timeout", text, 1, 255);
            ADD_FAILURE() << "accepted";
        } catch (const UsageError& e) {
            // The message quotes the text as typed, so "5x" ends in "not '5x'" and the empty text
            // in "not ''".
            EXPECT_EQ(e.what(), "--timeout wants a whole number from 1 to 255, not '" +
                                    std::string(text) + "'");
        }
    }
}

// ---- The tool as a process ---------------------------------------------------

// The tool's command line run with VELMO_DEVICE set (empty: unset).
std::vector<std::string> tool_with_device(const std::string& device,
                                          std::vector<std::string> args) {
    // Going through env changes the variable for the child process alone, so the tests leave their
    // own environment as it was.
    std::vector<std::string> argv = {"/usr/bin/env"};
    // `-u` also removes a VELMO_DEVICE inherited from the shell that runs the tests. A variable
    // that is set but empty cannot be asked for here; the test that needs one builds its own
    // command line.
    argv.push_back(device.empty() ? "-uVELMO_DEVICE" : "VELMO_DEVICE=" + device);
    argv.push_back(kTool);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

TEST(CommandLine, BundledAttachedAndEndedOptionsReachTheDevice) {
    TempDir work;
    write_bytes(work / "-notes", {'a', 'b'}); // a file name that starts with '-'
    Device dev;
    // "-qyt20" is quiet, yes and a time-out of 20 in one word. "--" ends the options, so what
    // follows it can only be an operand.
    const Finished sent =
        run(tool({"send", dev.path(), "-qyt20", "--text=NOTES", "--", work / "-notes"}));
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_EQ(sent.err, "") << "-q was taken";
    TempDir out;
    // Here the bundle ends in `d`, which takes the rest of the word, the output directory, as its
    // value. The time-out comes after the operand to show that options may follow it.
    const Finished got = run(tool({"receive", "-qfd" + out.path(), dev.path(), "-t20"}));
    EXPECT_EQ(got.exit_code, 0) << got.err;
    EXPECT_EQ(read_bytes(out / "NOTES.txt"), rec::bytes(rec::text("NOTES", {'a', 'b'})));
}

TEST(CommandLine, VelmoDeviceNamesTheDeviceAndSendTakesEveryOperandAsAFile) {
    TempDir work;
    const velmo::Record first = rec::text("ONE", {1});
    const velmo::Record second = rec::value("TWO", 2);
    write_bytes(work / "ONE.txt", rec::bytes(first));
    write_bytes(work / "TWO.val", rec::bytes(second));
    // One device serves both transfers: what the send puts on it is what the receive below gets
    // back.
    Device dev;
    const Finished sent =
        run(tool_with_device(dev.path(), {"send", work / "ONE.txt", work / "TWO.val", kPatient}));
    EXPECT_EQ(sent.exit_code, 0) << sent.err;

    TempDir out;
    const Finished got =
        run(tool_with_device(dev.path(), {"receive", "--dir", out.path(), kPatient}));
    EXPECT_EQ(got.exit_code, 0) << got.err;
    // Only the number is printed as a value; the text record shows up as a file alone.
    EXPECT_EQ(got.out, "TWO = 2\n");
    EXPECT_EQ(read_bytes(out / "ONE.txt"), rec::bytes(first));
    EXPECT_EQ(read_bytes(out / "TWO.val"), rec::bytes(second));
}

TEST(CommandLine, ADeviceOperandBesideVelmoDeviceIsNamedAsNoFile) {
    TempDir work;
    write_bytes(work / "ONE.txt", rec::bytes(rec::text("ONE", {1})));
    Device dev;
    // The environment names a path that does not exist, and the real terminal stands where a FILE
    // belongs. The message must explain this mix-up, and not complain about the path in the
    // environment.
    const Finished f = run(
        tool_with_device("/nonexistent/tty", {"send", dev.path(), work / "ONE.txt", kShortest}));
    EXPECT_EQ(f.exit_code, 1) << f.err;
    EXPECT_NE(f.err.find(dev.path() + " is a character device, not a record file; VELMO_DEVICE "
                                      "names the device, so every operand is a FILE: give "
                                      "another device with --device"),
              std::string::npos)
        << f.err;
    // A count of zero shows that the operands are checked before any byte is sent, so a wrong
    // operand cannot leave a transfer half done.
    EXPECT_EQ(dev.device->session_bytes(), 0u) << "nothing went to either device";

    // The same mistake with a network address as the operand: it is looked up as a file name, so
    // the message carries the system's "No such file or directory" and then the hint about
    // VELMO_DEVICE.
    const Finished remote = run(
        tool_with_device(dev.path(), {"send", "tcp://localhost:1", work / "ONE.txt", kShortest}));
    EXPECT_EQ(remote.exit_code, 1) << remote.err;
    EXPECT_NE(remote.err.find("cannot read tcp://localhost:1: No such file or directory; "
                              "VELMO_DEVICE names the device"),
              std::string::npos)
        << remote.err;
    EXPECT_EQ(dev.device->session_bytes(), 0u);
}

// An empty VELMO_DEVICE names no device: the first operand is the device
// and no message says otherwise.
TEST(CommandLine, AnEmptyVelmoDeviceNamesNoDevice) {
    Device dev;
    // A second pseudo-terminal gives the FILE operand a path that exists and is a character
    // device.
    const velmo::pty::PtyPair other;
    const Finished f =
        run({"/usr/bin/env", "VELMO_DEVICE=", kTool, "send", dev.path(), other.path(), kShortest});
    EXPECT_EQ(f.exit_code, 1) << f.err;
    // The whole output is compared, not searched, so the hint about VELMO_DEVICE that the test
    // above expects would fail this one.
    EXPECT_EQ(f.err, "velmo: " + other.path() + " is a character device, not a record file\n");
    EXPECT_EQ(dev.device->session_bytes(), 0u);
}

TEST(CommandLine, DeviceOptionOverridesVelmoDevice) {
    Device dev;
    // The path in the environment cannot be opened, so exit code 0 proves that `--device` was used
    // instead.
    const Finished sent = run(tool_with_device(
        "/nonexistent/tty", {"send", "--value", "X=5", "--device", dev.path(), kPatient}));
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    TempDir out;
    const Finished got = run(
        tool_with_device("/nonexistent/tty", {"receive", dev.path(), "-d", out.path(), kPatient}));
    EXPECT_EQ(got.exit_code, 0) << "a receive operand is the device: " << got.err;
    EXPECT_EQ(got.out, "X = 5\n");
}

TEST(CommandLine, WithoutVelmoDeviceTheDeviceIsStillNeeded) {
    const Finished f = run(tool_with_device("", {"receive", kShortest}));
    // Code 2 marks a mistake in the command line itself, as with the repeated "-" below; the
    // operands that turn out not to be record files above end in 1.
    EXPECT_EQ(f.exit_code, 2);
    EXPECT_NE(f.err.find("receive needs exactly one DEVICE"), std::string::npos) << f.err;
}

TEST(CommandLine, ARecordFileComesFromStdinOnce) {
    TempDir work;
    const velmo::Record record = rec::value("X", 42);
    write_bytes(work / "X.val", rec::bytes(record));
    const Finished info = run(tool({"info", "-"}), {work / "X.val"});
    EXPECT_EQ(info.exit_code, 0) << info.err;
    // rfind() with position 0 matches at the very start or not at all, so this tests how the
    // output begins: with "-" where a file name would stand.
    EXPECT_EQ(info.out.rfind("-\n  kind      VAL/VM", 0), 0u) << info.out;

    // The first "-" would use up the input and leave nothing for the second, so the pair is
    // refused as a usage error.
    const Finished twice = run(tool({"info", "-", "-"}), {work / "X.val"});
    EXPECT_EQ(twice.exit_code, 2);
    EXPECT_NE(twice.err.find("'-' (stdin) can be read only once"), std::string::npos) << twice.err;

    Device dev;
    const Finished sent = run(tool({"send", dev.path(), "-", kPatient}), {work / "X.val"});
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    // Standard input brings no file name, so the name X.val on the device has to come from the
    // record itself.
    EXPECT_EQ(read_bytes(dev.store / "X.val"), rec::bytes(record));
}

} // namespace
