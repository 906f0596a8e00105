// SPDX-License-Identifier: MIT
// The commands of the velmo tool and their options, and the help made of them.
#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "options.hpp"

namespace velmo::tool {

namespace {

// Holds a table for each velmo command, with its usage lines, texts and options, and derives from
// it both the rules for reading arguments and the help, so that the two agree. commands() gathers
// the tables once, find_command() looks one up, and options_of() adds --help to its options.
// option_rules(), help_text() and options_listing() work from that longer list, while
// options_overview() names --help once for all commands. Option help is laid out in two steps:
// start_line() writes a label up to a common column, and lay_out() wraps the words beside it.
constexpr OptionHelp kHelpOption = {"help", 'h', "", "show this help"};

// The device, as parse_device_arguments() takes it.
constexpr OptionHelp device_option(std::string_view help) {
    // Name and letter come from kDeviceRule, so the help cannot drift from the rule that reads the
    // arguments. Only the help text differs between commands.
    return {kDeviceRule.name, kDeviceRule.short_name, "DEVICE", help};
}

// The checks of a device behind TLS, as parse_device_arguments() takes them.
constexpr OptionHelp kCaOption = {
    "ca", 0, "FILE",
    "check the certificate of a tls:// or rfc2217+tls:// device against the authorities in FILE "
    "(PEM) instead of the system's"};
// A pin is a further condition and does not replace the check of chain and name. That the option
// may be repeated stands only in its help text: a rule made by option_rules() is given a name, a
// letter and whether there is a value.
constexpr OptionHelp kPinOption = {
    "pin", 0, "PIN",
    "take a tls:// or rfc2217+tls:// device only if its certificate's SHA-256 fingerprint is PIN, "
    "sha256:HEX, as well as signed and named right; give it again for each certificate that may "
    "serve"};

// Watch mode, the report of rounds and where devices are looked for: send
// and receive take them alike.
constexpr OptionHelp kWatchOption = {
    "watch", 0, "",
    "wait for devices to be plugged in and run on each as it comes, many at once, until Ctrl-C; "
    "a device plugged in again gets a new round"};
// The table cannot express that one option needs another. That --match and --once go with --watch
// is told in their help alone, and option_rules() does not pass it on.
constexpr OptionHelp kMatchOption = {
    "match", 0, "PATTERN",
    "with --watch, take only devices whose stable name, its path or the node matches the glob "
    "PATTERN, or that a usb:VID:PID[:SERIAL] PATTERN chooses; give it again for more (any may "
    "match)"};
constexpr OptionHelp kOnceOption = {"once", 0, "",
                                    "with --watch, one round for each device (by its stable name)"};
// The list of fields is plain text, so a change to what the report holds has to be repeated here.
constexpr OptionHelp kReportOption = {
    "report", 0, "FILE",
    "write a line per device round into FILE as it ends (replaced when it exists): JSON lines, or "
    "CSV when FILE ends in .csv; name, serial, device, records, bytes, result, class, exit_code, "
    "resumed_at, started, seconds, message, dir"};
// It is the last round in REPORT that counts: by this text, a device that failed first and
// succeeded later is not run again.
constexpr OptionHelp kRetryFailedOption = {
    "retry-failed", 0, "REPORT",
    "run again on the devices whose last round in REPORT failed: those there now, or with --watch "
    "each once as it comes, ending when each had its round"};
// Shared by send and receive. The ports and doctor tables spell out --sysfs and --dev themselves,
// so renaming either option means changing it there too.
constexpr OptionHelp kSysfsOption = {
    "sysfs", 0, "DIR", "read the devices' details from DIR instead of /sys (as velmo ports)"};
constexpr OptionHelp kDevOption = {
    "dev", 0, "DIR",
    "look for device nodes and stable names in DIR instead of /dev (as velmo ports)"};

// The options of velmo itself, which belong to no command and so do not appear in option_rules().
// --help has an entry of its own here because its text differs from kHelpOption's.
const std::vector<OptionHelp> kToolOptions = {
    {"help", 'h', "", "show this help; velmo help COMMAND shows that command's"},
    {"version", 0, "", "show the version"},
};

// The description and the notes are raw strings that help_text() prints as they stand, so their
// line breaks are made by hand and should stay within kWidth. An option's help is wrapped by
// lay_out() instead; its pieces are joined by the compiler, so each piece but the last needs its
// blank at the end. Options are shown in the order they have here.
const CommandHelp kSend = {
    "send",
    {"velmo send DEVICE FILE...", "velmo send DEVICE --text NAME FILE|- [--value NAME=NUMBER...]",
     "velmo send DEVICE --value NAME=NUMBER...",
     "velmo send -D DEVICE -D DEVICE... | --all | 'PATTERN'  FILE..."},
    R"(Sends record files (as velmo receive writes them), or FILE's bytes as a text
record NAME, or single values in interactive mode, then an END record.)",
    {
        {"text", 0, "NAME",
         "send FILE's bytes (stdin's for -) as a text record of that name; a file that is no "
         "record file goes this way"},
        {"value", 0, "NAME=NUMBER", "send a single value, a whole number from 0 to 2559"},
        {"timeout", 't', "TENTHS", "wait for each answer this long (1 to 255, default 50)"},
        {"yes", 'y', "", "replace a record the device already has, without asking"},
        {"no", 'n', "",
         "keep a record the device already has, without asking; without -y or -n the device's "
         "question is asked"},
        {"quiet", 'q', "", "no progress bar, no messages but errors"},
        {"json", 0, "",
         "print one JSON object per record on stdout: name, kind, length and sent (false: the "
         "device kept its own)"},
        {"trace", 0, "FILE",
         "write every byte on the line, time-stamped and decoded, into FILE (one device only)"},
        device_option("the device; then every operand is a FILE, as when VELMO_DEVICE names the "
                      "device. Give it again for each further device"),
        {"all", 0, "",
         "every serial adapter velmo ports lists, by its stable name (ports it marks as no "
         "adapter only when named)"},
        kCaOption,
        kPinOption,
        kWatchOption,
        kMatchOption,
        kOnceOption,
        {"resume-within", 0, "SECONDS",
         "when the device goes away mid-way (unplugged, hung up), wait this long for it to come "
         "back (the same USB serial number, else the same stable name) and go on with the first "
         "record it did not acknowledge (0 to 3600; default 30 with --watch, else 0: off)"},
        kReportOption,
        kRetryFailedOption,
        kSysfsOption,
        kDevOption,
    },
    R"(Several devices: -D more than once, a DEVICE with a pattern (quoted, as
'/dev/serial/by-id/*': velmo expands it) or --all send the same records to
each device at once. On a terminal a line per device shows its progress; at
the end a table gives each device's result, records and time, and --json
prints one object per device (device, name, result, exit_code, message,
seconds, records) in place of one per record. A failure on one device leaves
the others going. The device's question whether to replace a record is
answered no, unless --yes. Exit 0 when every device succeeded, else 1.

Watch mode: velmo send --watch FILE... sends to each USB serial adapter (or
port with a stable name) as it is plugged in. A send cut off by an unplug
goes on when the device is back, with the first record it did not
acknowledge (answered with ACK); a record whose answer was lost is sent
again, and the device's question whether to replace it is answered yes
when its payload had gone out. Output and report say "resumed at record N".)",
};

// The device, TLS, watch and report entries are the ones send uses, but there is no
// --resume-within. --wait and --no-wait are two separate flags without a value; nothing in the
// table says that one excludes the other.
const CommandHelp kReceive = {
    "receive",
    {"velmo receive DEVICE [--dir DIR] [--force] [--wait|--no-wait] [--json]",
     "velmo receive -D DEVICE -D DEVICE... | --all | 'PATTERN' [--dir DIR] ..."},
    R"(Receives records until the END record and writes each as a record file
DIR/NAME.kind (header block then payload). A single value is also printed
as NAME = VALUE. Existing files are kept unless --force is given.)",
    {
        {"dir", 'd', "DIR",
         "where to write the records (default: .), made with its parents when missing, before "
         "anything is received"},
        {"force", 'f', "", "replace files that already exist"},
        {"wait", 0, "",
         "wait for the device's first byte without limit, saying so; the default when stderr is "
         "a terminal. After the first byte each byte is awaited for the time-out."},
        {"no-wait", 0, "", "wait for the first byte only for the time-out"},
        {"json", 0, "",
         "print one JSON object per record on stdout, instead of NAME = VALUE: name, kind, "
         "length, file (null when not written), check (\"ok\", \"damaged\" or \"none\" without a "
         "payload), header (\"ok\", \"mismatch\" when its header block does not add up, \"none\" "
         "for a block without a check byte) and, for a single value, value"},
        {"strict", 0, "",
         "a record kept with a warning (its header block does not add up) fails the command "
         "with exit 10, its file written all the same"},
        {"timeout", 't', "TENTHS", "wait for each byte this long (1 to 255, default 50)"},
        {"quiet", 'q', "", "no progress bar, no messages but errors"},
        {"trace", 0, "FILE",
         "write every byte on the line, time-stamped and decoded, into FILE (one device only)"},
        device_option("the device, in place of the operand or VELMO_DEVICE. Give it again for "
                      "each further device"),
        {"all", 0, "",
         "every serial adapter velmo ports lists, by its stable name (ports it marks as no "
         "adapter only when named)"},
        kCaOption,
        kPinOption,
        kWatchOption,
        kMatchOption,
        kOnceOption,
        kReportOption,
        kRetryFailedOption,
        kSysfsOption,
        kDevOption,
    },
    R"(Several devices: -D more than once, a DEVICE with a pattern (quoted, as
'/dev/serial/by-id/*': velmo expands it) or --all receive from each device at
once, into a folder of its own, DIR/NAME: NAME is the port's stable name
(its /dev/serial/by-id name, else the node's name; HOST_PORT for a device on
another machine). On a terminal a line per device shows its progress; at the
end a table gives each device's result, records and time, and --json prints
one object per device (device, name, result, exit_code, message, seconds,
dir, records: the objects above) in place of one per record. A failure on one
device leaves the others going. Exit 0 when every device succeeded, else 1.

Watch mode: velmo receive --watch --dir DIR receives from each device as it
is plugged in. A round's records go into DIR/NAME; when that folder is
there already (an earlier round), into the first of DIR/NAME.2,
DIR/NAME.3, ... that is not, so no round overwrites another's files;
--force puts every round into DIR/NAME, replacing files.)",
};

// The empty last member means that there are no notes, and help_text() then ends after the
// options.
const CommandHelp kInfo = {
    "info",
    {"velmo info [--json] FILE..."},
    R"(Shows each record file's kind (format and datatype), name, payload length,
the number of a single value, and the header block. FILE '-' is read from
stdin.)",
    {
        {"json", 0, "",
         "one JSON object per file and line: file, kind, format, datatype, name, length, value "
         "(null but for a single value) and header (in hex)"},
    },
    "",
};

// Its labels show how the help column is found: "-o, --output FILE" has 17 characters and "-h,
// --help" has 10, so the help starts after 2 + 17 + 2 = 21 characters.
const CommandHelp kExtract = {
    "extract",
    {"velmo extract RECORD... [-o FILE|-]"},
    R"(Writes what record files carry, without their header blocks: the bytes of a
text record, the number of a single value as a line of text ("42"), the
payload of any other kind as it is. Several records are written one after
another, in the order given. All of them are read before anything is
written, so a RECORD that cannot be read leaves no output. A RECORD - is
read from stdin.)",
    {
        {"output", 'o', "FILE",
         "write into FILE (replaced when it exists) instead of stdout; - is stdout"},
    },
    R"(A payload that holds control bytes is not written to a terminal, which would
act on them: give -o FILE, or a pipe.)",
};

// The time for --pace follows from the line settings: 8N2 takes 1 start bit, 8 data bits and 2
// stop bits, and 11 bits at 9600 baud last 1.146 ms. The default time-out is 100 tenths, 10
// seconds, twice the 5 seconds that send and receive state.
const CommandHelp kPeer = {
    "peer",
    {"velmo peer [--dir DIR] [--count N] [OPTIONS]"},
    R"(Runs a virtual device on a pseudo-terminal and prints the device path to open
as the first line on stdout. It takes the records sent to it into DIR and
sends the records of DIR when a host opens the line to receive. Like a careful
device it answers '+' to a 49-byte header block that does not add up to its
check byte, and to a payload whose check byte is wrong or after which more
bytes come before its answer.)",
    {
        {"dir", 'd', "DIR", "the device's store (default: a temporary directory, removed on exit)"},
        {"receive", 0, "",
         "only take records (default: take them when the host opens with a byte, send "
         "otherwise)"},
        {"send", 0, "", "only send records"},
        {"interactive", 0, "", "open the sessions it sends in interactive mode"},
        {"ask", 0, "", "ask before replacing a record it already has"},
        {"request", 0, "NAME", "send a value request for NAME instead of the store"},
        {"refuse", 0, "", "answer every header block with NAK"},
        {"memory-full", 0, "", "answer every header block with '$'"},
        {"error", 0, "", "answer every header block with '+'"},
        {"unexpected", 0, "", "answer every header block with a byte out of place"},
        {"silent-after", 0, "N", "fall silent after N bytes of a session"},
        {"bad-check", 0, "", "send wrong check bytes, take every received one as wrong"},
        {"pace", 0, "",
         "pace the line both ways at 9600 baud 8N2 (1.146 ms a byte): what it writes and what it "
         "reads of the host's"},
        {"timeout", 't', "TENTHS", "give up on a silent host after this long (default 100)"},
        {"sessions", 0, "N", "exit after N sessions (each device, with --count)"},
        {"count", 0, "N",
         "run N devices in one process and print their N paths, one a line in order; device K "
         "keeps its records in DIR/K (with --dir) or a temporary store of its own"},
        {"trace", 0, "FILE",
         "write every byte on the line, time-stamped and decoded, into FILE (one device only)"},
        {"quiet", 'q', "", "no messages about sessions"},
    },
    R"(It runs until Ctrl-C, SIGTERM or SIGHUP (or --sessions), and removes a
temporary store on each. A store given with --dir is held for the device
alone: a second device on the same store is refused as busy (exit 6).)",
};

// The raw string matters here: in an ordinary literal the \x of \xNN would begin an escape. The
// --all in the description is an option of send and receive; ports has none.
const CommandHelp kPorts = {
    "ports",
    {"velmo ports [--json] [--sysfs DIR] [--dev DIR] [usb:VID:PID[:SERIAL]...]"},
    R"(Lists the serial devices of this machine: the device node and its driver, and
for USB adapters the vendor and product id, manufacturer, product and serial
number, with the stable /dev/serial/by-id name where there is one. Ports that
are no serial adapter (a Bluetooth link, a hypervisor console, the kernel
log, a USB gadget or debug port) are marked so: --all leaves them out. Given
USB selectors, only the ports they choose, as -D would. Texts that a device
reports are shown with bytes that are not printable as \xNN.)",
    {
        {"json", 0, "",
         "one JSON object per device and line: node, name, driver, usb (vendor_id, product_id, "
         "manufacturer, product, serial; null for other devices), by_id (the stable names), "
         "serial_adapter and not_an_adapter (what it is instead, or null); nothing at all when "
         "there is no serial device"},
        {"sysfs", 0, "DIR", "read the device details from DIR instead of /sys"},
        {"dev", 0, "DIR", "look for device nodes and stable names in DIR instead of /dev"},
    },
    "",
};

// Unlike the other commands with --trace, tap writes its trace to stdout when no FILE is given.
// The pseudo-terminal's path comes first there, so a reader of stdout takes one line as the path
// and the rest as trace.
const CommandHelp kTap = {
    "tap",
    {"velmo tap [DEVICE] [--trace FILE]"},
    R"(Relays DEVICE through a pseudo-terminal of its own and prints that
pseudo-terminal's path as the first line on stdout: point any application
built on the library at it. Every byte that passes is traced, time-stamped,
tagged with its side and decoded, into FILE, or else on stdout. Each byte is
passed on at once, and the device's line drains before the next one, so the
pacing stays as on a direct line. Ends on Ctrl-C (exit 0) or when DEVICE
goes away. Without DEVICE, VELMO_DEVICE names it.)",
    {
        {"trace", 0, "FILE", "write the trace into FILE instead of stdout ('-': stdout)"},
        device_option("the device, in place of the operand or VELMO_DEVICE"),
        kCaOption,
        kPinOption,
    },
    "",
};

// The exit codes are listed by the rank of the trouble, not by number: a missing port counts
// before one that is not serial, although their codes are 4 and 7. They are typed into the text,
// so they have to be kept in step with the codes the tool returns.
const CommandHelp kDoctor = {
    "doctor",
    {"velmo doctor [DEVICE] [--sysfs DIR] [--dev DIR]"},
    R"(Tells why a port cannot be used and what fixes it, one finding per line,
SUBJECT: TAG: TEXT, TAG ok, note, or the trouble: missing, not serial,
permission, busy. It looks at the node (there, a character device, a
terminal), the user's groups against the node's owner, group and mode, its
access control list and udev's uaccess tag, the processes that hold it (the
port lock velmo takes, and any that has it open), the driver sysfs binds, and
the line settings read back after setting 9600 8N2 (then put back as they
were); and whether the velmo udev rule is installed. Without DEVICE it looks
at every port velmo ports lists; a USB selector, at each port it chooses.)",
    {
        {"sysfs", 0, "DIR", "read the device details from DIR instead of /sys"},
        {"dev", 0, "DIR", "look for device nodes and stable names in DIR instead of /dev"},
    },
    R"(Exit 0 when nothing keeps the ports from use, else the code of the worst
trouble: 4 missing, 7 not serial, 5 permission, 6 busy, in that order.)",
};

// ---- Laying out ----------------------------------------------------------------

constexpr std::size_t kWidth = 79;
// An option whose name and value are longer starts its help on a line of its own.
constexpr std::size_t kLongestLabel = 22;
// start_line() writes this indent, and option_lines() and options_overview() count it into their
// column, so all of them must use the same constant.
constexpr std::size_t kIndent = 2;
// The fewest blanks between a label and the help beside it; with less room than this, the help
// moves to a new line.
constexpr std::size_t kGap = 2;

// "-t, --timeout TENTHS", or with `between` "/": "-t/--timeout TENTHS".
std::string label(const OptionHelp& o, std::string_view between = ", ") {
    std::string out;
    // A short_name of 0 means that the option has no letter. The dash is made a std::string first,
    // because adding a char to a literal would move a pointer instead of joining text.
    if (o.short_name != 0) out += std::string("-") + o.short_name + std::string(between);
    out += "--" + std::string(o.name);
    if (!o.value.empty()) out += " " + std::string(o.value);
    return out;
}

// Splits at runs of blanks and newlines, so line breaks in the text do not survive: "a  b\n" gives
// "a" and "b". An empty text gives no words.
std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t start = text.find_first_not_of(" \n", at);
        if (start == std::string_view::npos) break;
        // The last word has no blank after it; find_first_of() then returns npos, which min()
        // brings down to the text's end.
        const std::size_t end = std::min(text.find_first_of(" \n", start), text.size());
        words.emplace_back(text.substr(start, end - start));
        at = end;
    }
    return words;
}

// `words` parted by blanks, from `column` (where `out` stands) on, and on
// lines of their own from `indent` on once they reach kWidth.
void lay_out(std::string& out, std::size_t column, std::size_t indent,
             const std::vector<std::string>& words) {
    for (std::size_t i = 0; i < words.size(); ++i) {
        // The 1 is the blank before the word. From column 70 a word of 8 characters ends at 79 and
        // stays, while one of 9 would reach 80 and goes to the next line. The first word stays
        // where the caller stands, and a word too long for a whole line is not split but runs
        // over. Sizes are bytes, so the count is right for ASCII text.
        if (i > 0 && column + 1 + words[i].size() > kWidth) {
            out += "\n" + std::string(indent, ' ');
            column = indent;
        } else if (i > 0) {
            out += ' ';
            ++column;
        }
        out += words[i];
        column += words[i].size();
    }
    // Written even without words, so that a label with no help still ends its line.
    out += '\n';
}

// A line's start: `head` indented, then blanks up to `column`, or a new line
// when it reaches that far.
std::size_t start_line(std::string& out, const std::string& head, std::size_t column) {
    out += std::string(kIndent, ' ') + head;
    // With a column of 21, a head of 17 characters just fits (2 + 17 + 2 = 21), and one of 18
    // sends the help to the next line.
    if (kIndent + head.size() + kGap > column) {
        out += "\n" + std::string(column, ' ');
    } else {
        // The subtraction is unsigned and cannot wrap, because the test above has made sure that
        // the column lies at least kGap beyond the head.
        out += std::string(column - kIndent - head.size(), ' ');
    }
    // Handed back so that the call can stand as the column argument of lay_out().
    return column;
}

// Each option on a line of its own, its help wrapped beside it.
std::string option_lines(const std::vector<OptionHelp>& options) {
    std::size_t widest = 0;
    for (const OptionHelp& o : options) {
        const std::size_t size = label(o).size();
        // Longer labels are left out, so that one of them does not push the help of all options to
        // the right. This limits the column to 2 + 22 + 2 = 26. "--resume-within SECONDS" has 23
        // characters and needs 27, so its help starts on a line of its own.
        if (size <= kLongestLabel) widest = std::max(widest, size);
    }
    const std::size_t column = kIndent + widest + kGap;
    std::string out;
    for (const OptionHelp& o : options) {
        // start_line() runs while the arguments are evaluated, so the label is in `out` before
        // lay_out() adds the first word. This works because `out` is passed by reference.
        lay_out(out, start_line(out, label(o), column), column, words_of(o.help));
    }
    return out;
}

// For names the program itself supplies: an unknown one is a programming error and throws. A name
// that may be unknown goes through find_command(), which answers with null.
const CommandHelp& command_named(std::string_view name) {
    const CommandHelp* command = find_command(name);
    if (command == nullptr) throw std::logic_error("no command " + std::string(name));
    return *command;
}

} // namespace

const std::vector<CommandHelp>& commands() {
    // A command is known to lookup, help and listing only once it stands here, and this is the
    // order in which they show it. The tables are copied at the first call, so that call must come
    // after this file's constants have been initialised, not from another file's static
    // initialiser.
    static const std::vector<CommandHelp> all = {kSend, kReceive, kInfo,   kExtract,
                                                 kPeer, kPorts,   kDoctor, kTap};
    return all;
}

// The name must match in full; abbreviations are not found. The pointer leads into the static
// vector of commands(), so it stays valid while the program runs.
const CommandHelp* find_command(std::string_view name) {
    for (const CommandHelp& command : commands()) {
        if (command.name == name) return &command;
    }
    return nullptr;
}

std::vector<OptionHelp> options_of(const CommandHelp& command) {
    // A copy, so that the command's own table stays as it is. No table may list --help itself, or
    // it would appear twice.
    std::vector<OptionHelp> all = command.options;
    all.push_back(kHelpOption);
    return all;
}

std::vector<OptionRule> option_rules(std::string_view command) {
    std::vector<OptionRule> rules;
    for (const OptionHelp& o : options_of(command_named(command))) {
        // Whether an option takes a value is read off its value text: "timeout" with TENTHS takes
        // one, "yes" with an empty text does not. Emptying or filling that text therefore changes
        // how arguments are read, not just the help.
        rules.push_back({o.name, !o.value.empty(), o.short_name});
    }
    return rules;
}

std::string help_text(const CommandHelp& command) {
    std::string out;
    for (std::size_t i = 0; i < command.synopsis.size(); ++i) {
        // The blanks are as wide as "usage: ", so further forms line up under the first.
        out += (i == 0 ? "usage: " : "       ") + std::string(command.synopsis[i]) + "\n";
    }
    out += "\n" + std::string(command.description) + "\n\n" + option_lines(options_of(command));
    // The notes bring no newline at their end, so one is added here, and a blank line parts them
    // from the options.
    if (!command.notes.empty()) out += "\n" + std::string(command.notes) + "\n";
    return out;
}

// The name must be that of a known command, or command_named() throws. The exit code is returned
// so that a caller can pass it straight on.
int print_help(std::string_view command) {
    // fputs() adds no newline, and the text already ends with one.
    std::fputs(help_text(command_named(command)).c_str(), stdout);
    return kExitOk;
}

const std::vector<OptionHelp>& tool_options() { return kToolOptions; }

// Tells whether `arg` is a spelling of the velmo option called `option`: for "help" both "-h" and
// "--help" match, for "version" only "--version", as it has no letter. A name that is not in
// kToolOptions gives false.
bool names_option(std::string_view arg, std::string_view option) {
    for (const OptionHelp& o : kToolOptions) {
        if (o.name != option) continue;
        const bool as_short = o.short_name != 0 && arg == std::string("-") + o.short_name;
        return as_short || arg == "--" + std::string(o.name);
    }
    return false;
}

std::string options_overview() {
    std::size_t widest = 0;
    for (const CommandHelp& command : commands()) {
        widest = std::max(widest, command.name.size());
    }
    // The longest command names have 7 characters, so the labels start after 2 + 7 + 2 = 11, and
    // "info" is followed by 5 blanks.
    const std::size_t column = kIndent + widest + kGap;
    std::string out = "options of the commands (velmo help COMMAND tells what each does):\n";
    for (const CommandHelp& command : commands()) {
        std::vector<std::string> labels;
        // A label goes in as one word with its comma, so lay_out() does not break a line between
        // an option and its value. The table's own options are used here, without --help, which is
        // told once below.
        for (const OptionHelp& o : command.options) labels.push_back(label(o, "/") + ",");
        // Takes the comma off the last label. The test is needed because back() on an empty vector
        // is undefined.
        if (!labels.empty()) labels.back().pop_back();
        lay_out(out, start_line(out, std::string(command.name), column), column, labels);
    }
    out += "  every command also takes " + label(kHelpOption) + ": its own help\n";
    out += "\noptions of velmo:\n" + option_lines(kToolOptions);
    return out;
}

// One line per option with four fields parted by tabs: command, long name, letter, value. A
// missing letter or value leaves its field empty, so the count of fields stays the same: send's
// time-out gives "send", "--timeout", "-t" and "TENTHS".
std::string options_listing() {
    std::string out;
    const auto line = [&out](std::string_view command, const OptionHelp& o) {
        out += std::string(command) + "\t--" + std::string(o.name) + "\t" +
               (o.short_name != 0 ? std::string("-") + o.short_name : "") + "\t" +
               std::string(o.value) + "\n";
    };
    for (const CommandHelp& command : commands()) {
        // options_of() is used so that --help is listed under each command, unlike in
        // options_overview().
        for (const OptionHelp& o : options_of(command)) line(command.name, o);
    }
    // The options of the tool itself come last, with "velmo" in the place of a command.
    for (const OptionHelp& o : kToolOptions) line("velmo", o);
    return out;
}

} // namespace velmo::tool
