// velmo: send and receive records over a serial line, look into record
// files, and run a virtual device.
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "cli.hpp"
#include "hardware_line.hpp"

namespace {

using namespace velmo::tool;

// Goes out through std::cout without any formatting, so %XX and A%2FB appear as written. The exit
// statuses listed are text alone: the values returned come from the kExit constants and the
// exit_code functions, so a change there has to be repeated here.
constexpr const char* kUsage = R"(usage: velmo COMMAND [OPTIONS] ...

Exchange typed data records with a device over a serial line (9600 baud, 8N2).

commands:
  velmo send DEVICE FILE...             send record files, then an END record
  velmo send DEVICE --text NAME FILE    send FILE's bytes as a text record NAME
  velmo send DEVICE --value NAME=NUMBER send a single value (interactive mode)
  velmo receive DEVICE [--dir DIR]      receive records until the END record
  velmo info [--json] FILE...           show what record files hold
  velmo extract RECORD... [-o FILE|-]   write what record files carry: a text's
                                        bytes, a value's number, a payload
  velmo peer [--dir DIR] [OPTIONS]      run a virtual device on a pseudo-terminal
  velmo ports [--json]                  list the serial devices of this machine
  velmo tap DEVICE [--trace FILE]       relay DEVICE through a pseudo-terminal and
                                        trace every byte that passes

DEVICE is a serial device node, or a device on another machine behind ser2net:
tcp://HOST:PORT (a raw connection, set to 9600 8N2 by ser2net) or
rfc2217://HOST:PORT (telnet, through which velmo sets 9600 8N2 itself).
It is the first operand, as above. When VELMO_DEVICE is set, it names the
device instead: then send takes every operand as a FILE, and receive and tap
take it when they are given no DEVICE. -D/--device DEVICE names the device
over both, and then every operand is a FILE.

Several devices at once: send and receive take -D DEVICE more than once, a
DEVICE with a pattern ('/dev/serial/by-id/*', quoted: velmo expands it) or
--all (every port velmo ports lists). send sends the same records to each;
receive keeps each device's records in DIR/NAME, NAME the port's stable name.
A line per device shows its progress, a table sums up, and the exit status is
0 only when every device succeeded.

options of send and receive:
  -t, --timeout TENTHS  wait this long for each byte from the device, in tenths
                        of a second, 1 to 255 (default 50, that is 5.0 s)
  -q, --quiet           no progress bar and no messages but errors
  -y, --yes             replace a record the device already has, without asking
  -n, --no              keep a record the device already has, without asking
  -f, --force           receive: replace files that already exist
  -D, --device DEVICE   the device (send, receive, tap); see above
  --all                 send, receive: every port velmo ports lists
  --json                send, receive: one JSON object per record on stdout;
                        with several devices one per device
  --trace FILE          write every byte on the line, time-stamped and decoded,
                        into FILE (send, receive and peer)
  -h, --help            show this help (velmo COMMAND --help: that command's)
  --version             show the version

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
  130  interrupted (Ctrl-C)
See velmo(1).
)";

// Compares the whole word, upper and lower case apart, and hands the command what follows it. The
// command has to come first: 'velmo --json info' ends as unknown command '--json'. What the
// command returns becomes the exit status; failures travel as exceptions to main().
int dispatch(const std::string& command, const std::vector<std::string>& rest) {
    if (command == "send") return run_send(rest);
    if (command == "receive") return run_receive(rest);
    if (command == "info") return run_info(rest);
    if (command == "extract") return run_extract(rest);
    if (command == "peer") return run_peer(rest);
    if (command == "ports") return run_ports(rest);
    if (command == "tap") return run_tap(rest);
    // Help as the first word ignores what follows, so 'velmo help send' shows this general text.
    // 'velmo send --help' goes to run_send instead, as the first word there is the command.
    if (command == "-h" || command == "--help" || command == "help") {
        std::cout << kUsage;
        return kExitOk;
    }
    if (command == "--version") {
        std::cout << "velmo " << VELMO_VERSION_TEXT << "\n";
        return kExitOk;
    }
    // Thrown rather than printed, so that main() adds the hint and the usage status as for any
    // other usage error.
    throw UsageError("unknown command '" + command + "'");
}

} // namespace

int main(int argc, char** argv) {
    // Leaves out the program's name: 'velmo info --json a' gives info, --json and a. It stands
    // outside the try block because the views and references handed down must stay valid while a
    // command runs.
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        // Needed before args[0] and args.begin() + 1 are used, as both require at least one
        // element. Being inside the try block, it gets the same message and hint as other usage
        // errors.
        if (args.empty()) throw UsageError("a command is missing");
        // With a command alone the second range is empty, and the command itself decides whether
        // that is enough: info, for one, then asks for a FILE.
        return dispatch(args[0], {args.begin() + 1, args.end()});
    } catch (const UsageError& e) {
        // Handlers are tried from top to bottom and the first that fits wins. The particular ones
        // must therefore stay above std::exception, which would otherwise take a LineFailure too
        // and lose the exit code of its class.
        print_error(e.what());
        std::fputs("Try 'velmo --help'.\n", stderr);
        return kExitUsage;
    } catch (const LineFailure& e) {
        // Prints the hint along with the message and returns the code of the failure's class, so
        // scripts can tell a busy port from a missing one.
        return report_line_failure(e);
    } catch (const velmo::network::RemoteError& e) {
        print_error(e.what());
        // Failures of a remote device carry their own kind, from which the code is worked out.
        // They arrive from opening the device as well as from a connection that drops later.
        return velmo::network::exit_code(e.failure());
    } catch (const Failure& e) {
        // Errors without a class of their own, such as a trace file that cannot be written, share
        // one status.
        print_error(e.what());
        return kExitFailed;
    } catch (const std::exception& e) {
        // The last resort for what the library or the standard library throws, running out of
        // memory for instance. An exception that left main() would end the program through
        // std::terminate, perhaps without running destructors such as the one that stops the relay
        // thread, and without a usable exit status.
        print_error(e.what());
        return kExitFailed;
    }
}
