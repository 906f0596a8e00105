// SPDX-License-Identifier: MIT
// velmo: send and receive records over a serial line, look into record
// files, and run a virtual device.
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "cli.hpp"
#include "core_outcome.hpp"
#include "hardware_line.hpp"
#include "options.hpp"

namespace {

using namespace velmo::tool;

// Before the options, which the table of options gives.
constexpr const char* kUsageStart = R"(usage: velmo COMMAND [OPTIONS] ...

Exchange typed data records with a device over a serial line (9600 baud, 8N2).

commands:
  velmo send DEVICE FILE...             send record files, then an END record
  velmo send DEVICE --text NAME FILE    send FILE's bytes as a text record NAME
  velmo send DEVICE --value NAME=NUMBER send a single value (interactive mode)
  velmo receive DEVICE [--dir DIR]      receive records until the END record
  velmo info [--json] FILE...           show what record files hold
  velmo extract RECORD... [-o FILE|-]   write what record files carry: a text's
                                        bytes, a value's number, a payload
  velmo peer [--dir DIR] [OPTIONS]      run a virtual device on a
                                        pseudo-terminal
  velmo ports [--json] [usb:...]        list the serial devices of this machine
  velmo doctor [DEVICE]                 tell why a port cannot be used, and
                                        what fixes it
  velmo tap DEVICE [--trace FILE]       relay DEVICE through a pseudo-terminal
                                        and trace every byte that passes
  velmo help [COMMAND]                  show this help, or COMMAND's

DEVICE is a serial device node, or a device on another machine behind ser2net:
tcp://HOST:PORT (a raw connection, set to 9600 8N2 by ser2net) or
rfc2217://HOST:PORT (telnet, through which velmo sets 9600 8N2 itself), or
either inside TLS: tls://HOST:PORT, rfc2217+tls://HOST:PORT (see --ca, --pin).
A DEVICE may also be chosen by what it is: usb:VID:PID[:SERIAL], the vendor
and product id in hex as velmo ports shows them (an empty field for any) and
a serial number or a part of one (a serial number given whole wins over
ports whose serial number only holds it); more than one port chosen for a
command on one device is an error that names them.
It is the first operand, as above. When VELMO_DEVICE is set, it names the
device instead: then send takes every operand as a FILE, and receive and tap
take it when they are given no DEVICE. -D/--device DEVICE names the device
over both, and then every operand is a FILE.

Several devices at once: send and receive take -D DEVICE more than once, a
DEVICE with a pattern ('/dev/serial/by-id/*', quoted: velmo expands it) or
--all (every serial adapter velmo ports lists), and a USB selector stands for
every port it chooses. send sends the same records to each;
receive keeps each device's records in DIR/NAME, NAME the port's stable name.
A line per device shows its progress, a table sums up, and the exit status is
0 only when every device succeeded.

)";

// After the options.
constexpr const char* kUsageEnd = R"(
The command line:
  Options go before or after the operands: --name VALUE or --name=VALUE,
  -t VALUE or -t5, short flags bundled (-qy). '--' ends the options; a FILE
  '-' is stdin.

Record files:
  Received records are written as NAME.kind (HELLO.txt, X.val, SCREEN.dc).
  Bytes of a name other than letters, digits, '-' and '_' are written as %XX,
  as is a '-' at the start (A/B: A%2FB.txt, -X: %2DX.txt); a record without a
  name is written as %00.kind, which no named record can give.

Exit status:
  0    success
  1    a failed transfer or file (the device refused, reported an error, ...)
  2    a usage error
  3    no answer from the device within the time-out
  4    the device is not there or went away (node missing or removed, hang-up)
  5    permission denied on the device node (see the groups of the user)
  6    the port is busy: another process holds it
  7    the path is not a serial device
  8    a device on another machine cannot be reached or set up (unknown host,
       connection refused, no answer, no serial-port option)
  9    the connection to a device on another machine dropped
  10   receive --strict: a record was kept with a warning (its file written)
  130  interrupted (Ctrl-C)
See velmo(1).
)";

void print_general_help() { std::cout << kUsageStart << options_overview() << kUsageEnd; }

// velmo help [COMMAND]: the general help, or COMMAND's, as COMMAND --help.
int run_help(const std::vector<std::string>& rest) {
    if (rest.size() > 1) throw UsageError("help takes one COMMAND, not '" + rest[1] + "'");
    // The check for an empty list comes first, since rest[0] does not exist without a COMMAND.
    // `velmo help help` and `velmo help --help` both give the general text.
    if (rest.empty() || rest[0] == "help" || names_option(rest[0], "help")) {
        print_general_help();
        return kExitOk;
    }
    // Checked before print_help(), so that a misspelt name becomes a usage error that quotes the
    // word.
    if (find_command(rest[0]) == nullptr) throw UsageError("unknown command '" + rest[0] + "'");
    return print_help(rest[0]);
}

// For the tests and the shell completions only, and so left out of --help:
// the table of options, as options_listing() lays it out.
constexpr std::string_view kListOptions = "--list-options";

// Picks the command by exact comparison and returns its exit status; what a command throws passes
// through to main(). `rest` holds the words after the command, which the command parses itself, so
// options have to follow it: `velmo --json info` is an unknown command.
int dispatch(const std::string& command, const std::vector<std::string>& rest) {
    if (command == "send") return run_send(rest);
    if (command == "receive") return run_receive(rest);
    if (command == "info") return run_info(rest);
    if (command == "extract") return run_extract(rest);
    if (command == "peer") return run_peer(rest);
    if (command == "ports") return run_ports(rest);
    if (command == "doctor") return run_doctor(rest);
    if (command == "tap") return run_tap(rest);
    if (command == "help") return run_help(rest);
    // The list passed is empty, so words after --help are ignored: `velmo --help send` prints the
    // general help, while `velmo help send` prints that of send.
    if (names_option(command, "help")) return run_help({});
    // Tested only after the command names; like the listing below, it ignores `rest`.
    if (names_option(command, "version")) {
        std::cout << "velmo " << VELMO_VERSION_TEXT << "\n";
        return kExitOk;
    }
    if (command == kListOptions) {
        std::cout << options_listing();
        return kExitOk;
    }
    // Thrown, not printed, so that main() adds the pointer to the help and returns the usage
    // status, as for a wrong word after `help`.
    throw UsageError("unknown command '" + command + "'");
}

} // namespace

// Turns a failure thrown by a command into a message and an exit status. The stack is unwound
// before a handler runs, so local objects such as a HardwareLine are already destroyed, and its
// relay thread joined, when the message is printed.
int main(int argc, char** argv) {
    // Leaves out the program's name: `velmo info a.txt` gives the list info, a.txt, of which
    // dispatch() gets info as the command and a.txt as the rest.
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        // Must precede the line below, which reads args[0] and steps one past begin(); neither is
        // valid on an empty list.
        if (args.empty()) throw UsageError("a command is missing");
        return dispatch(args[0], {args.begin() + 1, args.end()});
    } catch (const UsageError& e) {
        print_error(e.what());
        // Only a usage error points to the help, since there the command line itself has to
        // change.
        std::fputs("Try 'velmo --help'.\n", stderr);
        return kExitUsage;
    } catch (const Refused& e) {
        print_error(e.what());
        return kExitRefused;
    } catch (const Warned& e) {
        print_error(e.what());
        return kExitWarned;
    } catch (const LineFailure& e) {
        // LineFailure derives from std::runtime_error, so it has to be caught before
        // std::exception; otherwise its hint would be lost and the status of its class, such as
        // the one for a busy port, would become kExitFailed.
        return report_line_failure(e);
    } catch (const velmo::network::RemoteError& e) {
        print_error(e.what());
        // The status depends on the kind of failure: the help text lists 8 for a device on another
        // machine that cannot be reached or set up, and 9 for a connection that dropped.
        return velmo::network::exit_code(e.failure());
    } catch (const Failure& e) {
        print_error(e.what());
        return kExitFailed;
    } catch (const std::exception& e) {
        // Catches what the handlers above do not name, such as a std::bad_alloc. It has to stay
        // last, because a handler for the base class would take the exceptions derived from it
        // before their own handlers were tried.
        print_error(e.what());
        return kExitFailed;
    }
}
