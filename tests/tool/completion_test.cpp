// SPDX-License-Identifier: MIT
// Shell completion: the bash script completes commands, options, record
// files and directories as a shell would ask it; every script offers the
// options each command's --help names and the extensions of every kind; the
// zsh and fish scripts are loaded by their shells where those are installed.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kinds.hpp"
#include "process.hpp"
#include "tool_rig.hpp"

#ifndef VELMO_COMPLETIONS_DIR
#error "VELMO_COMPLETIONS_DIR names the directory of the completion scripts"
#endif

namespace {

using namespace velmo::test;
namespace fs = std::filesystem;
using Words = std::set<std::string>;

// The three paths below are built from this string when the program starts, so it has to stay
// above them: variables in one source file are initialised in order.
const std::string kScripts = VELMO_COMPLETIONS_DIR;
const std::string kBash = kScripts + "/velmo.bash";
const std::string kZsh = kScripts + "/_velmo";
const std::string kFish = kScripts + "/velmo.fish";

// Splits at any white space and drops order and repeats. Blank output becomes an empty set, which
// is what a shell with nothing to offer prints here; a file name with a blank in it would count as
// two words.
Words words_of(const std::string& text) {
    std::istringstream in(text);
    return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

// A shell installed where Debian puts it; empty when it is not.
std::string installed(const std::string& shell) {
    for (const char* dir : {"/usr/bin/", "/bin/"}) {
        if (fs::exists(dir + shell)) return dir + shell;
    }
    return {};
}

// The extension of every kind's record file, from the tables of kinds.
Words every_extension() {
    Words all;
    for (const velmo::wire::FormatTag& tag : velmo::wire::kFormatTags) {
        // The loop asks for each format with a data type of 0 only. The three calls after it add
        // the combinations it does not go through, and the set absorbs an extension that comes up
        // twice.
        all.insert(velmo::kinds::file_extension(tag.format, 0));
    }
    all.insert(velmo::kinds::file_extension(VELMO_FMT_EN, 0));
    all.insert(velmo::kinds::file_extension(VELMO_FMT_TXT, VELMO_DT_P));
    all.insert(velmo::kinds::file_extension(0, 0)); // a kind of no format
    return all;
}

// The commands `velmo --help` lists.
Words commands_in_help() {
    const Finished help = run(tool({"--help"}));
    Words commands;
    // Matches a line that starts with exactly two blanks and "velmo", and captures the lower-case
    // word after it. The expression needs a name of its own because the iterator keeps a pointer
    // to it.
    const std::regex command("\n  velmo ([a-z]+)");
    for (auto it = std::sregex_iterator(help.out.begin(), help.out.end(), command);
         it != std::sregex_iterator(); ++it) {
        commands.insert((*it)[1]);
    }
    return commands;
}

// The options `velmo COMMAND --help` names on its lines that start with one.
Words options_in_help(const std::string& command) {
    const Finished help = run(tool({command, "--help"}));
    EXPECT_EQ(help.exit_code, 0) << command;
    Words options;
    std::istringstream lines(help.out);
    // An option counts only at the start of the line or after a blank, a comma or a slash, so the
    // hyphen inside a word like "read-only" starts none. "-t, --timeout" yields both spellings,
    // while "-5" yields nothing, as a letter must follow the dashes.
    const std::regex option("(^|[\\s,/])(--?[A-Za-z][A-Za-z-]*)");
    for (std::string line; std::getline(lines, line);) {
        const std::size_t start = line.find_first_not_of(' ');
        // Skips running text that merely mentions an option. The test for npos comes first because
        // a blank line has no character to look at.
        if (start == std::string::npos || line[start] != '-') continue;
        for (auto it = std::sregex_iterator(line.begin(), line.end(), option);
             it != std::sregex_iterator(); ++it) {
            // Group 2 is the option without the separator before it.
            options.insert((*it)[2]);
        }
    }
    return options;
}

// What the bash script offers for the command line `words`, the last being
// completed, run in `dir`.
Words bash_completes(const std::vector<std::string>& words, const std::string& dir = ".") {
    std::vector<std::string> argv = {
        "/bin/bash",
        "-c",
        "source \"$1\" && cd \"$2\" || exit 1; velmo=$3; shift 3; COMP_WORDS=(\"$@\"); "
        "COMP_CWORD=$(($# - 1)); _velmo \"$velmo\" \"${COMP_WORDS[COMP_CWORD]}\" "
        "\"${COMP_WORDS[COMP_CWORD - 1]}\"; printf '%s\\n' \"${COMPREPLY[@]}\"",
        "bash",
        kBash,
        dir,
        kTool};
    // The first "bash" after the script text becomes $0; $1 to $3 are the completion script, the
    // directory and the tool, and "shift 3" leaves only `words`. For {"velmo", "se"}, COMP_CWORD
    // is 1 and _velmo gets "se" as the current word and "velmo" as the one before, the arguments
    // bash passes to a completion function. At least two words are needed, since the one before
    // the last is read.
    argv.insert(argv.end(), words.begin(), words.end());
    const Finished f = run(argv);
    EXPECT_EQ(f.exit_code, 0) << f.err;
    // A warning from the script would appear in the user's terminal in the middle of typing, so
    // even a successful run must print nothing there.
    EXPECT_EQ(f.err, "");
    return words_of(f.out);
}

// The words of `all` that start with `prefix`.
Words starting_with(const Words& all, const std::string& prefix) {
    Words out;
    for (const std::string& w : all) {
        if (w.starts_with(prefix)) out.insert(w);
    }
    return out;
}

// The tests of options walk this list, while the test of command names reads the tool's help. A
// new command must be added here to have its options checked.
const std::vector<std::string> kCommands = {"send", "receive", "info", "peer", "ports", "tap"};

class RecordFiles : public testing::Test {
  protected:
    void SetUp() override {
        // Four names with a record extension and two without. "note.txt.bak" checks that ".txt" in
        // the middle of a name is not enough.
        for (const char* file : {"a.txt", "b.val", "c.junk", "d.dc", "e.p", "note.txt.bak"}) {
            std::ofstream(dir_ / file) << "x";
        }
        fs::create_directory(dir_ / "sub");
    }
    TempDir dir_;
};

TEST(BashCompletion, CompletesTheCommands) {
    EXPECT_EQ(bash_completes({"velmo", "se"}), Words{"send"});
    // The script may offer more here than the commands, so each command is looked for and the sets
    // are not compared.
    Words offered = bash_completes({"velmo", ""});
    for (const std::string& command : commands_in_help()) {
        EXPECT_EQ(offered.count(command), 1u) << command;
    }
    EXPECT_EQ(bash_completes({"velmo", "--v"}), Words{"--version"});
}

TEST(BashCompletion, OffersTheOptionsEachCommandNamesInItsHelp) {
    for (const std::string& command : kCommands) {
        SCOPED_TRACE(command);
        const Words help = options_in_help(command);
        Words offered = bash_completes({"velmo", command, "-"});
        // The help options are taken out of both sets, so it does not matter which side names
        // them.
        offered.erase("-h");
        offered.erase("--help");
        Words named = help;
        named.erase("-h");
        named.erase("--help");
        // Equality works both ways: an option the script lacks fails, and so does one it still
        // offers after the help has dropped it.
        EXPECT_EQ(offered, named);
    }
    EXPECT_EQ(bash_completes({"velmo", "receive", "--f"}), Words{"--force"});
    // The bundle "-qf" before the word being completed must not confuse the script about where it
    // is.
    EXPECT_EQ(bash_completes({"velmo", "receive", "/dev/x", "-qf", "--tim"}), Words{"--timeout"});
}

TEST_F(RecordFiles, BashCompletesRecordFilesAndDirectories) {
    // The directory is offered along with the files, since a record may lie below it.
    const Words records = {"a.txt", "b.val", "d.dc", "e.p", "sub"};
    EXPECT_EQ(bash_completes({"velmo", "info", ""}, dir_.path()), records);
    // "5" belongs to `-t`, so the empty word is the first FILE after the DEVICE; a script that
    // took "5" for an operand would count wrongly.
    EXPECT_EQ(bash_completes({"velmo", "send", "/dev/x", "-t", "5", ""}, dir_.path()), records)
        << "after the DEVICE and an option's value";
    // With `--device` given, the first operand is already a FILE.
    EXPECT_EQ(bash_completes({"velmo", "send", "--device", "/dev/x", ""}, dir_.path()), records);
    EXPECT_EQ(bash_completes({"velmo", "info", "a"}, dir_.path()), Words{"a.txt"});
    // With `--text` every file may be sent, so the answer is cut down to names in "c", where
    // c.junk shows that the filter by extension is off.
    EXPECT_EQ(starting_with(
                  bash_completes({"velmo", "send", "/dev/x", "--text", "N", ""}, dir_.path()), "c"),
              Words{"c.junk"})
        << "--text sends any file";
    EXPECT_EQ(bash_completes({"velmo", "receive", "/dev/x", "--dir", ""}, dir_.path()),
              Words{"sub"});
    // Bash by default treats "=" as a word of its own, so a typed "--dir=" reaches the script as
    // "--dir", "=" and an empty word.
    EXPECT_EQ(bash_completes({"velmo", "receive", "/dev/x", "--dir", "=", ""}, dir_.path()),
              Words{"sub"});
}

TEST(Completion, EveryScriptKnowsTheExtensionOfEveryKind) {
    // Takes the list with or without double quotes, up to the end of the line. Only lower-case
    // letters and blanks match, so an extension with a digit would need this expression widened.
    const std::regex list("extensions=?\"?([a-z ]+)\"?\n");
    for (const std::string& script : {kBash, kZsh, kFish}) {
        SCOPED_TRACE(script);
        // The text is kept in a variable because `found` holds positions inside it and is read
        // after the search.
        const std::string text = read_text(script);
        std::smatch found;
        // A failed search leaves no groups to compare, so the test has to stop here.
        ASSERT_TRUE(std::regex_search(text, found, list));
        EXPECT_EQ(words_of(found[1]), every_extension());
    }
}

TEST(Completion, EveryScriptNamesEveryLongOption) {
    for (const std::string& command : kCommands) {
        for (const std::string& option : options_in_help(command)) {
            if (!option.starts_with("--")) continue;
            SCOPED_TRACE(command + " " + option);
            EXPECT_NE(read_text(kZsh).find(option), std::string::npos) << "zsh";
            // Fish declares a long option as "-l timeout", without the dashes, so substr(2)
            // removes them before the search.
            EXPECT_NE(read_text(kFish).find("-l " + option.substr(2)), std::string::npos) << "fish";
        }
    }
}

TEST(Completion, ZshLoadsItsScript) {
    const std::string zsh = installed("zsh");
    if (zsh.empty()) GTEST_SKIP() << "zsh is not installed";
    // With `-n`, zsh parses the script and runs none of it, so this checks the syntax and not what
    // is offered.
    const Finished f = run({zsh, "-n", kZsh});
    EXPECT_EQ(f.exit_code, 0) << f.err;
}

// What the fish script offers for `line`, run in `dir`.
Words fish_completes(const std::string& fish, const std::string& line,
                     const std::string& dir = ".") {
    // The tool's directory leads PATH, so that "velmo" in the line is the tool under test. The
    // replacement cuts each description off after the tab. `string replace` reports failure when
    // it changed nothing, hence the closing "true", which keeps the exit code at 0.
    const Finished f =
        run({"/usr/bin/env", "PATH=" + fs::path(kTool).parent_path().string() + ":/usr/bin:/bin",
             fish, "--no-config", "-c",
             "source $argv[1]; and cd $argv[2]; or exit 1; complete -C $argv[3] | string replace "
             "-r '\\t.*' ''; true",
             kFish, dir, line});
    EXPECT_EQ(f.exit_code, 0) << f.err;
    EXPECT_EQ(f.err, "");
    return words_of(f.out);
}

TEST_F(RecordFiles, FishLoadsItsScriptAndCompletes) {
    const std::string fish = installed("fish");
    if (fish.empty()) GTEST_SKIP() << "fish is not installed";
    const Finished loaded = run({fish, "--no-execute", kFish});
    EXPECT_EQ(loaded.exit_code, 0) << loaded.err;
    EXPECT_EQ(fish_completes(fish, "velmo se"), Words{"send"});
    EXPECT_EQ(fish_completes(fish, "velmo receive --f"), Words{"--force"});
    // The blank at the end of the line asks for a new word. Fish marks a directory with a slash,
    // where bash gave plain "sub".
    EXPECT_EQ(fish_completes(fish, "velmo info ", dir_.path()),
              (Words{"a.txt", "b.val", "d.dc", "e.p", "sub/"}));
}

// A stand-in for the tool whose `velmo ports` lists one USB adapter, as
// the completions read it.
class OneAdapter : public testing::Test {
  protected:
    void SetUp() override {
        {
            // The inner block closes the file before a shell runs it; Linux refuses to execute a
            // file that is still open for writing.
            std::ofstream script(bin_ / "velmo");
            script << "#!/bin/sh\n[ \"$1\" = ports ] && echo '/dev/ttyUSB0: driver ftdi_sio, USB "
                      "0403:6001, FTDI, FT232R, serial A10K3'\n";
        }
        fs::permissions(bin_ / "velmo", fs::perms::owner_all);
    }
    // What bash offers with the line typed so far, parted into words at
    // blanks and at ':' as bash parts them.
    Words bash_completes_line(const std::string& line) const {
        // For "velmo ports usb:0403:6" the words become velmo, ports, usb, ":", 0403, ":", 6, so
        // the current word is "6" and the one before it ":". `read` drops blanks at the end, so a
        // line that ends in a blank or a colon gets an empty last word added by hand.
        const Finished f =
            run({"/bin/bash", "-c",
                 "source \"$1\" || exit 1; COMP_LINE=$2; COMP_POINT=${#COMP_LINE}; "
                 "read -ra COMP_WORDS <<<\"${COMP_LINE//:/ : }\"; [[ $COMP_LINE == *[\\ :] ]] && "
                 "COMP_WORDS+=(''); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _velmo \"$3\" "
                 "\"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD - 1]}\"; printf '%s\\n' "
                 "\"${COMPREPLY[@]}\"",
                 "bash", kBash, line, (bin_ / "velmo").string()});
        EXPECT_EQ(f.exit_code, 0) << f.err;
        return words_of(f.out);
    }
    TempDir dir_;
    // Initialised from `dir_`, so it must stay declared after it.
    const fs::path bin_ = dir_.path();
};

TEST_F(OneAdapter, BashOffersTheUsbSelectorsOfTheListedPortsPastWhatIsTyped) {
    // One adapter gives two selectors: one that ends after the vendor and product numbers, and one
    // that adds the serial number.
    EXPECT_EQ(bash_completes_line("velmo ports "),
              (Words{"usb:0403:6001:", "usb:0403:6001:A10K3"}));
    EXPECT_EQ(bash_completes_line("velmo ports usb:0403:6"), (Words{"6001:", "6001:A10K3"}))
        << "bash puts back only what follows the last ':' typed";
    EXPECT_EQ(bash_completes_line("velmo ports usb:0403:6001:A"), (Words{"A10K3"}));
    // No listed adapter has this vendor number, so the shell prints one blank line, which
    // words_of() turns into an empty set.
    EXPECT_EQ(bash_completes_line("velmo ports usb:10c4:"), Words{});
    EXPECT_EQ(bash_completes_line("velmo send -D usb:"), (Words{"0403:6001:", "0403:6001:A10K3"}))
        << "-D takes them too";
    EXPECT_EQ(bash_completes_line("velmo receive usb:0403:"), (Words{"6001:", "6001:A10K3"}))
        << "and so does the DEVICE operand";
}

TEST_F(OneAdapter, FishOffersTheUsbSelectorsOfTheListedPorts) {
    const std::string fish = installed("fish");
    if (fish.empty()) GTEST_SKIP() << "fish is not installed";
    // The directory of the small script leads PATH, so that the completions get the one adapter
    // from it and not the ports of the machine.
    const Finished f =
        run({"/usr/bin/env", "PATH=" + bin_.string() + ":/usr/bin:/bin", fish, "--no-config", "-c",
             "source $argv[1]; or exit 1; complete -C $argv[2] | string replace "
             "-r '\\t.*' ''; true",
             kFish, "velmo ports usb:"});
    EXPECT_EQ(f.exit_code, 0) << f.err;
    // Fish replaces the whole word, so it offers full selectors where bash offers only the part
    // after the last colon.
    EXPECT_EQ(words_of(f.out), (Words{"usb:0403:6001:", "usb:0403:6001:A10K3"}));
}

} // namespace
