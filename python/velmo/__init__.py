"""Exchange typed data records with a peer device over a serial line.

A binding of libvelmo (libvelmo.so.0) through ctypes, with nothing but the
standard library::

    import velmo

    with velmo.Line("/dev/ttyUSB0", timeout=1.0) as line:
        line.send([velmo.Record.text("HELLO", "Hello"), velmo.Record.single_value("X", 42)])

    with velmo.Line("/dev/ttyUSB0") as line:
        for record in line.receive():
            print(record.kind, record.name, len(record.payload), record.value)

Every failure of a transfer raises VelmoError, whose `status` says how.
The library is found by its SONAME through the dynamic loader, or at the
path in the environment variable VELMO_LIBRARY.
"""

from ._library import LibraryNotFound, library_path
from .constants import Datatype, Format, Status
from .errors import VelmoError
from .line import ConfirmCallback, Line, Progress, ProgressCallback
from .records import Record, parse_record, read_record_file, write_record_file

__version__ = "0.1.0"

__all__ = [
    "ConfirmCallback",
    "Datatype",
    "Format",
    "LibraryNotFound",
    "Line",
    "Progress",
    "ProgressCallback",
    "Record",
    "Status",
    "VelmoError",
    "library_path",
    "parse_record",
    "read_record_file",
    "write_record_file",
]
