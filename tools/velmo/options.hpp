// SPDX-License-Identifier: MIT
// The commands of the velmo tool and their options, each stated once: the
// parser's rules, each command's --help and the general help's listing of
// options are made from this table.
#ifndef VELMO_TOOL_OPTIONS_HPP
#define VELMO_TOOL_OPTIONS_HPP

#include <string>
#include <string_view>
#include <vector>

#include "cli.hpp"

namespace velmo::tool {

struct OptionHelp {
    std::string_view name;  // the long name, without "--"
    char short_name = 0;    // 0: none
    std::string_view value; // what it takes (TENTHS, DIR, FILE); empty: a flag
    std::string_view help;  // one paragraph, wrapped where it is shown
};

struct CommandHelp {
    std::string_view name;
    std::vector<std::string_view> synopsis; // one line each, after "usage: "
    std::string_view description;           // laid out as shown, before the options
    std::vector<OptionHelp> options;        // -h, --help comes with every command
    std::string_view notes;                 // laid out as shown, after them; may be empty
};

// Every command, in the order the general help lists them.
const std::vector<CommandHelp>& commands();
// nullptr when no command has that name.
const CommandHelp* find_command(std::string_view name);

// A command's options with -h, --help, which every command takes.
std::vector<OptionHelp> options_of(const CommandHelp& command);
// The rules its command line is parsed by. `command` names one of commands().
std::vector<OptionRule> option_rules(std::string_view command);

// `velmo COMMAND --help`, which `velmo help COMMAND` prints too.
std::string help_text(const CommandHelp& command);
// Prints help_text() of `command` on stdout; kExitOk.
int print_help(std::string_view command);

// The options velmo takes in place of a command: --help and --version.
const std::vector<OptionHelp>& tool_options();
// Whether `arg` is `option` as the command line gives it: --name or -x.
bool names_option(std::string_view arg, std::string_view option);

// The general help's part on options: each command's, then velmo's own.
std::string options_overview();

// One line per option of each command, and of velmo itself under the
// command name "velmo": four fields parted by a tab, the command, --long,
// -x (empty when it has none) and the name of its value (empty for a flag).
std::string options_listing();

} // namespace velmo::tool

#endif
