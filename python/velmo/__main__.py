"""python3 -m velmo: send, receive and look into records without the C tool.

    python3 -m velmo send DEVICE [FILE...] [--text NAME FILE] [--value NAME=NUMBER]
    python3 -m velmo receive DEVICE [--dir DIR] [--force]
    python3 -m velmo info FILE...

Record files are those of the velmo tool: a header block, then the payload.
Exit status: 0 success, 1 a failed transfer or file, 2 a usage error, 130
interrupted.
"""

from __future__ import annotations

import argparse
import errno
import os
import sys
from typing import List, Optional, Sequence

from . import __version__
from ._library import LibraryNotFound
from .errors import VelmoError
from .line import Line, Progress
from .records import Record, read_record_file, write_record_file

EXIT_OK = 0
EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130

_PERMISSION_HINT = (
    "serial nodes usually belong to the group dialout: join it "
    "(sudo usermod -aG dialout $USER, then log in again), or give the adapter to your "
    "group with a udev rule (the example 60-velmo.rules comes with the velmo tool's "
    "documentation)"
)


class Failure(Exception):
    """A failure to report in one line, with exit status 1."""


def _tenths(text: str) -> float:
    try:
        tenths = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number of tenths: {text!r}") from None
    if not 1 <= tenths <= 255:
        raise argparse.ArgumentTypeError(f"{tenths} is outside 1 to 255 tenths")
    return tenths / 10


def _value(text: str) -> "tuple[str, float]":
    name, separator, number = text.partition("=")
    if not separator or not name:
        raise argparse.ArgumentTypeError(f"expected NAME=NUMBER, not {text!r}")
    try:
        return name, float(number)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {number!r}") from None


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="python3 -m velmo",
        description="Exchange typed data records with a device over a serial line "
        "(9600 baud, 8N2), through libvelmo.",
    )
    parser.add_argument("--version", action="version", version=f"velmo (Python) {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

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
        type=_value,
        action="append",
        default=[],
        metavar="NAME=NUMBER",
        help="send a single value (interactive mode)",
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
    receive.add_argument("-d", "--dir", default=".", help="where to write the record files")
    receive.add_argument(
        "-f", "--force", action="store_true", help="replace files that already exist"
    )

    info = commands.add_parser("info", help="show what record files hold")
    info.add_argument("files", nargs="+", metavar="FILE")
    return parser


class _ProgressLine:
    """A progress line on stderr, when that is a terminal."""

    def __init__(self, quiet: bool) -> None:
        self.shown = not quiet and sys.stderr.isatty()

    def __call__(self, progress: Progress) -> None:
        if self.shown and progress.total:
            name = progress.name or "(no name)"
            sys.stderr.write(f"\r{name:<10} {progress.done:>6}/{progress.total:<6}")
            sys.stderr.flush()

    def finish(self) -> None:
        if self.shown:
            sys.stderr.write("\r" + " " * 24 + "\r")


def _say(quiet: bool, text: str) -> None:
    if not quiet:
        print(text, flush=True)


def _summary(record: Record) -> str:
    name = f"'{record.name}'" if record.name else "(no name)"
    text = f"{record.kind} {name}, {len(record.payload)} bytes"
    value = record.value
    return text if value is None else f"{text}, value {value:g}"


def _records_to_send(arguments: argparse.Namespace) -> List[Record]:
    records: List[Record] = []
    for path in arguments.files:
        record = read_record_file(path)
        if record.is_end:
            raise Failure(f"{path} is an END record; send ends with one itself")
        records.append(record)
    for name, path in arguments.text:
        with open(path, "rb") as file:
            records.append(Record.text(name, file.read()))
    records.extend(Record.single_value(name, number) for name, number in arguments.value)
    if not records:
        raise Failure("nothing to send: give record files, --text NAME FILE or --value NAME=NUMBER")
    return records


def _send(arguments: argparse.Namespace) -> int:
    records = _records_to_send(arguments)
    shown = _ProgressLine(arguments.quiet)
    with Line(arguments.device, timeout=arguments.timeout) as line:
        try:
            taken = line.send(records, progress=shown, confirm=lambda _: arguments.yes)
        finally:
            shown.finish()
    for record in records:
        if any(record is t for t in taken):
            _say(arguments.quiet, f"sent {_summary(record)}")
        else:
            _say(arguments.quiet, f"kept the device's '{record.name}'; it was not replaced")
    return EXIT_OK


def _receive(arguments: argparse.Namespace) -> int:
    if not os.path.isdir(arguments.dir):
        raise Failure(f"cannot write into {arguments.dir}: it is not a directory")
    shown = _ProgressLine(arguments.quiet)
    all_kept = True
    with Line(arguments.device, timeout=arguments.timeout) as line:
        try:
            for record in line.receive(progress=shown):
                shown.finish()
                path = os.path.join(arguments.dir, record.file_name)
                try:
                    write_record_file(path, record, overwrite=arguments.force)
                except FileExistsError:
                    print(f"velmo: {path} already exists; use --force to replace it",
                          file=sys.stderr)
                    all_kept = False
                    continue
                _say(arguments.quiet, f"received {_summary(record)} into {path}")
                if record.value is not None:
                    print(f"{record.name} = {record.value:g}", flush=True)
        finally:
            shown.finish()
    return EXIT_OK if all_kept else EXIT_FAILED


def _info(arguments: argparse.Namespace) -> int:
    failed = False
    for path in arguments.files:
        try:
            record = read_record_file(path)
        except (OSError, ValueError) as error:
            print(f"velmo: {error}", file=sys.stderr)
            failed = True
            continue
        print(f"{path}: {_summary(record)}")
    return EXIT_FAILED if failed else EXIT_OK


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Runs one command; returns the exit status."""
    arguments = _parser().parse_args(argv)
    command = {"send": _send, "receive": _receive, "info": _info}[arguments.command]
    try:
        return command(arguments)
    except KeyboardInterrupt:
        print("velmo: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED
    except VelmoError as error:
        about = f" ({error.record})" if error.record else ""
        print(f"velmo: {error.message}{about}", file=sys.stderr)
    except PermissionError as error:
        print(f"velmo: permission denied on {error.filename}; {_PERMISSION_HINT}", file=sys.stderr)
    except (OSError, ValueError, Failure, LibraryNotFound) as error:
        if isinstance(error, OSError) and error.errno == errno.ENOTTY:
            print(f"velmo: {error.filename} is not a serial device", file=sys.stderr)
        else:
            print(f"velmo: {error}", file=sys.stderr)
    return EXIT_FAILED


if __name__ == "__main__":
    sys.exit(main())
