# SPDX-License-Identifier: MIT
"""Exchange typed data records with a peer device over a serial line.

A binding through ctypes, with nothing but the standard library, of libvelmo
(libvelmo.so.0, the line protocol) and libvelmo-core (libvelmo-core.so.0,
the rules every front door keeps: checked records, record files, the port
lock, sending and receiving with a verdict, one table of outcomes)::

    import velmo

    with velmo.Line("/dev/ttyUSB0", timeout=1.0) as line:
        line.send([velmo.Record.text("HELLO", "Hello"), velmo.Record.single_value("X", 42)])

    with velmo.Line("/dev/ttyUSB0") as line:
        for record in line.receive():
            print(record.kind, record.shown_name, len(record.payload), record.value)

velmo.aio does the same from asyncio (`async with velmo.aio.open(path) as
line`), each transfer in a worker thread; velmo.list_ports() lists the
serial devices of this machine through the velmo tool (`velmo ports`).

Every failure raises a VelmoError; its subclass is the class of the outcome
(Refused, NoAnswer, Busy, ...), and it carries the velmo tool's exit code
for it and the core's words. The libraries are found by their SONAMEs
through the dynamic loader, or at the paths in the environment variables
VELMO_LIBRARY and VELMO_CORE_LIBRARY.
"""

from ._library import LibraryNotFound, core_library_path, library_path
from .constants import Check, Datatype, FailureClass, Format, Status, outcomes
from .errors import (
    Busy,
    CannotConnect,
    DamagedRecord,
    DeviceGone,
    Dropped,
    Failed,
    Interrupted,
    Warned,
    NoAnswer,
    NotSerial,
    PermissionDenied,
    Refused,
    VelmoError,
    VelmoWarning,
    error_class,
)
from .line import ConfirmCallback, Line, Progress, ProgressCallback
from .ports import Port, ToolNotFound, UsbDetails, list_ports
from .records import (
    Record,
    kind_label,
    parse_record,
    parse_value,
    prepare_directory,
    read_record_file,
    shown_name,
    visible,
    write_record_file,
)

from . import aio  # noqa: E402 - after the names it builds on

__version__ = "0.1.0"

__all__ = [
    "Busy",
    "CannotConnect",
    "Check",
    "ConfirmCallback",
    "DamagedRecord",
    "Datatype",
    "DeviceGone",
    "Dropped",
    "Failed",
    "FailureClass",
    "Format",
    "Interrupted",
    "Warned",
    "LibraryNotFound",
    "Line",
    "NoAnswer",
    "NotSerial",
    "PermissionDenied",
    "Port",
    "Progress",
    "ProgressCallback",
    "Record",
    "Refused",
    "Status",
    "ToolNotFound",
    "UsbDetails",
    "VelmoError",
    "VelmoWarning",
    "aio",
    "core_library_path",
    "error_class",
    "kind_label",
    "library_path",
    "list_ports",
    "outcomes",
    "parse_record",
    "parse_value",
    "prepare_directory",
    "read_record_file",
    "shown_name",
    "visible",
    "write_record_file",
]
