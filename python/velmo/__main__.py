# SPDX-License-Identifier: MIT
"""python3 -m velmo: send, receive and look into records without the C tool.

    python3 -m velmo send DEVICE [FILE...] [--text NAME FILE] [--value NAME=NUMBER]
    python3 -m velmo receive DEVICE [--dir DIR] [--force]
    python3 -m velmo info FILE...

Record files are those of the velmo tool: a header block, then the payload.
It answers as the velmo tool does, with the core's words and exit codes:
messages go to stderr ("velmo: ..." for a failure), values received to
stdout. Exit status: 0 success, 1 a failed transfer or file, 2 a usage
error or input the line cannot carry, 3 no answer from the device, 4 the
device is not there or went away, 5 permission denied, 6 the port is busy,
7 not a serial device, 130 interrupted.
"""

from __future__ import annotations

import argparse
import errno
import os
import sys
import warnings
from typing import List, NoReturn, Optional, Sequence

from . import __version__
from ._library import LibraryNotFound
from .constants import FailureClass
from .errors import DamagedRecord, Failed, Refused, VelmoError, VelmoWarning
from .line import Line, Progress
from .records import (
    Record,
    check_sendable,
    parse_value,
    prepare_directory,
    read_record_file,
    visible,
    write_record_file,
)

PROGRAM = "python3 -m velmo"


class _Usage(Exception):
    """The command line is wrong: a message, and exit with the class refused."""


class _Parser(argparse.ArgumentParser):
    """argparse, with the velmo tool's form of a usage error."""

    def error(self, message: str) -> NoReturn:
        _print_error(message)
        sys.stderr.write(f"Try '{PROGRAM} --help'.\n")
        sys.exit(_usage_exit_code())


def _usage_exit_code() -> int:
    try:
        return FailureClass.REFUSED.exit_code
    except LibraryNotFound:
        return 2  # the core could not be asked; the usual code of a usage error


def _tenths(text: str) -> float:
    try:
        tenths = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number of tenths: {text!r}") from None
    if not 1 <= tenths <= 255:
        raise argparse.ArgumentTypeError(f"{tenths} is outside 1 to 255 tenths")
    return tenths / 10


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog=PROGRAM,
        description="Exchange typed data records with a device over a serial line "
        "(9600 baud, 8N2), through libvelmo and libvelmo-core.",
    )
    parser.add_argument("--version", action="version", version=f"velmo (Python) {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND",
                                     parser_class=_Parser)

    def line_options(command: argparse.ArgumentParser) -> None:
        command.add_argument("device", metavar="DEVICE", help="the serial device node")
        command.add_argument(
            "-t",
            "--timeout",
            type=_tenths,
            default=5.0,
            metavar="TENTHS",
            help="wait this long for each byte from the device, in tenths of a second, "
            "1 to 255 (default 50)",
        )
        command.add_argument(
            "-q", "--quiet", action="store_true", help="no progress and no messages but errors"
        )

    send = commands.add_parser("send", help="send record files, text or values, then END")
    line_options(send)
    send.add_argument("files", nargs="*", metavar="FILE", help="record files to send")
    send.add_argument(
        "--text",
        nargs=2,
        action="append",
        default=[],
        metavar=("NAME", "FILE"),
        help="send FILE's bytes as the text record NAME",
    )
    send.add_argument(
        "--value",
        action="append",
        default=[],
        metavar="NAME=NUMBER",
        help="send a single value, a whole number (interactive mode)",
    )
    answer = send.add_mutually_exclusive_group()
    answer.add_argument(
        "-y", "--yes", action="store_true", help="replace a record the device already has"
    )
    answer.add_argument(
        "-n", "--no", action="store_true", help="keep a record the device already has (default)"
    )

    receive = commands.add_parser("receive", help="receive records until END, one file each")
    line_options(receive)
    receive.add_argument("-d", "--dir", default=".",
                         help="where to write the record files (made when missing)")
    receive.add_argument(
        "-f", "--force", action="store_true", help="replace files that already exist"
    )
    receive.add_argument(
        "--strict", action="store_true",
        help="a record kept with a warning (its header block does not add up) fails the "
             "command with exit 10, its file written all the same")

    info = commands.add_parser("info", help="show what record files hold")
    info.add_argument("files", nargs="+", metavar="FILE")
    return parser


def _print_error(message: str) -> None:
    sys.stderr.write(f"velmo: {message}\n")
    sys.stderr.flush()


class _Output:
    """What a transfer tells: messages and a progress line on stderr (the
    progress only on a terminal), values on stdout."""

    def __init__(self, quiet: bool) -> None:
        self.quiet = quiet
        self.progress_shown = not quiet and sys.stderr.isatty()
        self._progress_on_screen = False

    def progress(self, progress: Progress) -> None:
        if self.progress_shown and progress.total:
            sys.stderr.write(f"\r{visible(progress.name):<10} "
                             f"{progress.done:>6}/{progress.total:<6}")
            sys.stderr.flush()
            self._progress_on_screen = True

    def finish(self) -> None:
        if self._progress_on_screen:
            sys.stderr.write("\r" + " " * 32 + "\r")
            self._progress_on_screen = False

    def say(self, text: str) -> None:
        self.finish()
        if not self.quiet:
            sys.stderr.write(text + "\n")
            sys.stderr.flush()

    def warn(self, text: str) -> None:
        self.finish()
        _print_error(text)


def _summary(record: Record) -> str:
    return f"{record.shown_name} ({record.kind}, {len(record.payload)} bytes)"


def _refused(context: str, error: VelmoError) -> VelmoError:
    """The same failure, its words after `context` ("FILE: ...")."""
    return type(error)(f"{context}: {error.message}", exit_code=error.exit_code,
                       errno=error.errno, status=error.status, record=error.record)


def _name_checked(name: str) -> None:
    """Refuses a name the line cannot carry, before anything else is read:
    the command line is wrong."""
    try:
        Record.text(name, b"")
    except Refused as error:
        raise _Usage(error.message) from None


def _record_from_file(path: str) -> Record:
    try:
        record = read_record_file(path)
    except Failed as error:
        if os.path.isfile(path) and os.access(path, os.R_OK):
            raise _refused_plain(error, path) from None
        raise
    try:
        check_sendable(record)
    except Refused as error:
        raise _refused(path, error) from None
    return record


def _refused_plain(error: VelmoError, path: str) -> VelmoError:
    # Its bytes were there to read, though not as a record.
    return type(error)(f"{error.message}; to send its bytes as a text record, give "
                       f"--text NAME {path}", exit_code=error.exit_code, errno=error.errno)


def _text_record(name: str, path: str) -> Record:
    _name_checked(name)
    try:
        with open(path, "rb") as file:
            text = file.read()
    except OSError as error:
        raise Failed(f"cannot read {path}: {error.strerror}", errno=error.errno) from None
    try:
        return Record.text(name, text)
    except Refused as error:
        raise _refused(path, error) from None


def _value_record(option: str) -> Record:
    name, equals, number = option.partition("=")
    if not equals:
        raise _Usage(f"--value wants NAME=NUMBER, not '{visible(option)}'")
    _name_checked(name)
    try:
        return Record.single_value(name, parse_value(number))
    except Refused as error:
        raise _Usage(f"--value {visible(option)}: {error.message}") from None


def _records_to_send(arguments: argparse.Namespace) -> List[Record]:
    records = [_record_from_file(path) for path in arguments.files]
    records += [_text_record(name, path) for name, path in arguments.text]
    records += [_value_record(option) for option in arguments.value]
    if not records:
        raise _Usage("send needs a FILE, --text NAME FILE or --value NAME=NUMBER")
    return records


def _send(arguments: argparse.Namespace) -> int:
    records = _records_to_send(arguments)
    out = _Output(arguments.quiet)
    interactive = any(r.interactive or r.is_single_value for r in records)
    with Line(arguments.device, timeout=arguments.timeout) as line:
        line.handshake_send(interactive)
        for record in records:
            taken = line.send_record(record, progress=out.progress,
                                     confirm=lambda _: bool(arguments.yes))
            if taken:
                out.say(f"sent {_summary(record)}")
            else:
                out.say(f"kept the device's {record.shown_name}; it was not replaced")
        line.send_end(progress=out.progress)
    return 0


def _keep(record: Record, arguments: argparse.Namespace, out: _Output) -> bool:
    """Writes a received record into its file and tells it; False when it
    could not be written."""
    try:
        path = write_record_file(arguments.dir, record, overwrite=arguments.force)
    except VelmoError as error:
        # Only an existing file is the reason --force would help with.
        exists = error.errno == errno.EEXIST and not arguments.force
        out.warn(error.message + ("; use --force to replace it" if exists else ""))
        return False
    if record.is_request:
        out.say(f"the device asks for the value of {record.shown_name} (written to {path})")
    else:
        out.say(f"received {_summary(record)} into {path}")
    if record.warning:
        out.warn(record.warning)
    value = record.value
    if value is not None:
        sys.stdout.write(f"{visible(record.name)} = {value:g}\n")
        sys.stdout.flush()
    return True


def _receive(arguments: argparse.Namespace) -> int:
    prepare_directory(arguments.dir)
    out = _Output(arguments.quiet)
    all_kept = True
    warned = 0
    with Line(arguments.device, timeout=arguments.timeout) as line:
        line.handshake_receive()
        while True:
            try:
                record = line.receive_record(progress=out.progress)
            except DamagedRecord as error:
                # Not written, and refused to the device, which stops there.
                out.warn(error.message)
                all_kept = False
                break
            out.finish()
            if record.is_end:
                break
            kept = _keep(record, arguments, out)
            if kept:
                line.kept(record)
                warned += 1 if record.warning else 0
            all_kept = kept and all_kept
    if not all_kept:
        return FailureClass.FAILED.exit_code
    if arguments.strict and warned:
        _print_error(f"--strict: {warned} record{' was' if warned == 1 else 's were'} "
                     "kept with a warning")
        return FailureClass.WARNED.exit_code
    return 0


def _info(arguments: argparse.Namespace) -> int:
    failed = False
    for path in arguments.files:
        try:
            record = read_record_file(path)
        except VelmoError as error:
            _print_error(error.message)
            failed = True
            continue
        value = record.value
        shown = _summary(record) + ("" if value is None else f", value {value:g}")
        sys.stdout.write(f"{path}: {shown}\n")
    return FailureClass.FAILED.exit_code if failed else 0


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Runs one command; returns the exit status."""
    arguments = _parser().parse_args(argv)
    command = {"send": _send, "receive": _receive, "info": _info}[arguments.command]
    # The warnings of received records are told with them, in the tool's form.
    warnings.simplefilter("ignore", VelmoWarning)
    try:
        return command(arguments)
    except KeyboardInterrupt:
        _print_error("interrupted")
        return FailureClass.INTERRUPTED.exit_code
    except _Usage as error:
        _print_error(str(error))
        sys.stderr.write(f"Try '{PROGRAM} --help'.\n")
        return FailureClass.REFUSED.exit_code
    except VelmoError as error:
        if error.warning:
            _print_error(error.warning)
        _print_error(error.message)
        return error.exit_code
    except LibraryNotFound as error:
        # Without the core there is no table of outcomes to ask: a failure.
        _print_error(str(error))
        return 1


if __name__ == "__main__":
    sys.exit(main())

